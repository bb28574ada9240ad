#include "app/win/file_dialog.h"

#include <windows.h>
#include <shobjidl.h>

#include <cstdio>
#include <thread>

#include "app/win/com_ptr.h"
#include "platform/win/wide.h"

namespace velmora::app::win_shell {

namespace {

using platform::win::Narrow;
using platform::win::Wide;

Error comFailure(const char* what, HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(hr));
  return Error(std::string("open-file dialog: ") + what + " failed (" + code + ")");
}

// The dialog's owner: an invisible topmost window, so that the dialog opens
// above the browser window the user clicked in.
HWND makeOwner() {
  return CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_TOPMOST, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0,
                         nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
}

// On a thread whose apartment is this dialog's.
Result<std::string> showDialog(const api::OpenFileDialog& settings) {
  ComPtr<IFileOpenDialog> dialog;
  HRESULT hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                IID_PPV_ARGS(&dialog.p));
  if (FAILED(hr)) return Fail(comFailure("creating the dialog", hr));
  const std::wstring title = Wide(settings.title);
  const std::wstring filterName = Wide(settings.filterName);
  const std::wstring filterPattern = Wide(settings.filterPattern);
  const COMDLG_FILTERSPEC filter{filterName.c_str(), filterPattern.c_str()};
  FILEOPENDIALOGOPTIONS options = 0;
  if (FAILED(hr = dialog->SetTitle(title.c_str())) ||
      FAILED(hr = dialog->SetFileTypes(1, &filter)) ||
      FAILED(hr = dialog->GetOptions(&options)) ||
      FAILED(hr = dialog->SetOptions(options | FOS_FORCEFILESYSTEM | FOS_FILEMUSTEXIST |
                                     FOS_PATHMUSTEXIST))) {
    return Fail(comFailure("setting the dialog up", hr));
  }
  HWND owner = makeOwner();
  hr = dialog->Show(owner);
  if (owner != nullptr) DestroyWindow(owner);
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::string();
  if (FAILED(hr)) return Fail(comFailure("showing the dialog", hr));

  ComPtr<IShellItem> item;
  if (FAILED(hr = dialog->GetResult(&item.p))) return Fail(comFailure("reading the choice", hr));
  PWSTR path = nullptr;
  if (FAILED(hr = item->GetDisplayName(SIGDN_FILESYSPATH, &path))) {
    return Fail(comFailure("reading the chosen path", hr));
  }
  std::string chosen = Narrow(path);
  CoTaskMemFree(path);
  return chosen;
}

}  // namespace

Result<std::string> OpenFile(const api::OpenFileDialog& settings) {
  Result<std::string> answer = Fail("open-file dialog: its thread did not run");
  // A thread of its own: the dialog needs a single-threaded apartment, and the
  // caller's thread (a request's) may have none or another.
  std::thread([&] {
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (FAILED(init)) {
      answer = Fail(comFailure("COM initialisation", init));
      return;
    }
    try {
      answer = showDialog(settings);
    } catch (...) {
      answer = Fail("open-file dialog: unexpected failure");
    }
    CoUninitialize();
  }).join();
  return answer;
}

}  // namespace velmora::app::win_shell
