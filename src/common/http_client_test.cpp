#include "common/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/closing_server.h"
#include "testing/https_server.h"
#include "testing/silent_server.h"
#include "testing/status_matchers.h"
#include "testing/test_proxy.h"
#include "testing/tls_ca.h"
#include "testing/wait.h"

namespace velmora::http {
namespace {

using ::velmora::testing::ErrorIs;

using namespace std::chrono_literals;
using velmora::testing::SilentServer;
using velmora::testing::TestProxy;
using velmora::testing::TestServer;
using velmora::testing::TestTls;

// Holds stalling handlers until the test ends (it opens when destroyed, so
// declare it after the server it serves).
struct Gate {
  std::atomic<bool> open{false};
  void Wait() {
    (void)testing::WaitUntil([this] { return open.load(); }, 5s);  // then the handler goes on
  }
};
// Opens the gate when the test ends, however it ends.
struct OpenOnExit {
  Gate& gate;
  ~OpenOnExit() { gate.open = true; }
};

class HttpClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Result<TestTls> made = velmora::testing::MakeTestTls();
    ASSERT_OK(made);
    tls_ = new TestTls(std::move(*made));
  }
  static void TearDownTestSuite() {
    delete tls_;
    tls_ = nullptr;
  }
  void SetUp() override { SetExtraCAForTest(tls_->caCertPem); }
  void TearDown() override { SetExtraCAForTest(""); }

  // Generous limits: they only keep a broken test from hanging, and a TLS
  // handshake with the whole system store is slow under sanitizers and load.
  static Request Get(std::string url) {
    Request r;
    r.url = std::move(url);
    r.timeout = 60s;
    r.connectTimeout = 30s;
    return r;
  }

  static TestTls* tls_;
};

TestTls* HttpClient::tls_ = nullptr;

TEST_F(HttpClient, SendsRequestAndReadsAnyStatusAsResponse) {
  TestServer server(*tls_);
  server.Handle("POST", "/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Echo-Field", req.get_header_value("X-Token"));
    res.set_content(req.method + " " + req.body, "text/plain");
  });
  server.Handle("GET", "/fail", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("broken", "text/plain");
  });
  ASSERT_OK(server.Start());

  Request post = Get(server.BaseUrl() + "/echo");
  post.method = "POST";
  post.body = "payload";
  post.headers = {{"X-Token", "t1"}, {"Content-Type", "text/plain"}};
  Result<Response> echoed = Fetch(post);
  ASSERT_OK(echoed);
  EXPECT_EQ(echoed->status, 200);
  EXPECT_EQ(echoed->body, "POST payload");
  EXPECT_EQ(echoed->bodyBytes, 12);
  EXPECT_EQ(echoed->contentLength, 12);
  EXPECT_EQ(echoed->finalUrl, server.BaseUrl() + "/echo");
  for (const char* name : {"X-Echo-Field", "x-echo-field", "X-ECHO-FIELD"}) {
    EXPECT_EQ(echoed->Header(name), "t1") << name;
  }
  EXPECT_EQ(echoed->Header("X-Absent"), "");
  EXPECT_EQ(FindHeader(echoed->headers, "x-absent"), nullptr);

  // A server error is an answer, not a failure of the call.
  Result<Response> failed = Fetch(Get(server.BaseUrl() + "/fail"));
  ASSERT_OK(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "broken");
}

