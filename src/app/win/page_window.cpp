#include "app/win/page_window.h"

#include <windows.h>
#include <exdisp.h>
#include <shellapi.h>
#include <shldisp.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "app/win/com_ptr.h"
#include "common/log.h"
#include "platform/command_line.h"
#include "platform/folders.h"
#include "platform/win/handle.h"
#include "platform/win/wide.h"

namespace velmora::app::win_shell {

namespace {

using platform::win::Narrow;
using platform::win::UniqueHandle;
using platform::win::Wide;

// Edge registers itself for the whole machine; the current user's entry is
// not read, since whatever runs as the user could write one there and have
// this elevated program start it.
constexpr wchar_t kEdgeAppPath[] =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
// The browser profile of the page's window, below the user's local
// application data.
constexpr char kProfileFolder[] = "\\Velmora\\Browser";

// Guards the two test overrides.
std::mutex testMu;
std::optional<std::string> browserOverride;
std::function<void(const std::string&)> defaultBrowserOverride;

std::string hresultText(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(hr));
  return code;
}

bool isFile(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Edge's full path from its App Paths entry (either registry view), "" when
// it is not installed.
std::string edgeProgram() {
  {
    std::lock_guard lock(testMu);
    if (browserOverride) return *browserOverride;
  }
  for (const REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEdgeAppPath, 0, KEY_QUERY_VALUE | view, &key) !=
        ERROR_SUCCESS) {
      continue;
    }
    wchar_t value[MAX_PATH * 2] = {};
    DWORD size = sizeof value;
    // REG_SZ, or REG_EXPAND_SZ expanded into one.
    const LSTATUS read =
        RegGetValueW(key, nullptr, nullptr, RRF_RT_REG_SZ, nullptr, value, &size);
    RegCloseKey(key);
    if (read != ERROR_SUCCESS) continue;
    std::wstring path = value;
    if (path.size() >= 2 && path.front() == L'"' && path.back() == L'"') {
      path = path.substr(1, path.size() - 2);
    }
    if (isFile(path)) return Narrow(path);
  }
  return "";
}

// The local application data of the user the desktop runs as (the browser's
// user), which an elevated program may not share; else this process's.
Result<std::string> localAppData() {
  DWORD pid = 0;
  if (HWND desktop = GetShellWindow(); desktop != nullptr) GetWindowThreadProcessId(desktop, &pid);
  if (pid != 0) {
    UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    HANDLE raw = nullptr;
    if (process && OpenProcessToken(process.get(), TOKEN_QUERY | TOKEN_IMPERSONATE, &raw)) {
      UniqueHandle token(raw);
      PWSTR path = nullptr;
      const HRESULT hr =
          SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DONT_VERIFY, token.get(), &path);
      std::string found = SUCCEEDED(hr) ? Narrow(path) : "";
      CoTaskMemFree(path);
      if (!found.empty()) return found;
    }
  }
  return platform::GetKnownFolder(platform::KnownFolder::LocalAppData);
}

// The desktop's own shell object, through which a program starts as the
// desktop's user. Needs a single-threaded apartment on the calling thread.
Result<IShellDispatch2*> desktopShell() {
  ComPtr<IShellWindows> windows;
  HRESULT hr = CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER,
                                IID_PPV_ARGS(&windows.p));
  if (FAILED(hr)) return Fail("the shell's windows: " + hresultText(hr));
  VARIANT desktop;
  VariantInit(&desktop);
  desktop.vt = VT_I4;
  desktop.lVal = CSIDL_DESKTOP;
  VARIANT none;
  VariantInit(&none);
  long handle = 0;
  ComPtr<IDispatch> found;
  hr = windows->FindWindowSW(&desktop, &none, SWC_DESKTOP, &handle, SWFO_NEEDDISPATCH, &found.p);
  if (hr != S_OK || found.p == nullptr) return Fail("the desktop's window: " + hresultText(hr));
  ComPtr<IServiceProvider> services;
  ComPtr<IShellBrowser> browser;
  ComPtr<IShellView> view;
  ComPtr<IDispatch> background;
  ComPtr<IShellFolderViewDual> folderView;
  ComPtr<IDispatch> application;
  IShellDispatch2* shell = nullptr;
  if (FAILED(hr = found->QueryInterface(IID_PPV_ARGS(&services.p))) ||
      FAILED(hr = services->QueryService(SID_STopLevelBrowser, IID_PPV_ARGS(&browser.p))) ||
      FAILED(hr = browser->QueryActiveShellView(&view.p)) ||
      FAILED(hr = view->GetItemObject(SVGIO_BACKGROUND, IID_PPV_ARGS(&background.p))) ||
      FAILED(hr = background->QueryInterface(IID_PPV_ARGS(&folderView.p))) ||
      FAILED(hr = folderView->get_Application(&application.p)) ||
      FAILED(hr = application->QueryInterface(IID_PPV_ARGS(&shell)))) {
    return Fail("the desktop's shell: " + hresultText(hr));
  }
  return shell;
}

