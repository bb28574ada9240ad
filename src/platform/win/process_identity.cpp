#include "platform/process_identity.h"

#include <windows.h>
#include <shellapi.h>
#include <winternl.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "platform/command_line.h"
#include "platform/win/handle.h"
#include "platform/win/process_handle_state.h"
#include "platform/win/wide.h"
#include "platform/win/win_error.h"

namespace velmora::platform {

namespace {

bool containsNul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

Error invalidArgument(const std::string& what) {
  return Error(what + ": invalid argument", std::make_error_code(std::errc::invalid_argument));
}

Result<FileIdentity> identityOfOpen(HANDLE file, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return Fail(win::LastError("stat " + path));
  FileIdentity id;
  id.volumeSerial = info.dwVolumeSerialNumber;
  id.indexHigh = info.nFileIndexHigh;
  id.indexLow = info.nFileIndexLow;
  return id;
}

// Waits on `handles` (WaitForMultipleObjects) for at most `limit`, in slices
// that fit the call's DWORD; the index of the first one set, or nullopt when the
// time ran out.
Result<std::optional<DWORD>> waitAny(const HANDLE* handles, DWORD count,
                                     std::optional<std::chrono::milliseconds> limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  for (;;) {
    DWORD slice = INFINITE;
    if (limit) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      slice = static_cast<DWORD>(std::clamp<int64_t>(left.count(), 0, INFINITE - 1));
    }
    const DWORD rc = WaitForMultipleObjects(count, handles, FALSE, slice);
    if (rc < WAIT_OBJECT_0 + count) return std::optional<DWORD>(rc - WAIT_OBJECT_0);
    if (rc == WAIT_FAILED) return Fail(win::LastError("WaitForMultipleObjects"));
    if (std::chrono::steady_clock::now() >= deadline) return std::optional<DWORD>();
  }
}

}  // namespace

uint32_t CurrentProcessId() {
  return GetCurrentProcessId();
}

ProcessHandle::ProcessHandle(std::unique_ptr<State> state) : state_(std::move(state)) {}
ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept = default;
ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept = default;
ProcessHandle::~ProcessHandle() = default;

Result<ProcessHandle> ProcessHandle::Open(uint32_t pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) {
    const DWORD code = GetLastError();
    Error failure = win::WinError("OpenProcess " + std::to_string(pid), code);
    // Windows answers an id that names no process as an invalid parameter.
    if (code == ERROR_INVALID_PARAMETER) {
      return Fail(Error(failure.message(), std::make_error_code(std::errc::no_such_process)));
    }
    return Fail(failure);
  }
  auto state = std::make_unique<State>();
  state->process.reset(process);
  state->pid = pid;
  return ProcessHandle(std::move(state));
}

uint32_t ProcessHandle::pid() const {
  return state_ ? state_->pid : 0;
}

