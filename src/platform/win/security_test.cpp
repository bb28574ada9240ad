#include "platform/security.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/win/temp_folder_test_util.h"
#include "platform/win/wide.h"
#include "platform/win/win_test_util.h"
#include "testing/status_matchers.h"

namespace velmora::platform {
namespace {

using ::velmora::testing::ErrorIs;

constexpr std::string_view kDataDirSddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// The folder's owner and DACL as SDDL.
std::string AppliedSddl(const std::string& path) {
  const SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(win::Wide(path).c_str(), SE_FILE_OBJECT, what, nullptr, nullptr,
                            nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return "?";
  }
  wchar_t* text = nullptr;
  std::string out = "?";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, what, &text,
                                                           nullptr)) {
    out = win::Narrow(text);
    LocalFree(text);
  }
  LocalFree(descriptor);
  return out;
}

TEST(WinSecurity, ParsesTheSddlWeUse) {
  // The system writes a list back in its own spelling (aliases, named rights).
  const struct {
    std::string_view sddl;
    bool hasDacl;
    bool isProtected;
    std::string_view dacl;
  } cases[] = {
      {kDataDirSddl, true, true, kDataDirSddl},
      {"O:BAG:SYD:PAI(A;OICI;FA;;;SY)", true, true, "D:PAI(A;OICI;FA;;;SY)"},
      {"D:AI(A;;0x1F01FF;;;S-1-5-32-544)(D;CIIO;FW;;;WD)", true, false,
       "D:AI(A;;FA;;;BA)(D;CIIO;FW;;;WD)"},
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
      EXPECT_THAT(dacl, ErrorIs("the security descriptor has no DACL")) << c.sddl;
      continue;
    }
    ASSERT_OK(dacl) << c.sddl;
    EXPECT_EQ(dacl->sddl, c.dacl);
    EXPECT_EQ(dacl->isProtected, c.isProtected);
  }
}

TEST(WinSecurity, RefusesMalformedSddl) {
  using namespace std::string_view_literals;
  const std::string_view bad[] = {
      "",
      "X:P",
      "D:P(A;OICI;FA;;;SY",      // unterminated entry
      "D:P(A;OICI;FA;;SY)",      // five fields
      "D:P(A;OICI;FA;;;ZZ)",     // unknown alias
      "D:P(X;OICI;FA;;;SY)",     // unknown entry type
      "D:P(A;OICI;ZZ;;;SY)",     // unknown right
      "D:P(A;OICI;FA;;;S-1-5-x)",
      "D:P(A;OICI;FA;;;SY)\0D:"sv,  // cut at the NUL, it would pass
  };
  for (std::string_view sddl : bad) {
    auto descriptor = SecurityDescriptorFromSddl(sddl);
    EXPECT_THAT(descriptor, ErrorIs(::testing::StartsWith("invalid SDDL"))) << sddl;
  }
  EXPECT_FALSE(DaclOf(SecurityDescriptor{"D:P(A;;FA;;;ZZ)", true, true}));
}

class WinFolderProtection : public ::testing::Test {
 protected:
  std::string MakeFolder(std::string_view name) {
    const std::string path = folder_.At(name);
    std::filesystem::create_directories(win::FsPath(path));
    return path;
  }
  static Dacl DataDirDacl() {
    auto descriptor = SecurityDescriptorFromSddl(kDataDirSddl);
    EXPECT_OK(descriptor);
    auto dacl = DaclOf(*descriptor);
    EXPECT_OK(dacl);
    return dacl.value_or(Dacl{});
  }

  win::TempFolder folder_;
};

TEST_F(WinFolderProtection, SetsTheListAndMakesAdministratorsTheOwner) {
  if (win::RunningUnderWine()) {
    GTEST_SKIP() << "wine's file security only changes the folder's modes";
  }
  const std::string dir = MakeFolder("ProgramData\\Velmora");
  ASSERT_OK(SetFolderDaclAndOwner(dir, DataDirDacl()));
  EXPECT_EQ(AppliedSddl(dir), "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");

  // The protected flag applied is the one asked for.
  const std::string other = MakeFolder("other");
  ASSERT_OK(SetFolderDaclAndOwner(other, Dacl{DataDirDacl().sddl, false}));
  EXPECT_TRUE(AppliedSddl(other).starts_with("O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"))
      << AppliedSddl(other);
}

TEST_F(WinFolderProtection, RefusesBadDaclsAndPaths) {
  const std::string dir = MakeFolder("data");
  const Dacl good = DataDirDacl();
  for (std::string_view bad : {"D:P(A;OICI;FA;;;ZZ)", "O:BAD:P(A;;FA;;;SY)", "O:BA", "G:SY", ""}) {
    EXPECT_FALSE(SetFolderDaclAndOwner(dir, Dacl{std::string(bad), true})) << bad;
  }
  EXPECT_THAT(SetFolderDaclAndOwner(folder_.At("missing"), good),
              ErrorIs(std::errc::no_such_file_or_directory));

  const std::string file = folder_.At("file");
  std::ofstream(win::FsPath(file)) << "x";
  EXPECT_THAT(SetFolderDaclAndOwner(file, good), ErrorIs(std::errc::not_a_directory));
}

}  // namespace
}  // namespace velmora::platform
