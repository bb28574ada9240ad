#include "xray/probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/http_client.h"
#include "config/ports.h"
#include "config/server.h"
#include "config/store.h"
#include "platform/sim/sim.h"
#include "platform/sim/sim_test_util.h"
#include "testing/https_server.h"
#include "testing/linux/file_anew.h"
#include "testing/silent_server.h"
#include "testing/status_matchers.h"
#include "testing/test_proxy.h"
#include "testing/tls_ca.h"
#include "testing/wait.h"
#include "winutil/exit_watcher.h"
#include "winutil/port_wait.h"
#include "xray/core_run.h"
#include "xray/core_test_util.h"
#include "xray/traffic.h"

namespace velmora::xray {
namespace {

using ::velmora::testing::ErrorIs;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

config::Server socksProfile(int port) {
  config::Server s;
  s.name = "probe target";
  s.protocol = "socks";
  s.address = "127.0.0.1";
  s.port = port;
  return s;
}

TEST(ProbeKeyTest, FollowsTheConnectionFieldsOnly) {
  config::Server base;
  base.protocol = "vless";
  base.address = "Example.COM";
  base.port = 443;
  base.uuid = "id";
  base.sni = "sni.example";
  const std::string key = serverProbeKey(base);
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);

  config::Server same = base;
  same.name = "renamed";
  same.cc = "de";
  same.protocol = " VLESS ";
  same.address = " example.com";
  same.uuid = " id ";
  EXPECT_EQ(serverProbeKey(same), key);

  using Edit = void (*)(config::Server&);
  const Edit edits[] = {
      [](config::Server& s) { s.port = 8443; },
      [](config::Server& s) { s.uuid = "ID"; },  // credentials keep their case
      [](config::Server& s) { s.password = "p"; },
      [](config::Server& s) { s.security = "tls"; },
      [](config::Server& s) { s.sni = "other"; },
      [](config::Server& s) { s.path = "/ws"; },
      [](config::Server& s) { s.flow = "xtls-rprx-vision"; },
  };
  for (Edit edit : edits) {
    config::Server changed = base;
    edit(changed);
    EXPECT_NE(serverProbeKey(changed), key);
  }
}

class ProbeTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetProbeTablesForTest();
    clock::UseFakeForTest(1'800'000'000, false);
  }
  void TearDown() override {
    clock::UseRealForTest();
    ResetProbeTablesForTest();
  }
};

TEST_F(ProbeTablesTest, CachedResultLastsNinetyMinutes) {
  const config::Server profile = socksProfile(1080);
  ProbeResult got;
  EXPECT_FALSE(CachedProbe(profile, got));
  EXPECT_EQ(ProbeStatusFor(profile), (ProfileProbeStatus{"unknown", "", 0}));

  const ProbeResult stored{true, "192.0.2.1", 42, clock::UnixNow()};
  rememberProbe(stored, profile);
  clock::AdvanceFakeForTest(5400s);
  ASSERT_TRUE(CachedProbe(profile, got));
  EXPECT_EQ(got, stored);
  EXPECT_EQ(ProbeStatusFor(profile), (ProfileProbeStatus{"ok", "", stored.measured_at}));
  clock::AdvanceFakeForTest(1s);
  EXPECT_FALSE(CachedProbe(profile, got));
  EXPECT_EQ(got, ProbeResult{});
  EXPECT_EQ(ProbeStatusFor(profile).state, "unknown");
}

TEST_F(ProbeTablesTest, StatusAndCacheAnswerIndependently) {
  const config::Server profile = socksProfile(1080);
  rememberProbe({true, "", 10, clock::UnixNow()}, profile);
  setProbeStatus("error", "  через профиль не прошёл HTTPS-запрос \n", profile);
  const ProfileProbeStatus status = ProbeStatusFor(profile);
  EXPECT_EQ(status.state, "error");
  EXPECT_EQ(status.error, "через профиль не прошёл HTTPS-запрос");
  ProbeResult got;
  EXPECT_TRUE(CachedProbe(profile, got));  // the earlier success stays available

  // A status has no age limit.
  setProbeStatus("ok", "", profile);
  clock::AdvanceFakeForTest(24h);
  EXPECT_EQ(ProbeStatusFor(profile).state, "ok");
  EXPECT_FALSE(CachedProbe(profile, got));
}

