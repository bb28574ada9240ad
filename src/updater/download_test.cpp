/*
 * Runs Download against a local HTTPS server, under a fake clock and with simulated platform calls
 * that can be made to fail. Each download test registers its routes, calls Start, downloads, and
 * then compares the returned path or error text with what is left in the updates folder. The
 * folder listing matters as much as the result, since a failed download must leave nothing behind.
 * The size limit and injected failures outlive a single call, so they are reset after use.
 */
#include "updater/download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/crypto.h"
#include "config/store.h"
#include "platform/paths.h"
#include "platform/sim/sim.h"
#include "testing/status_matchers.h"
#include "testing/wait.h"
#include "updater/update_test_util.h"

namespace velmora::updater {
namespace {

using ::velmora::testing::ErrorIs;

namespace fs = std::filesystem;

// Waits (at most 5 s) until an installer file in the cache folder holds at
// least `bytes` bytes.
void waitForCachedBytes(uintmax_t bytes) {
  (void)testing::WaitUntil(  // the download's own checks tell what arrived
      [bytes] {
        std::error_code ec;
        // With an error code the iterator of a missing folder is simply at its end, so the wait
        // tries again until the download has created the folder.
        for (const auto& entry : fs::directory_iterator(config::Path("cache"), ec)) {
          std::error_code sizeError;
          // On failure file_size returns the largest possible value, which would pass the
          // comparison; the error test after it rules that out.
          if (entry.file_size(sizeError) >= bytes && !sizeError) return true;
        }
        return false;
      },
      std::chrono::seconds(5));
}
using testsupport::kNow;

// Binary mode keeps the bytes as they are, without line-end translation. A file that cannot be
// opened reads as empty.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class UpdateDownload : public testsupport::UpdateServerTest {
 protected:
  void TearDown() override {
    // The limit is a process-wide value and would otherwise carry over into the next test.
    SetDownloadSizeLimitForTest(0);
    UpdateServerTest::TearDown();
  }

  // Names of the entries in the updates folder.
  static std::set<std::string> Entries() {
    std::set<std::string> names;
    std::error_code ec;
    // A folder that does not exist gives an empty set, so the "no file left" checks also hold for
    // downloads refused before the folder was made.
    for (const auto& entry : fs::directory_iterator(UpdateInstallerDir(), ec)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  void ServeBytes(const std::string& path, std::string bytes) {
    // The handler owns the bytes, since it runs long after this function has returned.
    Serve(path, [bytes = std::move(bytes)](const httplib::Request&, httplib::Response& res) {
      res.set_content(bytes, "application/octet-stream");
    });
  }

  // 300002 bytes. It must stay declared before `sha_`, which is computed from it during
  // construction.
  const std::string installer_ = "MZ" + std::string(300000, 'x');
  const std::string sha_ = crypto::Sha256Hex(installer_);
};

// Covers the successful path: the file sits directly in the cache folder, has a valid installer
// name and holds the served bytes unchanged.
TEST_F(UpdateDownload, KeepsAVerifiedInstallerInTheProtectedCacheFolder) {
  ServeBytes("/files/setup.exe", installer_);
  Start();
  std::vector<std::pair<int64_t, int64_t>> calls;
  auto path = Download(Url("/files/setup.exe"), sha_,
                       [&](int64_t written, int64_t total) { calls.emplace_back(written, total); });
  ASSERT_OK(path);
  EXPECT_EQ(platform::DirName(*path), config::Path("cache"));
  EXPECT_TRUE(validUpdateInstallerName(platform::BaseName(*path))) << *path;
  EXPECT_EQ(readFile(*path), installer_);
  // The data folder is protected like at start-up.
  EXPECT_OK(platform::sim::AppliedFolderSddlForTest(config::BaseDir()));
  // With the clock standing still no intermediate report is due; the final one
  // reads as 100 per cent.
  const int64_t size = static_cast<int64_t>(installer_.size());
  EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{{size, size}}));
}

TEST_F(UpdateDownload, ReportsProgressAtMostEvery250Milliseconds) {
  Serve("/files/setup.exe", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(installer_.size(), "application/octet-stream",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               // Four pieces, with 300 ms of (fake) time before each of the last
                               // three.
                               const size_t piece = installer_.size() / 4 + 1;
                               // The first piece goes out at once; the ones after it first wait
                               // and then move the clock. One piece is 300002 / 4 + 1 = 75001
                               // bytes, so three full pieces and a last one of 74999 make up the
                               // body. Without the + 1, two bytes would be left over for a fifth.
                               if (offset > 0) {
                                 // Time moves only once the client has written
                                 // everything sent so far, so no two pieces are
                                 // read as one however slow the machine is.
                                 waitForCachedBytes(offset);
                                 // 300 ms is more than the 250 ms interval, so each step makes one
                                 // further report due; the following chunks find the clock
                                 // standing still again.
                                 clock::AdvanceFakeForTest(std::chrono::milliseconds(300));
                               }
                               sink.write(installer_.data() + offset,
                                          std::min(piece, installer_.size() - offset));
                               return true;
                             });
  });
  Start();
  std::vector<std::pair<int64_t, int64_t>> calls;
  auto path = Download(Url("/files/setup.exe"), sha_,
                       [&](int64_t written, int64_t total) { calls.emplace_back(written, total); });
  ASSERT_OK(path);
  const int64_t size = static_cast<int64_t>(installer_.size());
  ASSERT_GE(calls.size(), 2u);
  // Three clock steps allow at most three reports on the way, and the final one makes four.
  ASSERT_LE(calls.size(), 4u);
  for (size_t i = 0; i + 1 < calls.size(); ++i) {
    EXPECT_LT(calls[i].first, size);
    EXPECT_EQ(calls[i].second, size);
    if (i > 0) {
      // Each report must show more bytes than the one before it.
      EXPECT_GT(calls[i].first, calls[i - 1].first);
    }
  }
  EXPECT_EQ(calls.back(), std::make_pair(size, size));
}

