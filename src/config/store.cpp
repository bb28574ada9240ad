#include "config/store.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <system_error>

#include "common/log.h"
#include "common/text.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/security.h"

namespace velmora::config {
namespace {

namespace fs = std::filesystem;

// Only SYSTEM and Administrators may touch the data folder; nothing is inherited
// from the parent, and both entries pass down to sub-folders and files.
constexpr std::string_view kDataDirSddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// A read-write lock that lets neither side starve: a writer that waits keeps
// readers arriving after it out, and once it is done every reader that waited
// meanwhile gets in before the next writer. (std::shared_mutex may let
// readers in first for as long as any is in: with a few threads loading one
// after another, a save waited for minutes.) Not re-entrant.
class StoreLock {
 public:
  void lock_shared() {
    std::unique_lock lock(mu_);
    if (!writing_ && waitingWriters_ == 0) {
      ++readers_;
      return;
    }
    ++waitingReaders_;
    const uint64_t arrived = phase_;
    // The writer that ends this phase counts this reader in.
    readersCv_.wait(lock, [&] { return phase_ != arrived; });
  }
  void unlock_shared() {
    std::lock_guard lock(mu_);
    if (--readers_ == 0 && waitingWriters_ > 0) writersCv_.notify_one();
  }
  void lock() {
    std::unique_lock lock(mu_);
    ++waitingWriters_;
    writersCv_.wait(lock, [&] { return !writing_ && readers_ == 0; });
    --waitingWriters_;
    writing_ = true;
  }
  void unlock() {
    std::lock_guard lock(mu_);
    writing_ = false;
    if (waitingReaders_ > 0) {
      readers_ += waitingReaders_;
      waitingReaders_ = 0;
      ++phase_;
      readersCv_.notify_all();
    } else if (waitingWriters_ > 0) {
      writersCv_.notify_one();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable readersCv_, writersCv_;
  int readers_ = 0;         // in, or counted in by the last writer
  int waitingReaders_ = 0;  // waiting for the writer in or waiting
  int waitingWriters_ = 0;
  bool writing_ = false;
  uint64_t phase_ = 0;  // writers done so far
};

// Guards every single load and query of any file of the data folder (shared:
// loads run beside each other) and the replacing step of every save
// (exclusive: a file is never replaced while this process reads it, so no
// handle of ours ever stands in a replace's way). Not re-entrant: nothing
// called under it may load or save again.
StoreLock storeMutex;

// Guards the write counts below; a leaf lock.
std::mutex writeCountsMu;
// How many times each file (by full path) has been written through SaveBytes.
std::map<std::string, uint64_t, std::less<>> writeCounts;

void countWrite(const std::string& path) {
  std::lock_guard lock(writeCountsMu);
  ++writeCounts[path];
}

// Paths are UTF-8 text; std::filesystem must see them as such on every platform.
fs::path fsPath(std::string_view path) {
  return fs::path(std::u8string(path.begin(), path.end()));
}

Error fsError(std::string_view op, std::string_view path, std::error_code ec) {
  return Error(std::string(op) + " " + std::string(path) + ": " + ec.message(), ec);
}

// Creates `path` and its missing parents with permission bits 0755.
Status makeDirs(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(fsPath(path), ec);
  if (!ec && fs::is_directory(st)) return Ok();
  if (!ec && fs::exists(st)) {
    return Fail(fsError("mkdir", path, std::make_error_code(std::errc::not_a_directory)));
  }
  std::string parent = platform::DirName(path);
  if (!parent.empty() && parent != path) {
    if (auto made = makeDirs(parent); !made) return made;
  }
  ec.clear();
  bool created = fs::create_directory(fsPath(path), ec);
  if (ec) {
    // Someone else may have made it in the meantime.
    std::error_code again;
    if (fs::is_directory(fsPath(path), again)) return Ok();
    return Fail(fsError("mkdir", path, ec));
  }
  if (created) {
    std::error_code ignored;
    fs::permissions(fsPath(path),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace, ignored);
  }
  return Ok();
}

// Gives the data folder its protected access list and makes the Administrators
// group its owner, so that a folder a standard user created first cannot be
// re-opened by that user.
Status hardenDataDir(const std::string& dir) {
  auto descriptor = platform::SecurityDescriptorFromSddl(kDataDirSddl);
  if (!descriptor) return Fail("data directory security descriptor", descriptor.error());
  auto dacl = platform::DaclOf(*descriptor);
  if (!dacl) return Fail("data directory DACL", dacl.error());
  if (auto set = platform::SetFolderDaclAndOwner(dir, *dacl); !set) {
    return Fail("protect data directory", set.error());
  }
  return Ok();
}

// The random part of a temporary file name; uniqueness comes from the exclusive
// creation, which is retried on a clash.
std::string randomDigits() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::to_string(static_cast<uint32_t>(generator()));
}

void removeFile(const std::string& path) {
  std::error_code ignored;
  fs::remove(fsPath(path), ignored);
}

// Writes `bytes` to a fresh temporary file beside `target` and moves it over the
// target. The temporary file never outlives a failure unless it holds the only
// copy of the new content. Only the move holds the store mutex alone: writing
// and flushing the temporary file can take long on a busy disk, and every load
// of every file waits while the mutex is held so. The move writes through
// itself on Windows (MoveFileExW with flags 9); where that is a step of its
// own (the simulation's folder flush), it runs after the mutex is released,
// without opening the file. Once the move succeeded the new content is what
// every load finds, and the save is done whatever the flush reports.
Status replaceThroughTemp(const std::string& target, std::string_view bytes) {
  const std::string dir = platform::DirName(target);
  const std::string prefix = "." + platform::BaseName(target) + "-";
  constexpr int kAttempts = 10000;

  Result<platform::WritableFile> file = Fail("temporary file: no name available");
  std::string tempPath;
  for (int i = 0; i < kAttempts; ++i) {
    tempPath = platform::JoinPath({dir, prefix + randomDigits() + ".tmp"});
    file = platform::WritableFile::CreateExclusive(tempPath);
    if (file || !file.error().Is(std::errc::file_exists)) break;
  }
  if (!file) return Fail(file.error());

  // Whether a file was in the target's place when the replace began.
  bool hadTarget = false;
  auto result = [&]() -> Status {
    if (auto w = file->Write(bytes); !w) return w;
    // A time of its own, so that another process's view of the file (size and
    // time) tells this file from the one before even when both are as large.
    (void)file->StampModified();
    if (auto s = file->Sync(); !s) return s;
    if (auto c = file->Close(); !c) return c;
    std::lock_guard lock(storeMutex);
    hadTarget = platform::StatPath(target).has_value();
    Status moved = platform::MoveFileOver(tempPath, target);
    // Counted once the file is in place, so a reader that sees the new count
    // also reads the new file.
    countWrite(target);
    return moved;
  }();
  if (!result) {
    // Closed (by its destructor, whatever Close reported) before the removal:
    // an open file cannot be deleted everywhere.
    { platform::WritableFile closing = std::move(*file); }
    // A replace that failed half-way and could put no file back in the
    // target's place leaves the new content in the temporary file alone: it
    // stays.
    const bool targetLost = hadTarget && [&] {
      auto info = platform::StatPath(target);
      return !info && info.error().Is(std::errc::no_such_file_or_directory);
    }();
    if (!targetLost || !platform::StatPath(tempPath)) removeFile(tempPath);
    return result;
  }
  if (auto flushed = platform::FlushMovedFile(target); !flushed) {
    log::Printf("settings store: {} is replaced, its flush failed: {}", target,
                flushed.error().message());
  }
  return Ok();
}

// The named file's bytes under the store's rules; `present` tells whether a
// file of that name was there (also when reading it failed).
Result<std::string> loadBytes(std::string_view name, bool& present) {
  std::shared_lock lock(storeMutex);
  const std::string path = Path(name);
  present = true;
  auto file = platform::ReadableFile::Open(path);
  if (!file) {
    if (file.error().Is(std::errc::no_such_file_or_directory)) {
      present = false;
      return std::string();
    }
    if (file.error().Is(std::errc::is_a_directory)) {
      return Fail("configuration path is not a regular file");
    }
    return Fail(file.error());
  }
  auto info = file->Stat();
  if (!info) return Fail(info.error());
  if (!info->regular) return Fail("configuration path is not a regular file");
  if (info->size > kMaxFileBytes) return Fail("configuration file is too large");
  // One byte over the cap tells a file that grew after the size check.
  auto bytes = file->ReadUpTo(kMaxFileBytes + 1);
  if (!bytes) return Fail(bytes.error());
  if (bytes->size() > kMaxFileBytes) return Fail("configuration file is too large");
  return bytes;
}

}  // namespace

std::string BaseDir() {
  const std::string sep(platform::PathSeparator());
  auto programData = platform::GetKnownFolder(platform::KnownFolder::ProgramData);
  if (programData && !programData->empty()) {
    return platform::JoinPath({*programData, "Velmora"});
  }
  if (auto windows = platform::WindowsDirectory(); windows) {
    std::string volume = platform::VolumeName(*windows);
    if (!volume.empty()) return platform::JoinPath({volume + sep, "ProgramData", "Velmora"});
  }
  return platform::JoinPath({platform::DefaultVolume() + sep, "ProgramData", "Velmora"});
}

std::string Path(std::string_view name) {
  return platform::JoinPath({BaseDir(), name});
}

std::string BinDir() {
  auto exe = platform::ExecutablePath();
  auto programFiles = platform::GetKnownFolder(platform::KnownFolder::ProgramFiles);
  if (exe && programFiles && !programFiles->empty()) {
    // Only the protected install place gets its own bin folder: a copy anywhere
    // else must not pick programs from a folder a standard user may write.
    const std::string expected =
        platform::JoinPath({platform::CleanPath(*programFiles), "Velmora", "Velmora.exe"});
    if (text::EqualFold(platform::AbsPath(*exe), expected)) {
      return platform::JoinPath({platform::DirName(expected), "bin"});
    }
  }
  return platform::JoinPath({BaseDir(), "bin"});
}

std::string BinPath(std::string_view name) {
  return platform::JoinPath({BinDir(), name});
}

Status EnsureDirs() {
  const std::string base = BaseDir();
  for (std::string_view sub : {"", "logs", "cache", "bin"}) {
    if (auto made = makeDirs(platform::JoinPath({base, sub})); !made) return made;
  }
  return hardenDataDir(base);
}

bool Exists(std::string_view name) {
  // Under the store mutex, and asked without opening the file: a query never
  // stands in the way of a save's replace, nor sees one half-way.
  std::shared_lock lock(storeMutex);
  return platform::StatPath(Path(name)).has_value();
}

Result<std::string> LoadBytes(std::string_view name) {
  bool present = false;
  return loadBytes(name, present);
}

Result<std::optional<std::string>> LoadBytesIfPresent(std::string_view name) {
  bool present = false;
  auto bytes = loadBytes(name, present);
  if (!bytes) return Fail(bytes.error());
  if (!present) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*bytes));
}

