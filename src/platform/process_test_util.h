#pragma once

// The process tests of both backends: their child program and the helpers
// that watch it. The child (the simulation's sim-sleeper, or test-child.exe
// beside the Windows test binary) takes its arguments as steps, the same on
// both: "sleep MS", "print TEXT", "eprint TEXT", "cat", "env NAME", "pwd",
// "pid", "hold MS" (a grandchild holding the standard streams, announced as
// "grandchild <pid>") and "exit CODE".

#include <string>
#include <vector>

#include "common/clock.h"
#include "platform/process.h"

#if defined(_WIN32)
#include "platform/win/process_test_util.h"
#else
#include "platform/sim/standins.h"
#endif

namespace velmora::platform::process_testing {

inline std::string TestChildPath() {
#if defined(_WIN32)
  return win::TestChildPath();
#else
  return sim::StandInProgramPath("sim-sleeper");
#endif
}

inline ProcessSpec TestChildSpec(std::vector<std::string> steps) {
#if defined(_WIN32)
  return win::TestChildSpec(std::move(steps));
#else
  ProcessSpec spec;
  spec.program = TestChildPath();
  spec.args = std::move(steps);
  return spec;
#endif
}

inline clock::Monotonic in(clock::Duration d) {
  return clock::Now() + d;
}

// The number after `word` in the child's output ("grandchild 123").
inline ProcessId numberAfter(const std::string& out, const std::string& word) {
  auto at = out.find(word + " ");
  if (at == std::string::npos) return 0;
  return static_cast<ProcessId>(std::stoul(out.substr(at + word.size() + 1)));
}

// Reads from `p` until its output holds `want` (a child that keeps running),
// handing it `input` first.
inline std::string readUntil(Process& p, const std::string& want, std::string_view input = "") {
  using namespace std::chrono_literals;
  std::string out;
  const auto end = in(30s);
  while (out.find(want) == std::string::npos && clock::Now() < end) {
    auto ex = p.Communicate(input, in(100ms));
    input = "";
    if (!ex) break;
    out += ex->out;
    if (ex->complete) break;
  }
  return out;
}

inline bool endsWithin(const ProcessControl& h, clock::Duration d) {
  auto ended = h.WaitForExit(d);
  return ended && *ended;
}

}  // namespace velmora::platform::process_testing
