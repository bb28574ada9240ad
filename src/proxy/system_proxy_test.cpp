#include "proxy/system_proxy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/internet_options.h"
#include "platform/registry.h"
#include "platform/sim/sim.h"
#include "platform/sim/sim_test_util.h"
#include "testing/status_matchers.h"

namespace velmora::proxy {
namespace {

using ::velmora::testing::ErrorIs;

using platform::sim::InternetOptionCountForTest;

constexpr std::string_view kOwn = "127.0.0.1:22081";

class SystemProxyTest : public ::testing::Test {
 protected:
  platform::RegistryKey key(uint32_t access = platform::kKeyQueryValue | platform::kKeySetValue) {
    auto k = platform::OpenCurrentUserKey(kInternetSettingsKey, access);
    EXPECT_OK(k);
    return k ? *std::move(k) : platform::RegistryKey();
  }
  std::optional<uint32_t> dword(std::string_view name) {
    auto v = platform::QueryDwordValue(key(), name);
    return v ? std::optional(*v) : std::nullopt;
  }
  std::optional<std::string> text(std::string_view name) {
    auto v = platform::QueryStringValue(key(), name);
    return v ? std::optional(*v) : std::nullopt;
  }
  void plant(uint32_t enable, std::string_view server, std::string_view bypass) {
    ASSERT_TRUE(platform::SetDwordValue(key(), "ProxyEnable", enable));
    ASSERT_TRUE(platform::SetStringValue(key(), "ProxyServer", server));
    ASSERT_TRUE(platform::SetStringValue(key(), "ProxyOverride", bypass));
  }
  // Announcements so far; both options are always counted together.
  uint64_t announced() {
    const uint64_t changed = InternetOptionCountForTest(platform::kInternetOptionSettingsChanged);
    EXPECT_EQ(changed, InternetOptionCountForTest(platform::kInternetOptionRefresh));
    return changed;
  }