Status SaveBytes(std::string_view name, std::string_view bytes) {
  // Making the folders and protecting the data folder are idempotent and safe
  // to run beside each other, so they need no store mutex.
  const std::string target = Path(name);
  if (auto made = makeDirs(platform::DirName(target)); !made) return made;
  if (auto hardened = hardenDataDir(BaseDir()); !hardened) return hardened;
  return replaceThroughTemp(target, bytes);
}

uint64_t WriteCount(std::string_view name) {
  const std::string path = Path(name);
  std::lock_guard lock(writeCountsMu);
  auto it = writeCounts.find(path);
  return it == writeCounts.end() ? 0 : it->second;
}

FileVersion Version(std::string_view name) {
  FileVersion version;
  // The count first: a save in between leaves a newer file under an older
  // count, which the next look reads again.
  version.writes = WriteCount(name);
  std::shared_lock lock(storeMutex);
  if (auto info = platform::StatPath(Path(name))) {
    version.exists = true;
    version.size = info->size;
    version.modified = info->modified;
    version.identity = info->identity;
  }
  return version;
}

Result<platform::FileLock> LockDataFile(std::string_view name) {
  const std::string path = Path(name);
  if (auto made = makeDirs(platform::DirName(path)); !made) return Fail(made.error());
  return platform::FileLock::Acquire(path);
}

}  // namespace velmora::config
