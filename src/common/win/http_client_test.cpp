// The WinHTTP client against loopback servers: small Winsock ones for plain
// HTTP and SOCKS5 (http_test_util.h), and for HTTPS a server started on the
// Linux side (scripts/tls_fixture.sh) whose folder VELMORA_TEST_TLS_DIR names;
// the HTTPS tests skip without it.

#include "common/http_client.h"

#include <fstream>
#include <functional>
#include <iterator>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/win/http_test_util.h"
#include "common/win/wine_test_util.h"
#include "testing/status_matchers.h"

namespace velmora::http {
namespace {

using namespace std::chrono_literals;

using testing::LoopbackServer;
using testing::SeenRequest;
using testing::TestSocksProxy;

// Runs the client's Fetch and Session against loopback peers inside the test process, then checks
// both the returned result and what the peers recorded. A test gives LoopbackServer a handler
// built on reply and redirect, starts from get, changes the fields under test and makes the call.
// Handlers run on the server's connection threads while the test thread waits in the call. The
// server records a request before it sends the answer, so the record is there once a call returns
// with that answer. The HTTPS tests use the server described by the fixture folder and an extra
// authority, set before the call and reset at the end.
std::string reply(int status, std::string_view body, std::string_view extraFields = "") {
  // Content-Length lets the client find the body's end while the connection stays open. The blank
  // line follows extraFields directly, so every extra field must bring its own line break.
  // reply(200, "ok") gives a status line, "Content-Length: 2", a blank line and "ok".
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n{}\r\n{}", status, body.size(),
                     extraFields, body);
}

// The location goes out exactly as given, so a relative one such as "3" reaches the client
// unresolved.
std::string redirect(int status, std::string_view location) {
  return reply(status, "", fmt::format("Location: {}\r\n", location));
}

// A plain request with limits long enough not to decide the outcome; tests about time limits
// shorten them afterwards.
Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  r.timeout = 60s;
  r.connectTimeout = 30s;
  return r;
}

TEST(WinHttpClient, SendsRequestAndReadsAnyStatusAsResponse) {
  LoopbackServer server([](const SeenRequest& r, int) {
    if (r.target == "/fail") return reply(500, "broken");
    return reply(200, r.method + " " + r.body, "X-Echo-Field: seen\r\n");
  });
  Request post = get(server.Url("/echo?q=1"));
  post.method = "POST";
  post.body = "payload";
  post.headers = {{"X-Token", "t1"}, {"Content-Type", "text/plain"}};
  Result<Response> echoed = Fetch(post);
  ASSERT_OK(echoed);
  EXPECT_EQ(echoed->status, 200);
  EXPECT_EQ(echoed->body, "POST payload");
  // "POST payload" is 4 + 1 + 7 = 12 bytes, counted once as received and once as announced.
  EXPECT_EQ(echoed->bodyBytes, 12);
  EXPECT_EQ(echoed->contentLength, 12);
  EXPECT_EQ(echoed->finalUrl, server.Url("/echo?q=1"));
  // The server sent "X-Echo-Field", so this lookup also shows that field names match without
  // regard to case.
  EXPECT_EQ(echoed->Header("x-echo-field"), "seen");
  ASSERT_EQ(server.Seen().size(), 1u);
  EXPECT_EQ(server.Seen()[0].target, "/echo?q=1");
  EXPECT_NE(server.Seen()[0].head.find("X-Token: t1"), std::string::npos);

  Result<Response> failed = Fetch(get(server.Url("/fail")));
  // A 500 is still a response: the Result holds a value, and the caller has to look at the status.
  ASSERT_OK(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "broken");
}

