// The SOCKS5 bridge of the WinHTTP client: an accept loop and one relay thread
// per connection. Every wait is on Winsock events together with the bridge's
// stop event, so that closing the bridge ends all of them at once; closing a
// socket does not end a call blocked on it everywhere (wine).

#include "common/win/socks_bridge.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/http_client.h"
#include "common/http_client_shared.h"
#include "common/text.h"
#include "common/url.h"
#include "common/win/win_text.h"

namespace velmora::http {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A request head larger than this is refused, and a response head larger
// than this is passed on as it came.
constexpr size_t kMaxHead = 64 * 1024;
// WinHTTP sends its request head at once; this only bounds a connection that
// never does.
constexpr auto kHeadLimit = std::chrono::seconds(30);
constexpr int kPiece = 16 * 1024;
constexpr std::string_view kBadGateway =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

Error failure(ErrorKind kind, std::string text) {
  return Error(std::move(text), MakeErrorCode(kind));
}

std::string socketMessage(int code) {
  return win::SystemMessage(static_cast<DWORD>(code), nullptr, "Winsock");
}

// A non-blocking socket with an event of its own, set when it can be read or
// written, when its peer closed and when a connect finished.
class EventSocket {
 public:
  EventSocket() = default;
  explicit EventSocket(SOCKET s) : socket_(s) {
    if (socket_ == INVALID_SOCKET) return;
    event_ = WSACreateEvent();
    if (event_ != WSA_INVALID_EVENT &&
        WSAEventSelect(socket_, event_, FD_READ | FD_WRITE | FD_CLOSE | FD_CONNECT) == 0) {
      ready_ = true;
    }
  }
  ~EventSocket() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
    if (event_ != WSA_INVALID_EVENT) WSACloseEvent(event_);
  }
  EventSocket(const EventSocket&) = delete;
  EventSocket& operator=(const EventSocket&) = delete;

  bool ready() const { return ready_; }
  SOCKET get() const { return socket_; }
  WSAEVENT event() const { return event_; }
  bool peerClosed() const { return peerClosed_; }
  // The result of a connect under way: none yet, else 0 or the error code.
  std::optional<int> connectResult() const { return connectResult_; }

  // Takes what happened off the socket (its event is reset), noting a
  // finished connect and a closed peer.
  void TakeNews() {
    WSANETWORKEVENTS news{};
    if (WSAEnumNetworkEvents(socket_, event_, &news) != 0) return;
    if (news.lNetworkEvents & FD_CONNECT) connectResult_ = news.iErrorCode[FD_CONNECT_BIT];
    if (news.lNetworkEvents & FD_CLOSE) peerClosed_ = true;
  }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  WSAEVENT event_ = WSA_INVALID_EVENT;
  bool ready_ = false;
  bool peerClosed_ = false;
  std::optional<int> connectResult_;
};

enum class Wake { kNews, kTimedOut, kStopped };

// What one step of a relay waits for besides its socket: the bridge's stop,
// a deadline, and the WinHTTP side giving up (its connection closed).
struct Watch {
  WSAEVENT stop = WSA_INVALID_EVENT;
  std::optional<SteadyClock::time_point> deadline;
  EventSocket* client = nullptr;
};

Wake waitFor(EventSocket& s, const Watch& watch) {
  WSAEVENT events[3] = {watch.stop, s.event(), WSA_INVALID_EVENT};
  DWORD count = 2;
  if (watch.client != nullptr && watch.client != &s) events[count++] = watch.client->event();
  DWORD wait = WSA_INFINITE;
  if (watch.deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*watch.deadline -
                                                                   SteadyClock::now());
    if (left.count() <= 0) return Wake::kTimedOut;
    wait = static_cast<DWORD>(std::min<int64_t>(left.count(), 0x7ffffffe));
  }
  const DWORD woke = WSAWaitForMultipleEvents(count, events, FALSE, wait, FALSE);
  if (woke == WSA_WAIT_TIMEOUT) return Wake::kTimedOut;
  if (woke == WSA_WAIT_EVENT_0 || woke == WSA_WAIT_FAILED) return Wake::kStopped;
  s.TakeNews();
  if (watch.client != nullptr && watch.client != &s) {
    watch.client->TakeNews();
    if (watch.client->peerClosed()) return Wake::kStopped;
  }
  return Wake::kNews;
}

