/*
 * Runs the install worker against a test HTTP server, a fake clock and a recorded program start,
 * and compares whole progress records at chosen moments. Each test registers its handlers, calls
 * Start, then StartInstall, and waits for the run to end or for the worker to sleep before its
 * hook. Handlers, program starter and done hook run outside the test's thread, so what they write
 * is atomic, locked, or read after the run has passed that step. The progress record outlives a
 * single test, so TearDown resets it.
 */
#include "updater/install.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "platform/process_identity.h"
#include "platform/sim/sim.h"
#include "testing/wait.h"
#include "updater/download.h"
#include "updater/update_test_util.h"

namespace velmora::updater {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the namespace
// of InstallProgress and not in the unnamed one below.
void PrintTo(const InstallProgress& p, std::ostream* os) {
  *os << "{active " << p.active << ", " << p.percent << "%, \"" << p.phase << "\", \"" << p.error
      << "\"}";
}

namespace {

using namespace std::chrono_literals;
using testsupport::kCurrent;

// The update server offers 0.4.0; the installer comes from /files/setup.exe,
// whose handler the test gives. The hand-off's start of the second copy is
// recorded, together with the progress at that moment.
class UpdateInstall : public testsupport::UpdateServerTest {
 protected:
  void SetUp() override {
    UpdateServerTest::SetUp();
    platform::sim::SetExecutablePathForTest(root_.path() + "/Program Files/Velmora/Velmora.exe");
    // Runs on the worker, inside RunInstaller. Taking mu_ and then progressMu through Progress()
    // cannot deadlock, since install.cpp takes nothing else under progressMu.
    platform::sim::SetProgramStarterForTest([this](const platform::sim::ProgramStart&) -> Status {
      std::lock_guard lock(mu_);
      ++starts_;
      atStart_ = Progress();
      return startResult_;
    });
  }
  void TearDown() override {
    // The worker goes first: until it is joined it may still call the starter, which captures this
    // fixture, or talk to the server.
    ResetInstallForTest();
    platform::sim::SetProgramStarterForTest({});
    UpdateServerTest::TearDown();
  }

  // The version endpoint offers 0.4.0 (or, without an update, 0.3.0).
  void Offer(bool available) {
    Serve("/api/v1/version", [this, available](const httplib::Request&, httplib::Response& res) {
      ++checks_;
      // The class name is needed because Offer(bool) hides the base's Offer. The digest is taken
      // from installer_, so it matches a handler that serves those bytes whole.
      const serverResp offer = UpdateServerTest::Offer(
          available ? "0.4.0" : "0.3.0", Url("/files/setup.exe"), crypto::Sha256Hex(installer_));
      res.set_content(Body(Signed(offer)), "application/json");
    });
  }
  // Waits (in real time) until no run is active.
  static InstallProgress WaitUntilIdle() {
    (void)testing::WaitUntil([] { return !Progress().active; }, 30s);  // the caller checks
    // A record in "done" counts as idle too, even while its hook is still pending.
    return Progress();
  }
  // Lets the test's (fake) clock move on while the server sends, so that the
  // download's reports fall due: first waits until the download has written
  // the `received` bytes sent so far, so that time moves only between chunks
  // however slowly the client reads.
  static void LetTimePass(size_t received) {
    (void)testing::WaitUntil([received] { return InstallerBytes() == received; }, 30s);
    clock::AdvanceFakeForTest(300ms);
  }
  // The size of the installer file being downloaded, or 0 before it exists.
  static uintmax_t InstallerBytes() {
    std::error_code ec;
    // A folder that does not exist yet sets ec and gives an empty range, so the loop is skipped.
    for (const auto& entry : std::filesystem::directory_iterator(UpdateInstallerDir(), ec)) {
      if (entry.path().filename().string().starts_with("Velmora-Update-")) {
        const uintmax_t size = entry.file_size(ec);
        // The file can vanish between listing and sizing; the error value of file_size must not
        // pass for a size.
        return ec ? 0 : size;
      }
    }
    return 0;
  }

  // 1000 bytes, so that 10 bytes make one percent. They begin with "MZ", which verifyOpenInstaller
  // demands.
  const std::string installer_ = "MZ" + std::string(998, 'u');
  std::atomic<int> checks_{0};
  std::mutex mu_;
  int starts_ = 0;           // guarded by mu_
  InstallProgress atStart_;  // guarded by mu_
  // What the starter answers; the default value counts as success.
  Status startResult_;       // guarded by mu_
};

TEST_F(UpdateInstall, GoesFromDownloadToHandOffAndCallsTheDoneHookLater) {
  Offer(true);
  InstallProgress whileDownloading;
  Serve("/files/setup.exe", [&](const httplib::Request&, httplib::Response& res) {
    // Written on a server thread without a lock. The test reads it once the worker sleeps before
    // its hook, when the download is long over.
    whileDownloading = Progress();
    res.set_content(installer_, "application/octet-stream");
  });
  Start();
  EXPECT_EQ(Progress(), (InstallProgress{false, 0, "", ""}));

  std::atomic<int> hookCalls{0};
  StartInstall(kCurrent, [&] { ++hookCalls; });
  EXPECT_EQ(Progress(), (InstallProgress{true, 0, "downloading", ""}));
  // The worker now waits 1.2 seconds before its hook.
  ASSERT_TRUE(clock::WaitForSleepersForTest(1, 30s));
  EXPECT_EQ(Progress(), (InstallProgress{false, 100, "done", ""}));
  EXPECT_EQ(whileDownloading, (InstallProgress{true, 0, "downloading", ""}));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(starts_, 1);
    EXPECT_EQ(atStart_, (InstallProgress{true, 100, "launching", ""}));
  }
  // The fake clock has not moved, so the hook is still held back.
  EXPECT_EQ(hookCalls, 0);