TEST(WinHttpClient, RefusesBadRequestsBeforeSendingAnything) {
  LoopbackServer server([](const SeenRequest&, int) { return reply(200, "ok"); });
  // Each entry spoils one thing in a request that would otherwise succeed, so a refusal can be put
  // down to that change. The line break would smuggle in a second field, X-B, and the space in the
  // method would shift the target within the request line.
  const std::vector<std::pair<const char*, std::function<void(Request&)>>> cases = {
      {"not an address", [](Request& r) { r.url = "not a url"; }},
      {"other scheme", [](Request& r) { r.url = "ftp://127.0.0.1/x"; }},
      {"http when https only", [](Request& r) { r.httpsOnly = true; }},
      {"line break in a field", [](Request& r) { r.headers = {{"X-A", "1\r\nX-B: 2"}}; }},
      {"bad method", [](Request& r) { r.method = "GET /other"; }},
      {"unknown proxy", [](Request& r) { r.proxy = "ftp://127.0.0.1:1"; }},
  };
  for (const auto& [name, change] : cases) {
    // A fresh request for every case keeps one change from leaking into the next.
    Request r = get(server.Url("/x"));
    change(r);
    Result<Response> got = Fetch(r);
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_TRUE(IsKind(got.error(), ErrorKind::kInvalidRequest)) << name;
  }
  // The server records a request only after reading it whole, so an empty list means no case got a
  // complete one through.
  EXPECT_TRUE(server.Seen().empty());
}

TEST(WinHttpClient, FollowsRedirectsHopByHopThroughThePolicy) {
  // /hop/1 -> "/hop/2" -> "3" -> absolute /hop/4 -> ... -> /hop/8 answers.
  LoopbackServer server([](const SeenRequest& r, int port) {
    // This has to come before the number is parsed: "/loop" has nothing after its fifth character,
    // and stoi throws on an empty string.
    if (r.target == "/loop") return redirect(302, "/loop");
    // "/hop/" is five characters long, so "/hop/3" yields 3.
    const int n = std::stoi(r.target.substr(5));
    if (n >= 8) return reply(200, "end");
    if (n == 1) return redirect(302, "/hop/2");
    // Resolved against "/hop/2", the relative "3" replaces the last path segment and becomes
    // "/hop/3".
    if (n == 2) return redirect(301, "3");
    return redirect(307, fmt::format("http://127.0.0.1:{}/hop/{}", port, n + 1));
  });
  std::vector<std::string> asked;
  Request r = get(server.Url("/hop/1"));
  // The policy is asked before each hop. It gets the number of the redirect, counted from 1, and
  // the address already made absolute, which is why the second entry below reads "/hop/3" and not
  // "3".
  r.redirectPolicy = [&](int made, const std::string& next) -> Status {
    asked.push_back(fmt::format("{} {}", made, next));
    return Ok();
  };
  Result<Response> got = Fetch(r);
  ASSERT_OK(got);
  EXPECT_EQ(got->body, "end");
  EXPECT_EQ(got->finalUrl, server.Url("/hop/8"));
  // Going from /hop/1 to /hop/8 takes seven redirects.
  ASSERT_EQ(asked.size(), 7u);
  EXPECT_EQ(asked[0], "1 " + server.Url("/hop/2"));
  EXPECT_EQ(asked[1], "2 " + server.Url("/hop/3"));

  // Redirects 1 and 2 pass and the third, towards /hop/4, is refused. The policy's own failure
  // reaches the caller as kRedirectRefused.
  r.redirectPolicy = [](int made, const std::string&) -> Status {
    return made >= 3 ? Fail("too many") : Ok();
  };
  Result<Response> refused = Fetch(r);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(IsKind(refused.error(), ErrorKind::kRedirectRefused));

  // Without a policy a call makes at most 10 requests.
  const size_t before = server.Seen().size();
  Result<Response> loop = Fetch(get(server.Url("/loop")));
  ASSERT_FALSE(loop.has_value());
  EXPECT_TRUE(IsKind(loop.error(), ErrorKind::kRedirectRefused));
  // The server still holds the requests of the two earlier calls, so only the growth counts. Ten
  // requests mean nine redirects followed and the tenth refused.
  EXPECT_EQ(server.Seen().size() - before, 10u);
}

