#include "winutil/autostart.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "platform/sim/programs/schtasks/task_state.h"
#include "platform/sim/sim.h"
#include "platform/sim/sim_test_util.h"
#include "platform/sim/standins.h"
#include "testing/linux/file_anew.h"
#include "testing/status_matchers.h"
#include "winutil/process.h"

namespace velmora::winutil {
namespace {

using ::velmora::testing::ErrorIs;

namespace fs = std::filesystem;
namespace tasks = platform::sim::tasks;
using namespace std::chrono_literals;

void writeFile(const std::string& path, const std::string& content, fs::perms perms) {
  // The installed tools are hard links to the built ones: never write through.
  const Status written =
      ::velmora::testing::WriteFileAnew(path, content, static_cast<mode_t>(perms));
  // A failed assertion leaves only this helper; the calling test goes on.
  ASSERT_TRUE(written) << written.error().message();
}

// A simulated Windows with the installed executable at its protected place.
class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override { useRoot(root_.path()); }

  // Points the simulation at `root` (a folder inside the test root).
  void useRoot(const std::string& root) {
    simRoot_ = root;
    fs::create_directories(root);
    platform::sim::SetRootForTest(root);
    ASSERT_TRUE(platform::sim::InstallStandInsForRoot(root));
    installed_ = root + "/Program Files/Velmora/Velmora.exe";
    writeFile(installed_, "installed", fs::perms::owner_all);
    platform::sim::SetExecutablePathForTest(installed_);
  }

  std::string taskFile() const { return simRoot_ + "/Windows/System32/Tasks/VelmoraAutostart"; }
  std::string downloadsCopy() const { return simRoot_ + "/Users/me/Downloads/Velmora.exe"; }

  std::optional<tasks::Task> recordedTask() const {
    auto all = tasks::Load(simRoot_);
    if (!all || !all->contains("VelmoraAutostart")) return std::nullopt;
    return all->at("VelmoraAutostart");
  }

  void setRunEntry(const std::string& value) {
    auto key = platform::CreateCurrentUserKey(kAutostartRunKey, platform::kKeySetValue);
    ASSERT_TRUE(key);
    ASSERT_TRUE(platform::SetStringValue(*key, kAutostartRunValue, value));
  }
  // A missing key and a missing value both give nullopt, as does any other read failure.
  std::optional<std::string> runEntry() {
    auto key = platform::OpenCurrentUserKey(kAutostartRunKey, platform::kKeyQueryValue);
    if (!key) return std::nullopt;
    auto value = platform::QueryStringValue(*key, kAutostartRunValue);
    return value ? std::optional<std::string>(*value) : std::nullopt;
  }

  // Replaces an installed Windows tool (a path below System32) by a shell script.
  void replaceTool(const std::string& below, const std::string& body) {
    // The script needs the execute permission because it is started in place of the real tool.
    writeFile(simRoot_ + "/Windows/System32/" + below, "#!/bin/sh\n" + body + "\n",
              fs::perms::owner_all);
  }
  void replacePowerShell(const std::string& body) {
    replaceTool("WindowsPowerShell/v1.0/powershell.exe", body);
  }

