#include "platform/folders.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/paths.h"
#include "platform/win/folder_redirect.h"
#include "platform/win/wide.h"
#include "platform/win/win_error.h"

namespace velmora::platform {
namespace {

// The tests' redirect (folder_redirect.h): the folders inside its root.
constexpr std::string_view kRedirectedProgramData = "ProgramData";
constexpr std::string_view kRedirectedProgramFiles = "Program Files";
constexpr std::string_view kRedirectedLocalAppData = "Users\\user\\AppData\\Local";
constexpr std::string_view kRedirectedTemp = "Users\\user\\AppData\\Local\\Temp";

std::mutex redirectMu;
// The redirect's root, "" when none; guarded by redirectMu.
std::string redirectRoot;
// ExecutablePath's answer, "" for the real one; guarded by redirectMu.
std::string exeOverride;

// The redirected path of `folder`, or "" when no redirect is set.
std::string redirectedFolder(std::string_view folder) {
  std::lock_guard lock(redirectMu);
  if (redirectRoot.empty()) return "";
  return JoinPath({redirectRoot, folder});
}

// Calls a "fill this buffer" function of the Windows API until the buffer is
// large enough; `call` returns the length written, or the size needed when the
// buffer was too small, or 0 on failure.
template <typename Call>
Result<std::string> bufferedPath(const char* what, Call call) {
  std::vector<wchar_t> buffer(MAX_PATH + 1);
  for (int attempt = 0; attempt < 8; ++attempt) {
    const UINT length = call(buffer.data(), static_cast<UINT>(buffer.size()));
    if (length == 0) return Fail(win::LastError(what));
    if (length < buffer.size()) return win::Narrow(std::wstring_view(buffer.data(), length));
    buffer.resize(static_cast<size_t>(length) + 1);
  }
  return Fail(std::string(what) + ": the path keeps growing");
}

}  // namespace

namespace win {

void SetFolderRootForTest(std::string root) {
  if (!root.empty()) {
    root = CleanPath(root);
    for (std::string_view folder : {kRedirectedProgramData, kRedirectedProgramFiles,
                                    kRedirectedLocalAppData, kRedirectedTemp}) {
      std::error_code ec;
      std::filesystem::create_directories(std::filesystem::path(Wide(JoinPath({root, folder}))),
                                          ec);
    }
  }
  std::lock_guard lock(redirectMu);
  redirectRoot = std::move(root);
}

void SetExecutablePathForTest(std::string path) {
  std::lock_guard lock(redirectMu);
  exeOverride = std::move(path);
}

}  // namespace win

Result<std::string> GetKnownFolder(KnownFolder folder) {
  const KNOWNFOLDERID* id = nullptr;
  std::string_view redirected;
  switch (folder) {
    case KnownFolder::ProgramData:
      id = &FOLDERID_ProgramData;
      redirected = kRedirectedProgramData;
      break;
    case KnownFolder::ProgramFiles:
      id = &FOLDERID_ProgramFiles;
      redirected = kRedirectedProgramFiles;
      break;
    case KnownFolder::LocalAppData:
      id = &FOLDERID_LocalAppData;
      redirected = kRedirectedLocalAppData;
      break;
  }
  if (id == nullptr) return Fail("unknown known folder");
  if (std::string path = redirectedFolder(redirected); !path.empty()) return path;
  PWSTR path = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(*id, 0, nullptr, &path);
  if (FAILED(hr)) {
    if (path != nullptr) CoTaskMemFree(path);
    return Fail(win::WinError("SHGetKnownFolderPath", static_cast<uint32_t>(hr)));
  }
  std::string out = win::Narrow(path);
  CoTaskMemFree(path);
  return out;
}

Result<std::string> WindowsDirectory() {
  return bufferedPath("GetWindowsDirectory", [](wchar_t* buffer, UINT size) {
    return GetWindowsDirectoryW(buffer, size);
  });
}

Result<std::string> System32Directory() {
  return bufferedPath("GetSystemDirectory",
                      [](wchar_t* buffer, UINT size) { return GetSystemDirectoryW(buffer, size); });
}

Result<std::string> TempDirectory() {
  if (std::string path = redirectedFolder(kRedirectedTemp); !path.empty()) return path;
  auto temp = bufferedPath("GetTempPath", [](wchar_t* buffer, UINT size) {
    return static_cast<UINT>(GetTempPathW(size, buffer));
  });
  if (!temp) return temp;
  return CleanPath(*temp);
}

std::string VolumeName(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    return std::string(path.substr(0, 2));
  }
  // \\server\share
  const auto isSep = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() > 2 && isSep(path[0]) && isSep(path[1])) {
    size_t i = 2;
    while (i < path.size() && !isSep(path[i])) ++i;
    if (i == 2 || i == path.size()) return "";
    ++i;
    const size_t share = i;
    while (i < path.size() && !isSep(path[i])) ++i;
    if (i == share) return "";
    return CleanPath(path.substr(0, i));
  }
  return "";
}

std::string DefaultVolume() {
  if (auto windows = WindowsDirectory()) {
    if (std::string volume = VolumeName(*windows); !volume.empty()) return volume;
  }
  return "C:";
}

Result<std::string> ExecutablePath() {
  {
    std::lock_guard lock(redirectMu);
    if (!exeOverride.empty()) return exeOverride;
  }
  std::vector<wchar_t> buffer(MAX_PATH + 1);
  for (int attempt = 0; attempt < 8; ++attempt) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return Fail(win::LastError("GetModuleFileName"));
    if (length < buffer.size()) return win::Narrow(std::wstring_view(buffer.data(), length));
    buffer.resize(buffer.size() * 2);
  }
  return Fail("GetModuleFileName: the path is too long");
}

}  // namespace velmora::platform
