#include "platform/security.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/sim/sim.h"
#include "platform/sim/sim_test_util.h"
#include "testing/status_matchers.h"

namespace velmora::platform {
namespace {

using ::velmora::testing::ErrorIs;

namespace fs = std::filesystem;

constexpr std::string_view kDataDirSddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

TEST(PlatformSecurity, ParsesTheSddlWeUse) {
  const struct {
    std::string_view sddl;
    bool hasDacl;
    bool isProtected;
    std::string_view dacl;
  } cases[] = {
      {kDataDirSddl, true, true, kDataDirSddl},
      {"O:BAG:SYD:PAI(A;OICI;FA;;;SY)", true, true, "D:PAI(A;OICI;FA;;;SY)"},
      {"D:AI(A;;0x1F01FF;;;S-1-5-32-544)(D;CIIO;FW;;;WD)", true, false,
       "D:AI(A;;0x1F01FF;;;S-1-5-32-544)(D;CIIO;FW;;;WD)"},
      {"D:", true, false, "D:"},
      {"O:S-1-5-21-1-2-3-500", false, false, ""},
  };
  for (const auto& c : cases) {
    auto descriptor = SecurityDescriptorFromSddl(c.sddl);
    ASSERT_OK(descriptor) << c.sddl;
    EXPECT_EQ(descriptor->hasDacl, c.hasDacl) << c.sddl;
    EXPECT_EQ(descriptor->daclProtected, c.isProtected) << c.sddl;
    auto dacl = DaclOf(*descriptor);
    if (!c.hasDacl) {
      ASSERT_FALSE(dacl) << c.sddl;
      EXPECT_THAT(dacl, ErrorIs("the security descriptor has no DACL"));
      continue;
    }
    ASSERT_OK(dacl) << c.sddl;
    EXPECT_EQ(dacl->sddl, c.dacl);
    EXPECT_EQ(dacl->isProtected, c.isProtected);
  }
}

TEST(PlatformSecurity, RefusesMalformedSddl) {
  const std::string_view bad[] = {
      "",
      "X:P",
      "D:P(A;OICI;FA;;;SY",         // unterminated entry
      "D:P(A;OICI;FA;;SY)",         // five fields
      "D:P(A;OICI;FA;;;SY;x)",      // seven fields
      "D:P(A;OICI;FA;;;ZZ)",        // unknown alias
      "D:P(A;OICI;FA;;;sy)",        // aliases are upper case
      "D:P(X;OICI;FA;;;SY)",        // unknown entry type
      "D:P(OA;OICI;FA;;;SY)",       // object entries are not in use
      "D:P(A;QQ;FA;;;SY)",          // unknown flag
      "D:P(A;OICI;;;;SY)",          // no rights
      "D:P(A;OICI;ZZ;;;SY)",        // unknown right
      "D:P(A;OICI;0x;;;SY)",        // hex without digits
      "D:P(A;OICI;FA;abc;;SY)",     // object GUID on a plain entry
      "D:P(A;OICI;FA;;;S-2-5-18)",  // SID revision
      "D:P(A;OICI;FA;;;S-1-5)",     // SID without sub-authority
      "D:P(A;OICI;FA;;;S-1-5-x)",   // SID with letters
      "D:P(A;OICI;FA;;;SY)junk",    // trailing text
      "D:P(A;OICI;FA;;;SY)D:P",     // two DACLs
      "O:BAO:SY",                   // two owners
      "O:",                         // owner without SID
      "S:(AU;SA;FA;;;WD)",          // audit lists are not in use
  };
  for (std::string_view sddl : bad) {
    auto descriptor = SecurityDescriptorFromSddl(sddl);
    ASSERT_FALSE(descriptor) << "accepted: " << sddl;
    EXPECT_THAT(descriptor, ErrorIs(::testing::StartsWith("invalid SDDL")));
  }
  // A descriptor built by hand is checked again when its DACL is taken.
  EXPECT_FALSE(DaclOf(SecurityDescriptor{"D:P(A;;FA;;;ZZ)", true, true}));
}

class PlatformFolderProtection : public ::testing::Test {
 protected:
  std::string MakeFolder(std::string_view name) {
    std::string path = root_.path() + "/" + std::string(name);
    fs::create_directories(path);
    fs::permissions(path, fs::perms(0755));
    return path;
  }
  static unsigned ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  sim::TestRoot root_;
};

TEST_F(PlatformFolderProtection, MakesTheFolderOwnerOnlyAndRecordsTheDescriptor) {
  const std::string dir = MakeFolder("ProgramData/Velmora");
  auto descriptor = SecurityDescriptorFromSddl(kDataDirSddl);
  ASSERT_TRUE(descriptor);
  auto dacl = DaclOf(*descriptor);
  ASSERT_TRUE(dacl);
  ASSERT_TRUE(SetFolderDaclAndOwner(dir, *dacl));

  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(sim::AppliedFolderSddlForTest(dir).value(), "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  // The record is keyed by the folder, however its path is written.
  EXPECT_TRUE(sim::AppliedFolderSddlForTest(dir + "/./"));

  // The protected flag applied is the one asked for; a second folder is kept apart.
  const std::string other = MakeFolder("other");
  ASSERT_TRUE(SetFolderDaclAndOwner(other, Dacl{dacl->sddl, false}));
  EXPECT_EQ(sim::AppliedFolderSddlForTest(other).value(), "O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  EXPECT_EQ(sim::AppliedFolderSddlForTest(dir).value(), "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
}

TEST_F(PlatformFolderProtection, RefusesBadDaclsAndPathsLeavingThemAlone) {
  const std::string dir = MakeFolder("data");
  const Dacl good{std::string(kDataDirSddl), true};
  for (std::string_view bad : {"D:P(A;OICI;FA;;;ZZ)", "O:BAD:P(A;;FA;;;SY)", "O:BA", ""}) {
    EXPECT_FALSE(SetFolderDaclAndOwner(dir, Dacl{std::string(bad), true})) << bad;
  }
  EXPECT_EQ(ModeOf(dir), 0755u);
  EXPECT_FALSE(sim::AppliedFolderSddlForTest(dir));

  auto missing = SetFolderDaclAndOwner(root_.path() + "/missing", good);
  ASSERT_THAT(missing, ErrorIs(std::errc::no_such_file_or_directory));

  const std::string file = root_.path() + "/file";
  std::ofstream(file) << "x";
  fs::permissions(file, fs::perms(0644));
  EXPECT_FALSE(SetFolderDaclAndOwner(file, good));
  EXPECT_EQ(ModeOf(file), 0644u);
}

}  // namespace
}  // namespace velmora::platform
