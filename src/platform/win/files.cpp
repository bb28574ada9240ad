#include "platform/files.h"

#include <windows.h>
#include <sddl.h>
// <windows.h> names ReplaceFileW so; ours is platform::ReplaceFile.
#undef ReplaceFile

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/win/files_fault.h"
#include "platform/win/handle.h"
#include "platform/win/wide.h"
#include "platform/win/win_error.h"

namespace velmora::platform {
namespace {

// Readers share the file with everybody, deleting and renaming included: an
// open reader must never keep a save from replacing the file. That sharing is
// what lets the replace's POSIX rename (and ReplaceFileW) go ahead over an
// open reader; MoveFileExW itself renames over no open file at all, so the
// store keeps its own readers out while it replaces. A new file's writer lets
// others read, rename and delete it, but write only itself.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kShareWithWriter = FILE_SHARE_READ | FILE_SHARE_DELETE;

HANDLE asHandle(intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

intptr_t fromHandle(win::UniqueHandle handle) {
  return reinterpret_cast<intptr_t>(handle.release());
}

void closeHandle(intptr_t& handle) {
  if (handle != -1) CloseHandle(asHandle(std::exchange(handle, -1)));
}

// Go's os.ErrClosed, for calls on a file that was closed already.
Error closedError(std::string_view op, std::string_view path) {
  return Error(std::string(op) + " " + std::string(path) + ": file already closed",
               std::make_error_code(std::errc::bad_file_descriptor));
}

Error callError(std::string_view op, std::string_view path) {
  return win::LastError(std::string(op) + " " + std::string(path));
}

// Opens a file or a folder (backup semantics) with `access`, following links;
// `op` names the call in an error.
Result<win::UniqueHandle> openExisting(std::string_view op, const std::string& path, DWORD access) {
  auto wide = win::WideArgument(path);
  if (!wide) return Fail(wide.error());
  win::UniqueHandle handle = win::OwnHandle(CreateFileW(
      wide->c_str(), access, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle) return Fail(callError(op, path));
  return handle;
}

// The replace of the Part: MoveFileExW with MOVEFILE_REPLACE_EXISTING and
// MOVEFILE_WRITE_THROUGH (9).
constexpr DWORD kReplaceFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
// How long a replace over a file that another program holds open waits for it,
// trying again: readers hold a file for a moment only.
constexpr DWORD kBusyWaitMs = 1000;
// SetFileInformationByHandle's rename with flags (FileRenameInfoEx) and its
// flags, named here since the headers give them only to some targets.
constexpr int kFileRenameInfoEx = 22;
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;

std::mutex fileCallHookMu;
std::shared_ptr<const win::FileCallHook> fileCallHook;

std::optional<DWORD> hooked(std::string_view call, const std::string& first,
                            const std::string& second, const std::string& third) {
  std::shared_ptr<const win::FileCallHook> hook;
  {
    std::lock_guard lock(fileCallHookMu);
    hook = fileCallHook;
  }
  if (!hook) return std::nullopt;
  auto code = (*hook)(call, first, second, third);
  if (code) return static_cast<DWORD>(*code);
  return std::nullopt;
}

// A path as the caller gave it and as the system takes it.
struct Name {
  std::string text;
  std::wstring wide;
};

Result<Name> nameOf(const std::string& path) {
  auto wide = win::WideArgument(path);
  if (!wide) return Fail(wide.error());
  return Name{path, std::move(*wide)};
}

enum class Kind { kMissing, kFile, kFolder, kUnknown };

// What the name holds, asked without opening it.
Kind kindOf(const Name& name) {
  const DWORD attributes = GetFileAttributesW(name.wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Kind::kMissing
                                                                          : Kind::kUnknown;
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Kind::kFolder : Kind::kFile;
}

// Errors of a rename over a file that some program holds open.
bool busy(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
}

// Whether a move that reported `error` did move: the source is gone and the
// target is a file (the temporary name is the caller's alone). A missing
// source says nothing was moved.
bool movedAll(DWORD error, const Name& from, const Name& to) {
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
  return kindOf(from) == Kind::kMissing && kindOf(to) == Kind::kFile;
}

// MoveFileExW with the Part's flags; 0 or the call's error.
DWORD moveFileEx(const Name& from, const Name& to) {
  if (auto code = hooked("MoveFileExW", from.text, to.text, std::to_string(kReplaceFlags))) {
    return *code;
  }
  return MoveFileExW(from.wide.c_str(), to.wide.c_str(), kReplaceFlags) ? 0 : GetLastError();
}

Error moveError(const Name& from, const Name& to, DWORD error) {
  return win::WinError("MoveFileExW " + from.text + " " + to.text, error);
}

// MoveFileExW, tried again while the error says some program holds a file, up
// to `waitMs`; 0 once the file moved, else the last error. A reader holds a
// file for a moment and may open it again at once: the tries follow each
// other closely (giving the other threads their turn in between), so that one
// falls between two of its opens, and only after a while a try waits longer.
DWORD moveFileExWaiting(const Name& from, const Name& to, DWORD waitMs) {
  DWORD error = moveFileEx(from, to);
  const ULONGLONG deadline = GetTickCount64() + waitMs;
  for (int tries = 1; error != 0 && busy(error) && GetTickCount64() < deadline; ++tries) {
    if (tries % 64 == 0) {
      Sleep(1);
    } else {
      SwitchToThread();
    }
    error = moveFileEx(from, to);
  }
  if (error != 0 && movedAll(error, from, to)) return 0;
  return error;
}

// Flushes a file that is in place already; what it reports changes nothing.
void flushInPlace(const Name& name) {
  win::UniqueHandle handle = win::OwnHandle(CreateFileW(
      name.wide.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
      nullptr));
  if (handle) (void)FlushFileBuffers(handle.get());
}

// The rename that replaces a file other programs hold open, as long as each
// of them shares its deletion (Windows 10 and later, NTFS): the name never
// goes missing, and the holders keep reading the old file. 0 or the error;
// systems without it answer ERROR_INVALID_PARAMETER, ERROR_NOT_SUPPORTED or
// ERROR_INVALID_FUNCTION.
DWORD posixRename(const Name& from, const Name& to) {
  if (auto code = hooked("SetFileInformationByHandle", from.text, to.text, "")) return *code;
  win::UniqueHandle handle = win::OwnHandle(
      CreateFileW(from.wide.c_str(), DELETE | SYNCHRONIZE | GENERIC_WRITE, kShareAll, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle) return GetLastError();
  // FILE_RENAME_INFO: the flags in the place of ReplaceIfExists, then the
  // root folder (none), the name's length in bytes and the name (with a NUL,
  // not counted).
  const size_t nameBytes = to.wide.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(offsetof(FILE_RENAME_INFO, FileName) + nameBytes +
                                    sizeof(wchar_t));
  const DWORD flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  std::memcpy(buffer.data(), &flags, sizeof flags);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(nameBytes);
  std::memcpy(info->FileName, to.wide.c_str(), nameBytes + sizeof(wchar_t));
  if (!SetFileInformationByHandle(handle.get(),
                                  static_cast<FILE_INFO_BY_HANDLE_CLASS>(kFileRenameInfoEx), info,
                                  static_cast<DWORD>(buffer.size()))) {
    return GetLastError();
  }
  // The write-through of the rename; the file is in place whatever it says.
  (void)FlushFileBuffers(handle.get());
  return 0;
}

// ReplaceFileW; 0 or its error.
DWORD replaceFileW(const Name& replaced, const Name& replacement, const Name& backup) {
  if (auto code = hooked("ReplaceFileW", replaced.text, replacement.text, backup.text)) {
    return *code;
  }
  return ReplaceFileW(replaced.wide.c_str(), replacement.wide.c_str(), backup.wide.c_str(),
                      REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr,
                      nullptr)
             ? 0
             : GetLastError();
}

// After a replace that failed part of the way: `to` ends as a whole file, the
// new one if it can be put in place, else the old one. Success when the new
// file is in place; `failure` (with what followed it) otherwise.
Status settle(const Name& from, const Name& to, const Name& backup, std::string failure) {
  const Kind target = kindOf(to);
  if (target != Kind::kMissing) {
    // A file in place: the new one when its temporary name is gone.
    const bool arrived = target == Kind::kFile && kindOf(from) == Kind::kMissing;
    if (kindOf(backup) == Kind::kFile) (void)DeleteFileW(backup.wide.c_str());
    if (arrived) return Ok();
    return Fail(std::move(failure));
  }
  // The old file was moved aside and the new one not moved in (1177, or a
  // failure ReplaceFileW does not document): the new one goes in, or else the
  // old one back.
  if (kindOf(from) == Kind::kFile) {
    const DWORD error = moveFileExWaiting(from, to, kBusyWaitMs);
    if (error == 0) {
      (void)DeleteFileW(backup.wide.c_str());
      return Ok();
    }
    failure += "; then " + moveError(from, to, error).message();
  }
  if (kindOf(backup) == Kind::kFile) {
    const DWORD error = moveFileExWaiting(backup, to, kBusyWaitMs);
    if (error == 0) return Fail(failure + "; the earlier file was put back");
    failure += "; then " + moveError(backup, to, error).message();
  }
  return Fail(failure + "; the new file stays in " + from.text + ", the earlier in " +
              backup.text);
}

// Replaces `to`, a file another program holds open, with ReplaceFileW, which
// moves the held file aside (to `from` + ".old", or the first free name after
// it; removed afterwards) and the new one in.
Status replaceHeldFile(const Name& from, const Name& to) {
  // A free name: an earlier backup that is still held open (and so only
  // marked for deletion) keeps its name until its holder lets go.
  Result<Name> backup = Fail("no backup name");
  for (int i = 0; i < 16; ++i) {
    backup = nameOf(from.text + ".old" + (i == 0 ? "" : std::to_string(i)));
    if (!backup) return Fail(backup.error());
    if (kindOf(*backup) != Kind::kMissing) (void)DeleteFileW(backup->wide.c_str());
    if (kindOf(*backup) == Kind::kMissing) break;
  }
  const DWORD error = replaceFileW(to, from, *backup);
  if (error == 0) {
    (void)DeleteFileW(backup->wide.c_str());
    // ReplaceFileW has no write-through of its own.
    flushInPlace(to);
    return Ok();
  }
  return settle(from, to, *backup,
                win::WinError("ReplaceFileW " + to.text + " " + from.text, error).message());
}

Status moveOver(const std::string& fromPath, const std::string& toPath) {
  auto from = nameOf(fromPath);
  if (!from) return Fail(from.error());
  auto to = nameOf(toPath);
  if (!to) return Fail(to.error());
  DWORD error = moveFileEx(*from, *to);
  if (error == 0 || movedAll(error, *from, *to)) return Ok();
  // MoveFileExW cannot rename over a file that another program holds open,
  // sharing its deletion or not, nor move a file that one holds without
  // sharing it. It never replaces a folder, and neither does anything here.
  const Kind target = kindOf(*to);
  if (!busy(error) || (target != Kind::kFile && target != Kind::kMissing)) {
    return Fail(moveError(*from, *to, error));
  }
  if (target == Kind::kFile) {
    const DWORD renamed = posixRename(*from, *to);
    if (renamed == 0 || movedAll(renamed, *from, *to)) return Ok();
  }
  error = moveFileExWaiting(*from, *to, kBusyWaitMs);
  if (error == 0) return Ok();
  if (!busy(error) || kindOf(*to) != Kind::kFile) return Fail(moveError(*from, *to, error));
  return replaceHeldFile(*from, *to);
}

Result<FileInfo> infoOf(HANDLE handle, const std::string& path) {
  FILE_STANDARD_INFO standard{};
  if (!GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard)) {
    return Fail(callError("stat", path));
  }
  FileInfo info;
  info.directory = standard.Directory != FALSE;
  info.regular = !info.directory && GetFileType(handle) == FILE_TYPE_DISK;
  info.size = standard.EndOfFile.QuadPart > 0 ? static_cast<uint64_t>(standard.EndOfFile.QuadPart) : 0;
  return info;
}

// Owner-only: full access for the owner that new files of this process get
// (the token's default owner), nothing inherited from the folder.
Result<std::wstring> ownerOnlySddl() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return Fail(win::LastError("OpenProcessToken"));
  }
  const win::UniqueHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(raw, TokenOwner, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !GetTokenInformation(raw, TokenOwner, buffer.data(), size, &size)) {
    return Fail(win::LastError("GetTokenInformation"));
  }
  wchar_t* sid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner, &sid)) {
    return Fail(win::LastError("ConvertSidToStringSid"));
  }
  std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
  LocalFree(sid);
  return sddl;
}

}  // namespace

