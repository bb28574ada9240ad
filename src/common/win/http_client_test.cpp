// The WinHTTP client against loopback servers: a small Winsock one in this
// file for plain HTTP, and for HTTPS a server started on the Linux side
// (openssl s_server) whose folder VELMORA_TEST_TLS_DIR names; the HTTPS test
// skips without it.

#include "common/http_client.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/status_matchers.h"

namespace velmora::http {
namespace {

using namespace std::chrono_literals;

struct SeenRequest {
  std::string method;
  std::string target;
  std::string head;
  std::string body;
};

// Serves HTTP/1.1 on 127.0.0.1; `answer` writes the whole reply, or nothing
// to leave the client waiting until the server stops.
class LoopbackServer {
 public:
  using Answer = std::function<std::string(const SeenRequest&, int port)>;

  explicit LoopbackServer(Answer answer) : answer_(std::move(answer)) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    for (std::thread& t : connections_) t.join();
    closesocket(listener_);
    for (SOCKET s : open_) closesocket(s);
    WSACleanup();
  }

  int Port() const { return port_; }
  std::string Url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  std::vector<SeenRequest> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Each connection on a thread of its own: a client may keep one open while
  // it opens the next.
  void serve() {
    while (readable(listener_)) {
      SOCKET client = accept(listener_, nullptr, nullptr);
      if (client == INVALID_SOCKET) return;
      std::lock_guard lock(mu_);
      open_.push_back(client);
      connections_.emplace_back([this, client] { converse(client); });
    }
  }

  // Requests on a connection are answered in turn until it closes; one left
  // unanswered holds it open until the server stops.
  void converse(SOCKET client) {
    for (;;) {
      std::optional<SeenRequest> request = readRequest(client);
      if (!request) break;
      const std::string reply = answer_(*request, port_);
      {
        std::lock_guard lock(mu_);
        seen_.push_back(*request);
      }
      if (reply.empty()) {
        char ignored[256];
        while (readable(client) && recv(client, ignored, sizeof ignored, 0) > 0) {
        }
        return;
      }
      send(client, reply.data(), static_cast<int>(reply.size()), 0);
    }
    shutdown(client, SD_SEND);
  }

  // Waits for `s` to have data, looking at stopping_ every 50 ms: closing a
  // socket does not end a blocked call under wine.
  bool readable(SOCKET s) {
    while (!stopping_) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(s, &set);
      timeval wait{0, 50'000};
      const int ready = select(0, &set, nullptr, nullptr, &wait);
      if (ready < 0) return false;
      if (ready > 0) return true;
    }
    return false;
  }

  std::optional<SeenRequest> readRequest(SOCKET client) {
    std::string data;
    char buffer[4096];
    size_t headEnd;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      if (!readable(client)) return std::nullopt;
      const int got = recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) return std::nullopt;
      data.append(buffer, static_cast<size_t>(got));
    }
    SeenRequest request;
    request.head = data.substr(0, headEnd);
    const size_t space = request.head.find(' ');
    request.method = request.head.substr(0, space);
    request.target = request.head.substr(space + 1, request.head.find(' ', space + 1) - space - 1);
    size_t length = 0;
    const std::string lower = [&] {
      std::string s = request.head;
      for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      return s;
    }();
    if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::stoul(lower.substr(at + 17));
    }
    request.body = data.substr(headEnd + 4);
    while (request.body.size() < length) {
      if (!readable(client)) return std::nullopt;
      const int got = recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) return std::nullopt;
      request.body.append(buffer, static_cast<size_t>(got));
    }
    return request;
  }

  Answer answer_;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  // Guards seen_, open_ and connections_.
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
  std::vector<SOCKET> open_;
  std::vector<std::thread> connections_;
};

std::string reply(int status, std::string_view body, std::string_view extraFields = "") {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n{}\r\n{}", status, body.size(),
                     extraFields, body);
}

std::string redirect(int status, std::string_view location) {
  return reply(status, "", fmt::format("Location: {}\r\n", location));
}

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
  EXPECT_EQ(echoed->bodyBytes, 12);
  EXPECT_EQ(echoed->contentLength, 12);
  EXPECT_EQ(echoed->finalUrl, server.Url("/echo?q=1"));
  EXPECT_EQ(echoed->Header("x-echo-field"), "seen");
  ASSERT_EQ(server.Seen().size(), 1u);
  EXPECT_EQ(server.Seen()[0].target, "/echo?q=1");
  EXPECT_NE(server.Seen()[0].head.find("X-Token: t1"), std::string::npos);

  Result<Response> failed = Fetch(get(server.Url("/fail")));
  ASSERT_OK(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "broken");
}