// How a step of the exchange with the SOCKS5 proxy ended.
enum class Step { kDone, kClosed, kTimedOut, kStopped, kFailed };

Step sendAll(EventSocket& s, std::string_view data, const Watch& watch) {
  while (!data.empty()) {
    const int sent = send(s.get(), data.data(), static_cast<int>(data.size()), 0);
    if (sent > 0) {
      data.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (WSAGetLastError() != WSAEWOULDBLOCK) return Step::kFailed;
    if (Wake w = waitFor(s, watch); w != Wake::kNews) {
      return w == Wake::kTimedOut ? Step::kTimedOut : Step::kStopped;
    }
  }
  return Step::kDone;
}

// Reads exactly `n` more bytes onto `out`: never more, so that what the
// server sends after the proxy's reply stays in the socket for the relay.
Step readExact(EventSocket& s, size_t n, std::string& out, const Watch& watch) {
  while (n > 0) {
    char buffer[256];
    const int got = recv(s.get(), buffer, static_cast<int>(std::min(n, sizeof buffer)), 0);
    if (got > 0) {
      out.append(buffer, static_cast<size_t>(got));
      n -= static_cast<size_t>(got);
      continue;
    }
    if (got == 0) return Step::kClosed;
    if (WSAGetLastError() != WSAEWOULDBLOCK) return Step::kFailed;
    if (Wake w = waitFor(s, watch); w != Wake::kNews) {
      return w == Wake::kTimedOut ? Step::kTimedOut : Step::kStopped;
    }
  }
  return Step::kDone;
}

// The field lines of a head (without its blank line), after its first line.
std::vector<std::string_view> fieldLines(std::string_view head) {
  std::vector<std::string_view> lines;
  size_t at = head.find("\r\n");
  while (at != std::string_view::npos) {
    at += 2;
    const size_t end = head.find("\r\n", at);
    lines.push_back(head.substr(at, end == std::string_view::npos ? end : end - at));
    at = end;
  }
  return lines;
}

std::string_view fieldName(std::string_view line) {
  return shared::TrimBlanks(line.substr(0, line.find(':')));
}

// A request or response head with its first line replaced by `firstLine` and
// the hop-by-hop connection fields by "Connection: close".
std::string closingHead(std::string_view head, std::string_view firstLine) {
  std::string out(firstLine);
  out += "\r\n";
  for (std::string_view line : fieldLines(head)) {
    bool hopByHop = false;
    for (std::string_view field : {"Connection", "Keep-Alive", "Proxy-Connection",
                                   "Proxy-Authorization"}) {
      hopByHop = hopByHop || text::AsciiEqualFold(fieldName(line), field);
    }
    if (line.empty() || hopByHop) continue;
    out += line;
    out += "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  return out;
}

// Where WinHTTP asked the bridge to go.
struct Destination {
  std::string host;  // an IPv6 address without its brackets
  uint16_t port = 0;
  bool tunnel = false;      // CONNECT
  std::string originHead;   // a plain request, rewritten for the server
};

std::optional<uint16_t> portOf(std::optional<std::string_view> digits, uint16_t fallback) {
  if (!digits || digits->empty()) return fallback;
  if (digits->size() > 5) return std::nullopt;
  uint32_t port = 0;
  for (char c : *digits) port = port * 10 + static_cast<uint32_t>(c - '0');
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

// The value of the field `name` in `head`, none when it has none.
std::optional<std::string_view> fieldOf(std::string_view head, std::string_view name) {
  for (std::string_view line : fieldLines(head)) {
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && text::AsciiEqualFold(fieldName(line), name)) {
      return shared::TrimBlanks(line.substr(colon + 1));
    }
  }
  return std::nullopt;
}

// The request line of `head` taken apart: "CONNECT host:port HTTP/1.1", or a
// plain request with an absolute http address. A plain request in origin form
// goes to its Host field: WinHTTP under wine sends that form to a proxy whose
// host name is the server's.
std::optional<Destination> destinationOf(std::string_view head) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  const size_t space = line.find(' ');
  const size_t lastSpace = line.rfind(' ');
  if (space == std::string_view::npos || lastSpace == space) return std::nullopt;
  const std::string_view method = line.substr(0, space);
  const std::string_view target = line.substr(space + 1, lastSpace - space - 1);
  const std::string_view version = line.substr(lastSpace + 1);
  Destination d;
  std::optional<url::HostPort> hostPort;
  if (method == "CONNECT") {
    d.tunnel = true;
    hostPort = url::SplitHostPort(target);
    if (!hostPort || !hostPort->port) return std::nullopt;
  } else if (target.starts_with('/')) {
    const std::optional<std::string_view> host = fieldOf(head, "Host");
    if (!host) return std::nullopt;
    hostPort = url::SplitHostPort(*host);
    d.originHead = closingHead(head, line);
  } else {
    Result<url::Parts> parts = url::Scan(target);
    if (!parts || !parts->authority || !text::AsciiEqualFold(parts->scheme, "http")) {
      return std::nullopt;
    }
    hostPort = url::SplitHostPort(parts->hostPort);
    std::string origin(parts->path.empty() ? "/" : parts->path);
    if (parts->query) origin += "?" + std::string(*parts->query);
    d.originHead = closingHead(head, fmt::format("{} {} {}", method, origin, version));
  }
  if (!hostPort) return std::nullopt;
  const std::optional<uint16_t> port = portOf(hostPort->port, 80);
  if (hostPort->host.empty() || !port) return std::nullopt;
  d.host = std::string(hostPort->host);
  d.port = *port;
  return d;
}

// The first address of `host` for TCP, IPv4 first.
std::optional<std::pair<sockaddr_storage, int>> resolve(const std::string& host, uint16_t port,
                                                        int& error) {
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ADDRINFOW* list = nullptr;
  error = GetAddrInfoW(win::Wide(host).c_str(), std::to_wstring(port).c_str(), &hints, &list);
  if (error != 0) return std::nullopt;
  const ADDRINFOW* chosen = nullptr;
  for (const ADDRINFOW* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    if (chosen == nullptr || (entry->ai_family == AF_INET && chosen->ai_family != AF_INET)) {
      chosen = entry;
    }
  }
  std::optional<std::pair<sockaddr_storage, int>> out;
  if (chosen != nullptr) {
    sockaddr_storage address{};
    std::memcpy(&address, chosen->ai_addr, chosen->ai_addrlen);
    out.emplace(address, static_cast<int>(chosen->ai_addrlen));
  }
  FreeAddrInfoW(list);
  if (!out) error = WSAHOST_NOT_FOUND;
  return out;
}

std::string_view socksReplyText(unsigned char code) {
  switch (code) {
    case 1: return "general failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown reply";
  }
}

// One relay: its thread and whether it has finished, so that the accept loop
// can collect finished ones.
struct Relay {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

}  // namespace

struct SocksBridge::State {
  std::string proxy;
  std::string proxyHost;
  uint16_t proxyPort = 0;
  bool resolveHere = false;

  SOCKET listener = INVALID_SOCKET;
  WSAEVENT listenEvent = WSA_INVALID_EVENT;
  // Manual reset: once set, every wait of the bridge ends.
  WSAEVENT stop = WSA_INVALID_EVENT;
  int port = 0;
  std::thread acceptor;

  // Guards hop, reachLimit, failure and relays.
  std::mutex mu;
  uint64_t hop = 0;
  clock::Duration reachLimit{};
  std::optional<Error> failure;
  std::vector<Relay> relays;

  void NoteFailure(uint64_t ofHop, Error error) {
    std::lock_guard lock(mu);
    if (ofHop == hop && !failure) failure = std::move(error);
  }
};

namespace {

using State = SocksBridge::State;

// The SOCKS5 request for `to`: CONNECT to an address, or to a name that the
// proxy resolves (unless names are resolved here).
Result<std::string> connectRequest(const State& st, const Destination& to) {
  std::string name = to.host;
  in_addr v4{};
  in6_addr v6{};
  const auto isAddress = [&] {
    return inet_pton(AF_INET, name.c_str(), &v4) == 1 || inet_pton(AF_INET6, name.c_str(), &v6) == 1;
  };
  if (st.resolveHere && !isAddress()) {
    int error = 0;
    const auto found = resolve(name, to.port, error);
    if (!found) {
      return std::unexpected(failure(
          ErrorKind::kTransport, fmt::format("cannot resolve {}: {}", name, socketMessage(error))));
    }
    const sockaddr_storage& a = found->first;
    const void* raw =
        a.ss_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&a)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr);
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(a.ss_family, raw, text, sizeof text);
    name = text;
  }
  std::string request("\x05\x01\x00", 3);
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) {
    request += '\x01';
    request.append(reinterpret_cast<const char*>(&v4), 4);
  } else if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
    request += '\x04';
    request.append(reinterpret_cast<const char*>(&v6), 16);
  } else if (name.size() <= 255) {
    request += '\x03';
    request += static_cast<char>(name.size());
    request += name;
  } else {
    return std::unexpected(failure(ErrorKind::kTransport, "host name too long for SOCKS5"));
  }
  request += static_cast<char>(to.port >> 8);
  request += static_cast<char>(to.port & 0xff);
  return request;
}

