#include "config/store.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <system_error>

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

// Guards every single load of any file of the data folder (shared: loads run
// beside each other) and the replacing step of every save (exclusive: a file
// is never replaced while it is read). Not re-entrant: nothing called under it
// may load or save again.
std::shared_mutex storeMutex;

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
// target. The temporary file never outlives a failure. Only the move holds the
// store mutex alone: writing and flushing the temporary file, and flushing the
// move, can take long on a busy disk, and every load of every file waits while
// the mutex is held so. The flush of the move shares it, as loads do: it opens
// the file, which another save's move must not replace meanwhile (Windows
// cannot rename over an open file, and its fallback leaves the name empty for
// a moment, in which the flush would find no file). A load after the move
// reads the new file whether or not it is on the disk yet; the save returns
// once it is.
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

  auto result = [&]() -> Status {
    if (auto w = file->Write(bytes); !w) return w;
    if (auto s = file->Sync(); !s) return s;
    if (auto c = file->Close(); !c) return c;
    {
      std::unique_lock lock(storeMutex);
      Status moved = platform::MoveFileOver(tempPath, target);
      // Counted once the file is in place, so a reader that sees the new count
      // also reads the new file.
      countWrite(target);
      if (!moved) return moved;
    }
    std::shared_lock lock(storeMutex);
    return platform::FlushMovedFile(target);
  }();
  if (!result) {
    // Closed (by its destructor, whatever Close reported) before the removal:
    // an open file cannot be deleted everywhere.
    { platform::WritableFile closing = std::move(*file); }
    removeFile(tempPath);
  }
  return result;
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
  return platform::StatPath(Path(name)).has_value();
}

Result<std::string> LoadBytes(std::string_view name) {
  std::shared_lock lock(storeMutex);
  const std::string path = Path(name);
  auto file = platform::ReadableFile::Open(path);
  if (!file) {
    if (file.error().Is(std::errc::no_such_file_or_directory)) return std::string();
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

}  // namespace velmora::config