TEST(WinHttpClient, RedirectKeepsOrDropsTheBodyByStatusAndCredentialsByHost) {
  LoopbackServer server([](const SeenRequest& r, int port) {
    if (r.target == "/see-other") return redirect(303, "/landing");
    if (r.target == "/temporary") return redirect(307, "/landing");
    if (r.target == "/elsewhere") return redirect(302, fmt::format("http://localhost:{}/landing", port));
    return reply(200, r.method + " " + r.body);
  });
  struct Case {
    const char* path;
    const char* wantBody;
    bool wantAuthorization;
  };
  // 303 and 302 turn the POST into a GET without a body, so the echo is "GET " with its trailing
  // space; 307 repeats the method and the body.
  for (const Case& c : {Case{"/see-other", "GET ", true}, Case{"/temporary", "POST form", true},
                        Case{"/elsewhere", "GET ", false}}) {
    Request r = get(server.Url(c.path));
    r.method = "POST";
    r.body = "form";
    r.headers = {{"Authorization", "Bearer secret"}, {"Content-Type", "text/plain"}};
    Result<Response> got = Fetch(r);
    ASSERT_OK(got) << c.path;
    EXPECT_EQ(got->body, c.wantBody) << c.path;
    // Seen returns a copy. It is held in a local because head below refers into it.
    const std::vector<SeenRequest> seen = server.Seen();
    ASSERT_EQ(seen.back().target, "/landing");
    const std::string& head = seen.back().head;
    EXPECT_EQ(head.find("Bearer secret") != std::string::npos, c.wantAuthorization) << c.path;
  }
}

TEST(WinHttpClient, BodyCapKeepsAtMostTheCapAndStreamsToASink) {
  const std::string big(200000, 'b');
  // The handler refers to big, which is declared first and so outlives the server and its threads.
  LoopbackServer server([&](const SeenRequest&, int) { return reply(200, big); });
  struct Case {
    int64_t cap;
    size_t wantKept;
    bool wantTooLarge;
  };
  // -1 means no cap, and a cap equal to the body's size is not exceeded. 1000 keeps the first 1000
  // bytes, and 0 keeps none.
  for (const Case& c : {Case{-1, big.size(), false}, Case{static_cast<int64_t>(big.size()), big.size(), false},
                        Case{1000, 1000, true}, Case{0, 0, true}}) {
    Request r = get(server.Url("/big"));
    r.maxBody = c.cap;
    Result<Response> got = Fetch(r);
    // Going over the cap is not an error: the call succeeds and bodyTooLarge tells that the body
    // was cut.
    ASSERT_OK(got) << c.cap;
    EXPECT_EQ(got->body.size(), c.wantKept) << c.cap;
    EXPECT_EQ(got->bodyTooLarge, c.wantTooLarge) << c.cap;
    // The announced length stays at 200000 however little of the body is kept.
    EXPECT_EQ(got->contentLength, static_cast<int64_t>(big.size()));
  }

  std::string streamed;
  int begun = 0;
  Request r = get(server.Url("/big"));
  // Gets the status and fields ahead of the body; a failure returned here would refuse the
  // response.
  r.sink.begin = [&](const Response& head) -> Status {
    ++begun;
    return head.status == 200 ? Ok() : Fail("bad status");
  };
  // Fails once more than 150000 of the 200000 bytes have arrived, so the call breaks off in the
  // middle of the body. The sink's message comes back unchanged as the call's error.
  r.sink.write = [&](std::string_view chunk) -> Status {
    streamed.append(chunk);
    return streamed.size() > 150000 ? Fail("disk full") : Ok();
  };
  Result<Response> got = Fetch(r);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "disk full");
  EXPECT_EQ(begun, 1);
}

// /silent never answers; /stalled sends its fields and a part of its body.
std::string stallingAnswer(const SeenRequest& r, int) {
  // Promises 100 bytes and sends 4. The server then waits for another request on the same
  // connection, so the client sees neither the missing 96 bytes nor a close.
  if (r.target == "/stalled") return "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart";
  return "";
}