// Goes through the failures one by one, from a refused address to a digest that does not match,
// and checks the exact user text and the empty folder after each.
TEST_F(UpdateDownload, FailsWithTheUsersTextAndLeavesNoFile) {
  ServeBytes("/files/setup.exe", installer_);
  Serve("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  Serve("/tohttp", [&](const httplib::Request&, httplib::Response& res) {
    // The port is read when the request arrives, by which time the server is running.
    res.set_redirect("http://127.0.0.1:" + std::to_string(server_->Port()) + "/files/setup.exe");
  });
  Serve("/huge", [](const httplib::Request&, httplib::Response& res) {
    // Announces 600 MiB, above the 512 MiB limit, but the provider sends nothing: the announced
    // length alone must end the download.
    res.set_content_provider(size_t{600} << 20, "application/octet-stream",
                             [](size_t, size_t, httplib::DataSink&) { return false; });
  });
  Serve("/broken", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(installer_.size(), "application/octet-stream",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;  // the connection breaks off
                               // Sends 1000 of the announced 300002 bytes and breaks off on the
                               // next call, so the file already exists when reading fails.
                               sink.write(installer_.data(), 1000);
                               return true;
                             });
  });
  Start();
  // A digest of the correct form that belongs to other content, so it passes the form check and
  // fails only in the final comparison.
  const std::string other = crypto::Sha256Hex("other");
  struct Case {
    const char* name;
    std::string url;
    std::string sha256;
    const char* fault;  // a platform call made to fail, or nullptr
    std::string error;  // the whole text, or its start when it ends in "*"
  };
  // The last case relies on the injected error being file_exists: createUpdateInstaller takes it
  // for a used name and gives up after 16 tries. For the write and flush cases the code of the
  // error makes no difference, only the wrapped text is compared.
  const Case cases[] = {
      {"digest mismatch", Url("/files/setup.exe"), other, nullptr,
       "контрольная сумма не совпала (ожидалось " + other.substr(0, 12) + "…, получено " +
           sha_.substr(0, 12) + "…)"},
      {"status 404", Url("/missing"), sha_, nullptr, "сервер вернул 404"},
      {"redirect to http", Url("/tohttp"), sha_, nullptr,
       "не удалось скачать: небезопасное перенаправление обновления: обновление разрешено "
       "скачивать только по HTTPS"},
      {"announced 600 MiB", Url("/huge"), sha_, nullptr,
       "установщик обновления превышает допустимый размер"},
      {"body broken off", Url("/broken"), sha_, nullptr, "ошибка чтения: *"},
      {"plain http address", "http://127.0.0.1:1/setup.exe", sha_, nullptr,
       "обновление разрешено скачивать только по HTTPS"},
      {"digest in upper case", Url("/files/setup.exe"), "A" + sha_.substr(1), nullptr,
       "сервер не предоставил корректную SHA-256 сумму обновления"},
      {"write fails", Url("/files/setup.exe"), sha_, "WritableFile::Write", "ошибка записи: *"},
      {"flush fails", Url("/files/setup.exe"), sha_, "WritableFile::Sync",
       "не удалось зафиксировать файл обновления: *"},
      {"every name taken", Url("/files/setup.exe"), sha_, "WritableFile::CreateExclusive",
       "не удалось создать файл: не удалось выбрать уникальное имя обновления"},
  };
  for (const Case& c : cases) {
    if (c.fault != nullptr) {
      platform::sim::InjectFaultForTest(
          c.fault, Error("injected", std::make_error_code(std::errc::file_exists)));
    }
    auto path = Download(c.url, c.sha256);
    // Cleared before the assertions, because a failing ASSERT leaves the test at once and would
    // keep the fault active for later tests.
    platform::sim::ClearFaultsForTest();
    ASSERT_FALSE(path) << c.name;
    const std::string& text = path.error().message();
    if (c.error.ends_with("*")) {
      // Compares everything before the "*", as the rest of the text comes from a lower layer.
      EXPECT_TRUE(text.starts_with(c.error.substr(0, c.error.size() - 1)))
          << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, c.error) << c.name;
    }
    // Several cases fail after the file was created (digest, broken body, write, flush), so an
    // empty folder here proves that it was removed.
    EXPECT_EQ(Entries(), std::set<std::string>()) << c.name;
  }
}

