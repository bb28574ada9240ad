/*
 * Exercises both sides of the update hand-off against the simulated platform, with real child
 * processes as parents but without running an installer. The fixture puts a sleeping program at
 * the executable's path and an installer with a known digest in the updates folder, and records
 * every requested start. Argument and path rules are tested as plain functions; the hand-off and
 * the second copy's work are judged by the error text and by the recorded starts. A refusal must
 * leave that record empty. Executable path, starter, injected faults and wait limit are settings
 * outside the fixture object, so tests have to put them back.
 */
#include "updater/helper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "config/store.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/process_identity.h"
#include "platform/sim/sim.h"
#include "platform/sim/test_root.h"
#include "updater/download.h"

namespace velmora::updater {
namespace {

using namespace std::chrono_literals;
using platform::sim::ProgramStart;

const std::string kName = "Velmora-Update-00112233445566778899aabbccddeeff.exe";

// A sim root with the program installed as a stand-in that sleeps, a verified
// installer in the updates folder, and starts recorded instead of made.
class UpdateHelper : public ::testing::Test {
 protected:
  // Also points the simulated executable path at the sleeper, so this test process passes for
  // Velmora.exe and a child started from the same path matches it as a parent.
  void SetUp() override {
    exe_ = root_.path() + "/Program Files/Velmora/Velmora.exe";
    ASSERT_TRUE(platform::sim::InstallSleeperForTest(exe_));
    platform::sim::SetExecutablePathForTest(exe_);
    // The callback records the start first and then answers startResult_, so even a start that is
    // made to fail appears in starts_.
    platform::sim::SetProgramStarterForTest([this](const ProgramStart& start) -> Status {
      std::lock_guard lock(mu_);
      starts_.push_back(start);
      return startResult_;
    });
    ASSERT_TRUE(config::EnsureDirs());
    installer_ = platform::JoinPath({UpdateInstallerDir(), kName});
    // std::ofstream creates no folders, so the updates folder must exist by now. The temporary
    // stream closes at the end of the statement, which puts the bytes on disk before a test reads
    // them.
    std::ofstream(installer_, std::ios::binary) << bytes_;
  }
  void TearDown() override {
    // Some children sleep for 30 seconds and would outlast the test. The starter is cleared next
    // because it captures this fixture, which is about to be destroyed.
    for (uint32_t pid : children_) platform::sim::EndChildForTest(pid);
    platform::sim::SetProgramStarterForTest({});
    SetParentWaitLimitForTest(0ms);
  }

  // A running copy of the stand-in at `image` that ends after `seconds`.
  uint32_t StartParent(const std::string& image, const char* seconds) {
    // SetUp has already installed the sleeper at exe_; any other image needs its own copy first.
    if (image != exe_) {
      EXPECT_TRUE(platform::sim::InstallSleeperForTest(image));
    }
    auto pid = platform::sim::StartChildForTest(image, {seconds});
    EXPECT_TRUE(pid) << pid.error().message();
    // 0 stands for failure, since EXPECT does not leave the function. Callers that need the
    // process stop on it with ASSERT_NE.
    if (!pid) return 0;
    children_.push_back(*pid);
    return *pid;
  }
  static uint64_t CreationTime(uint32_t pid) {
    auto process = platform::ProcessHandle::Open(pid);
    EXPECT_TRUE(process) << process.error().message();
    if (!process) return 0;
    return process->CreationTime().value_or(0);
  }
  std::vector<std::string> HelperArgs(uint32_t pid, uint64_t creationTime) const {
    // Puts the executable's path in front, because the encoder leaves it out and the parser
    // expects the flag at position 1. The installer path thus ends up at args[4].
    std::vector<std::string> args = {exe_};
    for (std::string& a : encodeUpdateHelperArgs(pid, creationTime, installer_, sha_)) {
      args.push_back(std::move(a));
    }
    return args;
  }
  std::vector<ProgramStart> Starts() {
    // Returns a copy made under the lock, so a test can look through it without holding mu_.
    std::lock_guard lock(mu_);
    return starts_;
  }

