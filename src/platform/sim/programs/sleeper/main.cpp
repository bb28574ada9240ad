// sim-sleeper: a small program the process tests run. Its arguments are steps,
// done in order:
//   sleep MS       sleep MS milliseconds
//   print TEXT     TEXT and a line feed on standard output
//   eprint TEXT    the same on standard error
//   cat            copy standard input to standard output until its end
//   drain          read standard input to its end, then print its size
//   env NAME       the variable's value, or "<unset>"
//   pwd            the working folder
//   pid, pgid      its process id, its process group id
//   hold MS        start a grandchild that keeps the standard streams open for MS
//                  milliseconds, print "grandchild <pid>", and go on
//   exit CODE      end with CODE
// Without an exit step it ends with 0; an unknown step ends it with 2.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

void writeAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void sleepMillis(const char* ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(ms)));
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    const bool hasValue = i + 1 < argc;
    if (step == "sleep" && hasValue) {
      sleepMillis(argv[++i]);
    } else if (step == "print" && hasValue) {
      writeAll(1, std::string(argv[++i]) + "\n");
    } else if (step == "eprint" && hasValue) {
      writeAll(2, std::string(argv[++i]) + "\n");
    } else if (step == "cat" || step == "drain") {
      char buffer[16384];
      size_t total = 0;
      ssize_t n;
      while ((n = ::read(0, buffer, sizeof buffer)) > 0) {
        total += static_cast<size_t>(n);
        if (step == "cat") writeAll(1, std::string(buffer, static_cast<size_t>(n)));
      }
      if (step == "drain") writeAll(1, std::to_string(total) + "\n");
    } else if (step == "env" && hasValue) {
      const char* value = std::getenv(argv[++i]);
      writeAll(1, std::string(value != nullptr ? value : "<unset>") + "\n");
    } else if (step == "pwd") {
      char buffer[4096];
      writeAll(1, std::string(::getcwd(buffer, sizeof buffer) != nullptr ? buffer : "?") + "\n");
    } else if (step == "pid") {
      writeAll(1, std::to_string(::getpid()) + "\n");
    } else if (step == "pgid") {
      writeAll(1, std::to_string(::getpgid(0)) + "\n");
    } else if (step == "hold" && hasValue) {
      const char* ms = argv[++i];
      pid_t child = ::fork();
      if (child == 0) {
        sleepMillis(ms);
        ::_exit(0);
      }
      writeAll(1, "grandchild " + std::to_string(child) + "\n");
    } else if (step == "exit" && hasValue) {
      return std::atoi(argv[++i]);
    } else {
      writeAll(2, "sim-sleeper: unknown step " + step + "\n");
      return 2;
    }
  }
  return 0;
}
