#include "platform/internet_options.h"

#include <gtest/gtest.h>

#include "platform/win/win_test_util.h"
#include "testing/status_matchers.h"

namespace velmora::platform {
namespace {

using ::velmora::testing::ErrorIs;

TEST(WinInternetOptions, AnnouncesChangedSettings) {
  EXPECT_OK(InternetSetOption(kInternetOptionSettingsChanged));
  // An option that takes a buffer is refused without one, with the system's reason.
  constexpr uint32_t kInternetOptionProxy = 38;
  EXPECT_THAT(InternetSetOption(kInternetOptionProxy),
              ErrorIs(::testing::StartsWith("InternetSetOption 38: ")));
}

TEST(WinInternetOptions, AsksProgramsToReadTheSettingsAgain) {
  if (win::RunningUnderWine()) {
    GTEST_SKIP() << "wine refuses INTERNET_OPTION_REFRESH without a handle (error 12018), which Windows takes";
  }
  EXPECT_OK(InternetSetOption(kInternetOptionRefresh));
}

}  // namespace
}  // namespace velmora::platform