  platform::sim::TestRoot root_;
  std::string exe_;
  std::string installer_;
  const std::string bytes_ = "MZ" + std::string(5000, 'i');
  // Members are initialized in declaration order, so bytes_ has to stay above sha_, which is
  // computed from it.
  const std::string sha_ = crypto::Sha256Hex(bytes_);
  std::vector<uint32_t> children_;
  std::mutex mu_;
  std::vector<ProgramStart> starts_;  // guarded by mu_
  Status startResult_;                // guarded by mu_
};

// Goes through the accepted forms and one refusal after another, changing a single argument or the
// argument count, so each expected text points at the check that gave it.
TEST_F(UpdateHelper, ParsesItsArgumentsOrRefusesThem) {
  const std::string dir = UpdateInstallerDir();
  const auto args = [&](std::string pid, std::string created, std::string path, std::string sha) {
    return std::vector<std::string>{exe_, std::string(kUpdateHelperFlag), pid, created, path, sha};
  };
  struct Case {
    std::vector<std::string> args;
    const char* error;  // nullptr: accepted
  };
  const std::string sha = sha_;
  // Overwrites the first two digits with capital letters. The length and the hex alphabet still
  // fit, so letter case alone is enough for the refusal.
  std::string upper = sha;
  upper[0] = 'A';
  upper[1] = 'B';
  // The numeric rows sit on the type limits: 4294967295 is the largest uint32_t and is accepted,
  // while 4294967296 is refused; 18446744073709551615 and 18446744073709551616 do the same for
  // uint64_t. The path rows separate a path that is not canonical (it contains "..") from clean
  // paths that lie outside the folder or in a subfolder of it.
  const Case cases[] = {
      {args("4321", "133000000000000000", installer_, sha), nullptr},
      {args("4294967295", "18446744073709551615", installer_, sha), nullptr},
      {{exe_, std::string(kUpdateHelperFlag), "1", "2", installer_},
       "некорректные аргументы helper обновления"},
      {{exe_, std::string(kUpdateHelperFlag), "1", "2", installer_, sha, "extra"},
       "некорректные аргументы helper обновления"},
      {args("0", "2", installer_, sha), "некорректный PID родительского процесса"},
      {args("4294967296", "2", installer_, sha), "некорректный PID родительского процесса"},
      {args("-1", "2", installer_, sha), "некорректный PID родительского процесса"},
      {args("+1", "2", installer_, sha), "некорректный PID родительского процесса"},
      {args(" 1", "2", installer_, sha), "некорректный PID родительского процесса"},
      {args("1", "0", installer_, sha), "некорректное время создания родительского процесса"},
      {args("1", "18446744073709551616", installer_, sha),
       "некорректное время создания родительского процесса"},
      {args("1", "x", installer_, sha), "некорректное время создания родительского процесса"},
      {args("1", "2", dir + "/../cache/" + kName, sha),
       "путь установщика обновления должен быть каноническим"},
      {args("1", "2", dir + "/sub/" + kName, sha),
       "установщик находится вне разрешённого каталога обновлений"},
      {args("1", "2", platform::TempDirectory().value_or("") + "/" + kName, sha),
       "установщик находится вне разрешённого каталога обновлений"},
      {args("1", "2", installer_, upper), "некорректная SHA-256 сумма обновления"},
  };
  for (const Case& c : cases) {
    auto parsed = parseUpdateHelperArgs(c.args, dir);
    // Every row carries the flag, so even a refused one must hold a value; nullopt would mean the
    // mode was not recognized.
    ASSERT_TRUE(parsed.has_value()) << c.args[2];
    if (c.error == nullptr) {
      ASSERT_TRUE(*parsed) << parsed->error().message();
      EXPECT_EQ((*parsed)->installerPath, installer_);
      EXPECT_EQ((*parsed)->sha256, sha);
    } else {
      ASSERT_FALSE(*parsed) << c.args[2];
      EXPECT_EQ(parsed->error().message(), c.error) << c.args[2] << " " << c.args[3];
    }
  }
  // The loop compares only path and digest, so the two numbers are checked here on a list already
  // known to be accepted.
  auto accepted = parseUpdateHelperArgs(args("4321", "133000000000000000", installer_, sha), dir);
  EXPECT_EQ((*accepted)->parentPid, 4321u);
  EXPECT_EQ((*accepted)->parentCreationTime, 133000000000000000u);

  // Only the exact flag in position 1 selects the mode.
  for (const std::vector<std::string>& other :
       {std::vector<std::string>{exe_},
        {exe_, "--corp-split-watchdog", "x"},
        {exe_, "--VELMORA-UPDATE-HELPER", "1", "2", installer_, sha},
        {}}) {
    // The empty list matters here: the parser has to look at the size before it reads args[1].
    EXPECT_FALSE(parseUpdateHelperArgs(other, dir).has_value());
    EXPECT_FALSE(RunHelperFromArgs(other));
  }
  // Refused arguments end the process all the same, and nothing starts.
  EXPECT_TRUE(RunHelperFromArgs(args("0", "2", installer_, sha)));
  EXPECT_TRUE(Starts().empty());
}

// The parser refuses a digest in upper case, so a caller's capital letters must be gone before the
// command line is built.
TEST_F(UpdateHelper, EncodesTheDigestInLowerCase) {
  std::string upper = sha_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(encodeUpdateHelperArgs(17, 99, installer_, upper),
            (std::vector<std::string>{"--velmora-update-helper", "17", "99", installer_, sha_}));
}

// The third row needs cleaning to match, as "bin/.." drops out. In the Other.exe row the two paths
// are equal, so only the required name can refuse it.
TEST_F(UpdateHelper, ComparesImagePathsIgnoringCaseAfterCleaning) {
  struct Case {
    const char* own;
    const char* parent;
    const char* error;  // nullptr: the same executable
  };
  const Case cases[] = {
      {"/p/Velmora/Velmora.exe", "/p/Velmora/Velmora.exe", nullptr},
      {"/p/Velmora/Velmora.exe", "/P/VELMORA/velmora.EXE", nullptr},
      {"/p/Velmora/bin/../Velmora.exe", "/p/Velmora/Velmora.exe", nullptr},
      {"/p/Velmora/Velmora.exe", "/q/Velmora/Velmora.exe",
       "helper запущен не тем экземпляром Velmora.exe"},
      {"/p/Velmora/Other.exe", "/p/Velmora/Other.exe",
       "helper запущен не тем экземпляром Velmora.exe"},
      {"", "/p/Velmora/Velmora.exe", "не удалось подтвердить путь helper обновления"},
      {"/p/Velmora/Velmora.exe", "", "не удалось подтвердить путь родительского Velmora"},
  };
  for (const Case& c : cases) {
    auto same = validateHelperImagePaths(c.own, c.parent);
    EXPECT_EQ(same ? "" : same.error().message(), c.error ? c.error : "")
        << c.own << " " << c.parent;
  }
}

// The first copy must start without elevation; only the installer itself is started elevated,
// later. Here the test process plays the running program, so the expected arguments hold its own
// id and creation time.
TEST_F(UpdateHelper, HandOffStartsTheSecondCopyBoundToThisProcess) {
  ASSERT_TRUE(RunInstaller(installer_, sha_));
  const auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_FALSE(starts[0].elevated);
  EXPECT_EQ(starts[0].path, exe_);
  const uint32_t self = platform::CurrentProcessId();
  EXPECT_EQ(starts[0].args, encodeUpdateHelperArgs(self, CreationTime(self), installer_, sha_));
}

TEST_F(UpdateHelper, HandOffRefusesBadInstallersAndForeignExecutables) {
  struct Case {
    const char* name;
    std::string path;
    std::string sha256;
    // What the simulated platform reports as this process's executable while the row runs.
    std::string exe;
    const char* fault;
    std::string error;  // the start of the error text
  };
  std::string upper = sha_;
  // A capital letter is never part of the lower-case digest form, so this is refused for its
  // spelling before any file is hashed.
  upper[0] = 'A';
  const std::string changed =
      platform::JoinPath({UpdateInstallerDir(), "Velmora-Update-" + std::string(32, 'c') + ".exe"});
  // The name is acceptable and the size equals the real installer's; only the filler differs, 'j'
  // for 'i'. The refusal can therefore come only from the digest.
  std::ofstream(changed, std::ios::binary) << "MZ" + std::string(5000, 'j');
  const std::string temp = platform::TempDirectory().value_or("") + "/" + kName;
  // Rows follow the order of the checks in RunInstaller: path, digest form, file content,
  // executable name, own creation time. The last rows use a good installer so that the run gets as
  // far as the step under test.
  const Case cases[] = {
      {"outside the updates folder", temp, sha_, exe_, nullptr,
       "установщик находится вне разрешённого каталога обновлений"},
      {"digest in upper case", installer_, upper, exe_, nullptr,
       "некорректная SHA-256 сумма обновления"},
      {"installer changed", changed, sha_, exe_, nullptr,
       "контрольная сумма установщика изменилась после скачивания"},
      {"missing installer",
       platform::JoinPath(
           {UpdateInstallerDir(), "Velmora-Update-" + std::string(32, 'd') + ".exe"}),
       sha_, exe_, nullptr, "установщик не найден: "},
      {"another program", installer_, sha_, root_.path() + "/Program Files/Velmora/velmora-app",
       nullptr, "helper обновления разрешён только из Velmora.exe"},
      {"own path unknown", installer_, sha_, exe_, "ExecutablePath",
       "не удалось определить Velmora.exe: injected"},
      {"own creation time unknown", installer_, sha_, exe_, "ProcessHandle::Open",
       "не удалось привязать helper к процессу Velmora: injected"},
  };
  // Both the executable path and the faults outlast a row. The path is set anew each time, and
  // faults are cleared right after the call, before an ASSERT can leave the test.
  for (const Case& c : cases) {
    platform::sim::SetExecutablePathForTest(c.exe);
    if (c.fault) platform::sim::InjectFaultForTest(c.fault, Error("injected"));
    auto handed = RunInstaller(c.path, c.sha256);
    platform::sim::ClearFaultsForTest();
    ASSERT_FALSE(handed) << c.name;
    EXPECT_TRUE(handed.error().message().starts_with(c.error))
        << c.name << ": " << handed.error().message();
  }
  EXPECT_TRUE(Starts().empty());

  platform::sim::SetExecutablePathForTest(exe_);
  {
    // The starter reads startResult_ under the same mutex. The assignment sits in its own block
    // because RunInstaller calls the starter on the way, and holding mu_ across that call would
    // deadlock.
    std::lock_guard lock(mu_);
    startResult_ = Fail("CreateProcessW: access denied");
  }
  EXPECT_EQ(RunInstaller(installer_, sha_).error().message(),
            "не удалось запустить защищённый helper обновления: CreateProcessW: access denied");
}

TEST_F(UpdateHelper, SecondCopyStartsTheInstallerElevatedOnceItsParentEnded) {
  // The parent runs for one second, so the helper finds it alive, can confirm its identity and
  // then sees it end well within the normal limit.
  const uint32_t parent = StartParent(exe_, "1");
  ASSERT_NE(parent, 0u);
  // The answer is true even when the work fails, because errors are dropped. The recorded start
  // below is the real evidence.
  EXPECT_TRUE(RunHelperFromArgs(HelperArgs(parent, CreationTime(parent))));
  const auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(starts[0].elevated);
  EXPECT_EQ(starts[0].path, installer_);
  EXPECT_EQ(starts[0].directory, UpdateInstallerDir());
  // The installer is started with no arguments; the helper's own command line must not leak into
  // it.
  EXPECT_TRUE(starts[0].args.empty());
}

// Besides wrong parents, the table covers a wait that runs out or fails and an installer that is
// changed or cannot be held, so the steps of runUpdateHelper are stopped one by one.
TEST_F(UpdateHelper, SecondCopyRefusesAnyParentButTheOneThatStartedIt) {
  const std::string elsewhere = root_.path() + "/Downloads/Velmora.exe";
  // Equal to the program's path letter case aside, but another file.
  const std::string otherCase = root_.path() + "/Program Files/Velmora/velmora.exe";
  struct Case {
    const char* name;
    std::string image;
    const char* seconds;
    // Added to the parent's real creation time. With 1 the id is right but the time is not, which
    // is how a reused id looks to the helper.
    uint64_t creationDelta;
    // 0ms selects the normal 90 seconds. Only the row that must run out of time sets a short one,
    // 200 ms against a parent that sleeps for 30 seconds.
    std::chrono::milliseconds waitLimit;
    const char* fault;
    bool changeInstaller;
    std::string error;  // the start of the error text
  };
  // The order of the last two rows matters: the changed installer stays changed. The final row is
  // not affected, because opening the file fails before its digest is looked at.
  const Case cases[] = {
      {"parent id reused", exe_, "30", 1, 0ms, nullptr, false,
       "родительский процесс Velmora не подтверждён"},
      {"another executable", elsewhere, "30", 0, 0ms, nullptr, false,
       "helper запущен не тем экземпляром Velmora.exe"},
      {"another file", otherCase, "30", 0, 0ms, nullptr, false,
       "файл родительского Velmora не совпадает с helper"},
      {"parent still running", exe_, "30", 0, 200ms, nullptr, false,
       "Velmora не завершился за отведённое время"},
      {"wait failed", exe_, "30", 0, 0ms, "ProcessHandle::WaitForExit", false,
       "ошибка ожидания Velmora: injected"},
      {"installer changed meanwhile", exe_, "1", 0, 0ms, nullptr, true,
       "контрольная сумма установщика изменилась после скачивания"},
      {"installer cannot be held", exe_, "1", 0, 0ms, "HeldFile::OpenInFolder", false,
       "не удалось заблокировать установщик для проверки: injected"},
  };
  for (const Case& c : cases) {
    // Rows refused before or during the wait use a 30-second parent, so it is still there to be
    // examined. Rows about the installer use one second, since the wait must succeed first.
    const uint32_t parent = StartParent(c.image, c.seconds);
    ASSERT_NE(parent, 0u) << c.name;
    const uint64_t created = CreationTime(parent);
    SetParentWaitLimitForTest(c.waitLimit);
    if (c.fault) platform::sim::InjectFaultForTest(c.fault, Error("injected"));
    // One appended byte leaves the name and path valid and changes the digest, as if the file had
    // been altered after the first check.
    if (c.changeInstaller) std::ofstream(installer_, std::ios::app) << "!";
    auto parsed =
        parseUpdateHelperArgs(HelperArgs(parent, created + c.creationDelta), UpdateInstallerDir());
    // Parsing must succeed even with the shifted creation time: it checks the form of the
    // arguments, and only runUpdateHelper compares them with a live process.
    ASSERT_TRUE(parsed && *parsed) << c.name;
    auto ran = runUpdateHelper(**parsed);
    platform::sim::ClearFaultsForTest();
    ASSERT_FALSE(ran) << c.name;
    EXPECT_TRUE(ran.error().message().starts_with(c.error))
        << c.name << ": " << ran.error().message();
  }
  EXPECT_TRUE(Starts().empty());
}

// The path check compares folders ignoring case, as Windows does. What is
// opened and started must still be a file of the updates folder itself, found
// there by its name and not through a link.
TEST_F(UpdateHelper, OnlyAnInstallerOfTheUpdatesFolderItselfIsStarted) {
  namespace fs = std::filesystem;
  const std::string dir = UpdateInstallerDir();
  // Folders whose paths equal the updates folder's, letter case aside: another
  // spelling of its own name, and one under a root spelled with "ſ" (which
  // folds to "s"). Both are other folders here.
  std::string upper = dir;
  // Searches from the end so that the folder below the test root is respelled, and not an earlier
  // "cache" in the root's own path.
  upper.replace(upper.rfind("cache"), 5, "CACHE");
  const size_t sim = root_.path().rfind("velmora-sim-");
  ASSERT_NE(sim, std::string::npos);
  // "velmora-sim-" is 12 bytes long, so sim + 12 continues right behind it. The replacement spells
  // the "s" as the two UTF-8 bytes C5 BF and keeps the rest of the root's name.
  const std::string longSRoot =
      root_.path().substr(0, sim) + "velmora-\xC5\xBFim-" + root_.path().substr(sim + 12);
  // Appends what follows the root in dir, which gives the same folder layout below the respelled
  // root.
  const std::string longS = longSRoot + dir.substr(root_.path().size());
  // The respelled root lies beside the test root and not inside it, so it needs its own removal. A
  // destructor does this even when an ASSERT leaves the test early, and the error_code overload
  // keeps remove_all from throwing there.
  struct RemoveAll {
    std::string path;
    ~RemoveAll() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } removeLongS{longSRoot};
  const std::string outside = root_.path() + "/outside.exe";
  std::ofstream(outside, std::ios::binary) << bytes_;
  const std::string link =
      platform::JoinPath({dir, "Velmora-Update-" + std::string(32, 'b') + ".exe"});
  // The target holds the right bytes and the link has an acceptable name, so neither digest nor
  // name gives a reason to refuse; only the link itself does.
  fs::create_symlink(outside, link);

  struct Case {
    const char* name;
    std::string path;
    const char* error;
  };
  const Case cases[] = {
      {"folder spelled in other letter case", platform::JoinPath({upper, kName}),
       "установщик находится вне разрешённого каталога обновлений"},
      {"root spelled with a long s", platform::JoinPath({longS, kName}),
       "установщик находится вне разрешённого каталога обновлений"},
      {"link to a file outside", link, "установщик обновления не является обычным файлом"},
  };
  for (const Case& c : cases) {
    if (c.path != link) {
      // The file gets the installer's real content, so a match by digest cannot hide that it lies
      // in a different folder.
      fs::create_directories(platform::DirName(c.path));
      std::ofstream(c.path, std::ios::binary) << bytes_;
    }
    // The text of the path passes; the file it names does not.
    std::vector<std::string> args = HelperArgs(1, 1);
    // The id and creation time of 1 are mere fillers: parsing asks only that they are positive
    // decimals. Position 4 is the installer path.
    args[4] = c.path;
    ASSERT_TRUE(parseUpdateHelperArgs(args, dir).value_or(Fail("not the mode"))) << c.name;

    // The same path is tried on both sides, because the first copy and the second each check the
    // installer for themselves.
    auto handedOver = RunInstaller(c.path, sha_);
    ASSERT_FALSE(handedOver) << c.name;
    EXPECT_EQ(handedOver.error().message(), c.error) << c.name;

    // The installer is opened only after the wait, so a genuine parent that soon ends is needed to
    // reach that check.
    const uint32_t parent = StartParent(exe_, "1");
    ASSERT_NE(parent, 0u) << c.name;
    auto ran = runUpdateHelper(UpdateHelperArgs{parent, CreationTime(parent), c.path, sha_});
    ASSERT_FALSE(ran) << c.name;
    EXPECT_EQ(ran.error().message(), c.error) << c.name;
  }
  EXPECT_TRUE(Starts().empty());
}

TEST_F(UpdateHelper, SecondCopyRefusesItselfAndAParentThatIsGone) {
  const uint32_t self = platform::CurrentProcessId();
  // Id and creation time are both correct here, so the refusal rests solely on the parent being
  // the helper itself.
  auto own = runUpdateHelper(UpdateHelperArgs{self, CreationTime(self), installer_, sha_});
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().message(), "helper не может ожидать собственный процесс");

  const uint32_t parent = StartParent(exe_, "30");
  // Read while the child still runs, so the arguments are the true ones and only its end can cause
  // the failure.
  const uint64_t created = CreationTime(parent);
  platform::sim::EndChildForTest(parent);
  auto gone = runUpdateHelper(UpdateHelperArgs{parent, created, installer_, sha_});
  ASSERT_FALSE(gone);
  // Only the start is compared, since the platform's own reason follows the colon.
  EXPECT_TRUE(gone.error().message().starts_with("не удалось открыть родительский процесс: "))
      << gone.error().message();
  EXPECT_TRUE(Starts().empty());
}

}  // namespace
}  // namespace velmora::updater
