// The simulation's stand-in for the proxy core, run as
//
//   xray.exe run -c <document>
//
// It serves the SOCKS5 (CONNECT, no authentication) and HTTP proxy inbounds of
// the document, routes each connection by the rules it can evaluate, and
// relays it through a "freedom" outbound (straight out), a "socks" or "http"
// outbound (through that upstream proxy) or refuses it ("blackhole" and every
// protocol it cannot speak). The bytes relayed per outbound tag are served as
// JSON at GET /debug/vars on the metrics listener. A document it cannot read,
// or a port it cannot bind, ends it at once with a non-zero status and the
// reason on standard error. It has no graceful stop: it is killed.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/text.h"
#include "platform/sim/programs/xray/core_config.h"
#include "platform/sim/programs/xray/net.h"

namespace velmora::core_standin {
namespace {

constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr auto kDialLimit = std::chrono::seconds(10);
constexpr size_t kHeadLimit = 64 * 1024;
// Connections served at once; more are closed on arrival so that a flood
// cannot exhaust the process.
constexpr int kMaxConnections = 512;

struct Counter {
  std::atomic<uint64_t> uplink{0};
  std::atomic<uint64_t> downlink{0};
};

// Read-only once main has loaded the document.
CoreConfig gConfig;
// One per outbound, in the document's order; atomics, no lock.
std::deque<Counter> gCounters;
std::atomic<int> gActive{0};

// Writes one line to standard error with the local date and time, in one write
// so that lines of different connections never interleave.
void logLine(const std::string& text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  const std::string line = stamp + text + "\n";
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

std::string joinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// Reads "host:port" or "[v6]:port".
std::optional<std::pair<std::string, int>> splitHostPort(std::string_view authority,
                                                         int defaultPort) {
  std::string host;
  std::string_view port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    const size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.find(':') != colon) return std::nullopt;
    host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  int number = defaultPort;
  if (!port.empty() || defaultPort == 0) {
    if (port.empty() || port.size() > 5) return std::nullopt;
    number = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      number = number * 10 + (c - '0');
    }
  }
  if (number < 1 || number > 65535 || !ValidHostName(host)) return std::nullopt;
  return std::make_pair(host, number);
}

// Lower-cases a name for routing; a literal address is written canonically.
std::string routingHost(const std::string& host) {
  if (std::optional<IpAddress> ip = ParseIp(host)) return FormatIp(*ip);
  std::string out = text::AsciiLower(host);
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// SOCKS5 CONNECT through an upstream proxy, with user name and password when
// the outbound has them.
std::expected<void, DialError> socksUpstream(int fd, const Outbound& out, const std::string& host,
                                             int port, Clock::time_point deadline) {
  const bool auth = !out.user.empty();
  const std::string greeting =
      auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  unsigned char reply[2];
  if (!SendAll(fd, greeting) || !RecvExact(fd, reply, 2, deadline) || reply[0] != 5) {
    return std::unexpected(DialError::kGeneral);
  }
  if (reply[1] == 2 && auth) {
    std::string login(1, '\x01');
    login += static_cast<char>(out.user.size());
    login += out.user;
    login += static_cast<char>(out.pass.size());
    login += out.pass;
    if (!SendAll(fd, login) || !RecvExact(fd, reply, 2, deadline) || reply[1] != 0) {
      return std::unexpected(DialError::kGeneral);
    }
  } else if (reply[1] != 0) {
    return std::unexpected(DialError::kGeneral);
  }

  std::string request("\x05\x01\x00", 3);
  if (std::optional<IpAddress> ip = ParseIp(host)) {
    request += ip->v6 ? '\x04' : '\x01';
    request.append(reinterpret_cast<const char*>(ip->bytes.data()), ip->v6 ? 16 : 4);
  } else {
    request += '\x03';
    request += static_cast<char>(host.size());
    request += host;
  }
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xff);
  unsigned char head[4];
  if (!SendAll(fd, request) || !RecvExact(fd, head, 4, deadline) || head[0] != 5) {
    return std::unexpected(DialError::kGeneral);
  }
  if (head[1] != 0) {
    return std::unexpected(head[1] <= 8 ? static_cast<DialError>(head[1]) : DialError::kGeneral);
  }
  // The bound address: 4 or 16 bytes, or a name with its length, then a port.
  size_t rest = 0;
  if (head[3] == 1) {
    rest = 4 + 2;
  } else if (head[3] == 4) {
    rest = 16 + 2;
  } else if (head[3] == 3) {
    unsigned char length = 0;
    if (!RecvExact(fd, &length, 1, deadline)) return std::unexpected(DialError::kGeneral);
    rest = length + 2u;
  } else {
    return std::unexpected(DialError::kGeneral);
  }
  unsigned char bound[258];
  if (!RecvExact(fd, bound, rest, deadline)) return std::unexpected(DialError::kGeneral);
  return {};
}

// HTTP CONNECT through an upstream proxy.
std::expected<void, DialError> httpUpstream(int fd, const Outbound& out, const std::string& host,
                                            int port, Clock::time_point deadline) {
  const std::string authority = joinHostPort(host, port);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!out.user.empty()) {
    request += "Proxy-Authorization: Basic " + base64::Encode(out.user + ":" + out.pass) + "\r\n";
  }
  request += "\r\n";
  if (!SendAll(fd, request)) return std::unexpected(DialError::kGeneral);
  // Read one byte at a time so that nothing of the tunnel is consumed here.
  std::string head;
  char c = 0;
  while (!head.ends_with("\r\n\r\n")) {
    if (head.size() > kHeadLimit || !RecvExact(fd, &c, 1, deadline)) {
      return std::unexpected(DialError::kGeneral);
    }
    head += c;
  }
  // "HTTP/1.1 200 Connection established"
  const size_t space = head.find(' ');
  if (space == std::string::npos || head.compare(space + 1, 1, "2") != 0) {
    return std::unexpected(head.compare(space + 1, 3, "403") == 0 ? DialError::kNotAllowed
                                                                  : DialError::kGeneral);
  }
  return {};
}