TEST(TCPPingTest, MeasuresAConnectionOrGivesMinusOne) {
  testing::TestServer server;
  ASSERT_TRUE(server.Start());
  EXPECT_GE(TCPPing("127.0.0.1", server.Port()), 0);
  EXPECT_GE(TCPPing("localhost", server.Port()), 0);
  const int port = server.Port();
  server.Stop();
  EXPECT_EQ(TCPPing("127.0.0.1", port), -1);
  EXPECT_EQ(TCPPing("no-such-host.invalid", 443), -1);
  EXPECT_EQ(TCPPing("127.0.0.1", 0), -1);
}

// The name lookup counts against the 3-second limit: a resolver that would
// answer only after an hour leaves the ping at -1 once the limit is up.
TEST(TCPPingTest, ASlowNameLookupIsBoundedByTheLimit) {
  platform::sim::TestRoot root;
  testing::TestServer server;
  ASSERT_TRUE(server.Start());
  platform::sim::InjectDelayForTest("getaddrinfo", std::chrono::hours(1));
  auto ping = std::async(std::launch::async, [&] { return TCPPing("localhost", server.Port()); });
  ASSERT_EQ(ping.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(ping.get(), -1);
  // An address needs no lookup; a lookup quicker than the limit still counts.
  EXPECT_GE(TCPPing("127.0.0.1", server.Port()), 0);
  platform::sim::ClearFaultsForTest();
  platform::sim::InjectDelayForTest("getaddrinfo", 10ms);
  EXPECT_GE(TCPPing("localhost", server.Port()), 0);
}

// Connectivity-check endpoints and an exit-IP service over TLS, reached through a
// loopback SOCKS5 proxy that stands for the probe instance.
class ProbeMeasureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tls = testing::MakeTestTls();
    ASSERT_TRUE(tls);
    tls_ = *tls;
    http::SetExtraCAForTest(tls_.caCertPem);
    ASSERT_TRUE(proxy_.Start());
  }
  void TearDown() override {
    clock::UseRealForTest();
    SetProbeStepLimitsForTest({}, {});
    SetConnectivityURLsForTest("", "");
    SetExitIPURLForTest("");
    http::SetExtraCAForTest("");
  }

  // An endpoint answering the n-th request with script[n]: a delay in
  // milliseconds, or -1 for status 500. Later requests answer 204 at once. The
  // delay moves the fake clock, when a test uses one, instead of waiting.
  std::unique_ptr<testing::TestServer> endpoint(std::vector<int> script,
                                                std::atomic<int>& requests) {
    auto server = std::make_unique<testing::TestServer>(tls_);
    server->Handle("GET", "/generate_204",
                   [script, &requests](const httplib::Request& req, httplib::Response& res) {
                     const int n = requests++;
                     const int step = n < static_cast<int>(script.size()) ? script[n] : 0;
                     if (req.get_header_value("Cache-Control") != "no-cache, no-store" ||
                         !req.has_param("rt") || step < 0) {
                       res.status = 500;
                       return;
                     }
                     clock::AdvanceFakeForTest(std::chrono::milliseconds(step));
                     res.status = 204;
                   });
    EXPECT_TRUE(server->Start());
    return server;
  }

  testing::TestTls tls_;
  testing::TestProxy proxy_{testing::TestProxy::Kind::kSocks5};
};