Result<uint64_t> ProcessHandle::CreationTime() const {
  if (!state_) return Fail("GetProcessTimes: invalid handle");
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(state_->process.get(), &created, &exited, &kernel, &user)) {
    return Fail(win::LastError("GetProcessTimes"));
  }
  return (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

Result<std::string> ProcessHandle::ImagePath() const {
  if (!state_) return Fail("QueryFullProcessImageNameW: invalid handle");
  std::vector<wchar_t> buffer(MAX_PATH + 1);
  for (int attempt = 0; attempt < 6; ++attempt) {
    DWORD size = static_cast<DWORD>(buffer.size());
    if (QueryFullProcessImageNameW(state_->process.get(), 0, buffer.data(), &size)) {
      return win::Narrow(std::wstring_view(buffer.data(), size));
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      return Fail(win::LastError("QueryFullProcessImageNameW"));
    }
    buffer.resize(buffer.size() * 4);
  }
  return Fail("QueryFullProcessImageNameW: the path is too long");
}

Result<bool> ProcessHandle::WaitForExit(std::chrono::milliseconds limit) const {
  if (!state_) return Fail("WaitForSingleObject: invalid handle");
  HANDLE process = state_->process.get();
  auto ended = waitAny(&process, 1, std::max(limit, std::chrono::milliseconds(0)));
  if (!ended) return Fail(ended.error());
  return ended->has_value();
}

Result<FileIdentity> FileIdentityOf(const std::string& path) {
  if (containsNul(path)) return Fail(invalidArgument("open"));
  win::UniqueHandle file(CreateFileW(win::Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return Fail(win::LastError("open " + path));
  return identityOfOpen(file.get(), path);
}

Result<HeldFile> HeldFile::OpenShared(const std::string& path) {
  if (containsNul(path)) return Fail(invalidArgument("open"));
  HANDLE file = CreateFileW(win::Wide(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Fail(win::LastError("open " + path));
  return HeldFile(path, reinterpret_cast<intptr_t>(file));
}

Result<HeldFile> HeldFile::OpenInFolder(const std::string& folder, const std::string& name,
                                        Sharing sharing, FileIdentity& folderIdentity) {
  const std::string path = folder + "\\" + name;
  if (containsNul(path)) return Fail(invalidArgument("open"));
  // A drive or stream suffix (':') is no plain component either.
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string::npos) {
    return Fail(invalidArgument("open " + path));
  }
  // Without FILE_SHARE_DELETE nobody can rename or replace the folder while
  // the entry is looked up in it.
  win::UniqueHandle dir(CreateFileW(win::Wide(folder).c_str(), FILE_READ_ATTRIBUTES | FILE_TRAVERSE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!dir.valid()) return Fail(win::LastError("open " + folder));
  auto dirId = identityOfOpen(dir.get(), folder);
  if (!dirId) return Fail(dirId.error());

  // The entry by its name relative to the folder handle itself, never through
  // a reparse point.
  std::wstring wideName = win::Wide(name);
  UNICODE_STRING relative{static_cast<USHORT>(wideName.size() * sizeof(wchar_t)),
                          static_cast<USHORT>(wideName.size() * sizeof(wchar_t)), wideName.data()};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &relative, OBJ_CASE_INSENSITIVE, dir.get(), nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE file = nullptr;
  const ULONG share = sharing == Sharing::kAll
                          ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE
                          : FILE_SHARE_READ;
  const NTSTATUS status =
      NtCreateFile(&file, GENERIC_READ | SYNCHRONIZE, &attributes, &io, nullptr,
                   FILE_ATTRIBUTE_NORMAL, share, FILE_OPEN,
                   FILE_OPEN_REPARSE_POINT | FILE_SEQUENTIAL_ONLY | FILE_SYNCHRONOUS_IO_NONALERT,
                   nullptr, 0);
  if (status < 0) return Fail(win::WinError("open " + path, RtlNtStatusToDosError(status)));
  HeldFile held(path, reinterpret_cast<intptr_t>(file));
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag)) {
    return Fail(win::LastError("stat " + path));
  }
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Fail(Error("open " + path + ": is a reparse point",
                      std::make_error_code(std::errc::too_many_symbolic_link_levels)));
  }
  folderIdentity = *dirId;
  return held;
}

HeldFile::HeldFile(HeldFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

HeldFile::~HeldFile() {
  if (handle_ >= 0) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Result<FileInfo> HeldFile::Stat() const {
  if (handle_ < 0) return Fail("stat " + path_ + ": file already closed");
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(handle_), &info)) {
    return Fail(win::LastError("stat " + path_));
  }
  FileInfo out;
  out.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  out.regular = !out.directory && (info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
  out.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return out;
}

Status HeldFile::Rewind() {
  if (handle_ < 0) return Fail("seek " + path_ + ": file already closed");
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(reinterpret_cast<HANDLE>(handle_), zero, nullptr, FILE_BEGIN)) {
    return Fail(win::LastError("seek " + path_));
  }
  return Ok();
}

Result<std::string> HeldFile::Read(size_t maxBytes) {
  if (handle_ < 0) return Fail("read " + path_ + ": file already closed");
  std::string out(std::min<size_t>(maxBytes, 1u << 30), '\0');
  DWORD n = 0;
  if (!ReadFile(reinterpret_cast<HANDLE>(handle_), out.data(), static_cast<DWORD>(out.size()), &n,
                nullptr)) {
    return Fail(win::LastError("read " + path_));
  }
  out.resize(n);
  return out;
}

Status StartDetachedProcess(const std::string& path, const std::vector<std::string>& args) {
  if (containsNul(path)) return Fail(invalidArgument("CreateProcessW"));
  for (const std::string& a : args) {
    if (containsNul(a)) return Fail(invalidArgument("CreateProcessW"));
  }
  std::wstring commandLine = win::Wide(ComposeCommandLine(path, args));
  // Outside the job this process may be in (the one that ends its children),
  // when that job lets children leave it.
  BOOL inJob = FALSE;
  IsProcessInJob(GetCurrentProcess(), nullptr, &inJob);
  const DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                      (inJob ? CREATE_BREAKAWAY_FROM_JOB : 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const std::wstring program = win::Wide(path);
  BOOL started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, flags,
                                nullptr, nullptr, &si, &pi);
  // A job that keeps its members in refuses the breakaway; the start goes on
  // inside it.
  if (!started && inJob && GetLastError() == ERROR_ACCESS_DENIED) {
    started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                             flags & ~CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &si, &pi);
  }
  if (!started) return Fail(win::LastError("CreateProcessW " + path));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return Ok();
}

Status StartElevated(const std::string& path, const std::string& directory) {
  if (containsNul(path) || containsNul(directory)) return Fail(invalidArgument("ShellExecuteW"));
  const std::wstring file = win::Wide(path);
  const std::wstring folder = win::Wide(directory);
  const HINSTANCE rc = ShellExecuteW(nullptr, L"runas", file.c_str(), nullptr,
                                     folder.empty() ? nullptr : folder.c_str(), SW_SHOWNORMAL);
  // Values of 32 and below are errors.
  const auto code = reinterpret_cast<intptr_t>(rc);
  if (code <= 32) {
    const DWORD error = GetLastError();
    return Fail(win::WinError("ShellExecuteW " + path,
                              error != ERROR_SUCCESS ? error : static_cast<DWORD>(code)));
  }
  return Ok();
}

}  // namespace velmora::platform
