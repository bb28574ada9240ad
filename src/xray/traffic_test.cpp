/*
 * Checks the traffic counters, the two public-address lookups and the connectivity ping against
 * servers and a SOCKS proxy started inside the test process. The caches, service addresses and
 * clock belong to the process rather than to a test object, so the base fixture clears and
 * replaces them before each test and puts them back afterwards. One derived fixture adds a metrics
 * server, the other a proxy standing in for the primary instance. Expiry is tested by moving a
 * fake clock, and overlapping work by holding a request or a refresh task at a gate until the test
 * lets it go on.
 */
#include "xray/traffic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/http_client.h"
#include "common/log.h"
#include "config/store.h"
#include "platform/sim/sim_test_util.h"
#include "testing/https_server.h"
#include "testing/status_matchers.h"
#include "testing/test_proxy.h"
#include "testing/tls_ca.h"
#include "xray/supervisor.h"

namespace velmora::xray {
namespace {

using ::velmora::testing::ErrorIs;
using ::velmora::testing::IsOkAndHolds;

using namespace std::chrono_literals;

// A gate a handler waits at until the test opens it.
struct Gate {
  // Guards both flags. The one condition variable serves both directions, which is why the two
  // signalling methods use notify_all.
  std::mutex m;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
  // Reports the arrival first, then blocks. Once opened the gate stays open, so later arrivals
  // pass straight through. After 10 seconds the wait gives up and the handler goes on, so a failed
  // test cannot hang its server.
  void waitHere() {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return open; });
  }
  // False when nobody arrived within 10 seconds. Tests assert on it before they act on the held
  // work, since otherwise they might act before that work has begun.
  bool waitEntered() {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 10s, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
};

// Base fixture: every test starts with empty caches, a core reported as active and log lines
// captured in memory.
class TrafficTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tls = testing::MakeTestTls();
    ASSERT_TRUE(tls);
    tls_ = *tls;
    // The client has to accept the certificate authority made for this test, or requests to the
    // servers built with tls_ would fail.
    http::SetExtraCAForTest(tls_.caCertPem);
    // Background refresh tasks may log too, so the sink takes the mutex. It captures this fixture
    // and is therefore removed in TearDown.
    log::SetSinkForTest([this](std::string_view line) {
      std::lock_guard lock(logMutex_);
      logLines_.emplace_back(line);
    });
    // GetTraffic asks for nothing unless the status is "active", and no core runs here.
    SetCoreStatusForTest([] { return std::string("active"); });
    detail::resetTrafficCache();
    resetExternalIPCache();
    ResetDirectIPForTest();
  }
  void TearDown() override {
    // The hook may refer to locals of the test body, which are already gone at this point.
    SetRefreshStartHookForTest({});
    // Reset first, so that a refresh under way stores nothing, then wait for it to end. Only after
    // that may the clock, the addresses and the log sink it could use be put back.
    detail::resetTrafficCache();
    WaitTrafficIdleForTest();
    resetExternalIPCache();
    ResetDirectIPForTest();
    clock::UseRealForTest();
    SetCoreStatusForTest({});
    SetMetricsURLForTest("");
    SetExitIPURLForTest("");
    SetConnectivityURLsForTest("", "");
    SetPrimarySocksPortForTest(0);
    log::SetSinkForTest({});
    http::SetExtraCAForTest("");
  }

  // Returns a copy, so callers can walk the lines while further ones are being logged.
  std::vector<std::string> logLines() {
    std::lock_guard lock(logMutex_);
    return logLines_;
  }
  // Counts the lines that contain the text anywhere, so a fixed beginning is enough when the rest
  // of a message varies.
  int countLog(std::string_view needle) {
    int n = 0;
    for (const auto& line : logLines()) n += line.find(needle) != std::string::npos;
    return n;
  }

  testing::TestTls tls_;
  std::mutex logMutex_;
  std::vector<std::string> logLines_;
};