TEST_F(HttpClient, TrustsOnlyTheSystemStoreAndTheTestAuthority) {
  Result<TestTls> other = velmora::testing::MakeTestTls();
  ASSERT_OK(other);
  TestServer trusted(*tls_);
  TestServer stranger(*other);
  for (TestServer* s : {&trusted, &stranger}) {
    s->Handle("GET", "/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok", "text/plain");
    });
    ASSERT_OK(s->Start());
  }

  EXPECT_OK(Fetch(Get(trusted.BaseUrl() + "/")));
  // The name in the certificate matters as much as its signer.
  EXPECT_OK(Fetch(Get("https://localhost:" + std::to_string(trusted.Port()) + "/")));

  Result<Response> refused = Fetch(Get(stranger.BaseUrl() + "/"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(IsKind(refused.error(), ErrorKind::kTransport)) << refused.error().message();
  EXPECT_TRUE(FailedBeforeResponse(refused.error()));
  EXPECT_FALSE(refused.error().message().empty());

  // Without the test authority the test server is a stranger too.
  SetExtraCAForTest("");
  EXPECT_FALSE(Fetch(Get(trusted.BaseUrl() + "/")).has_value());
}

TEST_F(HttpClient, RefusesBadRequestsBeforeSendingAnything) {
  TestServer server;
  std::atomic<int> hits{0};
  server.Handle("GET", "/.*", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("ok", "text/plain");
  });
  ASSERT_OK(server.Start());
  const std::string url = server.BaseUrl() + "/x";

  struct Case {
    const char* name;
    std::function<void(Request&)> change;
  };
  const std::vector<Case> cases = {
      {"not an address", [](Request& r) { r.url = "not a url"; }},
      {"other scheme", [](Request& r) { r.url = "ftp://127.0.0.1/x"; }},
      {"http when https only", [](Request& r) { r.httpsOnly = true; }},
      {"line break in a field",
       [](Request& r) {
         r.headers = {{"X-A", "1\r\nX-Injected: 2"}};
       }},
      {"bad field name",
       [](Request& r) {
         r.headers = {{"X A", "1"}};
       }},
      {"bad method", [](Request& r) { r.method = "GET /other"; }},
      {"unknown proxy", [](Request& r) { r.proxy = "ftp://127.0.0.1:1"; }},
  };
  for (const Case& c : cases) {
    Request r = Get(url);
    c.change(r);
    Result<Response> got = Fetch(r);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(IsKind(got.error(), ErrorKind::kInvalidRequest)) << c.name;
  }
  EXPECT_EQ(hits, 0);
}

TEST_F(HttpClient, FollowsRedirectsHopByHopThroughThePolicy) {
  TestServer server(*tls_);
  std::atomic<int> hits{0};
  const std::string base = "https://127.0.0.1:";
  // /hop/1 -> "/hop/2" -> "3" -> absolute /hop/4 -> ... -> /hop/8 answers.
  server.Handle("GET", R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    ++hits;
    const int n = std::stoi(req.matches[1]);
    if (n >= 8) {
      res.set_content("end", "text/plain");
    } else if (n == 1) {
      res.set_redirect("/hop/2", 302);
    } else if (n == 2) {
      res.set_redirect("3", 301);
    } else {
      res.set_redirect(base + std::to_string(req.local_port) + "/hop/" + std::to_string(n + 1),
                       307);
    }
  });
  server.Handle("GET", "/loop", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_redirect("/loop", 302);
  });
  ASSERT_OK(server.Start());

  std::vector<std::pair<int, std::string>> seen;
  Request request = Get(server.BaseUrl() + "/hop/1");
  request.redirectPolicy = [&](int made, const std::string& next) -> Status {
    seen.emplace_back(made, next);
    return Ok();
  };
  Result<Response> done = Fetch(request);
  ASSERT_OK(done);
  EXPECT_EQ(done->body, "end");
  EXPECT_EQ(done->finalUrl, server.BaseUrl() + "/hop/8");
  ASSERT_EQ(seen.size(), 7u);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(seen[i].first, i + 1);
    EXPECT_EQ(seen[i].second, server.BaseUrl() + "/hop/" + std::to_string(i + 2));
  }

  // The policy refuses the fifth redirect: its text is the call's error, and
  // the refused target is never requested.
  hits = 0;
  seen.clear();
  request.redirectPolicy = [&](int made, const std::string& next) -> Status {
    seen.emplace_back(made, next);
    if (made >= 5) return Fail("слишком много перенаправлений");
    return Ok();
  };
  Result<Response> refused = Fetch(request);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(IsKind(refused.error(), ErrorKind::kRedirectRefused));
  EXPECT_TRUE(FailedBeforeResponse(refused.error()));
  EXPECT_THAT(refused, ErrorIs("слишком много перенаправлений"));
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(hits, 5);

  // Without a policy a redirect loop ends after ten requests.
  hits = 0;
  Result<Response> loop = Fetch(Get(server.BaseUrl() + "/loop"));
  ASSERT_FALSE(loop.has_value());
  EXPECT_TRUE(IsKind(loop.error(), ErrorKind::kRedirectRefused));
  EXPECT_EQ(hits, 10);
}

