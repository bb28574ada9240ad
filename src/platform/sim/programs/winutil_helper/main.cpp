// sim-winutil-helper: runs the process helpers in a process of its own, for the
// tests that must see what happens to that process or to its children.
//   job-child PROGRAM   create the job, start PROGRAM ("sleep 60000") hidden, add
//                       it to the job, print its pid, close standard output and
//                       error, and wait to be killed
//   kill-own-image      clean up every process of its own executable, then
//                       print "alive"
//   sleep MS            sleep MS milliseconds

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/folders.h"
#include "winutil/process.h"

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "sim-winutil-helper: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "job-child" && argc > 2) {
    if (auto ok = winutil::InitJobObject(); !ok) return fail(ok.error().message());
    winutil::Cmd child = winutil::Command(argv[2], {"sleep", "60000"});
    if (auto ok = child.Start(); !ok) return fail(ok.error().message());
    if (auto ok = winutil::AddProcessToJob(child.Pid()); !ok) return fail(ok.error().message());
    std::printf("%u\n", child.Pid());
    std::fflush(stdout);
    // The test reads until the output ends.
    ::close(1);
    ::close(2);
    // Waits to be killed; gives up after a while so a failed test leaves nothing.
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
  }
  if (mode == "kill-own-image") {
    auto self = platform::ExecutablePath();
    if (!self) return fail(self.error().message());
    if (auto ok = winutil::KillProcessesByExactImagePath(*self); !ok) {
      return fail(ok.error().message());
    }
    std::printf("alive\n");
    return 0;
  }
  if (mode == "sleep" && argc > 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(argv[2])));
    return 0;
  }
  return fail("unknown mode " + mode);
}
