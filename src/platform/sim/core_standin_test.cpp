// The core stand-in program (xray.exe), run as a child process on documents
// written by the tests, on loopback ports the tests choose.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/sim/test_root.h"
#include "testing/loopback_acceptor.h"
#include "testing/test_proxy.h"

namespace velmora::platform::sim {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using velmora::testing::SendAll;

// Owns a socket.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

sockaddr_in loopback(const char* address, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  return addr;
}

void setTimeouts(int fd) {
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

Fd listenOn(const char* address, int port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr = loopback(address, port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 16) != 0) {
    return Fd();
  }
  return fd;
}

int portOf(int fd) {
  sockaddr_in addr{};
  socklen_t size = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  return ntohs(addr.sin_port);
}

// A loopback port that nothing listens on (just now).
int freePort() {
  Fd fd = listenOn("127.0.0.1", 0);
  return portOf(fd.get());
}

Fd connectTo(int port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = loopback("127.0.0.1", port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fd();
  setTimeouts(fd.get());
  return fd;
}

bool recvExact(int fd, void* out, size_t size) {
  auto* bytes = static_cast<char*>(out);
  while (size > 0) {
    const ssize_t n = ::recv(fd, bytes, size, 0);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Everything the peer sends until it closes (or goes quiet for 5 s).
std::string recvAll(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

// The server that proxied connections end at. A line is answered with the same
// line three times; an HTTP request with "ok". It records where each
// connection came from and what it sent.
class TargetServer {
 public:
  struct Seen {
    std::string peer;
    std::string received;
  };

  TargetServer() : listener_(listenOn("127.0.0.1", 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~TargetServer() {
    stopping_ = true;
    thread_.join();
  }
  int port() const { return portOf(listener_.get()); }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in peer{};
      socklen_t size = sizeof peer;
      Fd client(
          ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC));
      if (!client.ok()) continue;
      setTimeouts(client.get());
      std::string received;
      char c = 0;
      while (!received.ends_with('\n') && ::recv(client.get(), &c, 1, 0) == 1) received += c;
      const bool http = received.starts_with("GET ");
      while (http && !received.ends_with("\r\n\r\n") && ::recv(client.get(), &c, 1, 0) == 1) {
        received += c;
      }
      SendAll(client.get(), http ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
                                 : received + received + received);
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
      std::lock_guard lock(mu_);
      seen_.push_back({text, received});
    }
  }

  Fd listener_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mu_;  // guards seen_
  std::vector<Seen> seen_;
};

// The stand-in running on one document; killed when the test ends.
class Core {
 public:
  Core(const std::string& folder, const std::string& name, const std::optional<json>& doc)
      : doc_path_(folder + "/" + name + ".json"), log_path_(folder + "/" + name + ".log") {
    if (doc) std::ofstream(doc_path_) << doc->dump(2);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string program = VELMORA_CORE_STANDIN_PATH;
    std::vector<char*> argv = {program.data(), const_cast<char*>("run"), const_cast<char*>("-c"),
                               doc_path_.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Core() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // True once `port` accepts connections; false when the process ended first
  // (or after 20 s).
  bool WaitReady(int port) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < give_up) {
      if (Exited(0ms)) return false;
      if (connectTo(port).ok()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The wait status once the process has ended, polling up to `limit`.
  std::optional<int> Exited(std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        break;
      }
      if (std::chrono::steady_clock::now() >= give_up) break;
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }

  std::string Log() const {
    std::ifstream file(log_path_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

 private:
  std::string doc_path_;
  std::string log_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A SOCKS5 CONNECT; the reply code (-1 when there was none) and the socket.
struct SocksResult {
  int reply = -1;
  Fd fd;
};

SocksResult socksConnect(int proxyPort, const std::string& host, int port) {
  SocksResult result;
  result.fd = connectTo(proxyPort);
  const int fd = result.fd.get();
  unsigned char choice[2];
  if (!SendAll(fd, std::string_view("\x05\x01\x00", 3)) || !recvExact(fd, choice, 2) ||
      choice[1] != 0) {
    return result;
  }
  std::string request("\x05\x01\x00", 3);
  unsigned char v4[4];
  unsigned char v6[16];
  if (::inet_pton(AF_INET, host.c_str(), v4) == 1) {
    request += '\x01';
    request.append(reinterpret_cast<char*>(v4), 4);
  } else if (::inet_pton(AF_INET6, host.c_str(), v6) == 1) {
    request += '\x04';
    request.append(reinterpret_cast<char*>(v6), 16);
  } else {
    request += '\x03';
    request += static_cast<char>(host.size());
    request += host;
  }
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xff);
  unsigned char head[10];
  if (!SendAll(fd, request) || !recvExact(fd, head, 10)) return result;
  result.reply = head[1];
  return result;
}

// The same line back three times, read to the end.
std::string exchange(int fd, const std::string& line) {
  if (!SendAll(fd, line)) return "";
  return recvAll(fd);
}

std::string httpExchange(int proxyPort, const std::string& request) {
  Fd fd = connectTo(proxyPort);
  if (!SendAll(fd.get(), request)) return "";
  return recvAll(fd.get());
}

json metrics(int port) {
  const std::string reply = httpExchange(port, "GET /debug/vars HTTP/1.1\r\nHost: x\r\n\r\n");
  const size_t body = reply.find("\r\n\r\n");
  if (!reply.starts_with("HTTP/1.1 200") || body == std::string::npos) return json();
  return json::parse(reply.substr(body + 4), nullptr, false);
}

// Polls the metrics endpoint until the outbound counters are `expected` (the
// relay adds its bytes as they pass, so they settle just after the exchange).
json settledCounters(int port, const json& expected) {
  json outbound;
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  do {
    outbound = metrics(port).value("stats", json::object()).value("outbound", json());
    if (outbound == expected) break;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < give_up);
  return outbound;
}

json counts(uint64_t up, uint64_t down) {
  return {{"uplink", up}, {"downlink", down}};
}

json inbound(const std::string& tag, const std::string& protocol, int port) {
  return {{"tag", tag}, {"protocol", protocol}, {"listen", "127.0.0.1"}, {"port", port}};
}

json rule(const std::string& key, const json& values, const std::string& outbound) {
  return {{"type", "field"}, {key, values}, {"outboundTag", outbound}};
}

json upstream(const std::string& tag, const std::string& protocol, int port) {
  return {{"tag", tag},
          {"protocol", protocol},
          {"settings", {{"servers", json::array({{{"address", "127.0.0.1"}, {"port", port}}})}}}};
}

const json kDirect = {{"tag", "direct"}, {"protocol", "freedom"}};
const json kBlock = {{"tag", "block"}, {"protocol", "blackhole"}};

// A document in the shape the system writes for its primary instance: SOCKS
// and HTTP inbounds, a TUN inbound (which the stand-in cannot create), the
// proxy outbound through a loopback upstream proxy, the outbounds bound to a
// local address, and the counters served on the metrics listener.
TEST(CoreStandIn, RelaysThroughUpstreamProxyAndCountsBytesPerTag) {
  for (auto [kind, protocol] : {std::pair{testing::TestProxy::Kind::kSocks5, "socks"},
                                std::pair{testing::TestProxy::Kind::kHttpConnect, "http"}}) {
    SCOPED_TRACE(protocol);
    TestRoot root;
    TargetServer target;
    testing::TestProxy proxy(kind);
    ASSERT_TRUE(proxy.Start().has_value());
    const int socksPort = freePort(), httpPort = freePort(), metricsPort = freePort();

    json proxyOut = upstream("proxy", protocol, proxy.Port());
    proxyOut["sendThrough"] = "127.0.0.1";
    json direct = kDirect;
    direct["sendThrough"] = "127.0.0.2";
    json tun = {
        {"tag", "tun-in"}, {"protocol", "tun"}, {"settings", {{"name", "Velmora"}, {"mtu", 1500}}}};
    json doc = {
        {"log", {{"loglevel", "warning"}, {"access", "none"}}},
        {"stats", json::object()},
        {"inbounds",
         {inbound("socks", "socks", socksPort), inbound("http", "http", httpPort), tun}},
        {"outbounds", {proxyOut, direct, upstream("corp", "socks", freePort()), kBlock}},
        {"routing",
         {{"domainStrategy", "IPIfNonMatch"},
          {"rules",
           {rule("ip", {"geoip:private"}, "direct"),
            {{"type", "field"},
             {"inboundTag", {"http"}},
             {"ip", {"127.0.0.0/8"}},
             {"outboundTag", "direct"}}}}}},
        {"metrics", {{"listen", "127.0.0.1:" + std::to_string(metricsPort)}}},
        {"policy", {{"system", {{"statsOutboundUplink", true}, {"statsOutboundDownlink", true}}}}}};
    Core core(root.path(), "primary", doc);
    ASSERT_TRUE(core.WaitReady(socksPort)) << core.Log();
    ASSERT_TRUE(core.WaitReady(metricsPort)) << core.Log();
    EXPECT_NE(core.Log().find("tun inbound cannot be created by this core; ignored"),
              std::string::npos)
        << core.Log();

    // By name through SOCKS: no rule matches, so it leaves through "proxy";
    // the upstream proxy is handed the name.
    SocksResult viaProxy = socksConnect(socksPort, "localhost", target.port());
    ASSERT_EQ(viaProxy.reply, 0);
    EXPECT_EQ(exchange(viaProxy.fd.get(), "hello\n"), "hello\nhello\nhello\n");
    EXPECT_EQ(proxy.Targets(),
              std::vector<std::string>{"localhost:" + std::to_string(target.port())});

    // A tunnel through the HTTP inbound to a loopback address goes direct,
    // from the address the outbound is bound to.
    const std::string authority = "127.0.0.1:" + std::to_string(target.port());
    Fd tunnel = connectTo(httpPort);
    ASSERT_TRUE(SendAll(tunnel.get(),
                        "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
    std::string established;
    char c = 0;
    while (!established.ends_with("\r\n\r\n") && recvExact(tunnel.get(), &c, 1)) established += c;
    EXPECT_TRUE(established.starts_with("HTTP/1.1 200")) << established;
    EXPECT_EQ(exchange(tunnel.get(), "hi\n"), "hi\nhi\nhi\n");

    const std::vector<TargetServer::Seen> seen = target.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].peer, "127.0.0.2");
    EXPECT_EQ(proxy.Targets().size(), 1u);

    const json expected = {{"proxy", counts(6, 18)},
                           {"direct", counts(3, 9)},
                           {"corp", counts(0, 0)},
                           {"block", counts(0, 0)}};
    EXPECT_EQ(settledCounters(metricsPort, expected), expected);
  }
}

TEST(CoreStandIn, HttpInboundForwardsPlainRequestsInOriginForm) {
  TestRoot root;
  TargetServer target;
  const int httpPort = freePort();
  json doc = {
      {"inbounds", json::array({inbound("http", "http", httpPort)})},
      {"outbounds", {kDirect, kBlock}},
      {"routing", {{"rules", json::array({rule("domain", {"full:blocked.test"}, "block")})}}}};
  Core core(root.path(), "http", doc);
  ASSERT_TRUE(core.WaitReady(httpPort)) << core.Log();

  const std::string authority = "127.0.0.1:" + std::to_string(target.port());
  const std::string reply = httpExchange(
      httpPort, "GET http://" + authority + "/page?q=1 HTTP/1.1\r\nHost: " + authority +
                    "\r\nProxy-Connection: keep-alive\r\n"
                    "Proxy-Authorization: Basic eDp5\r\nUser-Agent: t\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nok")) << reply;
  ASSERT_EQ(target.seen().size(), 1u);
  EXPECT_EQ(target.seen()[0].received, "GET /page?q=1 HTTP/1.1\r\nHost: " + authority +
                                           "\r\nUser-Agent: t\r\nConnection: close\r\n\r\n");

  struct Case {
    const char* request;
    const char* status;
  } cases[] = {
      {"GET /page HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"CONNECT no-port HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"GET http://blocked.test/ HTTP/1.1\r\nHost: blocked.test\r\n\r\n", "HTTP/1.1 403"},
      {"CONNECT blocked.test:443 HTTP/1.1\r\n\r\n", "HTTP/1.1 403"},
  };
  for (const Case& test : cases) {
    EXPECT_TRUE(httpExchange(httpPort, test.request).starts_with(test.status)) << test.request;
  }
  EXPECT_EQ(target.seen().size(), 1u);
}

// Which outbound a connection takes, told apart by the outcome: the default
// outbound points at a closed port (refused), "direct" reaches the target,
// "block" and the outbound of a protocol the stand-in cannot speak refuse by
// rule. No name here is ever resolved.
TEST(CoreStandIn, RoutesByTheRulesItCanEvaluate) {
  TestRoot root;
  TargetServer target;
  const int socksPort = freePort(), httpPort = freePort();
  json vless = {{"tag", "vl"}, {"protocol", "vless"}, {"settings", json::object()}};
  json rules = {
      rule("ip", {"geoip:private"}, "block"),
      rule("domain", {"geosite:category-ads-all", "regexp:.*"}, "block"),
      rule("process", {"self/"}, "block"),
      rule("network", "udp", "block"),
      rule("domain", {"domain:blocked.test", "full:exact.test", "adword"}, "block"),
      rule("ip", {"10.0.0.0/8", "192.0.2.7", "2001:db8::/32"}, "block"),
      rule("domain", {"full:vless.test"}, "vl"),
      {{"type", "field"},
       {"inboundTag", {"http"}},
       {"domain", {"full:localhost"}},
       {"outboundTag", "direct"}},
      {{"type", "field"}, {"ip", {"127.0.0.1"}}, {"port", "1-65535"}, {"outboundTag", "direct"}},
  };
  json doc = {
      {"inbounds", {inbound("socks", "socks", socksPort), inbound("http", "http", httpPort)}},
      {"outbounds", {upstream("proxy", "socks", freePort()), kDirect, kBlock, vless}},
      {"routing", {{"domainStrategy", "AsIs"}, {"rules", rules}}}};
  Core core(root.path(), "routing", doc);
  ASSERT_TRUE(core.WaitReady(socksPort)) << core.Log();
  ASSERT_TRUE(core.WaitReady(httpPort)) << core.Log();

  enum class Way { kDefault, kDirect, kRefusedByRule };
  struct Case {
    bool http;
    std::string host;
    int port;
    Way way;
  };
  const int echo = target.port();
  const std::vector<Case> cases = {
      {false, "localhost", echo, Way::kDefault},
      {true, "localhost", echo, Way::kDirect},
      {false, "127.0.0.1", echo, Way::kDirect},
      {false, "Sub.Blocked.TEST", 80, Way::kRefusedByRule},
      {false, "blocked.test", 80, Way::kRefusedByRule},
      {false, "xblocked.test", 80, Way::kDefault},
      {false, "exact.test", 80, Way::kRefusedByRule},
      {false, "a.exact.test", 80, Way::kDefault},
      {false, "my-adword.example", 80, Way::kRefusedByRule},
      {false, "10.1.2.3", 80, Way::kRefusedByRule},
      {false, "192.0.2.7", 80, Way::kRefusedByRule},
      {false, "192.0.2.8", 80, Way::kDefault},
      {false, "2001:db8::1", 80, Way::kRefusedByRule},
      {true, "vless.test", 443, Way::kRefusedByRule},
      {false, "vless.test", 443, Way::kRefusedByRule},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE((test.http ? "http " : "socks ") + test.host);
    if (test.http) {
      const std::string authority = test.host + ":" + std::to_string(test.port);
      // The line right behind the request travels through the tunnel.
      const std::string reply =
          httpExchange(httpPort, "CONNECT " + authority + " HTTP/1.1\r\n\r\nx\n");
      const char* expected = test.way == Way::kDirect          ? "HTTP/1.1 200"
                             : test.way == Way::kRefusedByRule ? "HTTP/1.1 403"
                                                               : "HTTP/1.1 502";
      EXPECT_TRUE(reply.starts_with(expected)) << reply;
      if (test.way == Way::kDirect) {
        EXPECT_TRUE(reply.ends_with("\r\n\r\nx\nx\nx\n")) << reply;
      }
    } else {
      SocksResult result = socksConnect(socksPort, test.host, test.port);
      const int expected = test.way == Way::kDirect ? 0 : test.way == Way::kRefusedByRule ? 2 : 5;
      EXPECT_EQ(result.reply, expected);
      if (result.reply == 0) {
        EXPECT_EQ(exchange(result.fd.get(), "x\n"), "x\nx\nx\n");
      }
    }
  }
}

// A name reaches the IP rules only when the document asks for resolution.
TEST(CoreStandIn, ResolvesNamesForIpRulesOnlyWhenAsked) {
  TestRoot root;
  TargetServer target;
  for (auto [strategy, reply] :
       {std::pair{"IPIfNonMatch", 0}, std::pair{"IPOnDemand", 0}, std::pair{"AsIs", 5}}) {
    SCOPED_TRACE(strategy);
    const int socksPort = freePort();
    json doc = {{"inbounds", json::array({inbound("socks", "socks", socksPort)})},
                {"outbounds", {upstream("proxy", "socks", freePort()), kDirect}},
                {"routing",
                 {{"domainStrategy", strategy},
                  {"rules", json::array({rule("ip", {"127.0.0.0/8"}, "direct")})}}}};
    Core core(root.path(), strategy, doc);
    ASSERT_TRUE(core.WaitReady(socksPort)) << core.Log();
    EXPECT_EQ(socksConnect(socksPort, "localhost", target.port()).reply, reply);
  }
}

TEST(CoreStandIn, ExitsAtOnceOnADocumentItCannotRun) {
  TestRoot root;
  Fd taken = listenOn("127.0.0.1", 0);
  const json socksOnTaken = json::array({inbound("socks", "socks", portOf(taken.get()))});
  const json socksFree = json::array({inbound("socks", "socks", freePort())});
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file at all
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "No such file or directory"},
      {"not-json", "{\"inbounds\": [", "invalid JSON"},
      {"not-object", "[]", "not a JSON object"},
      {"no-inbounds", json{{"outbounds", json::array({kDirect})}}.dump(), "no inbounds"},
      {"empty-inbounds", json{{"inbounds", json::array()}}.dump(), "no inbounds"},
      {"bad-ip-rule",
       json{{"inbounds", socksFree},
            {"outbounds", json::array({kDirect})},
            {"routing", {{"rules", json::array({rule("ip", {"10.0.0.0/33"}, "direct")})}}}}
           .dump(),
       "invalid ip entry"},
      {"unknown-outbound-tag",
       json{{"inbounds", socksFree},
            {"outbounds", json::array({kDirect})},
            {"routing", {{"rules", json::array({rule("ip", {"10.0.0.0/8"}, "nowhere")})}}}}
           .dump(),
       "no outbound is tagged"},
      {"port-taken", json{{"inbounds", socksOnTaken}}.dump(), "Address already in use"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    if (test.text) std::ofstream(root.path() + "/" + test.name + ".json") << *test.text;
    Core core(root.path(), test.name, std::nullopt);
    const std::optional<int> status = core.Exited(20s);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_NE(WEXITSTATUS(*status), 0);
    EXPECT_NE(core.Log().find(test.reason), std::string::npos) << core.Log();
  }
}

// A readiness check polls the first inbound's port; a later inbound's taken
// port must end the core before that first port ever answers.
TEST(CoreStandIn, TakenLaterPortEndsTheCoreBeforeAnyPortAnswers) {
  TestRoot root;
  Fd taken = listenOn("127.0.0.1", 0);
  const int socksPort = freePort();
  const json doc = {{"inbounds", {inbound("socks", "socks", socksPort),
                                  inbound("http", "http", portOf(taken.get()))}},
                    {"outbounds", json::array({kDirect})}};
  Core core(root.path(), "later-port-taken", doc);
  int answered = 0;
  const auto giveUp = std::chrono::steady_clock::now() + 20s;
  while (!core.Exited(0ms) && std::chrono::steady_clock::now() < giveUp) {
    if (connectTo(socksPort).ok()) ++answered;
  }
  const std::optional<int> status = core.Exited(0ms);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
  EXPECT_EQ(answered, 0);
  EXPECT_NE(core.Log().find("Address already in use"), std::string::npos) << core.Log();
}

// The supervisor stops a core by killing it and may start the next one on the
// same port at once, while the old one's closed connections still linger.
TEST(CoreStandIn, DiesOnSigkillAndItsPortIsFreeForTheNextCore) {
  TestRoot root;
  TargetServer target;
  const int socksPort = freePort();
  const json doc = {{"inbounds", json::array({inbound("socks", "socks", socksPort)})},
                    {"outbounds", json::array({kDirect})}};
  {
    Core first(root.path(), "first", doc);
    ASSERT_TRUE(first.WaitReady(socksPort)) << first.Log();
    SocksResult result = socksConnect(socksPort, "127.0.0.1", target.port());
    ASSERT_EQ(result.reply, 0);
    EXPECT_EQ(exchange(result.fd.get(), "a\n"), "a\na\na\n");
    result.fd.reset();

    ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
    const std::optional<int> status = first.Exited(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    EXPECT_FALSE(connectTo(socksPort).ok());
  }
  Core second(root.path(), "second", doc);
  EXPECT_TRUE(second.WaitReady(socksPort)) << second.Log();
}

}  // namespace
}  // namespace velmora::platform::sim