// The exchange with the SOCKS5 proxy for one way, within its reach limit.
class SocksTalk {
 public:
  SocksTalk(const State& st, clock::Duration reachLimit, EventSocket& client)
      : watch_{st.stop, std::nullopt, &client},
        reachLimit_(reachLimit),
        proxyName_(fmt::format("{}:{}", st.proxyHost, st.proxyPort)) {
    if (reachLimit > clock::Duration::zero()) watch_.deadline = SteadyClock::now() + reachLimit;
  }

  const std::string& proxyName() const { return proxyName_; }

  Result<std::unique_ptr<EventSocket>> Connect(const sockaddr_storage& address, int length) {
    auto s = std::make_unique<EventSocket>(socket(address.ss_family, SOCK_STREAM, IPPROTO_TCP));
    if (!s->ready()) return std::unexpected(StepFailure(Step::kFailed));
    if (connect(s->get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) return s;
    if (WSAGetLastError() != WSAEWOULDBLOCK) return std::unexpected(StepFailure(Step::kFailed));
    while (!s->connectResult()) {
      if (Wake w = waitFor(*s, watch_); w != Wake::kNews) {
        return std::unexpected(StepFailure(w == Wake::kTimedOut ? Step::kTimedOut : Step::kStopped));
      }
    }
    if (*s->connectResult() != 0) {
      return std::unexpected(failure(ErrorKind::kTransport,
                                     fmt::format("cannot reach the SOCKS5 proxy {}: {}", proxyName_,
                                                 socketMessage(*s->connectResult()))));
    }
    return s;
  }
  Status Send(EventSocket& s, std::string_view data) {
    if (Step step = sendAll(s, data, watch_); step != Step::kDone) {
      return std::unexpected(StepFailure(step));
    }
    return Ok();
  }
  // Exactly `n` bytes of the proxy's reply.
  Result<std::string> Read(EventSocket& s, size_t n) {
    std::string out;
    if (Step step = readExact(s, n, out, watch_); step != Step::kDone) {
      return std::unexpected(StepFailure(step));
    }
    return out;
  }
  Error NotSocks5() const {
    return failure(ErrorKind::kTransport, fmt::format("{} is not a SOCKS5 proxy", proxyName_));
  }

 private:
  Error StepFailure(Step step) const {
    switch (step) {
      case Step::kTimedOut:
        return failure(ErrorKind::kTimeout, fmt::format("connection timed out after {}",
                                                        shared::FormatDuration(reachLimit_)));
      case Step::kStopped:
        return failure(ErrorKind::kTransport, "the SOCKS5 exchange was cut short");
      case Step::kClosed:
        return failure(ErrorKind::kTransport,
                       fmt::format("the SOCKS5 proxy {} closed the connection", proxyName_));
      default:
        return failure(ErrorKind::kTransport, fmt::format("SOCKS5 proxy {}: {}", proxyName_,
                                                          socketMessage(WSAGetLastError())));
    }
  }

  Watch watch_;
  clock::Duration reachLimit_;
  std::string proxyName_;
};

// Opens the way to `to` through the SOCKS5 proxy, within `reachLimit`; the
// wait ends early should WinHTTP close `client`.
Result<std::unique_ptr<EventSocket>> openWay(const State& st, const Destination& to,
                                             clock::Duration reachLimit, EventSocket& client) {
  SocksTalk talk(st, reachLimit, client);
  int error = 0;
  const auto proxyAddress = resolve(st.proxyHost, st.proxyPort, error);
  if (!proxyAddress) {
    return std::unexpected(failure(ErrorKind::kTransport,
                                   fmt::format("cannot resolve the SOCKS5 proxy {}: {}",
                                               st.proxyHost, socketMessage(error))));
  }
  Result<std::unique_ptr<EventSocket>> upstream =
      talk.Connect(proxyAddress->first, proxyAddress->second);
  if (!upstream) return upstream;
  EventSocket& s = **upstream;

  // Greeting: version 5, one method, "no authentication".
  if (Status sent = talk.Send(s, std::string_view("\x05\x01\x00", 3)); !sent) {
    return std::unexpected(sent.error());
  }
  Result<std::string> chosen = talk.Read(s, 2);
  if (!chosen) return std::unexpected(chosen.error());
  if ((*chosen)[0] != 0x05) return std::unexpected(talk.NotSocks5());
  if ((*chosen)[1] != 0x00) {
    return std::unexpected(failure(
        ErrorKind::kTransport,
        fmt::format("the SOCKS5 proxy {} asks for an authentication that is not offered",
                    talk.proxyName())));
  }

  Result<std::string> request = connectRequest(st, to);
  if (!request) return std::unexpected(request.error());
  if (Status sent = talk.Send(s, *request); !sent) return std::unexpected(sent.error());
  // The reply: version, status, reserved, the bound address and its port.
  Result<std::string> reply = talk.Read(s, 4);
  if (!reply) return std::unexpected(reply.error());
  if ((*reply)[0] != 0x05) return std::unexpected(talk.NotSocks5());
  if ((*reply)[1] != 0x00) {
    return std::unexpected(failure(
        ErrorKind::kTransport,
        fmt::format("the SOCKS5 proxy {} could not connect to {}:{}: {}", talk.proxyName(),
                    to.host, to.port, socksReplyText(static_cast<unsigned char>((*reply)[1])))));
  }
  size_t bound = 0;
  switch ((*reply)[3]) {
    case 0x01:
      bound = 4 + 2;
      break;
    case 0x04:
      bound = 16 + 2;
      break;
    case 0x03: {
      Result<std::string> length = talk.Read(s, 1);
      if (!length) return std::unexpected(length.error());
      bound = static_cast<unsigned char>((*length)[0]) + 2u;
      break;
    }
    default:
      return std::unexpected(talk.NotSocks5());
  }
  if (Result<std::string> address = talk.Read(s, bound); !address) {
    return std::unexpected(address.error());
  }
  return upstream;
}

// One direction of a relay.
struct Flow {
  EventSocket* from;
  EventSocket* to;
  std::string pending;
  bool ended = false;     // `from` has no more to give
  bool shutDown = false;  // `to` was told so
  // The server's response head is still to be rewritten (plain requests).
  bool closeResponse = false;
  std::string head;
};

// Moves what it can in `flow` without waiting; false when a socket failed.
bool advance(Flow& flow, bool& moved) {
  if (!flow.ended && flow.pending.empty()) {
    char buffer[kPiece];
    const int got = recv(flow.from->get(), buffer, kPiece, 0);
    if (got > 0) {
      moved = true;
      if (!flow.closeResponse) {
        flow.pending.assign(buffer, static_cast<size_t>(got));
      } else {
        flow.head.append(buffer, static_cast<size_t>(got));
        const size_t end = flow.head.find("\r\n\r\n");
        if (end != std::string::npos) {
          const std::string_view head = std::string_view(flow.head).substr(0, end);
          flow.pending = closingHead(head, head.substr(0, head.find("\r\n"))) +
                         flow.head.substr(end + 4);
          flow.closeResponse = false;
        } else if (flow.head.size() > kMaxHead) {
          flow.pending = std::move(flow.head);
          flow.closeResponse = false;
        }
      }
    } else if (got == 0) {
      moved = true;
      flow.ended = true;
      if (flow.closeResponse) flow.pending = std::move(flow.head);
    } else if (WSAGetLastError() != WSAEWOULDBLOCK) {
      return false;
    }
  }
  if (!flow.pending.empty()) {
    const int sent = send(flow.to->get(), flow.pending.data(),
                          static_cast<int>(flow.pending.size()), 0);
    if (sent > 0) {
      moved = true;
      flow.pending.erase(0, static_cast<size_t>(sent));
    } else if (WSAGetLastError() != WSAEWOULDBLOCK) {
      return false;
    }
  }
  if (flow.ended && flow.pending.empty() && !flow.shutDown) {
    moved = true;
    shutdown(flow.to->get(), SD_SEND);
    flow.shutDown = true;
  }
  return true;
}

// Relays both ways until the WinHTTP side is done, a socket fails or the
// bridge stops. WinHTTP never half-closes: the end of its side means that it
// wants nothing more, so the relay ends there whatever the server does.
void pump(const State& st, EventSocket& client, EventSocket& upstream, std::string toServer,
          bool closeResponse) {
  Flow up{&client, &upstream, std::move(toServer)};
  Flow down{&upstream, &client};
  down.closeResponse = closeResponse;
  for (;;) {
    bool moved = false;
    if (!advance(up, moved) || !advance(down, moved)) return;
    if (up.shutDown) return;
    if (moved) continue;
    WSAEVENT events[3] = {st.stop, client.event(), upstream.event()};
    const DWORD woke = WSAWaitForMultipleEvents(3, events, FALSE, WSA_INFINITE, FALSE);
    if (woke == WSA_WAIT_EVENT_0 || woke == WSA_WAIT_FAILED) return;
    client.TakeNews();
    upstream.TakeNews();
  }
}

// Reads the request head WinHTTP sent; what follows it stays in `rest`.
std::optional<std::string> readHead(const State& st, EventSocket& client, std::string& rest) {
  const Watch watch{st.stop, SteadyClock::now() + kHeadLimit, nullptr};
  std::string data;
  for (;;) {
    if (const size_t end = data.find("\r\n\r\n"); end != std::string::npos) {
      rest = data.substr(end + 4);
      data.resize(end);
      return data;
    }
    // A request line begins with its method's capitals: anything else (a TLS
    // hello) is not for this proxy, and nothing better will follow.
    if (data.size() > kMaxHead || (!data.empty() && (data[0] < 'A' || data[0] > 'Z'))) {
      return std::nullopt;
    }
    char buffer[4096];
    const int got = recv(client.get(), buffer, sizeof buffer, 0);
    if (got > 0) {
      data.append(buffer, static_cast<size_t>(got));
      continue;
    }
    if (got == 0 || WSAGetLastError() != WSAEWOULDBLOCK) return std::nullopt;
    if (waitFor(client, watch) != Wake::kNews) return std::nullopt;
  }
}

void relay(State& st, SOCKET accepted, uint64_t hop, clock::Duration reachLimit) {
  EventSocket client(accepted);
  if (!client.ready()) return;
  std::string rest;
  const std::optional<std::string> head = readHead(st, client, rest);
  if (!head) return;
  const std::optional<Destination> to = destinationOf(*head);
  const Watch replyWatch{st.stop, SteadyClock::now() + kHeadLimit, nullptr};
  if (!to) {
    (void)sendAll(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                  replyWatch);
    return;
  }
  Result<std::unique_ptr<EventSocket>> upstream = openWay(st, *to, reachLimit, client);
  if (!upstream) {
    st.NoteFailure(hop, std::move(upstream.error()));
    (void)sendAll(client, kBadGateway, replyWatch);
    return;
  }
  if (to->tunnel) {
    if (sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n", replyWatch) !=
        Step::kDone) {
      return;
    }
    pump(st, client, **upstream, std::move(rest), false);
  } else {
    pump(st, client, **upstream, to->originHead + rest, true);
  }
}

void acceptLoop(State& st) {
  for (;;) {
    WSAEVENT events[2] = {st.stop, st.listenEvent};
    const DWORD woke = WSAWaitForMultipleEvents(2, events, FALSE, WSA_INFINITE, FALSE);
    if (woke != WSA_WAIT_EVENT_0 + 1) return;
    WSANETWORKEVENTS news{};
    WSAEnumNetworkEvents(st.listener, st.listenEvent, &news);
    for (;;) {
      const SOCKET accepted = accept(st.listener, nullptr, nullptr);
      if (accepted == INVALID_SOCKET) break;
      std::lock_guard lock(st.mu);
      // Finished relays are collected here, so that a long session keeps none.
      std::erase_if(st.relays, [](Relay& r) {
        if (!*r.done) return false;
        r.thread.join();
        return true;
      });
      auto done = std::make_shared<std::atomic<bool>>(false);
      try {
        std::thread thread([&st, accepted, hop = st.hop, limit = st.reachLimit, done] {
          relay(st, accepted, hop, limit);
          *done = true;
        });
        st.relays.push_back(Relay{std::move(thread), std::move(done)});
      } catch (const std::system_error&) {
        closesocket(accepted);
      }
    }
  }
}

Status startWinsock() {
  static std::once_flag once;
  static int failed = 0;
  std::call_once(once, [] {
    WSADATA data;
    failed = WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (failed != 0) return Fail("WSAStartup: " + socketMessage(failed));
  return Ok();
}

}  // namespace

Result<std::unique_ptr<SocksBridge>> SocksBridge::Start(const std::string& proxy) {
  auto st = std::make_shared<State>();
  st->proxy = proxy;
  const std::string lower = text::AsciiLower(proxy);
  std::string_view rest = proxy;
  if (lower.starts_with("socks5h://")) {
    rest.remove_prefix(10);
  } else if (lower.starts_with("socks5://")) {
    rest.remove_prefix(9);
    st->resolveHere = true;
  } else {
    return std::unexpected(failure(ErrorKind::kInvalidRequest, "unsupported proxy address"));
  }
  rest = rest.substr(0, rest.find('/'));
  const std::optional<url::HostPort> hostPort = url::SplitHostPort(rest);
  const std::optional<uint16_t> port =
      hostPort ? portOf(hostPort->port, 1080) : std::optional<uint16_t>();
  if (!hostPort || hostPort->host.empty() || !port) {
    return std::unexpected(failure(ErrorKind::kInvalidRequest, "unsupported proxy address"));
  }
  st->proxyHost = std::string(hostPort->host);
  st->proxyPort = *port;

  if (Status started = startWinsock(); !started) {
    return std::unexpected(failure(ErrorKind::kTransport, started.error().message()));
  }
  st->listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  st->listenEvent = WSACreateEvent();
  st->stop = WSACreateEvent();
  SocksBridge bridge(st);  // closes what was made should a step below fail
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  if (st->listener == INVALID_SOCKET || st->listenEvent == WSA_INVALID_EVENT ||
      st->stop == WSA_INVALID_EVENT ||
      bind(st->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(st->listener, SOMAXCONN) != 0 ||
      getsockname(st->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      WSAEventSelect(st->listener, st->listenEvent, FD_ACCEPT) != 0) {
    return std::unexpected(
        failure(ErrorKind::kTransport, "SOCKS5 bridge: " + socketMessage(WSAGetLastError())));
  }
  st->port = ntohs(address.sin_port);
  try {
    st->acceptor = std::thread([&state = *st] { acceptLoop(state); });
  } catch (const std::system_error& e) {
    return std::unexpected(failure(ErrorKind::kTransport, std::string("SOCKS5 bridge: ") + e.what()));
  }
  return std::unique_ptr<SocksBridge>(new SocksBridge(std::exchange(bridge.state_, nullptr)));
}

SocksBridge::SocksBridge(std::shared_ptr<State> state) : state_(std::move(state)) {}

SocksBridge::~SocksBridge() {
  if (!state_) return;
  State& st = *state_;
  if (st.stop != WSA_INVALID_EVENT) WSASetEvent(st.stop);
  if (st.acceptor.joinable()) st.acceptor.join();
  // The acceptor is gone: no relay is added any more.
  std::vector<Relay> relays;
  {
    std::lock_guard lock(st.mu);
    relays = std::move(st.relays);
  }
  for (Relay& r : relays) r.thread.join();
  if (st.listener != INVALID_SOCKET) closesocket(st.listener);
  if (st.listenEvent != WSA_INVALID_EVENT) WSACloseEvent(st.listenEvent);
  if (st.stop != WSA_INVALID_EVENT) WSACloseEvent(st.stop);
}

const std::string& SocksBridge::proxy() const { return state_->proxy; }

std::string SocksBridge::ListenAddress() const {
  return fmt::format("127.0.0.1:{}", state_->port);
}

void SocksBridge::BeginHop(clock::Duration reachLimit) {
  std::lock_guard lock(state_->mu);
  ++state_->hop;
  state_->reachLimit = reachLimit;
  state_->failure.reset();
}

std::optional<Error> SocksBridge::HopFailure() {
  std::lock_guard lock(state_->mu);
  return state_->failure;
}

}  // namespace velmora::http