  // The system is about to quit: another install asked now changes nothing.
  StartInstall(kCurrent, [&] { hookCalls += 10; });
  EXPECT_EQ(Progress(), (InstallProgress{false, 100, "done", ""}));
  clock::AdvanceFakeForTest(1200ms);
  EXPECT_TRUE(testing::WaitUntil([&] { return hookCalls > 0; }, 30s));
  EXPECT_EQ(hookCalls, 1);
  // The refused start sent no version request of its own.
  EXPECT_EQ(checks_, 1);
}

TEST_F(UpdateInstall, RunsOneInstallAtATimeAndFailsWithoutAnUpdate) {
  std::atomic<bool> release{false};
  // The run ends at the version check, so Download gets neither this URL nor this digest.
  const std::string body =
      Body(Signed(UpdateServerTest::Offer("0.3.0", Url("/x"), std::string(64, 'a'))));
  Serve("/api/v1/version", [&](const httplib::Request&, httplib::Response& res) {
    ++checks_;
    (void)testing::WaitUntil([&] { return release.load(); }, 30s);  // then it answers
    res.set_content(body, "application/json");
  });
  Start();
  std::atomic<int> hookCalls{0};
  StartInstall(kCurrent, [&] { ++hookCalls; });
  // Once the request has arrived, the worker is held by the handler until `release` is set, so the
  // second start meets an active run.
  ASSERT_TRUE(testing::WaitUntil([this] { return checks_ > 0; }, 30s));
  StartInstall(kCurrent, [&] { hookCalls += 10; });
  EXPECT_EQ(Progress(), (InstallProgress{true, 0, "downloading", ""}));
  release = true;
  EXPECT_EQ(WaitUntilIdle(), (InstallProgress{false, 0, "error", "обновление недоступно"}));
  EXPECT_EQ(checks_, 1);
  // Joins the worker, so no hook can run after the count is read.
  ResetInstallForTest();
  EXPECT_EQ(hookCalls, 0);
  std::lock_guard lock(mu_);
  EXPECT_EQ(starts_, 0);
}

TEST_F(UpdateInstall, FailedDownloadKeepsItsShareOfProgress) {
  Offer(true);
  Serve("/files/setup.exe", [&](const httplib::Request&, httplib::Response& res) {
    // Announces 1000 bytes but breaks off after 374, which the client sees as a failed read.
    res.set_content_provider(installer_.size(), "application/octet-stream",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               // 360, 370 and 374 of 1000 bytes, then the line breaks.
                               if (offset >= 374) return false;
                               if (offset > 0) LetTimePass(offset);
                               // Offset 0 sends 360 bytes, offset 360 sends 10 and offset 370
                               // sends 4.
                               const size_t n = offset == 0 ? 360 : offset == 360 ? 10 : 4;
                               sink.write(installer_.data() + offset, n);
                               return true;
                             });
  });
  Start();
  StartInstall(kCurrent, nullptr);
  const InstallProgress end = WaitUntilIdle();
  EXPECT_FALSE(end.active);
  EXPECT_EQ(end.phase, "error");
  // 370 * 100 / 1000 is 37, and 374 bytes truncate to 37 as well. finish leaves the percent alone
  // on an error, so the last report stays.
  EXPECT_EQ(end.percent, 37);
  EXPECT_TRUE(end.error.starts_with("ошибка чтения: ")) << end.error;
}

TEST_F(UpdateInstall, WithoutAnAnnouncedLengthProgressStaysAtZeroUntilTheEnd) {
  Offer(true);
  std::vector<int> seen;
  Serve("/files/setup.exe", [&](const httplib::Request&, httplib::Response& res) {
    // A chunked response carries no length, so the progress callback has no positive total to
    // divide by and sets 0.
    res.set_chunked_content_provider("application/octet-stream",
                                     [&](size_t offset, httplib::DataSink& sink) {
                                       if (offset >= installer_.size()) {
                                         sink.done();
                                         return true;
                                       }
                                       if (offset > 0) {
                                         LetTimePass(offset);
                                         // Reached at offsets 250, 500 and 750; at 1000 the branch
                                         // above ends the body. Hence the three entries expected
                                         // below.
                                         seen.push_back(Progress().percent);
                                       }
                                       sink.write(installer_.data() + offset, 250);
                                       return true;
                                     });
  });
  Start();
  StartInstall(kCurrent, nullptr);
  // The 100 is set after the download, from "launching" on. Without a hook the worker ends without
  // sleeping, so the clock need not move here.
  EXPECT_EQ(WaitUntilIdle(), (InstallProgress{false, 100, "done", ""}));
  EXPECT_EQ(seen, (std::vector<int>{0, 0, 0}));
}

TEST_F(UpdateInstall, FailedHandOffEndsInErrorAtFullProgress) {
  Offer(true);
  Serve("/files/setup.exe", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(installer_, "application/octet-stream");
  });
  Start();
  {
    std::lock_guard lock(mu_);
    startResult_ = Fail("CreateProcessW: access denied");
  }
  std::atomic<int> hookCalls{0};
  StartInstall(kCurrent, [&] { ++hookCalls; });
  // The percent became 100 with "launching", before the start was refused, and the error keeps it.
  EXPECT_EQ(WaitUntilIdle(),
            (InstallProgress{false, 100, "error",
                             "не удалось запустить защищённый helper обновления: CreateProcessW: "
                             "access denied"}));
  ResetInstallForTest();
  EXPECT_EQ(hookCalls, 0);
}

}  // namespace
}  // namespace velmora::updater