Result<WritableFile> WritableFile::CreateExclusive(const std::string& path) {
  auto wide = win::WideArgument(path);
  if (!wide) return Fail(wide.error());
  auto sddl = ownerOnlySddl();
  if (!sddl) return Fail("open " + path, sddl.error());
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl->c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return Fail(callError("open", path));
  }
  // The descriptor given here is applied as it stands: nothing like a umask
  // narrows it, and being protected it takes nothing from the folder.
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  win::UniqueHandle handle = win::OwnHandle(
      CreateFileW(wide->c_str(), GENERIC_WRITE, kShareWithWriter, &attributes, CREATE_NEW,
                  FILE_ATTRIBUTE_NORMAL, nullptr));
  const DWORD error = GetLastError();
  LocalFree(descriptor);
  if (!handle) return Fail(win::WinError("open " + path, error));
  return WritableFile(path, fromHandle(std::move(handle)));
}

WritableFile::WritableFile(WritableFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}

WritableFile& WritableFile::operator=(WritableFile&& other) noexcept {
  if (this != &other) {
    closeHandle(handle_);
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

WritableFile::~WritableFile() {
  closeHandle(handle_);
}

Status WritableFile::Write(std::string_view data) {
  if (handle_ == -1) return Fail(closedError("write", path_));
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(asHandle(handle_), data.data(), chunk, &written, nullptr)) {
      return Fail(callError("write", path_));
    }
    if (written == 0) return Fail(win::WinError("write " + path_, ERROR_WRITE_FAULT));
    data.remove_prefix(written);
  }
  return Ok();
}

