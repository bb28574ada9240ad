#pragma once

// Test helper for the store's cases with two processes on one data folder: the
// test binary starts a child of itself that runs one helper case in the
// parent's test root, on every backend.
//
//   TEST(Helper, DoesItsPart) {
//     if (!test_files::AdoptParentRoot()) GTEST_SKIP() << "a child of ...";
//     ...
//   }
//   auto child = test_files::StartHelperChild("Helper.DoesItsPart", root_.path(), {"X=1"});

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "platform/folders.h"
#include "platform/process.h"
#if defined(_WIN32)
#include "platform/win/folder_redirect.h"
#else
#include "platform/sim/sim.h"
#endif

namespace velmora::config::test_files {

// Names the parent's test root in the child's environment.
inline constexpr char kParentRootEnv[] = "VELMORA_TEST_PARENT_ROOT";

// In a helper child: points the platform layer at the parent's test root and
// answers true; false in any other process (the helper case then skips).
inline bool AdoptParentRoot() {
  const char* root = std::getenv(kParentRootEnv);
  if (root == nullptr || *root == '\0') return false;
#if defined(_WIN32)
  platform::win::SetFolderRootForTest(root);
#else
  platform::sim::SetRootForTest(root);
#endif
  return true;
}

// Starts this test binary again running only `testCase`, in `root`, with the
// extra "NAME=value" entries of `environment`; its output goes to `log`.
inline Result<platform::Process> StartHelperChild(const std::string& testCase,
                                                  const std::string& root,
                                                  std::vector<std::string> environment,
                                                  const std::string& log) {
  auto self = platform::ExecutablePath();
  if (!self) return Fail(self.error());
  platform::ProcessSpec spec;
  spec.program = *self;
  spec.args = {"--gtest_filter=" + testCase};
  environment.push_back(std::string(kParentRootEnv) + "=" + root);
  spec.environment = std::move(environment);
  spec.stdoutMode = platform::StreamMode::File;
  spec.stdoutPath = log;
  spec.stderrMode = platform::StreamMode::Stdout;
  return platform::Process::Start(spec);
}

}  // namespace velmora::config::test_files