TEST_F(UpdateDownload, StopsABodyThatGrowsPastTheLimitAndRemovesTheFile) {
  constexpr size_t kLimit = 64 * 1024;
  SetDownloadSizeLimitForTest(kLimit);
  // Two bytes of "MZ" plus 65534 more give exactly the limit of 65536.
  const std::string exact = "MZ" + std::string(kLimit - 2, 'y');
  ServeBytes("/exact", exact);
  // No announced length: only the bytes received count.
  Serve("/endless", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [](size_t offset, httplib::DataSink& sink) {
                                       // The server gives up after 262144 bytes, four times the
                                       // limit, so the test ends even if the client kept reading.
                                       // The client should stop as soon as its count exceeds
                                       // 65536, shortly after the fourth piece of 16 KiB.
                                       if (offset >= 4 * kLimit) return false;
                                       const std::string piece(16 * 1024, 'z');
                                       sink.write(piece.data(), piece.size());
                                       return true;
                                     });
  });
  Start();
  // The digest does not belong to this body, but the limit has to stop the transfer before digests
  // are compared; the error text tells which happened.
  auto over = Download(Url("/endless"), sha_);
  ASSERT_THAT(over, ErrorIs("установщик обновления превышает допустимый размер"));
  EXPECT_EQ(Entries(), std::set<std::string>());

  // A body of exactly the limit passes both tests, the one of the announced length and the one of
  // the received bytes, as both refuse only what is larger.
  auto fits = Download(Url("/exact"), crypto::Sha256Hex(exact));
  ASSERT_OK(fits);
  EXPECT_EQ(readFile(*fits), exact);
}

TEST_F(UpdateDownload, RemovesOnlyInstallersOlderThanADay) {
  ServeBytes("/files/setup.exe", installer_);
  Start();
  // The old files are placed before the download, so the folder has to be created here.
  ASSERT_TRUE(config::EnsureDirs());
  const std::string dir = UpdateInstallerDir();
  const std::string hex(32, 'a');
  // Sets the modification time relative to the test's fixed time rather than the real clock. 25
  // hours are 90000 s, past the 86400 s that installers are kept.
  const auto age = [&](const std::string& name, int hours) {
    const auto when = std::chrono::sys_seconds(std::chrono::seconds(kNow - hours * 3600));
    fs::last_write_time(platform::JoinPath({dir, name}), std::chrono::file_clock::from_sys(when));
  };
  // Only the first entry is both old enough and of the exact name form. The second is too young;
  // the others differ in the case of the digits, suffix or prefix, or have another name
  // altogether.
  const std::vector<std::pair<std::string, int>> files = {
      {"Velmora-Update-" + hex + ".exe", 25},
      {"Velmora-Update-" + std::string(32, 'b') + ".exe", 1},
      {"Velmora-Update-" + std::string(32, 'A') + ".exe", 25},
      {"Velmora-Update-" + std::string(32, 'c') + ".EXE", 25},
      {"velmora-update-" + std::string(32, 'd') + ".exe", 25},
      {"other.exe", 25},
  };
  for (const auto& [name, hours] : files) {
    // The temporary stream closes at the end of the statement, so the write is finished before the
    // time is set; a later flush would make the file new again.
    std::ofstream(platform::JoinPath({dir, name})) << "old";
    age(name, hours);
  }
  const std::string folderName = "Velmora-Update-" + std::string(32, 'e') + ".exe";
  // An old folder with a valid installer name must survive, because the cleanup skips folders.
  fs::create_directory(platform::JoinPath({dir, folderName}));
  age(folderName, 25);

  auto path = Download(Url("/files/setup.exe"), sha_);
  ASSERT_OK(path);
  std::set<std::string> expected = {platform::BaseName(*path), folderName};
  // Starts at 1 to leave out the one file that should be gone; the new installer and the folder
  // are already in the set.
  for (size_t i = 1; i < files.size(); ++i) expected.insert(files[i].first);
  EXPECT_EQ(Entries(), expected);
}

TEST(UpdateInstallerName, AcceptsOnlyTheExactForm) {
  const std::string hex = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(validUpdateInstallerName("Velmora-Update-" + hex + ".exe"));
  // Near misses, each breaking one rule: 31 and 33 digits, capitals among the digits, in the
  // suffix or missing from the prefix, an extra ending, the non-hexadecimal "g", and no digits at
  // all.
  for (const std::string& name : std::vector<std::string>{
           "Velmora-Update-" + hex.substr(1) + ".exe", "Velmora-Update-" + hex + "0.exe",
           "Velmora-Update-0123456789ABCDEF0123456789abcdef.exe", "Velmora-Update-" + hex + ".EXE",
           "velmora-update-" + hex + ".exe", "Velmora-Update-" + hex + ".exe.tmp",
           "Velmora-Update-" + hex.substr(0, 31) + "g.exe", "Velmora-Update-.exe"}) {
    EXPECT_FALSE(validUpdateInstallerName(name)) << name;
  }
}

}  // namespace
}  // namespace velmora::updater