Status WritableFile::StampModified() {
  if (handle_ == -1) return Fail(closedError("chtimes", path_));
  // The last time this process set, so that the next one is later even when
  // the clock has not moved on (100-nanosecond units since 1601).
  static std::atomic<int64_t> lastStamp{0};
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  const int64_t clock =
      static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
  int64_t last = lastStamp.load();
  int64_t stamp = 0;
  do {
    stamp = std::max(clock, last + 1);
  } while (!lastStamp.compare_exchange_weak(last, stamp));
  FILETIME modified{static_cast<DWORD>(static_cast<uint64_t>(stamp) & 0xffffffffu),
                    static_cast<DWORD>(static_cast<uint64_t>(stamp) >> 32)};
  if (!SetFileTime(asHandle(handle_), nullptr, nullptr, &modified)) {
    return Fail(callError("chtimes", path_));
  }
  return Ok();
}

Status WritableFile::Sync() {
  if (handle_ == -1) return Fail(closedError("sync", path_));
  if (!FlushFileBuffers(asHandle(handle_))) return Fail(callError("sync", path_));
  return Ok();
}

Status WritableFile::Close() {
  if (handle_ == -1) return Fail(closedError("close", path_));
  // The handle is gone even when closing it reports an error, so it is never
  // closed a second time.
  if (!CloseHandle(asHandle(std::exchange(handle_, -1)))) return Fail(callError("close", path_));
  return Ok();
}

