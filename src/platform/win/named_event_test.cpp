#include "platform/named_event.h"

#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/win/unique_handle.h"
#include "platform/win/wide.h"
#include "testing/status_matchers.h"

namespace velmora::platform {
namespace {

using ::velmora::testing::ErrorIs;
using ::velmora::testing::IsOkAndHolds;

// An event that another process made and named to us (manual reset, not set).
class WinNamedEvent : public ::testing::Test {
 protected:
  WinNamedEvent()
      : name_("Local\\velmora-test-событие-" + std::to_string(GetCurrentProcessId()) + "-" +
              std::to_string(GetTickCount64())),
        owner_(CreateEventW(nullptr, TRUE, FALSE, win::Wide(name_).c_str())) {}

  std::string name_;
  win::UniqueHandle owner_;
};

TEST_F(WinNamedEvent, OpensByNameAndSeesItSet) {
  ASSERT_TRUE(owner_);
  auto waiter = NamedEvent::Open(name_, EventAccess::kSynchronize);
  auto setter = NamedEvent::Open(name_, EventAccess::kModifyState);
  ASSERT_OK(waiter);
  ASSERT_OK(setter);
  EXPECT_EQ(waiter->name(), name_);
  EXPECT_THAT(waiter->IsSet(), IsOkAndHolds(false));

  ASSERT_OK(setter->Set());
  EXPECT_THAT(waiter->IsSet(), IsOkAndHolds(true));
  // Manual reset: a look does not clear it.
  EXPECT_THAT(waiter->IsSet(), IsOkAndHolds(true));
  EXPECT_EQ(WaitForSingleObject(owner_.get(), 0), static_cast<DWORD>(WAIT_OBJECT_0));

  // A moved event stays open.
  NamedEvent moved = std::move(*waiter);
  EXPECT_THAT(moved.IsSet(), IsOkAndHolds(true));
}

TEST_F(WinNamedEvent, EachHandleHasOnlyTheRightAskedFor) {
  ASSERT_TRUE(owner_);
  auto waiter = NamedEvent::Open(name_, EventAccess::kSynchronize);
  auto setter = NamedEvent::Open(name_, EventAccess::kModifyState);
  ASSERT_OK(waiter);
  ASSERT_OK(setter);
  EXPECT_THAT(waiter->Set(), ErrorIs(std::errc::permission_denied));
  EXPECT_THAT(setter->IsSet(), ErrorIs(std::errc::permission_denied));
  EXPECT_EQ(WaitForSingleObject(owner_.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST_F(WinNamedEvent, MissingAndMalformedNamesAreRefused) {
  using namespace std::string_literals;
  EXPECT_THAT(NamedEvent::Open(name_ + "-missing", EventAccess::kSynchronize),
              ErrorIs(std::errc::no_such_file_or_directory));
  // Cut at the NUL, the name would be the existing event's.
  EXPECT_THAT(NamedEvent::Open(name_ + "\0x"s, EventAccess::kSynchronize),
              ErrorIs(std::errc::invalid_argument));
  EXPECT_FALSE(NamedEvent::Open("", EventAccess::kSynchronize));
  // Gone once its last holder closes it.
  owner_.reset();
  EXPECT_FALSE(NamedEvent::Open(name_, EventAccess::kSynchronize));
}

}  // namespace
}  // namespace velmora::platform