TEST_F(HttpClient, RefusesRedirectToPlainHttp) {
  TestServer plain;
  std::atomic<int> plainHits{0};
  plain.Handle("GET", "/.*", [&](const httplib::Request&, httplib::Response& res) {
    ++plainHits;
    res.set_content("plain", "text/plain");
  });
  ASSERT_OK(plain.Start());
  TestServer server(*tls_);
  const std::string target = plain.BaseUrl() + "/x";
  server.Handle("GET", "/down", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(target, 302);
  });
  ASSERT_OK(server.Start());

  // By the https-only rule, with no policy at all.
  Request strict = Get(server.BaseUrl() + "/down");
  strict.httpsOnly = true;
  Result<Response> byRule = Fetch(strict);
  ASSERT_FALSE(byRule.has_value());
  EXPECT_TRUE(IsKind(byRule.error(), ErrorKind::kRedirectRefused));

  // By the caller's policy, whose own text comes back for the caller to wrap.
  Request checked = Get(server.BaseUrl() + "/down");
  checked.redirectPolicy = [](int, const std::string& next) -> Status {
    if (!next.starts_with("https://")) return Fail("небезопасное перенаправление");
    return Ok();
  };
  Result<Response> byPolicy = Fetch(checked);
  ASSERT_FALSE(byPolicy.has_value());
  EXPECT_TRUE(IsKind(byPolicy.error(), ErrorKind::kRedirectRefused));
  EXPECT_THAT(byPolicy, ErrorIs("небезопасное перенаправление"));
  EXPECT_EQ(Error::Wrap("не удалось скачать", byPolicy.error()).message(),
            "не удалось скачать: небезопасное перенаправление");

  EXPECT_EQ(plainHits, 0);
}

TEST_F(HttpClient, RedirectKeepsOrDropsTheBodyByStatus) {
  TestServer server;
  std::mutex mu;
  std::vector<std::string> arrivals;  // guarded by mu
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    arrivals.push_back(req.method + " " + req.path + " " + req.body);
    res.set_content("done", "text/plain");
  };
  server.Handle("POST", "/see-other", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/result", 303);
  });
  server.Handle("POST", "/temporary", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/result", 307);
  });
  server.Handle("GET", "/result", record);
  server.Handle("POST", "/result", record);
  ASSERT_OK(server.Start());

  for (const char* path : {"/see-other", "/temporary"}) {
    Request post = Get(server.BaseUrl() + path);
    post.method = "POST";
    post.body = "data";
    Result<Response> got = Fetch(post);
    ASSERT_OK(got);
    EXPECT_EQ(got->body, "done");
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(arrivals, (std::vector<std::string>{"GET /result ", "POST /result data"}));
}

