// browser-stand-in.exe: stands in for the browser in the tests of the page's
// window. Each start appends its arguments to "<its own path>.log", one a
// line, then an empty line. Started with an --app= argument (an app window,
// as the real browser opens one) it shows a window titled "Velmora", the
// page's title, until the window is closed or two minutes have passed.

#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 1) return "";
  std::string out(static_cast<size_t>(length - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
  return out;
}

// One write for the whole record, so that starts close together never mix.
void record(int argc, wchar_t** argv) {
  wchar_t self[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  const std::wstring log = std::wstring(self, length) + L".log";
  std::string lines;
  for (int i = 1; i < argc; ++i) lines += utf8(argv[i]) + "\n";
  lines += "\n";
  HANDLE file = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, lines.data(), static_cast<DWORD>(lines.size()), &written, nullptr);
  CloseHandle(file);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return 1;
  record(argc, argv);
  bool app = false;
  for (int i = 1; i < argc; ++i) app = app || std::wstring(argv[i]).rfind(L"--app=", 0) == 0;
  LocalFree(argv);
  if (!app) return 0;

  HWND window = CreateWindowExW(0, L"STATIC", L"Velmora", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                                400, 300, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (window == nullptr) return 1;
  SetTimer(nullptr, 0, 120000, nullptr);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (message.message == WM_TIMER) break;
    // A STATIC window's close only destroys it: the program ends with it.
    if (message.hwnd == window && message.message == WM_CLOSE) break;
    TranslateMessage(&message);
    DispatchMessageW(&message);
    if (!IsWindow(window)) break;
  }
  return 0;
}
