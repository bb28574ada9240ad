#pragma once

// The C++ stand-in of powershell.exe held to a real PowerShell: each case runs
// on two copies of one simulated Windows, once through the stand-in as the
// system starts it and once, with every other case in one batch, through
// PowerShell 7 with the stand-in cmdlets of src/testing/pwsh/VelmoraSim; both
// must give the same answer lines and exit code and leave the same state (the
// corporate network, the hosts file and the system's data folder, the tasks);
// of an encoded command only the exit code counts with the state.
// A difference is a fault of the script or of the stand-in.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "platform/sim/corp_network.h"
#include "platform/sim/sim.h"
#include "platform/sim/standins.h"
#include "testing/linux/file_anew.h"
#include "testing/linux/pwsh.h"
#include "winutil/powershell_run.h"
#include "winutil/process.h"

namespace velmora::standin::powershell {

struct AgreementCase {
  std::string name;
  platform::sim::corpnet::Network network;
  std::optional<std::string> hosts;  // the hosts file's bytes; none: no hosts file
  std::string script;                // for kEncoded the -EncodedCommand argument
  testing::pwsh::Mode mode = testing::pwsh::Mode::kLines;
  // More of the state, done to both copies alike (given the sim root).
  std::function<void(const std::string&)> prepare = {};
};

// What a case left: the answer and the compared files (the corporate network
// as the C++ side reads it, the other files as bytes) by path below the root.
struct Outcome {
  testing::pwsh::Answer answer;
  std::map<std::string, std::string> files;
};

namespace agreement {

namespace fs = std::filesystem;

inline std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeBytes(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A simulated Windows for one run: the stand-in tools, the data folder, the
// network and the hosts file of the case, and an ipconfig.exe that flushes
// nothing (the scripts flush the DNS cache after a hosts change), put in its
// place anew as every tool of a root is.
inline void prepareRoot(const std::string& root, const AgreementCase& c) {
  ASSERT_TRUE(platform::sim::InstallStandInsForRoot(root));
  fs::create_directories(fs::path(root) / "ProgramData" / "Velmora");
  const Status ipconfig = testing::PutScriptAnew(
      (fs::path(root) / "Windows" / "System32" / "ipconfig.exe").string(), "exit 0");
  ASSERT_TRUE(ipconfig) << ipconfig.error().message();
  ASSERT_TRUE(platform::sim::corpnet::Update(root, [&](platform::sim::corpnet::Network& net) {
    net = c.network;
    return Ok();
  }));
  if (c.hosts) writeBytes(platform::sim::corpnet::HostsPath(root), *c.hosts);
  if (c.prepare) c.prepare(root);
}

// The state a run left, with the root's own path written as "<root>".
inline std::map<std::string, std::string> stateOf(const std::string& root) {
  std::map<std::string, std::string> files;
  auto net = platform::sim::corpnet::Load(root);
  auto encoded = net ? json::EncodeIndent(*net) : Result<std::string>(Fail(net.error()));
  files["sim-state/corp-network.json"] = encoded ? *encoded : "unreadable: " + encoded.error().message();
  const fs::path tasks = fs::path(root) / "sim-state" / "tasks.json";
  if (fs::exists(tasks)) {
    nlohmann::json doc = nlohmann::json::parse(readBytes(tasks), nullptr, false);
    files["sim-state/tasks.json"] = doc.is_discarded() ? "unreadable" : doc.dump(1);
  }
  for (const char* dir : {"Windows/System32/drivers/etc", "ProgramData", "Windows/System32/Tasks"}) {
    std::error_code ec;
    if (!fs::exists(fs::path(root) / dir, ec)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(root) / dir, ec)) {
      if (!entry.is_regular_file()) continue;
      files[fs::relative(entry.path(), root).string()] = readBytes(entry.path());
    }
  }
  return files;
}

inline std::vector<std::string> withoutRoot(std::vector<std::string> lines, const std::string& root) {
  for (std::string& line : lines) {
    for (size_t at = line.find(root); at != std::string::npos; at = line.find(root, at)) {
      line.replace(at, root.size(), "<root>");
    }
  }
  return lines;
}

// The case through the stand-in, started as the system starts PowerShell.
inline testing::pwsh::Answer runStandIn(const AgreementCase& c, std::string_view wrapper) {
  constexpr auto kLimit = std::chrono::seconds(60);
  std::string output;
  Status status = Ok();
  if (c.mode == testing::pwsh::Mode::kEncoded) {
    auto program = winutil::PowerShellPath();
    if (!program) return {1, {program.error().message()}};
    winutil::RunOutput run =
        winutil::CommandContext(winutil::Context::WithTimeout(kLimit), *program,
                                {"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand", c.script})
            .CombinedOutput();
    output = std::move(run.output);
    status = std::move(run.status);
  } else {
    winutil::PowerShellRun run = winutil::RunPowerShellStdin(wrapper, c.script, kLimit);
    output = std::move(run.output);
    status = std::move(run.status);
  }
  return {status ? 0 : 1, testing::pwsh::OutputLines(output)};
}

}  // namespace agreement

// Runs every case both ways and expects the two alike; `wrapper` is the stdin
// wrapper the system gives the stand-in for kLines and kDiscard cases (the real
// PowerShell's batch binds the wrapper's ends itself). Every case runs on sim
// roots of its own; the test's own root (none, or its TestRoot) is set again
// afterwards, and never laid out here. Returns what the real PowerShell left,
// for the caller's own checks.
inline std::vector<Outcome> ExpectStandInAgrees(const std::vector<AgreementCase>& cases,
                                                std::string_view wrapper) {
  namespace fs = std::filesystem;
  std::vector<Outcome> real(cases.size());
  std::random_device random;
  const fs::path base = fs::temp_directory_path() / ("velmora-agree-" + std::to_string(random()));
  fs::create_directories(base);
  const std::string previousRoot = platform::sim::RootOverrideForTest();
  std::vector<Outcome> standIn(cases.size());
  std::vector<testing::pwsh::RunCase> batch;
  for (size_t i = 0; i < cases.size(); ++i) {
    const AgreementCase& c = cases[i];
    const std::string mine = (base / (std::to_string(i) + "-standin")).string();
    const std::string theirs = (base / (std::to_string(i) + "-pwsh")).string();
    agreement::prepareRoot(mine, c);
    agreement::prepareRoot(theirs, c);
    platform::sim::SetRootForTest(mine);
    standIn[i].answer = agreement::runStandIn(c, wrapper);
    standIn[i].answer.lines = agreement::withoutRoot(standIn[i].answer.lines, mine);
    standIn[i].files = agreement::stateOf(mine);
    batch.push_back({c.name, theirs, c.script, c.mode});
  }
  platform::sim::SetRootForTest(previousRoot);
  auto answers = testing::pwsh::RunScripts(batch);
  EXPECT_TRUE(answers) << answers.error().message();
  for (size_t i = 0; answers && i < cases.size(); ++i) {
    const std::string theirs = batch[i].root;
    real[i].answer = answers->at(cases[i].name);
    real[i].answer.lines = agreement::withoutRoot(real[i].answer.lines, theirs);
    real[i].files = agreement::stateOf(theirs);
    EXPECT_EQ(standIn[i].answer.exit, real[i].answer.exit) << cases[i].name;
    // An encoded command's failure is PowerShell's own error display, which
    // the system only passes on; the other modes answer in lines of their own.
    if (cases[i].mode != testing::pwsh::Mode::kEncoded) {
      EXPECT_EQ(standIn[i].answer.lines, real[i].answer.lines) << cases[i].name;
    }
    for (const auto& [path, bytes] : real[i].files) {
      auto other = standIn[i].files.find(path);
      if (other == standIn[i].files.end()) {
        ADD_FAILURE() << cases[i].name << ": only the real PowerShell left " << path;
      } else {
        EXPECT_EQ(other->second, bytes) << cases[i].name << ": " << path;
      }
    }
    for (const auto& [path, bytes] : standIn[i].files) {
      if (!real[i].files.contains(path)) ADD_FAILURE() << cases[i].name << ": only the stand-in left " << path;
    }
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  return real;
}

}  // namespace velmora::standin::powershell