Result<ReadableFile> ReadableFile::Open(const std::string& path) {
  auto handle = openExisting("open", path, GENERIC_READ);
  if (!handle) return Fail(handle.error());
  return ReadableFile(path, fromHandle(std::move(*handle)));
}

ReadableFile::ReadableFile(ReadableFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}

ReadableFile& ReadableFile::operator=(ReadableFile&& other) noexcept {
  if (this != &other) {
    closeHandle(handle_);
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

ReadableFile::~ReadableFile() {
  closeHandle(handle_);
}

Result<FileInfo> ReadableFile::Stat() const {
  if (handle_ == -1) return Fail(closedError("stat", path_));
  return infoOf(asHandle(handle_), path_);
}

Result<std::string> ReadableFile::ReadUpTo(uint64_t maxBytes) {
  if (handle_ == -1) return Fail(closedError("read", path_));
  constexpr uint64_t kChunk = 64 * 1024;
  std::string out;
  while (out.size() < maxBytes) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, maxBytes - out.size()));
    const size_t had = out.size();
    out.resize(had + want);
    DWORD got = 0;
    if (!ReadFile(asHandle(handle_), out.data() + had, static_cast<DWORD>(want), &got, nullptr)) {
      return Fail(callError("read", path_));
    }
    out.resize(had + got);
    if (got == 0) break;
  }
  return out;
}