// Starts `file` (a program, or an address for the default browser) with
// `params` through the desktop's shell.
Status startThroughDesktop(const std::wstring& file, const std::wstring& params) {
  Status started = Fail("its thread did not run");
  // A thread of its own: the caller's (a request's, the tray's) may have no
  // apartment or another.
  std::thread([&] {
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (FAILED(init)) {
      started = Fail("COM initialisation: " + hresultText(init));
      return;
    }
    if (Result<IShellDispatch2*> shell = desktopShell(); !shell) {
      started = Fail(shell.error());
    } else {
      BSTR program = SysAllocString(file.c_str());
      VARIANT args, folder, verb, show;
      for (VARIANT* v : {&args, &folder, &verb, &show}) VariantInit(v);
      args.vt = folder.vt = verb.vt = VT_BSTR;
      args.bstrVal = SysAllocString(params.c_str());
      folder.bstrVal = SysAllocString(L"");
      verb.bstrVal = SysAllocString(L"");
      show.vt = VT_I4;
      show.lVal = SW_SHOWNORMAL;
      const HRESULT hr = (*shell)->ShellExecute(program, args, folder, verb, show);
      started = SUCCEEDED(hr) ? Ok() : Fail("ShellExecute: " + hresultText(hr));
      for (VARIANT* v : {&args, &folder, &verb}) VariantClear(v);
      SysFreeString(program);
      (*shell)->Release();
    }
    CoUninitialize();
  }).join();
  return started;
}

// Starts it as this process, elevated: when the desktop's shell cannot.
Status startDirectly(const std::wstring& file, const std::wstring& params) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.lpParameters = params.empty() ? nullptr : params.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (ShellExecuteExW(&info)) return Ok();
  return Fail("ShellExecuteEx: error " + std::to_string(GetLastError()));
}

void start(const std::string& file, const std::string& params) {
  const std::wstring wideFile = Wide(file), wideParams = Wide(params);
  Status started = startThroughDesktop(wideFile, wideParams);
  if (started) return;
  log::Printf("page window: the desktop's shell could not start the browser ({}); "
              "it runs as this program",
              started.error().message());
  if (Status direct = startDirectly(wideFile, wideParams); !direct) {
    log::Printf("page window: the browser could not be started: {}", direct.error().message());
  }
}

void openInDefaultBrowser(const std::string& address) {
  std::function<void(const std::string&)> open;
  {
    std::lock_guard lock(testMu);
    open = defaultBrowserOverride;
  }
  if (open) {
    open(address);
  } else {
    start(address, "");
  }
}

// The process image of `window`'s process, "" when it cannot be read.
std::wstring imageOf(HWND window) {
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return L"";
  wchar_t path[MAX_PATH * 2];
  DWORD size = MAX_PATH * 2;
  if (!QueryFullProcessImageNameW(process.get(), 0, path, &size)) return L"";
  return std::wstring(path, size);
}

// The page's open window: a top-level window of `program` titled `title`.
HWND findPageWindow(const std::wstring& title, const std::wstring& program) {
  struct Search {
    const std::wstring& title;
    const std::wstring& program;
    HWND found = nullptr;
  } search{title, program};
  EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto& s = *reinterpret_cast<Search*>(param);
        if (!IsWindowVisible(window) || GetWindow(window, GW_OWNER) != nullptr) return TRUE;
        wchar_t text[256] = {};
        const int length = GetWindowTextW(window, text, 256);
        if (s.title != std::wstring_view(text, static_cast<size_t>(length))) return TRUE;
        const std::wstring image = imageOf(window);
        if (CompareStringOrdinal(image.c_str(), static_cast<int>(image.size()), s.program.c_str(),
                                 static_cast<int>(s.program.size()), TRUE) != CSTR_EQUAL) {
          return TRUE;
        }
        s.found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::string commandLineArguments(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) {
    if (!line.empty()) line += ' ';
    line += platform::QuoteCommandLineArgument(arg);
  }
  return line;
}

// One opening at a time: the window one finds or opens is the next one's.
std::mutex showMu;

}  // namespace

PageWindow::PageWindow(PageWindowOptions options) : options_(std::move(options)) {}

void PageWindow::Show() {
  std::lock_guard lock(showMu);
  const std::string edge = edgeProgram();
  if (!edge.empty()) {
    if (HWND open = findPageWindow(Wide(options_.title), Wide(edge)); open != nullptr) {
      if (IsIconic(open)) ShowWindow(open, SW_RESTORE);
      SetForegroundWindow(open);
      log::Line("page window: brought forward");
      return;
    }
  }
  Result<std::string> address = options_.pageAddress ? options_.pageAddress()
                                                     : Fail("no page address");
  if (!address) {
    log::Printf("page window: no address for the page: {}", address.error().message());
    return;
  }
  if (edge.empty()) {
    log::Line("page window: Edge is not installed; the page opens in the default browser");
    openInDefaultBrowser(*address);
    return;
  }
  std::vector<std::string> args = {
      "--app=" + *address,
      "--window-size=" + std::to_string(options_.width) + "," + std::to_string(options_.height),
  };
  if (Result<std::string> data = localAppData(); data) {
    args.push_back("--user-data-dir=" + *data + kProfileFolder);
  } else {
    log::Printf("page window: no local application data ({}): Edge's own profile is used",
                data.error().message());
  }
  args.push_back("--no-first-run");
  log::Line("page window: opening the page in Edge");
  start(edge, commandLineArguments(args));
}

namespace detail {

void SetBrowserProgramForTest(std::optional<std::string> program) {
  std::lock_guard lock(testMu);
  browserOverride = std::move(program);
}

void SetDefaultBrowserForTest(std::function<void(const std::string& address)> open) {
  std::lock_guard lock(testMu);
  defaultBrowserOverride = std::move(open);
}

}  // namespace detail

}  // namespace velmora::app::win_shell