TEST_F(TrafficTest, ParsesMetricsAnswers) {
  // The "block" outbound is there to show that its 9s are added to neither pair.
  auto full = detail::parseMetricsJSON(
      R"({"memstats":{},"stats":{"outbound":{"proxy":{"uplink":10,"downlink":20},)"
      R"("direct":{"uplink":3,"downlink":4},"block":{"uplink":9,"downlink":9}}}})");
  EXPECT_THAT(full, IsOkAndHolds((TrafficCounters{10, 20, 3, 4})));

  // A missing outbound counts as zero and is no error as long as another one is present.
  auto noDirect =
      detail::parseMetricsJSON(R"({"stats":{"outbound":{"proxy":{"uplink":5,"downlink":6}}}})");
  EXPECT_THAT(noDirect, IsOkAndHolds((TrafficCounters{5, 6, 0, 0})));

  auto invalid = detail::parseMetricsJSON("{not json");
  // Only the beginning is compared; what follows is detail about the parse failure.
  ASSERT_THAT(invalid, ErrorIs(::testing::StartsWith("invalid metrics JSON: ")));

  // No "outbound", no "stats", and an array where an object is needed: all three give the same
  // error.
  for (const char* body : {R"({"stats":{}})", R"({"other":1})", R"({"stats":{"outbound":[]}})"}) {
    auto missing = detail::parseMetricsJSON(body);
    ASSERT_FALSE(missing) << body;
    EXPECT_THAT(missing, ErrorIs("metrics response has no outbound counters")) << body;
  }
}

// The address forms themselves are the IP parser's; the exit address adds
// only that a mapped address shows as the IPv4 address it carries.
TEST_F(TrafficTest, CanonicalAddressForms) {
  EXPECT_EQ(canonicalIP("203.0.113.7").value_or("<none>"), "203.0.113.7");
  // Letters become lower case and the run of four zero groups shrinks to "::".
  EXPECT_EQ(canonicalIP("2001:DB8:0:0:0:0:2:1").value_or("<none>"), "2001:db8::2:1");
  EXPECT_EQ(canonicalIP("::ffff:192.0.2.1").value_or("<none>"), "192.0.2.1");
  // Surrounding space is not trimmed here.
  EXPECT_FALSE(canonicalIP(" 1.2.3.4"));
  EXPECT_FALSE(canonicalIP("<html>"));
}

TEST_F(TrafficTest, DirectIPReadsOnlyPlainAddressesAndCachesOnlyFoundOnes) {
  std::atomic<int> hits{0};
  std::string answer = "198.51.100.9\n";
  int status = 200;
  // The handler runs on a server thread, so body and status are changed and read together under
  // this mutex.
  std::mutex answerMutex;
  testing::TestServer server(tls_);
  server.Handle("GET", "/ip", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    std::lock_guard lock(answerMutex);
    res.status = status;
    res.set_content(answer, "text/plain");
  });
  ASSERT_TRUE(server.Start());
  SetExitIPURLForTest(server.BaseUrl() + "/ip");
  auto set = [&](std::string a, int s) {
    std::lock_guard lock(answerMutex);
    answer = std::move(a);
    status = s;
  };

  // Outcomes that give no address, each looked up again at the next call.
  struct Case {
    const char* body;
    int status;
  };
  // A leading space, plain text, and a valid address under status 500. Each adds exactly one hit,
  // which shows that a failed lookup is not cached.
  for (const Case& c :
       {Case{" 198.51.100.9", 200}, Case{"not an address", 200}, Case{"198.51.100.9", 500}}) {
    set(c.body, c.status);
    const int before = hits;
    EXPECT_EQ(DirectIP(), "") << c.body << " " << c.status;
    EXPECT_EQ(hits, before + 1);
  }

  clock::UseFakeForTest(1'800'000'000, false);
  set("198.51.100.9\r\n", 200);
  // The trailing line break is accepted, unlike the leading space above.
  EXPECT_EQ(DirectIP(), "198.51.100.9");
  const int afterFound = hits;
  // 119 of the 120 seconds have passed, so the stored address is returned without a request.
  clock::AdvanceFakeForTest(119s);
  EXPECT_EQ(DirectIP(), "198.51.100.9");
  EXPECT_EQ(hits, afterFound);
  set("198.51.100.10", 200);
  // 119 + 1 = 120 seconds: an entry of exactly that age has expired, and the new answer is
  // fetched.
  clock::AdvanceFakeForTest(1s);
  EXPECT_EQ(DirectIP(), "198.51.100.10");
  EXPECT_EQ(hits, afterFound + 1);
}