// A connection to host:port through the outbound that the rules choose.
struct Dialed {
  int fd = -1;
  int outbound = -1;
};

std::expected<Dialed, DialError> dial(const std::string& inboundTag, const std::string& rawHost,
                                      int port) {
  const std::string host = routingHost(rawHost);
  const int index = Route(gConfig, {inboundTag, host, port}, Resolve);
  if (index < 0) return std::unexpected(DialError::kNotAllowed);
  const Outbound& out = gConfig.outbounds[static_cast<size_t>(index)];
  const auto deadline = Clock::now() + kDialLimit;
  std::expected<int, DialError> fd = std::unexpected(DialError::kNotAllowed);
  switch (out.kind) {
    case OutboundKind::kBlock:
    case OutboundKind::kUnsupported:
      return std::unexpected(DialError::kNotAllowed);
    case OutboundKind::kDirect:
      fd = ConnectTcp(host, port, out.send_through, deadline);
      break;
    case OutboundKind::kSocks:
    case OutboundKind::kHttp: {
      fd = ConnectTcp(out.server_address, out.server_port, out.send_through, deadline);
      if (!fd) break;
      auto handshake = out.kind == OutboundKind::kSocks
                           ? socksUpstream(*fd, out, host, port, deadline)
                           : httpUpstream(*fd, out, host, port, deadline);
      if (!handshake) {
        ::close(*fd);
        fd = std::unexpected(handshake.error());
      }
      break;
    }
  }
  if (!fd) {
    logLine("[Warning] " + joinHostPort(host, port) + " via " + out.tag + ": connection failed");
    return std::unexpected(fd.error());
  }
  return Dialed{*fd, index};
}

void relayThrough(int client, const Dialed& dialed) {
  Counter& counter = gCounters[static_cast<size_t>(dialed.outbound)];
  Relay(client, dialed.fd, counter.uplink, counter.downlink);
  ::close(dialed.fd);
}