TEST_F(HttpClient, StalledServerEndsTheCallInTime) {
  // Plain HTTP: a TLS handshake on a loaded machine must not eat the limits.
  // The gate outlives the server, whose handlers may still wait on it while the
  // server stops; it opens before the server stops.
  Gate gate;
  TestServer server;
  const OpenOnExit opener{gate};
  std::atomic<int> silentCalls{0};
  server.Handle("GET", "/silent", [&](const httplib::Request&, httplib::Response& res) {
    ++silentCalls;
    gate.Wait();
    res.set_content("late", "text/plain");
  });
  server.Handle("GET", "/trickle", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("first", 5);
      gate.Wait();
      sink.done();
      return true;
    });
  });
  ASSERT_OK(server.Start());

  struct Case {
    const char* name;
    const char* path;
    clock::Duration timeout;
    clock::Duration headerTimeout;
    bool cancel;
    ErrorKind want;
    const char* wantText;
  };
  const Case cases[] = {
      {"no answer", "/silent", 300ms, {}, false, ErrorKind::kTimeout, "timed out after 300ms"},
      {"no answer, header limit", "/silent", 20s, 300ms, false, ErrorKind::kTimeout,
       "timed out after 300ms awaiting response headers"},
      {"body stops",
       "/trickle",
       1s,
       {},
       false,
       ErrorKind::kBody,
       "reading the response body: timed out after 1s"},
      {"cancelled", "/silent", 20s, {}, true, ErrorKind::kCanceled, "request canceled"},
  };
  for (const Case& c : cases) {
    Request r = Get(server.BaseUrl() + c.path);
    r.timeout = c.timeout;
    r.headerTimeout = c.headerTimeout;
    std::stop_source stop;
    r.stop = stop.get_token();
    std::jthread canceller;
    if (c.cancel) {
      // Cancels once the request has reached the server.
      canceller = std::jthread([&stop, &silentCalls, before = silentCalls.load()] {
        (void)testing::WaitUntil([&] { return silentCalls > before; }, 20s);  // cancels anyway
        stop.request_stop();
      });
    }
    Result<Response> got = Fetch(r);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(IsKind(got.error(), c.want)) << c.name << ": " << got.error().message();
    EXPECT_THAT(got, ErrorIs(c.wantText)) << c.name;
    EXPECT_EQ(FailedBeforeResponse(got.error()), c.want != ErrorKind::kBody) << c.name;
  }
}

