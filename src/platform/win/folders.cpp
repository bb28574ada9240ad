#include "platform/folders.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <vector>

#include "platform/paths.h"
#include "platform/win/wide.h"
#include "platform/win/win_error.h"

namespace velmora::platform {
namespace {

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

Result<std::string> GetKnownFolder(KnownFolder folder) {
  const KNOWNFOLDERID* id = nullptr;
  switch (folder) {
    case KnownFolder::ProgramData:
      id = &FOLDERID_ProgramData;
      break;
    case KnownFolder::ProgramFiles:
      id = &FOLDERID_ProgramFiles;
      break;
    case KnownFolder::LocalAppData:
      id = &FOLDERID_LocalAppData;
      break;
  }
  if (id == nullptr) return Fail("unknown known folder");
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
  return bufferedPath("GetWindowsDirectory",
                      [](wchar_t* buffer, UINT size) { return GetWindowsDirectoryW(buffer, size); });
}

Result<std::string> System32Directory() {
  return bufferedPath("GetSystemDirectory",
                      [](wchar_t* buffer, UINT size) { return GetSystemDirectoryW(buffer, size); });
}

Result<std::string> TempDirectory() {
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
  std::vector<wchar_t> buffer(MAX_PATH + 1);
  for (int attempt = 0; attempt < 8; ++attempt) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return Fail(win::LastError("GetModuleFileName"));
    if (length < buffer.size()) return win::Narrow(std::wstring_view(buffer.data(), length));
    buffer.resize(buffer.size() * 2);
  }
  return Fail("GetModuleFileName: the path is too long");
}

}  // namespace velmora::platform