TEST(WinHttpClient, AStalledServerIsCutOffAtTheOverallLimit) {
  LoopbackServer server(stallingAnswer);
  struct Case {
    const char* path;
    ErrorKind want;
    const char* wantText;
  };
  // The kind tells how far the call got: with no status line it is kTimeout, but once the fields
  // have arrived the same limit is reported as a kBody failure.
  for (const Case& c : {Case{"/silent", ErrorKind::kTimeout, "timed out after 1s"},
                        Case{"/stalled", ErrorKind::kBody,
                             "reading the response body: timed out after 1s"}}) {
    Request r = get(server.Url(c.path));
    // The connect limit stays at 30s, so the one that runs out is the overall limit.
    r.timeout = 1s;
    Result<Response> got = Fetch(r);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_TRUE(IsKind(got.error(), c.want)) << c.path << ": " << got.error().message();
    EXPECT_EQ(got.error().message(), c.wantText) << c.path;
  }
}

TEST(WinHttpClient, AStopEndsACallWaitingOnAStalledServer) {
  if (win::RunningUnderWine()) {
    GTEST_SKIP() << "wine does not end a blocked WinHTTP call when its request handle is "
                    "closed; there the call ends only at its limits";
  }
  LoopbackServer server(stallingAnswer);
  for (const char* path : {"/silent", "/stalled"}) {
    // A stop source cannot be reset once stopped, so each path needs its own.
    std::stop_source stop;
    Request r = get(server.Url(path));
    r.stop = stop.get_token();
    // Stopped once the server has the request.
    std::jthread canceller([&, before = server.Seen().size()] {
      while (server.Seen().size() == before) std::this_thread::sleep_for(10ms);
      // A request is recorded before the server falls silent on it, so by now the call is under
      // way.
      stop.request_stop();
    });
    Result<Response> got = Fetch(r);
    ASSERT_FALSE(got.has_value()) << path;
    // The kind is kCanceled in both phases, unlike a timeout, which becomes kBody once the body
    // has begun.
    EXPECT_TRUE(IsKind(got.error(), ErrorKind::kCanceled)) << path << ": " << got.error().message();
  }
}

