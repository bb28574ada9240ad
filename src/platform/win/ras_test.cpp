#include "platform/ras.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "platform/folders.h"
#include "platform/network_adapters.h"
#include "platform/paths.h"
#include "platform/win/ras.h"
#include "platform/win/wide.h"
#include "platform/win/win_test_util.h"
#include "testing/status_matchers.h"

namespace velmora::platform {
namespace {

using ::velmora::testing::IsOkAndHolds;

TEST(WinRas, InterfaceLuidsGiveTheAdaptersIndexAndAlias) {
  auto adapters = ListNetworkAdapters();
  ASSERT_OK(adapters);
  auto lo = std::find_if(adapters->begin(), adapters->end(),
                         [](const NetworkAdapter& a) { return a.ifType == kIfTypeLoopback; });
  ASSERT_NE(lo, adapters->end());
  EXPECT_THAT(ConvertInterfaceLuidToIndex(lo->luid), IsOkAndHolds(lo->ifIndex));
  EXPECT_THAT(ConvertInterfaceLuidToAlias(lo->luid), IsOkAndHolds(lo->friendlyName));
  // No interface has this LUID (an unused type number); the code is the system's.
  const uint64_t none = 0xffffULL << 48;
  auto missing = ConvertInterfaceLuidToIndex(none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code().category(), std::system_category());
  EXPECT_FALSE(ConvertInterfaceLuidToAlias(none));
}

// A machine without VPN connections: no active connection, a phone book that
// is not there cannot be opened, and an ended connection has no counters.
TEST(WinRas, EnumeratesConnectionsAndRefusesWhatIsNotThere) {
  if (win::RunningUnderWine()) {
    GTEST_SKIP() << "wine's Remote Access Service is stubs: no phone books, connections or "
                    "statistics to ask";
  }
  EXPECT_THAT(RasEnumConnections(32), IsOkAndHolds(::testing::IsEmpty()));
  auto book = RasEnumEntries("C:\\nowhere\\rasphone.pbk");
  EXPECT_FALSE(book);
  auto stats = RasGetConnectionStatistics(0x1234);
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().code().category(), std::system_category());
  EXPECT_OK(RasEnumEntries(std::nullopt));
}

// The RAS library is loaded by name when first needed: here the tests' fake
// (programs/fake_rasapi32) stands in for it.
class WinRasLibrary : public ::testing::Test {
 protected:
  void TearDown() override { detail::UseRasLibraryForTest(""); }
  static std::string fakePath() {
    return JoinPath({DirName(ExecutablePath().value_or("")), VELMORA_WIN_TEST_FAKE_RAS});
  }
};

TEST_F(WinRasLibrary, WithoutTheLibraryEveryRasCallFailsAndNothingElse) {
  detail::UseRasLibraryForTest("C:\\nowhere\\rasapi32.dll");
  auto connections = RasEnumConnections(32);
  ASSERT_FALSE(connections);
  EXPECT_NE(connections.error().message().find("LoadLibraryExW rasapi32.dll"), std::string::npos)
      << connections.error().message();
  EXPECT_FALSE(RasEnumEntries(std::nullopt));
  EXPECT_FALSE(RasGetConnectionStatistics(0x1234));
  // The interface calls are not the RAS library's.
  auto adapters = ListNetworkAdapters();
  ASSERT_OK(adapters);
  ASSERT_FALSE(adapters->empty());
  EXPECT_OK(ConvertInterfaceLuidToIndex(adapters->front().luid));
}

TEST_F(WinRasLibrary, TheOlderRecordLayoutIsAskedWhenTheNewerFailsOrFindsNothing) {
  const std::string path = fakePath();
  detail::UseRasLibraryForTest(path);
  ASSERT_OK(RasEnumEntries(std::nullopt));  // loads it
  HMODULE fake = GetModuleHandleW(win::Wide(path).c_str());
  ASSERT_NE(fake, nullptr);
  using AnswerProc = void (*)(DWORD, DWORD, DWORD, DWORD);
  using CallsProc = LONG (*)();
  auto answer =
      reinterpret_cast<AnswerProc>(reinterpret_cast<void*>(GetProcAddress(fake, "FakeRasAnswer")));
  auto calls =
      reinterpret_cast<CallsProc>(reinterpret_cast<void*>(GetProcAddress(fake, "FakeRasCalls")));
  ASSERT_NE(answer, nullptr);
  ASSERT_NE(calls, nullptr);

  constexpr DWORD kInvalidSize = 632, kBufferInvalid = 610;
  struct Case {
    const char* what;
    DWORD newResult, newCount, oldResult, oldCount;
    size_t capacity;
    int found;  // connections found; -1: the call fails
    std::string failure;
    LONG calls;
  };
  const Case cases[] = {
      {"the newer layout lists it", 0, 1, 0, 0, 32, 1, "", 1},
      {"the newer layout lists nothing", 0, 0, 0, 1, 32, 1, "", 2},
      {"the newer layout is refused as too large", kInvalidSize, 0, 0, 1, 32, 1, "", 2},
      {"the newer layout fails otherwise", kBufferInvalid, 0, 0, 1, 32, 1, "", 2},
      {"neither lists anything", 0, 0, 0, 0, 32, 0, "", 2},
      {"both fail", kBufferInvalid, 0, kBufferInvalid, 0, 32, -1, "fake RAS error 610 (610)", 2},
      {"more connections than room", 0, 2, 0, 2, 1, -1, "(603)", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    answer(c.newResult, c.newCount, c.oldResult, c.oldCount);
    auto listed = RasEnumConnections(c.capacity);
    EXPECT_EQ(calls(), c.calls);
    if (c.found < 0) {
      ASSERT_FALSE(listed);
      EXPECT_NE(listed.error().message().find(c.failure), std::string::npos)
          << listed.error().message();
      continue;
    }
    ASSERT_OK(listed);
    ASSERT_EQ(listed->size(), static_cast<size_t>(c.found));
    for (const RasConnection& conn : *listed) {
      EXPECT_EQ(conn.entryName, "Office");
      EXPECT_EQ(conn.handle, 0x1234u);
      EXPECT_EQ(conn.interfaceLuid, 0x0000002200000011u);
    }
  }
  auto stats = RasGetConnectionStatistics(0x1234);
  ASSERT_OK(stats);
  EXPECT_EQ(stats->bytesSent, 1000u);
  EXPECT_EQ(stats->bytesReceived, 2000u);
}

}  // namespace
}  // namespace velmora::platform