TEST(WinHttpClient, RefusesBadRequestsBeforeSendingAnything) {
  LoopbackServer server([](const SeenRequest&, int) { return reply(200, "ok"); });
  const std::vector<std::pair<const char*, std::function<void(Request&)>>> cases = {
      {"not an address", [](Request& r) { r.url = "not a url"; }},
      {"other scheme", [](Request& r) { r.url = "ftp://127.0.0.1/x"; }},
      {"http when https only", [](Request& r) { r.httpsOnly = true; }},
      {"line break in a field", [](Request& r) { r.headers = {{"X-A", "1\r\nX-B: 2"}}; }},
      {"bad method", [](Request& r) { r.method = "GET /other"; }},
      {"unknown proxy", [](Request& r) { r.proxy = "ftp://127.0.0.1:1"; }},
  };
  for (const auto& [name, change] : cases) {
    Request r = get(server.Url("/x"));
    change(r);
    Result<Response> got = Fetch(r);
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_TRUE(IsKind(got.error(), ErrorKind::kInvalidRequest)) << name;
  }
  EXPECT_TRUE(server.Seen().empty());
}

TEST(WinHttpClient, FollowsRedirectsHopByHopThroughThePolicy) {
  // /hop/1 -> "/hop/2" -> "3" -> absolute /hop/4 -> ... -> /hop/8 answers.
  LoopbackServer server([](const SeenRequest& r, int port) {
    if (r.target == "/loop") return redirect(302, "/loop");
    const int n = std::stoi(r.target.substr(5));
    if (n >= 8) return reply(200, "end");
    if (n == 1) return redirect(302, "/hop/2");
    if (n == 2) return redirect(301, "3");
    return redirect(307, fmt::format("http://127.0.0.1:{}/hop/{}", port, n + 1));
  });
  std::vector<std::string> asked;
  Request r = get(server.Url("/hop/1"));
  r.redirectPolicy = [&](int made, const std::string& next) -> Status {
    asked.push_back(fmt::format("{} {}", made, next));
    return Ok();
  };
  Result<Response> got = Fetch(r);
  ASSERT_OK(got);
  EXPECT_EQ(got->body, "end");
  EXPECT_EQ(got->finalUrl, server.Url("/hop/8"));
  ASSERT_EQ(asked.size(), 7u);
  EXPECT_EQ(asked[0], "1 " + server.Url("/hop/2"));
  EXPECT_EQ(asked[1], "2 " + server.Url("/hop/3"));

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
  for (const Case& c : {Case{"/see-other", "GET ", true}, Case{"/temporary", "POST form", true},
                        Case{"/elsewhere", "GET ", false}}) {
    Request r = get(server.Url(c.path));
    r.method = "POST";
    r.body = "form";
    r.headers = {{"Authorization", "Bearer secret"}, {"Content-Type", "text/plain"}};
    Result<Response> got = Fetch(r);
    ASSERT_OK(got) << c.path;
    EXPECT_EQ(got->body, c.wantBody) << c.path;
    const std::vector<SeenRequest> seen = server.Seen();
    ASSERT_EQ(seen.back().target, "/landing");
    const std::string& head = seen.back().head;
    EXPECT_EQ(head.find("Bearer secret") != std::string::npos, c.wantAuthorization) << c.path;
  }
}

TEST(WinHttpClient, BodyCapKeepsAtMostTheCapAndStreamsToASink) {
  const std::string big(200000, 'b');
  LoopbackServer server([&](const SeenRequest&, int) { return reply(200, big); });
  struct Case {
    int64_t cap;
    size_t wantKept;
    bool wantTooLarge;
  };
  for (const Case& c : {Case{-1, big.size(), false}, Case{static_cast<int64_t>(big.size()), big.size(), false},
                        Case{1000, 1000, true}, Case{0, 0, true}}) {
    Request r = get(server.Url("/big"));
    r.maxBody = c.cap;
    Result<Response> got = Fetch(r);
    ASSERT_OK(got) << c.cap;
    EXPECT_EQ(got->body.size(), c.wantKept) << c.cap;
    EXPECT_EQ(got->bodyTooLarge, c.wantTooLarge) << c.cap;
    EXPECT_EQ(got->contentLength, static_cast<int64_t>(big.size()));
  }

  std::string streamed;
  int begun = 0;
  Request r = get(server.Url("/big"));
  r.sink.begin = [&](const Response& head) -> Status {
    ++begun;
    return head.status == 200 ? Ok() : Fail("bad status");
  };
  r.sink.write = [&](std::string_view chunk) -> Status {
    streamed.append(chunk);
    return streamed.size() > 150000 ? Fail("disk full") : Ok();
  };
  Result<Response> got = Fetch(r);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "disk full");
  EXPECT_EQ(begun, 1);
}

// The HTTPS server's folder: port, ca.pem (the server's authority), other-ca.pem.
std::string fixtureFile(const std::string& name) {
  const char* dir = std::getenv("VELMORA_TEST_TLS_DIR");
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
  SetExtraCAForTest(ca);
  Result<Response> trusted = Fetch(get(base + "/"));
  ASSERT_OK(trusted);
  EXPECT_EQ(trusted->status, 200);

  // Another authority, or none, and the same server is a stranger.
  for (const std::string& pem : {otherCa, std::string()}) {
    SetExtraCAForTest(pem);
    Result<Response> refused = Fetch(get(base + "/"));
    ASSERT_FALSE(refused.has_value()) << (pem.empty() ? "no authority" : "other authority");
    EXPECT_TRUE(IsKind(refused.error(), ErrorKind::kTransport)) << refused.error().message();
  }
  SetExtraCAForTest("");
}

}  // namespace
}  // namespace velmora::http