  platform::sim::TestRoot root_;
};

TEST_F(SystemProxyTest, OnWritesAllThreeValuesAndAnnouncesOnce) {
  ASSERT_TRUE(Set(true, kOwn));
  EXPECT_EQ(dword("ProxyEnable"), 1u);
  EXPECT_EQ(text("ProxyServer"), std::string(kOwn));
  EXPECT_EQ(text("ProxyOverride"), "<local>");
  EXPECT_EQ(announced(), 1u);
  const SystemProxy got = Get();
  EXPECT_TRUE(got.enabled);
  EXPECT_EQ(got.server, kOwn);
}

TEST_F(SystemProxyTest, OffSwitchesOffOnlyOurOwnProxy) {
  struct Case {
    std::string server;
    bool own;
  };
  const Case cases[] = {
      {"127.0.0.1:22081", true},
      {"http=127.0.0.1:22081;https=127.0.0.1:22081", true},
      {"ftp=proxy.corp:21;https = 127.0.0.1:22081 ", true},
      {"  LOCALHOST:22081  ", true},
      {"socks=LocalHost:22081", true},
      {"127.0.0.1:22082", false},
      {"10.0.0.5:22081", false},
      {"proxy.corp:3128", false},
      {"127.0.0.1:220810", false},
      {"http=x=127.0.0.1:22081", false},  // the address is everything after the first "="
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    plant(1, c.server, "*.corp");
    const uint64_t before = announced();
    ASSERT_TRUE(Set(false, ""));
    EXPECT_EQ(dword("ProxyEnable"), c.own ? 0u : 1u);
    EXPECT_EQ(announced(), before + (c.own ? 1 : 0));
    // Off never touches the address or the bypass list.
    EXPECT_EQ(text("ProxyServer"), c.server);
    EXPECT_EQ(text("ProxyOverride"), "*.corp");
  }
}

TEST_F(SystemProxyTest, OffWithoutAnyProxyValueChangesNothing) {
  ASSERT_TRUE(Set(false, ""));
  EXPECT_EQ(dword("ProxyEnable"), std::nullopt);
  EXPECT_EQ(announced(), 0u);
}

TEST_F(SystemProxyTest, OnAfterOffWritesEverythingAgain) {
  ASSERT_TRUE(Set(true, kOwn));
  ASSERT_TRUE(Set(false, ""));
  ASSERT_TRUE(platform::SetStringValue(key(), "ProxyOverride", "changed meanwhile"));
  EXPECT_FALSE(Get().enabled);
  EXPECT_EQ(Get().server, kOwn);
  ASSERT_TRUE(Set(true, kOwn));
  EXPECT_EQ(dword("ProxyEnable"), 1u);
  EXPECT_EQ(text("ProxyOverride"), "<local>");
  EXPECT_EQ(announced(), 3u);
}

TEST_F(SystemProxyTest, GetReadsOnlyTheNumberOneAsEnabled) {
  plant(2, "proxy:1", "");
  EXPECT_FALSE(Get().enabled);
  EXPECT_EQ(Get().server, "proxy:1");
  // A text "1" is not the number 1.
  ASSERT_TRUE(platform::SetStringValue(key(), "ProxyEnable", "1"));
  EXPECT_FALSE(Get().enabled);
  ASSERT_TRUE(platform::DeleteValue(key(), "ProxyEnable"));
  ASSERT_TRUE(platform::DeleteValue(key(), "ProxyServer"));
  const SystemProxy none = Get();
  EXPECT_FALSE(none.enabled);
  EXPECT_EQ(none.server, "");
}

TEST_F(SystemProxyTest, GetOfAKeyThatCannotBeOpenedIsOffAndEmpty) {
  plant(1, std::string(kOwn), "<local>");
  platform::sim::InjectFaultForTest("OpenCurrentUserKey", Error("Access is denied."));
  const SystemProxy got = Get();
  EXPECT_FALSE(got.enabled);
  EXPECT_EQ(got.server, "");
}

TEST_F(SystemProxyTest, FailedWritesAreReportedWithoutAnnouncement) {
  struct Case {
    const char* fault;
    bool on;
    std::optional<uint32_t> enable;  // ProxyEnable afterwards
    std::optional<std::string> server;
  };
  // Starting from our own proxy, switched off, with an old address.
  const Case cases[] = {
      {"OpenCurrentUserKey", true, 0, "localhost:22081"},
      {"OpenCurrentUserKey", false, 0, "localhost:22081"},
      {"SetDwordValue ProxyEnable", true, 0, "localhost:22081"},
      // The first write stands when the second fails.
      {"SetStringValue ProxyServer", true, 1, "localhost:22081"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    plant(0, "localhost:22081", "old");
    const uint64_t before = announced();
    platform::sim::InjectFaultForTest(c.fault, Error("injected failure"));
    auto result = Set(c.on, kOwn);
    platform::sim::ClearFaultsForTest();
    ASSERT_THAT(result, ErrorIs("injected failure"));
    EXPECT_EQ(dword("ProxyEnable"), c.enable);
    EXPECT_EQ(text("ProxyServer"), c.server);
    EXPECT_EQ(text("ProxyOverride"), "old");
    EXPECT_EQ(announced(), before);
  }
}

TEST_F(SystemProxyTest, AFailedBypassWriteStillSetsTheProxy) {
  platform::sim::InjectFaultForTest("SetStringValue ProxyOverride", Error("injected failure"));
  ASSERT_TRUE(Set(true, kOwn));
  EXPECT_EQ(dword("ProxyEnable"), 1u);
  EXPECT_EQ(text("ProxyServer"), std::string(kOwn));
  EXPECT_EQ(text("ProxyOverride"), std::nullopt);
  EXPECT_EQ(announced(), 1u);
}

TEST_F(SystemProxyTest, AFailedAnnouncementIsTheResultAfterTheWrites) {
  using platform::kInternetOptionRefresh;
  using platform::kInternetOptionSettingsChanged;
  platform::sim::InjectFaultForTest("InternetSetOption 39", Error("invalid argument"));
  auto first = Set(true, kOwn);
  ASSERT_THAT(first, ErrorIs("invalid argument"));
  EXPECT_EQ(dword("ProxyEnable"), 1u) << "the values are written before the announcement";
  EXPECT_EQ(InternetOptionCountForTest(kInternetOptionRefresh), 0u) << "the first failure ends it";

  platform::sim::ClearFaultsForTest();
  platform::sim::InjectFaultForTest("InternetSetOption 37", Error("invalid argument"));
  ASSERT_FALSE(Set(false, ""));
  EXPECT_EQ(dword("ProxyEnable"), 0u);
  EXPECT_EQ(InternetOptionCountForTest(kInternetOptionSettingsChanged), 1u);
  EXPECT_EQ(InternetOptionCountForTest(kInternetOptionRefresh), 0u);
}

}  // namespace
}  // namespace velmora::proxy