TEST(WinHttpClient, GoesThroughASocksProxyByNameOrByAddress) {
  LoopbackServer server([](const SeenRequest& r, int) {
    return reply(200, fmt::format("{} {} {}", r.method, r.target, r.body));
  });
  struct Case {
    const char* scheme;
    const char* wantTargetHost;
  };
  // socks5h hands the name to the proxy; socks5 resolves it here.
  for (const Case& c : {Case{"socks5h", "localhost"}, Case{"socks5", "127.0.0.1"}}) {
    // A new proxy for each scheme keeps its target list down to this one call.
    TestSocksProxy proxy;
    Request r = get(fmt::format("http://localhost:{}/via?q=1", server.Port()));
    r.method = "POST";
    r.body = "form";
    r.proxy = proxy.Url(c.scheme);
    Result<Response> got = Fetch(r);
    ASSERT_OK(got) << c.scheme;
    EXPECT_EQ(got->status, 200);
    // The echoed target is the bare path and query, not the full address a proxy would be sent.
    EXPECT_EQ(got->body, "POST /via?q=1 form") << c.scheme;
    EXPECT_EQ(proxy.Targets(),
              std::vector<std::string>{fmt::format("{}:{}", c.wantTargetHost, server.Port())});
  }
  // The server got the request as a server should, not as a proxy would.
  const std::string& head = server.Seen().back().head;
  EXPECT_EQ(head.find("Proxy-Connection"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nConnection: close"), std::string::npos) << head;
}

TEST(WinHttpClient, GoesThroughAnHttpProxy) {
  // The "proxy" is a server that answers itself: what it was asked shows that
  // the request came to it in a proxy's form. The server is named, since wine
  // sends the origin form to a proxy whose host name is the server's.
  LoopbackServer proxy([](const SeenRequest&, int) { return reply(200, "from the proxy"); });
  LoopbackServer server([](const SeenRequest&, int) { return reply(200, "direct"); });
  const std::string url = fmt::format("http://localhost:{}/x?y=1", server.Port());
  Request r = get(url);
  r.proxy = fmt::format("http://127.0.0.1:{}", proxy.Port());
  Result<Response> got = Fetch(r);
  ASSERT_OK(got);
  EXPECT_EQ(got->body, "from the proxy");
  ASSERT_EQ(proxy.Seen().size(), 1u);
  // A request in proxy form carries the whole address as its target, where a direct one would
  // carry "/x?y=1".
  EXPECT_EQ(proxy.Seen()[0].target, url);
  EXPECT_TRUE(server.Seen().empty());
}

TEST(WinHttpClient, SocksSessionSendsEachPlainRequestToItsOwnServer) {
  // Both servers keep their connections open; a proxy connection that carried
  // a second request would hand it to the wrong one.
  LoopbackServer first([](const SeenRequest&, int) { return reply(200, "first"); });
  LoopbackServer second([](const SeenRequest&, int) { return reply(200, "second"); });
  TestSocksProxy proxy;
  // One session serves all four calls, which gives it the chance to reuse a connection.
  Session session;
  for (int i = 0; i < 4; ++i) {
    // Calls 0 and 2 go to first, 1 and 3 to second, so each call follows one to the other server.
    LoopbackServer& server = i % 2 == 0 ? first : second;
    Request r = get(server.Url("/who"));
    r.proxy = proxy.Url();
    Result<Response> got = session.Fetch(r);
    ASSERT_OK(got) << i;
    EXPECT_EQ(got->body, i % 2 == 0 ? "first" : "second") << i;
  }
  // Four targets for four calls: every plain request opened its own way through the proxy.
  EXPECT_EQ(proxy.Targets().size(), 4u);
}

TEST(WinHttpClient, SocksProxyFailuresFailTheCallAndNeverGoDirect) {
  LoopbackServer server([](const SeenRequest&, int) { return reply(200, "direct"); });
  TestSocksProxy silent(TestSocksProxy::Mode::kSilent);
  TestSocksProxy refusing(TestSocksProxy::Mode::kRefuse);
  int gonePort = 0;
  {
    // Started only to obtain a port. The proxy's destructor closes the listening socket at the end
    // of the block, leaving a port that was just free.
    TestSocksProxy gone;
    gonePort = gone.Port();
  }
  struct Case {
    const char* name;
    std::string proxy;
    // Only the silent proxy gets a short limit, since that case ends by running into it; the
    // others fail by themselves.
    clock::Duration connect;
    ErrorKind want;
    std::string wantText;
  };
  // By name: wine opens no tunnel to a proxy whose host name is the server's.
  const std::string target = fmt::format("localhost:{}", server.Port());
  const Case cases[] = {
      {"proxy not there", fmt::format("socks5h://127.0.0.1:{}", gonePort), 30s,
       ErrorKind::kTransport, fmt::format("cannot reach the SOCKS5 proxy 127.0.0.1:{}", gonePort)},
      {"proxy never answers its greeting", silent.Url(), 300ms, ErrorKind::kTimeout,
       "connection timed out after 300ms"},
      {"proxy cannot reach the server", refusing.Url(), 30s, ErrorKind::kTransport,
       fmt::format("the SOCKS5 proxy 127.0.0.1:{} could not connect to {}: connection refused",
                   refusing.Port(), target)},
  };
  // A tunnel (https) and a plain request each meet the failure.
  for (const char* scheme : {"http", "https"}) {
    for (const Case& c : cases) {
      Request r = get(fmt::format("{}://{}/x", scheme, target));
      r.proxy = c.proxy;
      r.connectTimeout = c.connect;
      Result<Response> got = Fetch(r);
      ASSERT_FALSE(got.has_value()) << scheme << " " << c.name;
      EXPECT_TRUE(IsKind(got.error(), c.want)) << scheme << " " << c.name << ": "
                                               << got.error().message();
      // Only the start is compared, so a message may go on with further detail.
      EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.wantText)) << scheme << " " << c.name;
    }
  }
  // A plain request that fell back to a direct connection would have been recorded here and
  // answered with "direct".
  EXPECT_TRUE(server.Seen().empty());
}

