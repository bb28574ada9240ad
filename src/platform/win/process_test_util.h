#pragma once

// The process tests' child program (programs/test_child/main.cpp), built beside
// the test binary.

#include <string>
#include <vector>

#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace velmora::platform::win {

inline std::string TestChildPath() {
  return JoinPath({DirName(ExecutablePath().value_or("")), VELMORA_WIN_TEST_CHILD});
}

inline ProcessSpec TestChildSpec(std::vector<std::string> steps) {
  ProcessSpec spec;
  spec.program = TestChildPath();
  spec.args = std::move(steps);
  spec.hideWindow = true;
  spec.noConsoleWindow = true;
  return spec;
}

}  // namespace velmora::platform::win
