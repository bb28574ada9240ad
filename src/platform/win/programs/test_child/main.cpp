// test-child.exe: a small Windows program the process tests run. Its arguments
// (split by CommandLineToArgvW, as the system's children split them) are
// steps, done in order:
//   sleep MS       sleep MS milliseconds
//   print TEXT     TEXT and a line feed on standard output
//   eprint TEXT    the same on standard error
//   args           each remaining argument on a line of its own, in brackets
//   cat            copy standard input to standard output until its end
//   line           read standard input up to its first line feed
//   env NAME       the variable's value, or "<unset>"
//   pwd            the working folder
//   pid            its process id
//   hold MS        start a grandchild (this program sleeping MS milliseconds)
//                  that inherits the standard streams, print "grandchild <pid>"
//                  and go on
//   exit CODE      end with CODE
// Without an exit step it ends with 0; an unknown step ends it with 2.
// With VELMORA_TEST_CHILD_MARK set, before any step it writes its working
// folder and then each argument, a line each, to the file that variable
// names: how a test sees a start that hands it no standard streams.

#include <windows.h>
#include <shellapi.h>

#include <cwchar>
#include <string>

namespace {

std::string narrow(const wchar_t* text) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 1) return "";
  std::string out(static_cast<size_t>(length - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
  return out;
}

void writeAll(DWORD which, const std::string& text) {
  HANDLE out = GetStdHandle(which);
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    DWORD n = 0;
    if (!WriteFile(out, p, static_cast<DWORD>(left), &n, nullptr) || n == 0) return;
    p += n;
    left -= n;
  }
}

void writeLine(const std::string& text) {
  writeAll(STD_OUTPUT_HANDLE, text + "\n");
}

// Starts this program again with "sleep MS"; the standard handles are
// inherited, so the grandchild holds the output pipes open as long as it runs.
DWORD startSleepingCopy(const wchar_t* ms) {
  wchar_t self[MAX_PATH * 4];
  GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  std::wstring line = L"\"" + std::wstring(self) + L"\" sleep " + ms;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    return 0;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

// Written whole beside the file, then moved over it, so that a test never
// reads half of it.
void writeMark(int argc, wchar_t** argv) {
  wchar_t path[32768];
  if (GetEnvironmentVariableW(L"VELMORA_TEST_CHILD_MARK", path, 32768) == 0) return;
  wchar_t folder[32768];
  GetCurrentDirectoryW(32768, folder);
  std::string text = narrow(folder) + "\n";
  for (int i = 1; i < argc; ++i) text += narrow(argv[i]) + "\n";
  const std::wstring partial = std::wstring(path) + L".partial";
  HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
  MoveFileExW(partial.c_str(), path, MOVEFILE_REPLACE_EXISTING);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return 3;
  writeMark(argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::wstring step = argv[i];
    const bool hasValue = i + 1 < argc;
    if (step == L"sleep" && hasValue) {
      Sleep(static_cast<DWORD>(std::wcstoul(argv[++i], nullptr, 10)));
    } else if (step == L"print" && hasValue) {
      writeLine(narrow(argv[++i]));
    } else if (step == L"eprint" && hasValue) {
      writeAll(STD_ERROR_HANDLE, narrow(argv[++i]) + "\n");
    } else if (step == L"args") {
      while (++i < argc) writeLine("[" + narrow(argv[i]) + "]");
    } else if (step == L"cat" || step == L"line") {
      char buffer[16384];
      DWORD n = 0;
      const DWORD want = step == L"cat" ? sizeof buffer : 1;
      while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, want, &n, nullptr) && n > 0) {
        if (step == L"line") {
          if (buffer[0] == '\n') break;
          continue;
        }
        writeAll(STD_OUTPUT_HANDLE, std::string(buffer, n));
      }
    } else if (step == L"env" && hasValue) {
      wchar_t value[32768];
      const DWORD length = GetEnvironmentVariableW(argv[++i], value, 32768);
      writeLine(length > 0 ? narrow(value) : "<unset>");
    } else if (step == L"pwd") {
      wchar_t folder[32768];
      GetCurrentDirectoryW(32768, folder);
      writeLine(narrow(folder));
    } else if (step == L"pid") {
      writeLine(std::to_string(GetCurrentProcessId()));
    } else if (step == L"hold" && hasValue) {
      writeLine("grandchild " + std::to_string(startSleepingCopy(argv[++i])));
    } else if (step == L"exit" && hasValue) {
      return static_cast<int>(std::wcstol(argv[++i], nullptr, 10));
    } else {
      writeAll(STD_ERROR_HANDLE, "test-child: unknown step " + narrow(step.c_str()) + "\n");
      return 2;
    }
  }
  return 0;
}