  platform::sim::TestRoot root_;
  std::string simRoot_;
  std::string installed_;
};

TEST_F(AutostartTest, HelperModeArgumentsAndExitCodes) {
  struct Case {
    std::vector<std::string> args;
    bool handled;
    int exitCode;
    std::string stderrText;
  };
  const std::string commandError =
      "Velmora autostart helper: invalid private autostart helper command\n";
  const std::string argumentsError =
      "Velmora autostart helper: invalid private autostart helper arguments\n";
  // "--velmora-private" is shorter than the helper prefix, so the program starts normally, while
  // the bare prefix is already taken as a helper call and refused. Disable comes before enable so
  // that the table ends with autostart on.
  const Case cases[] = {
      {{"Velmora.exe"}, false, 0, ""},
      {{"Velmora.exe", "--minimized", "--velmora-private"}, false, 0, ""},
      // The program name itself is never looked at.
      {{"--velmora-private-autostart-v1=enable"}, false, 0, ""},
      {{"Velmora.exe", "--velmora-private-autostart-v1=on"}, true, 2, commandError},
      {{"Velmora.exe", "--velmora-private-autostart-v1=ENABLE"}, true, 2, commandError},
      {{"Velmora.exe", "--velmora-private-autostart"}, true, 2, commandError},
      {{"Velmora.exe", "--velmora-private-autostart-v1=enable", "--minimized"},
       true,
       2,
       argumentsError},
      {{"Velmora.exe", "--minimized", "--velmora-private-autostart-v1=disable"},
       true,
       2,
       argumentsError},
      {{"Velmora.exe", "--velmora-private-autostart-v1=disable"}, true, 0, ""},
      {{"Velmora.exe", "--velmora-private-autostart-v1=enable"}, true, 0, ""},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    AutostartHelperOutcome got = RunAutostartHelperFromArgs(c.args);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    // Names the failing row by its first real argument, or by the program name when there is no
    // other.
    const std::string what = c.args.size() > 1 ? c.args[1] : c.args[0];
    EXPECT_EQ(got.handled, c.handled) << what;
    // The exit code has a meaning only when the call was handled.
    if (c.handled) {
      EXPECT_EQ(got.exitCode, c.exitCode) << what;
    }
    EXPECT_EQ(printed, c.stderrText) << what;
  }
  EXPECT_TRUE(GetAutostart());  // the last case turned it on

  // A change that fails: exit 1 and its error on one line.
  writeFile(downloadsCopy(), "copy", fs::perms::owner_all);
  // The arguments stay valid; only the place of the running executable makes the change fail,
  // which separates exit code 1 from 2.
  platform::sim::SetExecutablePathForTest(downloadsCopy());
  ::testing::internal::CaptureStderr();
  AutostartHelperOutcome got =
      RunAutostartHelperFromArgs({"Velmora.exe", "--velmora-private-autostart-v1=enable"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Velmora autostart helper: refusing Highest autostart action outside protected "
            "install path \"" +
                installed_ + "\"\n");
  EXPECT_TRUE(got.handled);
  EXPECT_EQ(got.exitCode, 1);
}

TEST_F(AutostartTest, TurningOnRegistersTheResolvedInstalledExecutable) {
  // Other spellings of the same install: surrounding blanks and dot segments,
  // a symbolic link elsewhere, and the install folder in other letter case
  // (a file system that keeps case, as Windows folders may).
  const std::string link = simRoot_ + "/Users/me/Desktop/Velmora.EXE";
  fs::create_directories(fs::path(link).parent_path());
  fs::create_symlink(installed_, link);
  const std::string otherCase = simRoot_ + "/Program Files/VELMORA/velmora.EXE";
  writeFile(otherCase, "installed", fs::perms::owner_all);
  struct Case {
    std::string exe;
    std::string registered;
  };
  // The second row needs trimming and cleaning: "Velmora/../Velmora" collapses to "Velmora". The
  // link resolves to the installed file. The last row is a separate file here, so it keeps its own
  // spelling and passes only because the comparison ignores letter case.
  const Case cases[] = {
      {installed_, installed_},
      {"  " + simRoot_ + "/Program Files/./Velmora/../Velmora/Velmora.exe\t", installed_},
      {link, installed_},
      {otherCase, otherCase},
  };
  for (const Case& c : cases) {
    // Set anew for each row, since the previous successful round removed it.
    setRunEntry("\"C:\\Old\\Velmora.exe\"");
    platform::sim::SetExecutablePathForTest(c.exe);
    ASSERT_TRUE(SetAutostart(true)) << c.exe;
    EXPECT_TRUE(GetAutostart());
    auto task = recordedTask();
    ASSERT_TRUE(task) << c.exe;
    // The task of the round before is still there, so the last row also shows that registering
    // replaces an existing task.
    EXPECT_EQ(task->execute, c.registered);
    EXPECT_EQ(task->runLevel, "Highest");
    EXPECT_EQ(task->trigger, "AtLogOn");
    EXPECT_EQ(runEntry(), std::nullopt) << "the legacy entry goes once the task is there";
  }
}

TEST_F(AutostartTest, TurningOnFromAnyOtherPlaceIsRefusedAndChangesNothing) {
  writeFile(downloadsCopy(), "copy", fs::perms::owner_all);
  writeFile(simRoot_ + "/Program Files/Velmora/Velmora.txt", "x", fs::perms::owner_all);
  struct Case {
    std::string exe;
    std::string error;
  };
  // Each row stops at a different check. Velmora.txt lies in the right folder and exists, so only
  // its extension is at fault. The trailing line break is refused although surrounding blanks are
  // trimmed elsewhere.
  const Case cases[] = {
      {downloadsCopy(),
       "refusing Highest autostart action outside protected install path \"" + installed_ + "\""},
      {simRoot_ + "/Program Files/Velmora/Velmora.txt",
       "autostart action must be an executable: \"" + simRoot_ +
           "/Program Files/Velmora/Velmora.txt\""},
      {"Velmora.exe", "autostart executable must be absolute: \"Velmora.exe\""},
      {installed_ + "\n", "autostart executable contains invalid characters"},
  };
  // Set once for all rows: it must survive each refusal, or the next row's check fails.
  setRunEntry("legacy");
  for (const Case& c : cases) {
    platform::sim::SetExecutablePathForTest(c.exe);
    auto on = SetAutostart(true);
    ASSERT_FALSE(on) << c.exe;
    EXPECT_THAT(on, ErrorIs(c.error));
    EXPECT_FALSE(GetAutostart());
    EXPECT_EQ(runEntry(), "legacy");
  }

  // The protected path named, but no file there: it cannot be resolved.
  fs::remove(installed_);
  platform::sim::SetExecutablePathForTest(installed_);
  auto on = SetAutostart(true);
  // Only the start is compared, because the rest holds the path and the system's own error text.
  ASSERT_THAT(on, ErrorIs(::testing::StartsWith("canonicalize autostart executable: ")));
}

TEST_F(AutostartTest, ApostrophesOfEveryKindSurviveTheScript) {
  // Each of the characters that end a single-quoted literal, in the real path.
  useRoot(root_.path() + "/O'Brien\u2018s \u2019x\u201A\u201B");
  ASSERT_TRUE(SetAutostart(true));
  auto task = recordedTask();
  ASSERT_TRUE(task);
  // A quote left unescaped would end the literal early, so equality with the whole path shows that
  // each of them passed through the script as data.
  EXPECT_EQ(task->execute, installed_);
}

TEST_F(AutostartTest, RegistrationFailuresSayWhatHappened) {
  const std::string longOutput(1000, 'x');
  struct Case {
    std::string script;
    std::string error;
  };
  // In the second row the tool prints "head", 1000 times x, two blanks and a line break. Trimming
  // leaves 1004 bytes, and cutting 204 from the front removes "head" and 200 x, so exactly 800 x
  // remain.
  const Case cases[] = {
      {"echo 'Register-ScheduledTask : Access is denied.'; exit 1",
       "register VelmoraAutostart: exit status 1: Register-ScheduledTask : Access is denied."},
      // Only the last 800 bytes of the output are kept.
      {"printf 'head%s  \\n' " + longOutput + "; exit 3",
       "register VelmoraAutostart: exit status 3: " + std::string(800, 'x')},
      {"exit 1", "register VelmoraAutostart: exit status 1"},
      {"exit 0", "Task Scheduler reported success, but VelmoraAutostart was not registered"},
  };
  setRunEntry("legacy");
  for (const Case& c : cases) {
    // None of these scripts creates a task file, so even the one that exits with 0 must be
    // reported as a failure.
    replacePowerShell(c.script);
    auto on = SetAutostart(true);
    ASSERT_FALSE(on) << c.script;
    EXPECT_THAT(on, ErrorIs(c.error));
    // The old entry has to outlive a failed registration, otherwise the user would lose autostart
    // altogether.
    EXPECT_EQ(runEntry(), "legacy");
  }
}

TEST_F(AutostartTest, TheTaskStaysWhenOnlyTheRunCleanupFails) {
  setRunEntry("legacy");
  // Lets the registration succeed and fails only the step after it.
  platform::sim::InjectFaultForTest("DeleteValue Velmora", Error("access denied"));
  auto on = SetAutostart(true);
  ASSERT_THAT(on, ErrorIs("scheduled task created, but legacy Run cleanup failed: access denied"));
  // The task is not rolled back, so autostart is on although the call returned an error.
  EXPECT_TRUE(GetAutostart());
}

TEST_F(AutostartTest, TurningOffRemovesTaskAndRunEntry) {
  ASSERT_TRUE(SetAutostart(true));
  // Added after turning on, because turning on would have removed it.
  setRunEntry("legacy");
  ASSERT_TRUE(SetAutostart(false));
  EXPECT_FALSE(GetAutostart());
  EXPECT_FALSE(fs::exists(taskFile()));
  EXPECT_EQ(recordedTask(), std::nullopt);
  EXPECT_EQ(runEntry(), std::nullopt);
}

TEST_F(AutostartTest, TurningOffWithNothingPresentRunsNoCommand) {
  const std::string marker = simRoot_ + "/schtasks-ran";
  // The marker file is the real evidence. A schtasks that ran and failed would still give success,
  // because no task is left afterwards.
  replaceTool("schtasks.exe", "touch '" + marker + "'; exit 1");
  ASSERT_TRUE(SetAutostart(false));
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(AutostartTest, TurningOffJudgesTheDeletionByItsOutcome) {
  ASSERT_TRUE(SetAutostart(true));
  // A failing schtasks that still removed the task: no error.
  replaceTool("schtasks.exe", "rm -f '" + taskFile() + "'; echo partly; exit 1");
  // The script removes only the definition file, and that file alone decides whether the task
  // exists.
  EXPECT_TRUE(SetAutostart(false));
  EXPECT_FALSE(GetAutostart());

  // A failing schtasks that left the task, and a failing Run cleanup: both
  // were tried, both are reported, one per line.
  writeFile(taskFile(), "task", fs::perms::owner_read | fs::perms::owner_write);
  // Both the task and the entry are present again, so each of the two deletions has something to
  // fail on.
  setRunEntry("legacy");
  replaceTool("schtasks.exe", "echo 'ERROR: Access is denied.'; exit 1");
  platform::sim::InjectFaultForTest("DeleteValue Velmora", Error("access denied"));
  auto off = SetAutostart(false);
  // The order is fixed: the task's error first, then the registry's.
  ASSERT_THAT(
      off,
      ErrorIs("delete VelmoraAutostart: exit status 1: ERROR: Access is denied.\naccess denied"));
  EXPECT_TRUE(GetAutostart());
}

TEST_F(AutostartTest, ATaskFolderInPlaceOfTheDefinitionIsNoTask) {
  fs::create_directories(taskFile());
  EXPECT_FALSE(GetAutostart());
  // The same failure is answered in two ways: GetAutostart can only say false, while
  // SetAutostart(false) returns the error, since it cannot tell whether a task is there.
  platform::sim::InjectFaultForTest("WindowsDirectory", Error("no Windows"));
  EXPECT_FALSE(GetAutostart());
  auto off = SetAutostart(false);
  ASSERT_THAT(off, ErrorIs("Windows directory: no Windows"));
}

TEST_F(AutostartTest, MigrationMovesTheRunEntryOnlyFromTheInstall) {
  // Without an entry there is nothing to move.
  ASSERT_TRUE(MigrateAutostart());
  // Succeeding without an entry must not turn autostart on for a user who never had it.
  EXPECT_FALSE(GetAutostart());

  // A copy elsewhere: refused, the entry stays.
  setRunEntry("legacy");
  writeFile(downloadsCopy(), "copy", fs::perms::owner_all);
  platform::sim::SetExecutablePathForTest(downloadsCopy());
  auto moved = MigrateAutostart();
  ASSERT_THAT(moved, ErrorIs(::testing::StartsWith("refusing Highest autostart action")));
  EXPECT_EQ(runEntry(), "legacy");
  EXPECT_FALSE(GetAutostart());

  // From the install: the task replaces the entry.
  platform::sim::SetExecutablePathForTest(installed_);
  ASSERT_TRUE(MigrateAutostart());
  EXPECT_TRUE(GetAutostart());
  // The entry's text "legacy" names no executable, yet the move succeeds, because the task is
  // registered for the running one.
  EXPECT_EQ(runEntry(), std::nullopt);

  // A read error other than "not found" is reported.
  setRunEntry("legacy");
  platform::sim::InjectFaultForTest("QueryStringValue", Error("read failed"));
  // The read fails before anything is registered, and its message arrives without a prefix.
  moved = MigrateAutostart();
  ASSERT_THAT(moved, ErrorIs("read failed"));
}

// The schtasks stand-in, run as the system runs it.
TEST_F(AutostartTest, SchtasksStandInDeletesOnlyWhatItIsAsked) {
  // Resolves the tool in the same way as deleteAutostartTask, so the program tested here is the
  // one that function starts.
  auto schtasks = System32Program({"schtasks.exe"});
  ASSERT_TRUE(schtasks);
  auto run = [&](std::vector<std::string> args) {
    Cmd cmd = CommandContext(Context::WithTimeout(20s), *schtasks, std::move(args));
    return cmd.CombinedOutput();
  };
  ASSERT_TRUE(SetAutostart(true));
  // Covers no arguments, another command, a missing /F, a name that climbs out of the task folder
  // and an additional switch.
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"/Query", "/TN", "\\VelmoraAutostart"},
      {"/Delete", "/TN", "\\VelmoraAutostart"},  // no /F: it would ask
      {"/Delete", "/TN", "\\..\\x", "/F"},
      {"/Delete", "/TN", "\\VelmoraAutostart", "/F", "/S", "other"},
  };
  for (const auto& args : refused) {
    RunOutput out = run(args);
    EXPECT_FALSE(out.status);
    EXPECT_TRUE(out.output.starts_with("ERROR: ")) << out.output;
    // Checked after each refusal, so a refusal that deleted the task anyway is noticed at its own
    // row.
    EXPECT_TRUE(GetAutostart());
  }
  // Lower-case switches are accepted too.
  RunOutput deleted = run({"/delete", "/tn", "\\VelmoraAutostart", "/f"});
  EXPECT_OK(deleted.status) << deleted.output;
  EXPECT_FALSE(GetAutostart());
  EXPECT_EQ(recordedTask(), std::nullopt);
  // Deleting a missing task is an error for the tool itself; deleteAutostartTask looks for the
  // task first and so does not run into it.
  RunOutput again = run({"/Delete", "/TN", "\\VelmoraAutostart", "/F"});
  EXPECT_FALSE(again.status);
  EXPECT_EQ(again.output, "ERROR: The system cannot find the file specified.\n");
}

}  // namespace
}  // namespace velmora::winutil