Result<FileInfo> StatPath(const std::string& path) {
  auto wide = win::WideArgument(path);
  if (!wide) return Fail(wide.error());
  // The attribute query holds no handle: a replace of the file never meets it.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard, &data)) {
    return Fail(callError("stat", path));
  }
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // A link answers for itself; what it leads to is asked through a handle,
    // with no rights beyond reading attributes.
    auto handle = openExisting("stat", path, FILE_READ_ATTRIBUTES);
    if (!handle) return Fail(handle.error());
    return infoOf(handle->get(), path);
  }
  FileInfo info;
  info.directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.regular = !info.directory && (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
  info.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  info.modified = static_cast<int64_t>(
      (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
      data.ftLastWriteTime.dwLowDateTime);
  return info;
}

Status ReplaceFile(const std::string& from, const std::string& to) {
  return moveOver(from, to);
}

Status MoveFileOver(const std::string& from, const std::string& to) {
  return moveOver(from, to);
}

Status FlushMovedFile(const std::string& to) {
  // MoveFileExW wrote through already (and the other ways of a replace flush
  // the file themselves); only the NUL rule of every path call is left.
  auto wide = win::WideArgument(to);
  if (!wide) return Fail(wide.error());
  return Ok();
}

Result<FileLock> FileLock::Acquire(const std::string& path) {
  auto wide = win::WideArgument(path);
  if (!wide) return Fail(wide.error());
  // No descriptor of its own: the file takes the data folder's protected list
  // (SYSTEM and Administrators), so that every elevated instance of every
  // user opens it.
  win::UniqueHandle handle = win::OwnHandle(CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE,
                                                        kShareAll, nullptr, OPEN_ALWAYS,
                                                        FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle) return Fail(callError("open", path));
  OVERLAPPED at{};
  if (!LockFileEx(handle.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
    return Fail(callError("LockFileEx", path));
  }
  return FileLock(fromHandle(std::move(handle)));
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  release();
}

void FileLock::release() {
  if (handle_ == -1) return;
  OVERLAPPED at{};
  (void)UnlockFileEx(asHandle(handle_), 0, 1, 0, &at);
  closeHandle(handle_);
}

namespace win {

void SetFileCallHookForTest(FileCallHook hook) {
  std::shared_ptr<const FileCallHook> next;
  if (hook) next = std::make_shared<const FileCallHook>(std::move(hook));
  std::lock_guard lock(fileCallHookMu);
  fileCallHook = std::move(next);
}

}  // namespace win

}  // namespace velmora::platform