// The HTTPS server's folder: port, ca.pem (the server's authority), other-ca.pem.
std::string fixtureFile(const std::string& name) {
  const char* dir = std::getenv("VELMORA_TEST_TLS_DIR");
  // An unset variable and a file that cannot be opened both give an empty string, so callers need
  // a single check to decide whether to skip.
  if (dir == nullptr) return {};
  std::ifstream in(std::string(dir) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(WinHttpClient, HttpsTrustsTheTestAuthorityThroughOurOwnChainCheck) {
  const std::string port = fixtureFile("port");
  const std::string ca = fixtureFile("ca.pem"), otherCa = fixtureFile("other-ca.pem");
  if (port.empty() || ca.empty() || otherCa.empty()) {
    GTEST_SKIP() << "no loopback HTTPS server was handed to this test: VELMORA_TEST_TLS_DIR must "
                    "name a folder with its port, ca.pem and other-ca.pem";
  }
  // By name: wine checks a certificate's names but not its IP addresses.
  const std::string base = "https://localhost:" + std::string(port.substr(0, port.find('\n')));
  // Must come before the call, which checks the server's certificate against this authority.
  SetExtraCAForTest(ca);
  Result<Response> trusted = Fetch(get(base + "/"));
  ASSERT_OK(trusted);
  EXPECT_EQ(trusted->status, 200);

  // Another authority, or none, and the same server is a stranger.
  for (const std::string& pem : {otherCa, std::string()}) {
    // Replaces the authority set before, so the one that was just accepted no longer counts.
    SetExtraCAForTest(pem);
    Result<Response> refused = Fetch(get(base + "/"));
    ASSERT_FALSE(refused.has_value()) << (pem.empty() ? "no authority" : "other authority");
    // A certificate that fails the check is reported as a transport failure, without a response.
    EXPECT_TRUE(IsKind(refused.error(), ErrorKind::kTransport)) << refused.error().message();
  }
  // The setting outlives this test's scope, so it is reset for the tests that follow.
  SetExtraCAForTest("");
}

TEST(WinHttpClient, HttpsThroughASocksProxyKeepsItsTunnelForTheSession) {
  const std::string port = fixtureFile("port");
  const std::string ca = fixtureFile("ca.pem");
  if (port.empty() || ca.empty()) {
    GTEST_SKIP() << "no loopback HTTPS server was handed to this test: VELMORA_TEST_TLS_DIR must "
                    "name a folder with its port and ca.pem";
  }
  const std::string url = "https://localhost:" + std::string(port.substr(0, port.find('\n'))) + "/";
  SetExtraCAForTest(ca);
  TestSocksProxy proxy;
  // The tunnel belongs to this session, so it has to live across all three calls.
  Session session;
  // All three calls share one server and one proxy, so the tunnel from the first can carry the
  // rest. Plain requests through a SOCKS proxy, by contrast, open a new connection each time.
  for (int i = 0; i < 3; ++i) {
    Request r = get(url);
    r.proxy = proxy.Url();
    Result<Response> got = session.Fetch(r);
    ASSERT_OK(got) << i;
    EXPECT_EQ(got->body, "ok");
  }
  SetExtraCAForTest("");
  // One way opened through the proxy, kept by the session.
  EXPECT_EQ(proxy.Targets().size(), 1u);
}

}  // namespace
}  // namespace velmora::http