// Each answer moves the fake clock by its delay, so a sample is exactly that
// delay, however busy the machine is; the pauses between samples move it too.
TEST_F(ProbeMeasureTest, MedianOfTheSuccessfulSamples) {
  struct Case {
    std::vector<int> script;  // warm-up first, then the five measured requests
    int64_t want;
  };
  const Case cases[] = {
      // Three samples: 400, 0, 200 -> the middle one, 200.
      {{0, 400, 0, 200, -1, -1}, 200},
      // Four samples: 600, 0, 400, 200 -> the third smallest, 400.
      {{0, 600, 0, 400, 200, -1}, 400},
      // Five samples: 50, 10, 40, 20, 30 -> 30.
      {{0, 50, 10, 40, 20, 30}, 30},
  };
  clock::UseFakeForTest(1'800'000'000, /*autoAdvance=*/true);
  for (const Case& c : cases) {
    std::atomic<int> requests{0};
    auto server = endpoint(c.script, requests);
    SetConnectivityURLsForTest(server->BaseUrl() + "/generate_204", "https://127.0.0.1:1/x");
    EXPECT_EQ(steadyHTTPSRTT(proxy_.Port()), c.want);
    EXPECT_EQ(requests, 6);
  }
}

TEST_F(ProbeMeasureTest, SecondEndpointWhenTheFirstFails) {
  std::atomic<int> firstRequests{0}, secondRequests{0}, failingRequests{0};
  auto failing = endpoint({-1}, firstRequests);
  auto allFailing = endpoint({-1, -1, -1, -1, -1, -1}, failingRequests);
  auto working = endpoint({}, secondRequests);

  SetConnectivityURLsForTest(failing->BaseUrl() + "/generate_204",
                             working->BaseUrl() + "/generate_204");
  EXPECT_GE(steadyHTTPSRTT(proxy_.Port()), 0);
  EXPECT_EQ(firstRequests, 1);  // no measured request after a failed warm-up

  // A warm-up that passes but no measured request that does counts as a failure too.
  std::atomic<int> mixed{0};
  auto onlyWarmUp = endpoint({0, -1, -1, -1, -1, -1}, mixed);
  SetConnectivityURLsForTest(onlyWarmUp->BaseUrl() + "/generate_204",
                             allFailing->BaseUrl() + "/generate_204");
  EXPECT_EQ(steadyHTTPSRTT(proxy_.Port()), -1);
}

TEST_F(ProbeMeasureTest, ExitAddressThroughTheProxy) {
  std::mutex m;
  std::string answer;
  int status = 200;
  testing::TestServer server(tls_);
  server.Handle("GET", "/ip", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(m);
    res.status = status;
    res.set_content(answer, "text/plain");
  });
  ASSERT_TRUE(server.Start());
  SetExitIPURLForTest(server.BaseUrl() + "/ip");
  struct Case {
    std::string body;
    int status;
    std::string want;
  };
  const Case cases[] = {{" 203.0.113.5\n", 200, "203.0.113.5"},
                        {"2001:db8::5", 200, "2001:db8::5"},
                        {"203.0.113.5", 204, ""},
                        {"nope", 200, ""}};
  for (const Case& c : cases) {
    {
      std::lock_guard lock(m);
      answer = c.body;
      status = c.status;
    }
    EXPECT_EQ(probeExitIP(proxy_.Port()), c.want) << c.body;
  }
  EXPECT_GE(proxy_.Connections(), 4);
  proxy_.Stop();
  EXPECT_EQ(probeExitIP(proxy_.Port()), "");
}

// The SOCKS port and the TLS handshake each have their own limit: a proxy that
// never answers its greeting and a server that never sends its hello each end
// the request at their step's limit, the other limit being far off.
TEST_F(ProbeMeasureTest, ProxyReachAndHandshakeHaveALimitEach) {
  testing::SilentServer silent;
  ASSERT_OK(silent.Start());
  struct Case {
    const char* name;
    std::string proxy;
    std::string endpoint;
    clock::Duration reach;
    clock::Duration handshake;
    const char* want;
  };
  const Case cases[] = {
      {"silent proxy", "socks5h://" + silent.HostPort(), "https://127.0.0.1:1/generate_204", 300ms,
       60s, "connection timed out after 300ms"},
      {"silent server", proxy_.Url(), "https://" + silent.HostPort() + "/generate_204", 60s, 300ms,
       "TLS handshake timed out after 300ms"},
  };
  for (const Case& c : cases) {
    SetProbeStepLimitsForTest(c.reach, c.handshake);
    http::Session session;
    EXPECT_THAT(perform204(session, c.proxy, c.endpoint, 1), ErrorIs(c.want)) << c.name;
  }
}

