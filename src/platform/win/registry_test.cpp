#include "platform/registry.h"

#include <windows.h>

#include <cctype>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/win/wide.h"
#include "testing/status_matchers.h"

namespace velmora::platform {
namespace {

using ::velmora::testing::ErrorIs;
using ::velmora::testing::IsOkAndHolds;

constexpr uint32_t kReadWrite = kKeyQueryValue | kKeySetValue;

// A key of the current user's own for one test, deleted with all below it.
class WinRegistry : public ::testing::Test {
 protected:
  WinRegistry()
      : base_("Software\\Velmora-test-" + std::to_string(GetCurrentProcessId()) + "-" +
              std::to_string(GetTickCount64())) {}
  ~WinRegistry() override { RegDeleteTreeW(HKEY_CURRENT_USER, win::Wide(base_).c_str()); }

  std::string Path(std::string_view below) const { return base_ + "\\" + std::string(below); }

  std::string base_;
};

TEST_F(WinRegistry, ValuesRoundTripIgnoringCaseOfKeysAndNames) {
  auto key = CreateCurrentUserKey(Path("Run"), kReadWrite);
  ASSERT_OK(key);
  // Text that is not ASCII goes in and comes back as UTF-8.
  const std::string text = "C:\\Program Files\\Велмора\\velmora.exe --名前 \xF0\x9F\x98\x80";
  ASSERT_OK(SetStringValue(*key, "Velmora", text));
  ASSERT_OK(SetStringValue(*key, "Пусто", ""));
  ASSERT_OK(SetDwordValue(*key, "Count", 4000000000u));

  // Another spelling of the same key and names, with doubled separators.
  std::string upper = base_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto again = OpenCurrentUserKey("\\" + upper + "\\\\run\\", kKeyQueryValue);
  ASSERT_OK(again);
  EXPECT_THAT(QueryStringValue(*again, "VELMORA"), IsOkAndHolds(text));
  EXPECT_THAT(QueryStringValue(*again, "пусто"), IsOkAndHolds(""));
  EXPECT_THAT(QueryDwordValue(*again, "count"), IsOkAndHolds(4000000000u));

  // A write under another spelling replaces the value, type included.
  ASSERT_OK(SetStringValue(*key, "COUNT", "text now"));
  EXPECT_THAT(QueryDwordValue(*again, "Count"), ErrorIs(std::errc::invalid_argument));
  EXPECT_THAT(QueryStringValue(*again, "Count"), IsOkAndHolds("text now"));
  ASSERT_OK(SetDwordValue(*key, "Velmora", 1));
  EXPECT_THAT(QueryStringValue(*again, "Velmora"), ErrorIs(std::errc::invalid_argument));

  ASSERT_OK(DeleteValue(*key, "velmora"));
  EXPECT_THAT(QueryDwordValue(*again, "Velmora"), ErrorIs(std::errc::no_such_file_or_directory));
  EXPECT_THAT(DeleteValue(*key, "Velmora"), ErrorIs(std::errc::no_such_file_or_directory));
}

TEST_F(WinRegistry, MissingKeysOpenOnlyOnceCreated) {
  const std::string deep = Path("Test\\Deep");
  EXPECT_THAT(OpenCurrentUserKey(deep, kKeyQueryValue), ErrorIs(std::errc::no_such_file_or_directory));

  auto created = CreateCurrentUserKey(deep, kReadWrite);
  ASSERT_OK(created);
  EXPECT_EQ(created->path(), deep);
  ASSERT_OK(SetDwordValue(*created, "x", 1));
  // Its parents exist too, without values of their own.
  auto parent = OpenCurrentUserKey(Path("Test"), kReadWrite);
  ASSERT_OK(parent);
  EXPECT_THAT(QueryDwordValue(*parent, "x"), ErrorIs(std::errc::no_such_file_or_directory));
  // Creating an existing key opens it as it is.
  auto existing = CreateCurrentUserKey(deep, kKeyQueryValue);
  ASSERT_OK(existing);
  EXPECT_THAT(QueryDwordValue(*existing, "x"), IsOkAndHolds(1u));
}

TEST_F(WinRegistry, OperationsNeedTheAccessTheKeyWasOpenedWith) {
  ASSERT_OK(CreateCurrentUserKey(Path("Run"), kReadWrite));
  auto readOnly = OpenCurrentUserKey(Path("Run"), kKeyQueryValue);
  auto writeOnly = OpenCurrentUserKey(Path("Run"), kKeySetValue);
  ASSERT_OK(readOnly);
  ASSERT_OK(writeOnly);
  EXPECT_THAT(SetStringValue(*readOnly, "a", "b"), ErrorIs(std::errc::permission_denied));
  EXPECT_THAT(DeleteValue(*readOnly, "a"), ErrorIs(std::errc::permission_denied));
  ASSERT_OK(SetStringValue(*writeOnly, "a", "b"));
  EXPECT_THAT(QueryStringValue(*writeOnly, "a"), ErrorIs(std::errc::permission_denied));
  // A key that was moved from is closed.
  RegistryKey moved = std::move(*writeOnly);
  EXPECT_FALSE(writeOnly->Valid());
  EXPECT_THAT(SetStringValue(*writeOnly, "a", "c"), ErrorIs(std::errc::bad_file_descriptor));
  EXPECT_OK(SetStringValue(moved, "a", "c"));
}

TEST_F(WinRegistry, NulInNamesAndTextIsRefused) {
  using namespace std::string_literals;
  auto key = CreateCurrentUserKey(Path("Run"), kReadWrite);
  ASSERT_OK(key);
  EXPECT_THAT(SetStringValue(*key, "a\0b"s, "x"), ErrorIs(std::errc::invalid_argument));
  EXPECT_THAT(SetStringValue(*key, "a", "cut\0here"s), ErrorIs(std::errc::invalid_argument));
  EXPECT_THAT(QueryStringValue(*key, "a"), ErrorIs(std::errc::no_such_file_or_directory));
  EXPECT_THAT(CreateCurrentUserKey(Path("x\0y"s), kReadWrite), ErrorIs(std::errc::invalid_argument));
}

}  // namespace
}  // namespace velmora::platform
