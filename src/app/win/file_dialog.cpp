#include "app/win/file_dialog.h"

#include <windows.h>
#include <shobjidl.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "app/win/com_ptr.h"
#include "common/log.h"
#include "platform/win/wide.h"

namespace velmora::app::win_shell {

namespace {

using platform::win::Narrow;
using platform::win::Wide;

// Guards the two below: the threads showing a dialog now, and whether the
// process is quitting.
std::mutex dialogsMu;
std::set<DWORD> dialogThreads;
bool closing = false;

Error comFailure(const char* what, HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(hr));
  return Error(std::string("open-file dialog: ") + what + " failed (" + code + ")");
}

// The dialog's owner when none is given: an invisible topmost window, so that
// the dialog opens above the browser window the user clicked in.
HWND makeOwner() {
  return CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_TOPMOST, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0,
                         nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
}

// Asks the dialogs of thread `id` (windows of the dialog class) to close as
// cancelled; whether it found one.
bool cancelDialogsOf(DWORD id) {
  bool found = false;
  EnumThreadWindows(
      id,
      [](HWND window, LPARAM param) -> BOOL {
        wchar_t cls[16] = {};
        GetClassNameW(window, cls, 16);
        if (std::wstring_view(cls) == L"#32770") {
          PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
          *reinterpret_cast<bool*>(param) = true;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// On a thread whose apartment is this dialog's.
Result<std::string> showDialog(const api::OpenFileDialog& settings, HWND givenOwner) {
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
  HWND owner = givenOwner != nullptr ? givenOwner : makeOwner();
  {
    std::lock_guard lock(dialogsMu);
    if (closing) {
      if (owner != givenOwner && owner != nullptr) DestroyWindow(owner);
      return std::string();
    }
    dialogThreads.insert(GetCurrentThreadId());
  }
  hr = dialog->Show(owner);
  {
    std::lock_guard lock(dialogsMu);
    dialogThreads.erase(GetCurrentThreadId());
  }
  if (owner != givenOwner && owner != nullptr) DestroyWindow(owner);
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
  // A choice made as the process began to quit is not acted upon.
  std::lock_guard lock(dialogsMu);
  if (closing) return std::string();
  return chosen;
}

}  // namespace

Result<std::string> OpenFile(const api::OpenFileDialog& settings, void* owner) {
  {
    std::lock_guard lock(dialogsMu);
    if (closing) return std::string();
  }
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
      answer = showDialog(settings, static_cast<HWND>(owner));
    } catch (...) {
      answer = Fail("open-file dialog: unexpected failure");
    }
    CoUninitialize();
  }).join();
  return answer;
}

size_t CloseFileDialogs() {
  std::set<DWORD> threads;
  {
    std::lock_guard lock(dialogsMu);
    threads = dialogThreads;
    if (!closing && !threads.empty()) {
      log::Line("open-file dialog: the program quits; the open dialog is closed");
    }
    closing = true;
  }
  for (const DWORD id : threads) cancelDialogsOf(id);
  return threads.size();
}

namespace detail {

void ReopenFileDialogsForTest() {
  std::lock_guard lock(dialogsMu);
  closing = false;
}

}  // namespace detail

}  // namespace velmora::app::win_shell