// Adds a metrics server whose status, body and delay each test can choose.
class TrafficMetricsTest : public TrafficTest {
 protected:
  void SetUp() override {
    TrafficTest::SetUp();
    server_.Handle("GET", "/debug/vars", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      // Read without a lock, so a test has to set the gate before its first GetTraffic. The wait
      // comes before answerMutex_ is taken, which leaves answer() usable while a request is held.
      if (gate_) gate_->waitHere();
      std::lock_guard lock(answerMutex_);
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    ASSERT_TRUE(server_.Start());
    SetMetricsURLForTest(server_.BaseUrl() + "/debug/vars");
  }
  void TearDown() override {
    // Opened first, or the base TearDown would wait for a refresh still held in the handler. The
    // server stops last, so that such a refresh can still get its answer.
    if (gate_) gate_->release();
    TrafficTest::TearDown();
    server_.Stop();
  }
  void answer(int status, std::string body) {
    std::lock_guard lock(answerMutex_);
    status_ = status;
    body_ = std::move(body);
  }
  // Starts a refresh through GetTraffic and waits for its result.
  TrafficCounters refreshNow() {
    (void)GetTraffic();
    // The call above only starts the refresh; its result is visible to the next call once the task
    // has ended.
    WaitTrafficIdleForTest();
    return GetTraffic();
  }

  testing::TestServer server_;
  std::atomic<int> hits_{0};
  std::mutex answerMutex_;
  int status_ = 200;
  std::string body_ =
      R"({"stats":{"outbound":{"proxy":{"uplink":100,"downlink":200},"direct":{"uplink":7,"downlink":8}}}})";
  // Null means that requests are answered at once.
  std::unique_ptr<Gate> gate_;
};

TEST_F(TrafficMetricsTest, InactiveCoreGivesZerosWithoutAsking) {
  SetCoreStatusForTest([] { return std::string("inactive"); });
  EXPECT_EQ(GetTraffic(), TrafficCounters{});
  WaitTrafficIdleForTest();
  // Checked after waiting for idle, so a request made in the background would have been counted.
  EXPECT_EQ(hits_, 0);
  EXPECT_FALSE(TrafficReady());
}

TEST_F(TrafficMetricsTest, RefreshesInTheBackgroundAtMostEveryTwoSeconds) {
  clock::UseFakeForTest(1'800'000'000, false);
  EXPECT_EQ(GetTraffic(), TrafficCounters{});  // never waits for the core
  WaitTrafficIdleForTest();
  EXPECT_TRUE(TrafficReady());
  EXPECT_EQ(GetTraffic(), (TrafficCounters{100, 200, 7, 8}));
  EXPECT_EQ(hits_, 1);

  // One second after the last refresh is too early, so the hit count stays at 1.
  clock::AdvanceFakeForTest(1s);
  (void)GetTraffic();
  WaitTrafficIdleForTest();
  EXPECT_EQ(hits_, 1);

  // 1 + 1 = 2 seconds: the next call may refresh again.
  clock::AdvanceFakeForTest(1s);
  answer(200, R"({"stats":{"outbound":{"proxy":{"uplink":150,"downlink":250}}}})");
  (void)GetTraffic();
  WaitTrafficIdleForTest();
  EXPECT_EQ(hits_, 2);
  // The new answer replaces all four counters: the old direct values 7 and 8 become 0 instead of
  // being kept.
  EXPECT_EQ(GetTraffic(), (TrafficCounters{150, 250, 0, 0}));
}

TEST_F(TrafficMetricsTest, RepeatedFailureIsLoggedOnceInThirtySeconds) {
  clock::UseFakeForTest(1'800'000'000, false);
  ASSERT_EQ(refreshNow(), (TrafficCounters{100, 200, 7, 8}));

  const std::string line503 = "xray traffic statistics query failed: metrics HTTP status 503";
  answer(503, "busy");
  // Each pause must be at least 2 seconds, or GetTraffic would start no refresh and nothing could
  // fail.
  auto failAgainAfter = [&](std::chrono::seconds pause) {
    clock::AdvanceFakeForTest(pause);
    return refreshNow();
  };
  // The counters keep their last good values through failures.
  EXPECT_EQ(failAgainAfter(3s), (TrafficCounters{100, 200, 7, 8}));
  EXPECT_TRUE(TrafficReady());
  EXPECT_EQ(countLog(line503), 1);
  for (int i = 0; i < 12; ++i) (void)failAgainAfter(3s);  // every 3 s: never a pause of 30 s
  // The twelve failures span 36 seconds, yet no second line appears: the 30 seconds run from the
  // latest failure, not from the last logged line.
  EXPECT_EQ(countLog(line503), 1);
  (void)failAgainAfter(30s);
  EXPECT_EQ(countLog(line503), 2);

  // A different text is logged at once, then the first one again too.
  answer(200, "{broken");
  (void)failAgainAfter(3s);
  EXPECT_EQ(countLog("xray traffic statistics query failed: invalid metrics JSON: "), 1);
  answer(200, "x");
  (void)failAgainAfter(3s);
  EXPECT_EQ(countLog("xray traffic statistics query failed: empty response"), 1);
  answer(503, "busy");
  (void)failAgainAfter(3s);
  // The previous 503 was only 9 seconds ago, but other messages came between, so it counts as a
  // new text.
  EXPECT_EQ(countLog(line503), 3);
  EXPECT_EQ(GetTraffic(), (TrafficCounters{100, 200, 7, 8}));
}

TEST_F(TrafficMetricsTest, ResetDuringRefreshDiscardsItsResult) {
  gate_ = std::make_unique<Gate>();
  (void)GetTraffic();
  // Makes sure that the request has reached the server, so that the reset really falls into a
  // running refresh.
  ASSERT_TRUE(gate_->waitEntered());
  detail::resetTrafficCache();
  gate_->release();
  WaitTrafficIdleForTest();
  // Starting again right away shows that the reset also lifts the 2-second pause. The gate is
  // still open, so this request is not held.
  EXPECT_EQ(GetTraffic(), TrafficCounters{});  // starts the next refresh
  EXPECT_FALSE(TrafficReady());
  WaitTrafficIdleForTest();
  EXPECT_TRUE(TrafficReady());
  EXPECT_EQ(GetTraffic(), (TrafficCounters{100, 200, 7, 8}));
}

// A stop cancels a running refresh, which may take a while to end; the next
// poll starts a fresh one and never waits for the old.
TEST_F(TrafficMetricsTest, APollAfterAResetNeverWaitsForTheOldRefresh) {
  Gate held;
  std::atomic<int> started{0};
  SetRefreshStartHookForTest([&] {
    // Only the first task is held; the one started by the later poll runs through.
    if (started++ == 0) held.waitHere();
  });
  (void)GetTraffic();
  ASSERT_TRUE(held.waitEntered());
  detail::resetTrafficCache();

  // Polls on another thread, so that a blocked GetTraffic shows up as a failed expectation after
  // 10 seconds.
  auto poll = std::async(std::launch::async, [] { return GetTraffic(); });
  const bool answered = poll.wait_for(10s) == std::future_status::ready;
  held.release();
  EXPECT_TRUE(answered) << "the poll waited for the refresh the reset left behind";
  EXPECT_EQ(poll.get(), TrafficCounters{});
  // Both tasks must have ended before the hook is removed and the locals it refers to go out of
  // scope.
  WaitTrafficIdleForTest();
  SetRefreshStartHookForTest({});
  EXPECT_EQ(started, 2);
  // The new refresh counts; the old one's result, recorded last, is discarded.
  EXPECT_TRUE(TrafficReady());
  EXPECT_EQ(GetTraffic(), (TrafficCounters{100, 200, 7, 8}));
}

// Adds a SOCKS proxy in place of the primary instance's inbound; its connection count shows
// whether a request went through it.
class TrafficProxyTest : public TrafficTest {
 protected:
  void SetUp() override {
    TrafficTest::SetUp();
    ASSERT_TRUE(proxy_.Start());
    // The port is read only after Start has succeeded.
    SetPrimarySocksPortForTest(proxy_.Port());
  }
  testing::TestProxy proxy_{testing::TestProxy::Kind::kSocks5};
};

TEST_F(TrafficProxyTest, ProxyIPKeepsAddressesAndEmptyAnswersForDifferentTimes) {
  std::atomic<int> hits{0};
  std::mutex answerMutex;
  std::string answer;
  Gate* gate = nullptr;
  testing::TestServer server(tls_);
  server.Handle("GET", "/ip", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    Gate* g;
    std::string body;
    {
      // Gate and body are copied under the lock, and the wait happens outside it. A held request
      // thus keeps the answer it arrived with and does not block set().
      std::lock_guard lock(answerMutex);
      g = gate;
      body = answer;
    }
    if (g) g->waitHere();
    res.set_content(body, "text/plain");
  });
  ASSERT_TRUE(server.Start());
  SetExitIPURLForTest(server.BaseUrl() + "/ip");
  auto set = [&](std::string a, Gate* g) {
    std::lock_guard lock(answerMutex);
    answer = std::move(a);
    gate = g;
  };
  clock::UseFakeForTest(1'800'000'000, false);

  // While a lookup runs, another caller gets the stored value at once.
  Gate first;
  set("192.0.2.44\n", &first);
  auto running = std::async(std::launch::async, [] { return ProxyIP(); });
  ASSERT_TRUE(first.waitEntered());
  // Nothing has been stored yet, so "at once" means an empty text here.
  EXPECT_EQ(ProxyIP(), "");
  first.release();
  EXPECT_EQ(running.get(), "192.0.2.44");
  EXPECT_GE(proxy_.Connections(), 1);  // the lookup went through the tunnel
  set("192.0.2.45", nullptr);

  clock::AdvanceFakeForTest(44s);
  EXPECT_EQ(ProxyIP(), "192.0.2.44");
  EXPECT_EQ(hits, 1);
  // 44 + 1 = 45 seconds: the address has expired and the second lookup runs.
  clock::AdvanceFakeForTest(1s);
  EXPECT_EQ(ProxyIP(), "192.0.2.45");
  EXPECT_EQ(hits, 2);

  // An empty answer is kept for 5 seconds only.
  resetExternalIPCache();
  set("garbage", nullptr);
  // An answer that is no address is stored as an empty one.
  EXPECT_EQ(ProxyIP(), "");
  clock::AdvanceFakeForTest(4s);
  EXPECT_EQ(ProxyIP(), "");
  // Still 3 after 4 seconds: the empty result came from the cache.
  EXPECT_EQ(hits, 3);
  set("192.0.2.46", nullptr);
  // 4 + 1 = 5 seconds: the empty result has expired, long before a found address would.
  clock::AdvanceFakeForTest(1s);
  EXPECT_EQ(ProxyIP(), "192.0.2.46");
  EXPECT_EQ(hits, 4);
}

TEST_F(TrafficProxyTest, ResetDuringProxyLookupStoresNothing) {
  Gate gate;
  std::atomic<int> hits{0};
  testing::TestServer server(tls_);
  server.Handle("GET", "/ip", [&](const httplib::Request&, httplib::Response& res) {
    // Only the first lookup is held; the one after the reset is answered at once.
    if (hits++ == 0) gate.waitHere();
    res.set_content("192.0.2.50", "text/plain");
  });
  ASSERT_TRUE(server.Start());
  SetExitIPURLForTest(server.BaseUrl() + "/ip");

  auto running = std::async(std::launch::async, [] { return ProxyIP(); });
  ASSERT_TRUE(gate.waitEntered());
  resetExternalIPCache();
  gate.release();
  // The caller whose lookup was overtaken by the reset gets an empty text too, not the address
  // that was found.
  EXPECT_EQ(running.get(), "");
  // Nothing was stored: the next call looks the address up again.
  EXPECT_EQ(ProxyIP(), "192.0.2.50");
  EXPECT_EQ(hits, 2);
}

// The supervisor's stops and restarts forget what the stopped instance
// reported: a stop its counters and its exit address, a restart its counters.
TEST_F(TrafficProxyTest, CoreStopsAndRestartsForgetWhatTheInstanceReported) {
  platform::sim::TestRoot root;  // where the stops and restarts run
  std::atomic<int> lookups{0};
  testing::TestServer exitIP(tls_);
  exitIP.Handle("GET", "/ip", [&](const httplib::Request&, httplib::Response& res) {
    ++lookups;
    res.set_content("192.0.2.60", "text/plain");
  });
  ASSERT_TRUE(exitIP.Start());
  SetExitIPURLForTest(exitIP.BaseUrl() + "/ip");
  testing::TestServer metrics;
  metrics.Handle("GET", "/debug/vars", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"stats":{"outbound":{"proxy":{"uplink":1,"downlink":2}}}})",
                    "application/json");
  });
  ASSERT_TRUE(metrics.Start());
  SetMetricsURLForTest(metrics.BaseUrl() + "/debug/vars");
  // Fills both caches and checks them, so that each stop or restart below has something to forget.
  // Its assertions leave only this lambda, not the test.
  auto report = [] {
    (void)GetTraffic();
    WaitTrafficIdleForTest();
    ASSERT_TRUE(TrafficReady());
    ASSERT_EQ(ProxyIP(), "192.0.2.60");
  };
  const std::string document = config::Path("xray-config.json");

  // No core is carried here: the restarts fail to start one, after the stop.
  for (auto restart : {&Restart, &RestartPrimary}) {
    report();
    // Taken after report(), which may itself have looked the address up.
    const int before = lookups;
    EXPECT_FALSE(restart(document));
    EXPECT_FALSE(TrafficReady());
    EXPECT_EQ(GetTraffic(), TrafficCounters{});
    EXPECT_EQ(ProxyIP(), "192.0.2.60");
    // An unchanged count proves that the address came from the cache, which a restart leaves
    // alone.
    EXPECT_EQ(lookups, before);
  }

  report();
  const int before = lookups;
  (void)Stop();
  EXPECT_FALSE(TrafficReady());
  EXPECT_EQ(ProxyIP(), "192.0.2.60");
  // Exactly one more lookup: the stop dropped the stored address, and the same text was fetched
  // anew.
  EXPECT_EQ(lookups, before + 1);
}

TEST_F(TrafficProxyTest, ProxyPingCountsOnly204) {
  std::atomic<int> status{204};
  testing::TestServer server(tls_);
  server.Handle("GET", "/generate_204",
                [&](const httplib::Request&, httplib::Response& res) { res.status = status; });
  ASSERT_TRUE(server.Start());
  SetConnectivityURLsForTest(server.BaseUrl() + "/generate_204", "");
  // Zero is a valid result, as a local round trip can take less than a millisecond.
  EXPECT_GE(ProxyPingMS(), 0);
  EXPECT_GE(proxy_.Connections(), 1);
  status = 200;
  EXPECT_EQ(ProxyPingMS(), -1);
  // The server answers 204 again, so the -1 now comes from the missing proxy: the check does not
  // fall back to a direct connection.
  proxy_.Stop();
  status = 204;
  EXPECT_EQ(ProxyPingMS(), -1);
}

}  // namespace
}  // namespace velmora::xray
