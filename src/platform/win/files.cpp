#include "platform/files.h"

#include <windows.h>
#include <sddl.h>
// <windows.h> names ReplaceFileW so; ours is platform::ReplaceFile.
#undef ReplaceFile

#include <algorithm>
#include <system_error>
#include <vector>

#include "platform/win/unique_handle.h"
#include "platform/win/wide.h"
#include "platform/win/win_error.h"

namespace velmora::platform {
namespace {

// Readers share the file with everybody, deleting and renaming included: an
// open reader must never keep a save from replacing the file. A new file's
// writer lets others read, rename and delete it, but write only itself.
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

Status flushFile(const std::string& path) {
  // Flushing needs the right to write, not the file's sharing: nothing is written.
  auto handle = openExisting("sync", path, GENERIC_WRITE);
  if (!handle) return Fail(handle.error());
  if (!FlushFileBuffers(handle->get())) return Fail(callError("sync", path));
  return Ok();
}

Status moveOver(const std::string& from, const std::string& to, bool writeThrough) {
  auto wideFrom = win::WideArgument(from);
  if (!wideFrom) return Fail(wideFrom.error());
  auto wideTo = win::WideArgument(to);
  if (!wideTo) return Fail(wideTo.error());
  const DWORD flags = MOVEFILE_REPLACE_EXISTING | (writeThrough ? MOVEFILE_WRITE_THROUGH : 0);
  if (MoveFileExW(wideFrom->c_str(), wideTo->c_str(), flags)) return Ok();
  const DWORD error = GetLastError();
  // A file that a reader holds open (sharing its deletion) cannot be renamed
  // over; ReplaceFileW puts the new file in its place all the same. It has no
  // write-through of its own, so the file is flushed after it. It would also
  // replace a folder, which is never meant.
  const DWORD target = GetFileAttributesW(wideTo->c_str());
  if (error != ERROR_ACCESS_DENIED || target == INVALID_FILE_ATTRIBUTES ||
      (target & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      !ReplaceFileW(wideTo->c_str(), wideFrom->c_str(), nullptr,
                    REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr,
                    nullptr)) {
    return Fail(win::WinError("rename " + from + " " + to, error));
  }
  if (writeThrough) return flushFile(to);
  return Ok();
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
  // Opened with no rights beyond reading attributes, which a file in use by
  // another program still grants.
  auto handle = openExisting("stat", path, FILE_READ_ATTRIBUTES);
  if (!handle) return Fail(handle.error());
  return infoOf(handle->get(), path);
}

Status ReplaceFile(const std::string& from, const std::string& to) {
  return moveOver(from, to, /*writeThrough=*/true);
}

Status MoveFileOver(const std::string& from, const std::string& to) {
  return moveOver(from, to, /*writeThrough=*/false);
}

Status FlushMovedFile(const std::string& to) {
  return flushFile(to);
}

}  // namespace velmora::platform