// Live probes against the core stand-in on the fixed probe port.
class CorePortsProbeTest : public coretest::CoreFixture {
 protected:
  void SetUp() override {
    coretest::CoreFixture::SetUp();
    ResetProbeTablesForTest();
    auto tls = testing::MakeTestTls();
    ASSERT_TRUE(tls);
    tls_ = *tls;
    http::SetExtraCAForTest(tls_.caCertPem);
    check_ = std::make_unique<testing::TestServer>(tls_);
    check_->Handle("GET", "/generate_204",
                   [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    check_->Handle("GET", "/ip", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("198.51.100.77\n", "text/plain");
    });
    ASSERT_TRUE(check_->Start());
    SetConnectivityURLsForTest(check_->BaseUrl() + "/generate_204",
                               check_->BaseUrl() + "/generate_204");
    SetExitIPURLForTest(check_->BaseUrl() + "/ip");
    ASSERT_TRUE(upstream_.Start());
  }
  void TearDown() override {
    SetConnectivityURLsForTest("", "");
    SetExitIPURLForTest("");
    http::SetExtraCAForTest("");
    ResetProbeTablesForTest();
    coretest::CoreFixture::TearDown();
  }
  static bool probeFileLeft() { return fs::exists(config::Path("xray-probe-config.json")); }

  testing::TestTls tls_;
  std::unique_ptr<testing::TestServer> check_;
  testing::TestProxy upstream_{testing::TestProxy::Kind::kSocks5};
};

TEST_F(CorePortsProbeTest, ProbeThroughTheProfileSucceedsAndLeavesNothing) {
  const config::Server profile = socksProfile(upstream_.Port());
  ASSERT_TRUE(config::SaveServers({socksProfile(1), profile}));
  auto result = ProbeServerLive(1);
  ASSERT_OK(result);
  EXPECT_TRUE(result->ok);
  EXPECT_EQ(result->exit_ip, "198.51.100.77");
  EXPECT_GE(result->rtt_ms, 0);
  EXPECT_GE(upstream_.Connections(), 2);  // the traffic went through the profile's server
  ProbeResult cached;
  ASSERT_TRUE(CachedProbe(profile, cached));
  EXPECT_EQ(cached, *result);
  EXPECT_EQ(ProbeStatusFor(profile).state, "ok");
  EXPECT_FALSE(probeFileLeft());
  EXPECT_TRUE(winutil::waitForLocalPortRelease(config::kProbeSocksPort, 2s));
}

TEST_F(CorePortsProbeTest, IndexOutsideTheListRecordsNothing) {
  const config::Server profile = socksProfile(upstream_.Port());
  ASSERT_TRUE(config::SaveServers({profile}));
  for (int index : {-1, 1}) {
    auto result = ProbeServerLive(index);
    ASSERT_THAT(result, ErrorIs("сервер не найден"));
  }
  EXPECT_EQ(ProbeStatusFor(profile).state, "unknown");
}

TEST_F(CorePortsProbeTest, FailuresSetErrorAndLeaveNoProcessOrFile) {
  // A profile whose server is gone: the core runs but no request passes.
  testing::TestServer closed;
  ASSERT_TRUE(closed.Start());
  const int deadPort = closed.Port();
  closed.Stop();
  const config::Server dead = socksProfile(deadPort);
  ASSERT_TRUE(config::SaveServers({dead}));
  auto noTraffic = ProbeServerLive(0);
  ASSERT_THAT(noTraffic, ErrorIs("через профиль не прошёл HTTPS-запрос"));
  EXPECT_EQ(ProbeStatusFor(dead).state, "error");
  EXPECT_EQ(ProbeStatusFor(dead).error, "через профиль не прошёл HTTPS-запрос");
  EXPECT_FALSE(probeFileLeft());
  EXPECT_TRUE(winutil::waitForLocalPortRelease(config::kProbeSocksPort, 2s));
  ProbeResult cached;
  EXPECT_FALSE(CachedProbe(dead, cached));

  // A core that exits at once.
  const std::string core = XrayBinPath();
  ASSERT_OK(::velmora::testing::WriteFileAnew(core, "#!/bin/sh\nexit 3\n", 0700));
  auto exited = ProbeServerLive(0);
  ASSERT_THAT(exited, ErrorIs("профиль не запустился: процесс завершился до открытия порта 22085"));
  EXPECT_EQ(ProbeStatusFor(dead).state, "error");
  EXPECT_FALSE(probeFileLeft());

  // A core that cannot be started at all: the document with the profile's
  // credentials must not stay behind either.
  fs::remove(core);
  auto notStarted = ProbeServerLive(0);
  ASSERT_FALSE(notStarted);
  EXPECT_EQ(ProbeStatusFor(dead).state, "error");
  EXPECT_EQ(ProbeStatusFor(dead).error, notStarted.error().message());
  EXPECT_FALSE(probeFileLeft());
}

TEST_F(CorePortsProbeTest, TakenPortFailsAfterWaiting) {
  // Another program on the probe port: a core of its own.
  auto other = startProcess(socksDocument("other-config.json", config::kProbeSocksPort));
  ASSERT_OK(other);
  auto exited = std::make_shared<winutil::ExitSignal>();
  winutil::WatchProcess(std::string(kCoreOwner), *other, exited, {});
  ASSERT_TRUE(winutil::waitForLocalPortOrExit(config::kProbeSocksPort, *exited, 5s));
  const config::Server profile = socksProfile(upstream_.Port());
  ASSERT_TRUE(config::SaveServers({profile}));
  auto result = ProbeServerLive(0);
  ASSERT_THAT(result, ErrorIs("порт диагностики 22085 занят"));
  EXPECT_FALSE(probeFileLeft());
  (void)other->Kill();
  EXPECT_TRUE(exited->WaitFor(2s));
}

TEST_F(CorePortsProbeTest, ConcurrentProbesRunOneAfterTheOther) {
  // The first probe's measured requests are slow, so the second one waits.
  std::atomic<int> inFlight{0}, maxInFlight{0};
  testing::TestServer slow(tls_);
  slow.Handle("GET", "/generate_204", [&](const httplib::Request&, httplib::Response& res) {
    const int now = ++inFlight;
    int seen = maxInFlight;
    while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(50ms);
    --inFlight;
    res.status = 204;
  });
  ASSERT_TRUE(slow.Start());
  SetConnectivityURLsForTest(slow.BaseUrl() + "/generate_204", "");
  testing::TestProxy secondUpstream{testing::TestProxy::Kind::kSocks5};
  ASSERT_TRUE(secondUpstream.Start());
  const config::Server a = socksProfile(upstream_.Port());
  const config::Server b = socksProfile(secondUpstream.Port());
  ASSERT_TRUE(config::SaveServers({a, b}));

  auto first = std::async(std::launch::async, [] { return ProbeServerLive(0); });
  auto second = std::async(std::launch::async, [] { return ProbeServerLive(1); });
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        return ProbeStatusFor(a).state == "checking" && ProbeStatusFor(b).state == "checking";
      },
      10s));
  auto r1 = first.get();
  auto r2 = second.get();
  EXPECT_OK(r1);
  EXPECT_OK(r2);
  EXPECT_EQ(maxInFlight, 1);
  EXPECT_EQ(ProbeStatusFor(a).state, "ok");
  EXPECT_EQ(ProbeStatusFor(b).state, "ok");
}

}  // namespace
}  // namespace velmora::xray