TEST_F(HttpClient, ConnectionStepsHaveALimitEach) {
  TestServer server(*tls_);
  server.Handle("GET", "/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  ASSERT_OK(server.Start());
  SilentServer silentProxy, silentTls;
  ASSERT_OK(silentProxy.Start());
  ASSERT_OK(silentTls.Start());
  TestProxy proxy(TestProxy::Kind::kSocks5);
  ASSERT_OK(proxy.Start());

  struct Case {
    const char* name;
    std::string proxy;
    std::string url;
    clock::Duration connect;
    clock::Duration handshake;
    const char* wantError;  // null: the call succeeds
  };
  const std::string silentTarget = "https://" + silentTls.HostPort() + "/x";
  const Case cases[] = {
      {"proxy never answers its greeting", "socks5h://" + silentProxy.HostPort(),
       server.BaseUrl() + "/ok", 300ms, 60s, "connection timed out after 300ms"},
      {"server never sends its hello", proxy.Url(), silentTarget, 60s, 300ms,
       "TLS handshake timed out after 300ms"},
      {"one limit for both steps", proxy.Url(), silentTarget, 300ms, {},
       "connection timed out after 300ms"},
      {"both steps in time", proxy.Url(), server.BaseUrl() + "/ok", 30s, 30s, nullptr},
  };
  for (const Case& c : cases) {
    Request r = Get(c.url);
    r.proxy = c.proxy;
    r.connectTimeout = c.connect;
    r.tlsHandshakeTimeout = c.handshake;
    Result<Response> got = Fetch(r);
    if (c.wantError == nullptr) {
      ASSERT_OK(got) << c.name;
      EXPECT_EQ(got->body, "ok") << c.name;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(IsKind(got.error(), ErrorKind::kTimeout)) << c.name << ": " << got.error().message();
    EXPECT_THAT(got, ErrorIs(c.wantError)) << c.name;
  }
}

TEST_F(HttpClient, BodyCapKeepsAtMostTheCapAndFlagsMore) {
  const std::string payload(100'000, 'v');
  TestServer server(*tls_);
  server.Handle("GET", "/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(payload, "application/octet-stream");
  });
  ASSERT_OK(server.Start());

  struct Case {
    int64_t cap;
    size_t wantSize;
    bool wantTooLarge;
  };
  const Case cases[] = {
      {-1, 100'000, false},
      {100'001, 100'000, false},
      {100'000, 100'000, false},
      {99'999, 99'999, true},
      {0, 0, true},
  };
  for (const Case& c : cases) {
    Request r = Get(server.BaseUrl() + "/big");
    r.maxBody = c.cap;
    Result<Response> got = Fetch(r);
    ASSERT_OK(got) << c.cap;
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body.size(), c.wantSize) << c.cap;
    EXPECT_EQ(got->bodyBytes, static_cast<int64_t>(c.wantSize)) << c.cap;
    EXPECT_EQ(got->bodyTooLarge, c.wantTooLarge) << c.cap;
    EXPECT_EQ(got->body, payload.substr(0, c.wantSize)) << c.cap;
  }
}

TEST_F(HttpClient, GoesThroughTheGivenProxy) {
  TestServer server(*tls_);
  server.Handle("GET", "/via", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("relayed", "text/plain");
  });
  ASSERT_OK(server.Start());
  const std::string port = std::to_string(server.Port());

  struct Case {
    TestProxy::Kind kind;
    std::string url;
    std::string wantTarget;
  };
  // socks5h hands the name to the proxy; the HTTP proxy gets a CONNECT.
  const Case cases[] = {
      {TestProxy::Kind::kSocks5, "https://localhost:" + port + "/via", "localhost:" + port},
      {TestProxy::Kind::kHttpConnect, server.BaseUrl() + "/via", "127.0.0.1:" + port},
  };
  for (const Case& c : cases) {
    TestProxy proxy(c.kind);
    ASSERT_OK(proxy.Start());
    Request r = Get(c.url);
    r.proxy = proxy.Url();
    Result<Response> got = Fetch(r);
    ASSERT_OK(got) << proxy.Url();
    EXPECT_EQ(got->body, "relayed");
    EXPECT_EQ(proxy.Connections(), 1);
    EXPECT_EQ(proxy.Targets(), std::vector<std::string>{c.wantTarget});
  }

  // A proxy that is not there fails the call; it never falls back to direct.
  int gonePort = 0;
  {
    TestProxy gone(TestProxy::Kind::kSocks5);
    ASSERT_OK(gone.Start());
    gonePort = gone.Port();
  }
  Request r = Get(server.BaseUrl() + "/via");
  r.proxy = "socks5h://127.0.0.1:" + std::to_string(gonePort);
  Result<Response> failed = Fetch(r);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(IsKind(failed.error(), ErrorKind::kTransport)) << failed.error().message();
}

TEST_F(HttpClient, SessionReusesItsConnection) {
  TestServer server(*tls_);
  server.Handle("GET", "/ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("pong", "text/plain");
  });
  ASSERT_OK(server.Start());

  struct Case {
    const char* name;
    bool keepAlive;
    bool closeIdleBetween;
    int wantConnections;
  };
  const Case cases[] = {
      {"keep-alive", true, false, 1},
      {"keep-alive off", false, false, 2},
      {"idle connections closed", true, true, 2},
  };
  for (const Case& c : cases) {
    TestProxy proxy(TestProxy::Kind::kSocks5);
    ASSERT_OK(proxy.Start());
    Session session(Session::Options{.maxIdleConnections = 1, .idleTimeout = 12s});
    Request r = Get(server.BaseUrl() + "/ping");
    r.proxy = proxy.Url();
    r.keepAlive = c.keepAlive;
    for (int i = 0; i < 2; ++i) {
      Result<Response> got = session.Fetch(r);
      ASSERT_OK(got) << c.name;
      EXPECT_EQ(got->body, "pong");
      if (c.closeIdleBetween) session.CloseIdleConnections();
    }
    EXPECT_EQ(proxy.Connections(), c.wantConnections) << c.name;
  }
}