std::string socksReply(uint8_t code) {
  std::string reply("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  reply[1] = static_cast<char>(code);
  return reply;
}

void serveSocks(int client, const Inbound& inbound) {
  const auto deadline = Clock::now() + kHandshakeLimit;
  unsigned char head[2];
  if (!RecvExact(client, head, 2, deadline) || head[0] != 5) return;
  unsigned char methods[255];
  if (!RecvExact(client, methods, head[1], deadline)) return;
  if (std::find(methods, methods + head[1], 0) == methods + head[1]) {
    SendAll(client, std::string_view("\x05\xff", 2));
    return;
  }
  if (!SendAll(client, std::string_view("\x05\x00", 2))) return;

  unsigned char request[4];
  if (!RecvExact(client, request, 4, deadline) || request[0] != 5) return;
  std::string host;
  if (request[3] == 1 || request[3] == 4) {
    IpAddress ip;
    ip.v6 = request[3] == 4;
    if (!RecvExact(client, ip.bytes.data(), ip.v6 ? 16 : 4, deadline)) return;
    host = FormatIp(ip);
  } else if (request[3] == 3) {
    unsigned char length = 0;
    if (!RecvExact(client, &length, 1, deadline)) return;
    host.resize(length);
    if (!RecvExact(client, host.data(), length, deadline)) return;
  } else {
    SendAll(client, socksReply(8));  // address type not supported
    return;
  }
  unsigned char portBytes[2];
  if (!RecvExact(client, portBytes, 2, deadline)) return;
  const int port = portBytes[0] << 8 | portBytes[1];
  if (request[1] != 1) {
    SendAll(client, socksReply(7));  // only CONNECT
    return;
  }
  if (!ValidHostName(host) || port == 0) {
    SendAll(client, socksReply(static_cast<uint8_t>(DialError::kGeneral)));
    return;
  }
  std::expected<Dialed, DialError> dialed = dial(inbound.tag, host, port);
  if (!dialed) {
    SendAll(client, socksReply(static_cast<uint8_t>(dialed.error())));
    return;
  }
  if (SendAll(client, socksReply(0)))
    relayThrough(client, *dialed);
  else
    ::close(dialed->fd);
}

void httpError(int client, std::string_view status) {
  SendAll(client,
          "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

std::string_view statusFor(DialError error) {
  switch (error) {
    case DialError::kNotAllowed:
      return "403 Forbidden";
    case DialError::kTimedOut:
      return "504 Gateway Timeout";
    default:
      return "502 Bad Gateway";
  }
}

// An HTTP proxy request: CONNECT opens a tunnel; any other method with an
// absolute http:// address is sent on in origin form. The request goes to the
// server with "Connection: close", so that one connection carries one target.
void serveHttp(int client, const Inbound& inbound) {
  std::string rest;
  std::optional<std::string> head =
      RecvHead(client, kHeadLimit, Clock::now() + kHandshakeLimit, rest);
  if (!head) return;
  const size_t lineEnd = head->find("\r\n");
  const std::string line = head->substr(0, lineEnd);
  const size_t first = line.find(' ');
  const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
  if (second == std::string::npos || line.find(' ', second + 1) != std::string::npos) {
    httpError(client, "400 Bad Request");
    return;
  }
  const std::string method = line.substr(0, first);
  const std::string target = line.substr(first + 1, second - first - 1);
  const std::string version = line.substr(second + 1);

  if (method == "CONNECT") {
    auto authority = splitHostPort(target, 0);
    if (!authority) {
      httpError(client, "400 Bad Request");
      return;
    }
    std::expected<Dialed, DialError> dialed =
        dial(inbound.tag, authority->first, authority->second);
    if (!dialed) {
      httpError(client, statusFor(dialed.error()));
      return;
    }
    if (!SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") ||
        (!rest.empty() && !SendAll(dialed->fd, rest))) {
      ::close(dialed->fd);
      return;
    }
    relayThrough(client, *dialed);
    return;
  }

  constexpr std::string_view kScheme = "http://";
  if (target.size() <= kScheme.size() || !text::AsciiEqualFold(target.substr(0, 7), kScheme)) {
    httpError(client, "400 Bad Request");
    return;
  }
  const std::string afterScheme = target.substr(kScheme.size());
  const size_t pathStart = afterScheme.find_first_of("/?#");
  std::string authorityText = afterScheme.substr(0, pathStart);
  if (const size_t at = authorityText.rfind('@'); at != std::string::npos) {
    authorityText = authorityText.substr(at + 1);
  }
  std::string path = pathStart == std::string::npos ? "/" : afterScheme.substr(pathStart);
  if (path.front() != '/') path = "/" + path;
  if (const size_t hash = path.find('#'); hash != std::string::npos) path.resize(hash);
  auto authority = splitHostPort(authorityText, 80);
  if (!authority) {
    httpError(client, "400 Bad Request");
    return;
  }

  std::string forwarded = method + " " + path + " " + version + "\r\n";
  bool hasHost = false;
  size_t at = lineEnd + 2;
  while (at < head->size()) {
    const size_t end = head->find("\r\n", at);
    if (end == at) break;
    const std::string field = head->substr(at, end - at);
    at = end + 2;
    const std::string name = field.substr(0, field.find(':'));
    if (text::AsciiEqualFold(name, "Proxy-Connection") ||
        text::AsciiEqualFold(name, "Proxy-Authorization") ||
        text::AsciiEqualFold(name, "Connection") || text::AsciiEqualFold(name, "Keep-Alive")) {
      continue;
    }
    if (text::AsciiEqualFold(name, "Host")) hasHost = true;
    forwarded += field + "\r\n";
  }
  if (!hasHost) forwarded += "Host: " + authorityText + "\r\n";
  forwarded += "Connection: close\r\n\r\n";
  forwarded += rest;

  std::expected<Dialed, DialError> dialed = dial(inbound.tag, authority->first, authority->second);
  if (!dialed) {
    httpError(client, statusFor(dialed.error()));
    return;
  }
  if (!SendAll(dialed->fd, forwarded)) {
    ::close(dialed->fd);
    httpError(client, "502 Bad Gateway");
    return;
  }
  // The rewritten request went through the outbound too.
  gCounters[static_cast<size_t>(dialed->outbound)].uplink += forwarded.size();
  relayThrough(client, *dialed);
}

std::string metricsBody() {
  nlohmann::json outbound = nlohmann::json::object();
  if (gConfig.count_uplink || gConfig.count_downlink) {
    for (size_t i = 0; i < gConfig.outbounds.size(); ++i) {
      nlohmann::json entry = nlohmann::json::object();
      if (gConfig.count_uplink) entry["uplink"] = gCounters[i].uplink.load();
      if (gConfig.count_downlink) entry["downlink"] = gCounters[i].downlink.load();
      outbound[gConfig.outbounds[i].tag] = entry;
    }
  }
  nlohmann::json body = {{"stats", {{"outbound", outbound}}}};
  return body.dump() + "\n";
}

void serveMetrics(int client) {
  std::string rest;
  std::optional<std::string> head =
      RecvHead(client, kHeadLimit, Clock::now() + kHandshakeLimit, rest);
  if (!head) return;
  const std::string line = head->substr(0, head->find("\r\n"));
  const size_t first = line.find(' ');
  const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
  if (second == std::string::npos) {
    httpError(client, "400 Bad Request");
    return;
  }
  std::string path = line.substr(first + 1, second - first - 1);
  path = path.substr(0, path.find('?'));
  if (path != "/debug/vars") {
    httpError(client, "404 Not Found");
    return;
  }
  if (line.compare(0, first, "GET") != 0) {
    httpError(client, "405 Method Not Allowed");
    return;
  }
  const std::string body = metricsBody();
  SendAll(client,
          "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
          "Content-Length: " +
              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

enum class Service { kSocks, kHttp, kMetrics };

void acceptLoop(int listener, Service service, const Inbound* inbound) {
  for (;;) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno != EINTR && errno != ECONNABORTED) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    if (gActive.fetch_add(1) >= kMaxConnections) {
      gActive.fetch_sub(1);
      ::close(client);
      continue;
    }
    std::thread([client, service, inbound] {
      try {
        switch (service) {
          case Service::kSocks:
            serveSocks(client, *inbound);
            break;
          case Service::kHttp:
            serveHttp(client, *inbound);
            break;
          case Service::kMetrics:
            serveMetrics(client);
            break;
        }
      } catch (const std::exception& e) {
        logLine(std::string("[Warning] connection failed: ") + e.what());
      } catch (...) {
        logLine("[Warning] connection failed");
      }
      ::close(client);
      gActive.fetch_sub(1);
    }).detach();
  }
}

// Where the rule lists would be read from: XRAY_LOCATION_ASSET, else the
// program's own folder.
std::filesystem::path assetFolder(const char* argv0) {
  if (const char* env = std::getenv("XRAY_LOCATION_ASSET"); env != nullptr && *env != '\0') {
    return env;
  }
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) self = std::filesystem::absolute(argv0, ec);
  return self.parent_path();
}

void noteAssets(const char* argv0) {
  if (!gConfig.uses_geoip && !gConfig.uses_geosite) return;
  const std::filesystem::path folder = assetFolder(argv0);
  for (auto [used, file, prefix] : {std::tuple{gConfig.uses_geoip, "geoip.dat", "geoip:"},
                                    std::tuple{gConfig.uses_geosite, "geosite.dat", "geosite:"}}) {
    if (!used) continue;
    std::error_code ec;
    const bool present = std::filesystem::is_regular_file(folder / file, ec);
    logLine(std::string("[Info] ") + file + (present ? " found in " : " not found in ") +
            folder.string() + "; " + prefix + " lists are never matched by this core");
  }
}

int usage() {
  std::fprintf(stderr, "usage: xray.exe run -c <config.json>\n");
  return 2;
}

int run(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "run") return usage();
  std::string path;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "-c" || arg == "-config" || arg == "--config") && i + 1 < argc) {
      path = argv[++i];
    } else if (arg.starts_with("-c=") || arg.starts_with("-config=")) {
      path = std::string(arg.substr(arg.find('=') + 1));
    } else {
      return usage();
    }
  }
  if (path.empty()) return usage();

  std::expected<CoreConfig, std::string> config = LoadCoreConfig(path);
  if (!config) {
    std::fprintf(stderr, "Failed to start: %s: %s\n", path.c_str(), config.error().c_str());
    return 1;
  }
  gConfig = std::move(*config);
  gCounters.resize(gConfig.outbounds.size());
  for (const std::string& note : gConfig.notes) logLine("[Warning] " + note);
  noteAssets(argv[0]);

  // Every port is bound before any listens, so that a taken port ends the
  // process before any of its ports answers (a readiness check must never see
  // a core that is about to fail).
  struct Listener {
    BoundSocket socket;
    Service service;
    const Inbound* inbound;
  };
  std::vector<Listener> listeners;
  for (const Inbound& inbound : gConfig.inbounds) {
    std::expected<BoundSocket, std::string> bound = Bind(inbound.listen, inbound.port);
    if (!bound) {
      std::fprintf(stderr, "Failed to start: inbound %s: %s\n", inbound.tag.c_str(),
                   bound.error().c_str());
      return 1;
    }
    listeners.push_back({std::move(*bound),
                         inbound.protocol == "socks" ? Service::kSocks : Service::kHttp, &inbound});
  }
  if (gConfig.metrics_host) {
    std::expected<BoundSocket, std::string> bound =
        Bind(*gConfig.metrics_host, gConfig.metrics_port);
    if (!bound) {
      std::fprintf(stderr, "Failed to start: metrics: %s\n", bound.error().c_str());
      return 1;
    }
    listeners.push_back({std::move(*bound), Service::kMetrics, nullptr});
  }
  for (const Listener& listener : listeners) {
    if (std::optional<std::string> failed = StartListening(listener.socket)) {
      std::fprintf(stderr, "Failed to start: %s\n", failed->c_str());
      return 1;
    }
  }
  for (const Listener& listener : listeners) {
    std::thread(acceptLoop, listener.socket.fd, listener.service, listener.inbound).detach();
  }
  logLine("[Warning] core stand-in started");
  for (;;) ::pause();
}

}  // namespace
}  // namespace velmora::core_standin

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return velmora::core_standin::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to start: %s\n", e.what());
    return 1;
  }
}
