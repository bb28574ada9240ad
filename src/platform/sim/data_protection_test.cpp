/*
 * Checks that protected data comes back unchanged for the same user and is refused for another
 * user or after any change, and that the key file behind it is made once, kept private and not
 * replaced when damaged. The tests reach the key through its file and through the simulated user.
 * Switching the user makes the next call read the key again instead of using a cached copy.
 */
#include "platform/data_protection.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sim/sim.h"
#include "platform/sim/sim_test_util.h"
#include "testing/status_matchers.h"

namespace velmora::platform {
namespace {

using ::velmora::testing::ErrorIs;
using ::velmora::testing::IsOkAndHolds;

namespace fs = std::filesystem;

class PlatformDataProtection : public ::testing::Test {
 protected:
  void SetUp() override { sim::SetUserForTest("alice"); }
  // Repeats the path that readCurrentKey builds, so the two must change together.
  std::string KeyPath(std::string_view user) const {
    return root_.path() + "/sim-state/dpapi/" + std::string(user) + ".key";
  }
  static unsigned ModeOf(const std::string& path) {
    // `st` starts zeroed, so a failed stat returns mode 0 besides recording the failure. The mask
    // drops the file type and keeps the permission and special bits.
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  sim::TestRoot root_;
};

TEST_F(PlatformDataProtection, RoundTripsAndRandomises) {
  using namespace std::string_literals;
  // The empty text gives the smallest valid blob, 4 + 12 + 0 + 16 = 32 bytes. The s suffix keeps
  // the bytes after the embedded NUL.
  for (const std::string& plain : {"secret"s, ""s, "with\0nul\xff"s, std::string(100000, 'p')}) {
    auto blob = ProtectForCurrentUser(plain);
    ASSERT_OK(blob);
    EXPECT_FALSE(blob->empty());
    EXPECT_EQ(blob->find("secret"), std::string::npos);
    auto back = UnprotectForCurrentUser(*blob);
    EXPECT_THAT(back, IsOkAndHolds(plain));
  }
  // Each sealing takes a new nonce, so equal texts must not give equal blobs.
  EXPECT_NE(ProtectForCurrentUser("same").value(), ProtectForCurrentUser("same").value());
}

TEST_F(PlatformDataProtection, KeyIsOwnerOnlyAndPerUser) {
  auto blob = ProtectForCurrentUser("alice's password");
  ASSERT_TRUE(blob);
  EXPECT_EQ(ModeOf(KeyPath("alice")), 0600u);
  EXPECT_EQ(fs::file_size(KeyPath("alice")), 32u);
  EXPECT_EQ(ModeOf(root_.path() + "/sim-state/dpapi"), 0700u);

  sim::SetUserForTest("bob");
  auto foreign = UnprotectForCurrentUser(*blob);
  ASSERT_FALSE(foreign);
  // The blob passes the header and length checks, so bob's key is made before the opening fails.
  EXPECT_TRUE(fs::exists(KeyPath("bob")));

  sim::SetUserForTest("alice");
  EXPECT_EQ(UnprotectForCurrentUser(*blob).value(), "alice's password");
}

TEST_F(PlatformDataProtection, RefusesDamagedBlobs) {
  const std::string blob = ProtectForCurrentUser("secret").value();
  auto flipped = [&](size_t at) {
    std::string b = blob;
    b[at] = static_cast<char>(b[at] ^ 0x01);
    return b;
  };
  // The blob is 4 + 12 + 6 + 16 = 38 bytes. Lengths below 32 and a changed header are refused
  // before the key is read; the other cases reach the tag check.
  const std::string bad[] = {
      "",
      "VDP1",
      blob.substr(0, blob.size() - 1),  // tag cut short
      blob.substr(0, 4 + 12 + 16 - 1),  // shorter than any blob
      flipped(0),                       // header
      flipped(4),                       // nonce
      flipped(4 + 12),                  // cipher text
      flipped(blob.size() - 1),         // tag
      blob + "x",
  };
  for (const std::string& b : bad) {
    auto plain = UnprotectForCurrentUser(b);
    EXPECT_FALSE(plain) << "accepted a blob of " << b.size() << " bytes";
  }
}

TEST_F(PlatformDataProtection, FirstUseFromManyThreadsMakesOneKey) {
  std::vector<std::string> blobs(8);
  {
    // The threads join at the end of this block, so the blobs are complete before they are read.
    // Each thread writes only its own element.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < blobs.size(); ++i) {
      threads.emplace_back([&blobs, i] { blobs[i] = ProtectForCurrentUser("p").value_or(""); });
    }
  }
  for (const std::string& b : blobs) {
    ASSERT_FALSE(b.empty());
    // This thread opens every blob with the key now in the file, which fails for a blob sealed
    // under a second key.
    EXPECT_EQ(UnprotectForCurrentUser(b).value_or("?"), "p");
  }
}

TEST_F(PlatformDataProtection, DamagedKeyIsReportedNotReplaced) {
  ASSERT_TRUE(ProtectForCurrentUser("x"));
  // A new root generation, so the key is read again from the file.
  sim::SetUserForTest("alice");
  // Truncating keeps the file's mode, so the size check, 5 bytes instead of 32, is what refuses
  // it. A new key is made only when the file is missing; replacing this one would make older blobs
  // unreadable.
  std::ofstream(KeyPath("alice"), std::ios::trunc) << "short";
  auto blob = ProtectForCurrentUser("x");
  ASSERT_THAT(blob, ErrorIs(::testing::HasSubstr("damaged")));
  EXPECT_EQ(fs::file_size(KeyPath("alice")), 5u);
}

}  // namespace
}  // namespace velmora::platform