// A server may close a kept-alive connection just as the next request goes out
// on it, having read that request or not; the client cannot tell which. Only a
// read may then be sent again; any other request never goes out on a reused
// connection, so it is never left in doubt.
TEST_F(HttpClient, SessionRepeatsOnlyReadsOnAConnectionTheServerDropped) {
  struct Case {
    const char* method;
    std::vector<std::string> wantLog;
  };
  const Case cases[] = {
      {"GET", {"1 GET /first", "1 GET /second unanswered", "2 GET /second"}},
      {"HEAD", {"1 GET /first", "1 HEAD /second unanswered", "2 HEAD /second"}},
      {"POST", {"1 GET /first", "2 POST /second"}},
      {"PUT", {"1 GET /first", "2 PUT /second"}},
      {"DELETE", {"1 GET /first", "2 DELETE /second"}},
  };
  for (const Case& c : cases) {
    velmora::testing::ClosingServer server;
    ASSERT_TRUE(server.Start().has_value());
    Session session;
    Result<Response> first = session.Fetch(Get(server.BaseUrl() + "/first"));
    ASSERT_TRUE(first.has_value()) << c.method << ": " << first.error().message();
    Request second = Get(server.BaseUrl() + "/second");
    second.method = c.method;
    if (second.method != "GET" && second.method != "HEAD") second.body = "payload";
    Result<Response> answered = session.Fetch(second);
    ASSERT_TRUE(answered.has_value()) << c.method << ": " << answered.error().message();
    EXPECT_EQ(answered->status, 200) << c.method;
    EXPECT_EQ(server.Log(), c.wantLog) << c.method;
  }

  // A request on a new connection that closes unanswered is a failure, and not
  // sent again.
  velmora::testing::ClosingServer silent(0);
  ASSERT_TRUE(silent.Start().has_value());
  Request post = Get(silent.BaseUrl() + "/once");
  post.method = "POST";
  post.body = "payload";
  Result<Response> lost = Session().Fetch(post);
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(IsKind(lost.error(), ErrorKind::kTransport)) << lost.error().message();
  EXPECT_EQ(silent.Log(), std::vector<std::string>{"1 POST /once unanswered"});
}

TEST_F(HttpClient, StreamsTheBodyToASink) {
  std::string payload;
  for (int i = 0; payload.size() < 300'000; ++i) payload += std::to_string(i) + ",";
  TestServer server(*tls_);
  server.Handle("GET", "/file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(payload, "application/octet-stream");
  });
  server.Handle("GET", "/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no such file", "text/plain");
  });
  ASSERT_OK(server.Start());

  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("velmora-http-" + std::to_string(std::random_device{}()) + "-" +
       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path path = dir / "download.bin";

  // The sink opens the file only for a 200 answer, as a download would.
  auto download = [&](const std::string& url, int failAfterChunks) {
    std::ofstream out;
    int chunks = 0;
    Request r = Get(url);
    r.sink.begin = [&](const Response& head) -> Status {
      EXPECT_TRUE(head.body.empty());
      if (head.status != 200) return Fail("server answered " + std::to_string(head.status));
      EXPECT_EQ(head.contentLength, static_cast<int64_t>(payload.size()));
      out.open(path, std::ios::binary | std::ios::trunc);
      return out ? Ok() : Fail("cannot open the file");
    };
    r.sink.write = [&](std::string_view chunk) -> Status {
      if (++chunks > failAfterChunks) return Fail("disk full");
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      return Ok();
    };
    return Fetch(r);
  };

  Result<Response> ok = download(server.BaseUrl() + "/file", 1'000'000);
  ASSERT_OK(ok);
  EXPECT_TRUE(ok->body.empty());
  EXPECT_EQ(ok->bodyBytes, static_cast<int64_t>(payload.size()));
  {
    std::ifstream in(path, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    EXPECT_EQ(written, payload);
  }

  // A sink's own error ends the transfer and comes back unchanged.
  Result<Response> full = download(server.BaseUrl() + "/file", 1);
  ASSERT_THAT(full, ErrorIs("disk full"));
  EXPECT_FALSE(FailedBeforeResponse(full.error()));

  std::filesystem::remove(path);
  Result<Response> missing = download(server.BaseUrl() + "/missing", 1'000'000);
  ASSERT_THAT(missing, ErrorIs("server answered 404"));
  EXPECT_FALSE(std::filesystem::exists(path));

  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora::http
