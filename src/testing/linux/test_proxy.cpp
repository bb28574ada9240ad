/*
 * Runs a loopback proxy for tests that speaks either SOCKS5 or HTTP CONNECT, as chosen at
 * construction. The acceptor passes each accepted socket to serveClient on a thread of its own;
 * one of the two handshakes reads the request, connects to the target and answers, and relay then
 * copies bytes until a side ends or the proxy stops. Successful handshakes are recorded and
 * counted under one mutex, so a test may ask for targets and counts while clients are being
 * served.
 */
#include "testing/test_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "testing/loopback_acceptor.h"

namespace velmora::testing {

struct TestProxy::Impl {
  // Set in the constructor, before any serving thread exists, and only read afterwards, so it
  // needs no lock.
  Kind kind = Kind::kSocks5;
  LoopbackAcceptor acceptor;

  // Guards the fields below.
  mutable std::mutex mu;
  // Counts connections whose handshake succeeded; refused ones leave it alone.
  int relayed = 0;
  std::vector<std::string> targets;
};

namespace {

constexpr int kRelayPollMillis = 50;

// Loops because recv may return fewer bytes than asked for. End of stream, an error or the receive
// timeout gives false; a size of 0 succeeds without reading, as for a greeting that lists no
// methods.
bool recvExact(int fd, unsigned char* out, size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, out, size, 0);
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Connects to host:port (a name is resolved here, as the proxy's side).
int connectTarget(const std::string& host, int port) {
  // The zeroed family is AF_UNSPEC, so both IPv4 and IPv6 addresses are tried.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      // Back to -1 so that the loop goes on to the next address, and so that -1 is returned when
      // none connects.
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

// Brackets keep an IPv6 address apart from its port: "::1" and 443 give "[::1]:443".
std::string joinTarget(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

struct Target {
  std::string host;
  int port = 0;
};

// The SOCKS5 greeting and CONNECT request; replies with the outcome of
// connecting. Returns the upstream socket, or -1.
int socksHandshake(TestProxy::Impl& impl, int client) {
  unsigned char head[2];
  if (!recvExact(client, head, 2) || head[0] != 5) return -1;
  unsigned char methods[255];
  if (!recvExact(client, methods, head[1])) return -1;
  // Method 0 is "no authentication", the only one accepted here; 0xff tells the client that none
  // of its methods will do.
  if (std::memchr(methods, 0, head[1]) == nullptr) {
    SendAll(client, std::string_view("\x05\xff", 2));
    return -1;
  }
  // The length is given because the reply holds a zero byte, which would end a plain C string.
  if (!SendAll(client, std::string_view("\x05\x00", 2))) return -1;

  unsigned char req[4];
  if (!recvExact(client, req, 4) || req[0] != 5) return -1;
  Target target;
  if (req[3] == 1 || req[3] == 4) {
    unsigned char addr[16];
    const size_t size = req[3] == 1 ? 4 : 16;
    if (!recvExact(client, addr, size)) return -1;
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(req[3] == 1 ? AF_INET : AF_INET6, addr, text, sizeof text);
    target.host = text;
  } else if (req[3] == 3) {
    unsigned char length = 0;
    if (!recvExact(client, &length, 1)) return -1;
    std::string name(length, '\0');
    if (!recvExact(client, reinterpret_cast<unsigned char*>(name.data()), length)) return -1;
    // The name is kept as the client sent it, so Targets shows a name rather than an address when
    // the client left the lookup to the proxy.
    target.host = name;
  } else {
    SendAll(client, std::string_view("\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    return -1;
  }
  unsigned char portBytes[2];
  if (!recvExact(client, portBytes, 2)) return -1;
  // The port comes high byte first: 0x01 0xBB gives 256 + 187 = 443.
  target.port = portBytes[0] << 8 | portBytes[1];
  // Judged only after the address and port are read, so the whole request has been taken in before
  // the refusal goes out.
  if (req[1] != 1) {  // only CONNECT
    SendAll(client, std::string_view("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    return -1;
  }
  const int upstream = connectTarget(target.host, target.port);
  if (upstream < 0) {
    // Code 5 (connection refused) stands for every failure to connect, a name that does not
    // resolve included.
    SendAll(client, std::string_view("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    return -1;
  }
  if (!SendAll(client, std::string_view("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10))) {
    ::close(upstream);
    return -1;
  }
  std::lock_guard lock(impl.mu);
  impl.targets.push_back(joinTarget(target.host, target.port));
  return upstream;
}

// Splits "host:port" and drops the brackets of an IPv6 host: in "[::1]:443" the bracket closes at
// 4, so the host is the 3 characters from 1, "::1", and the port starts after the colon at 5.
std::optional<Target> parseAuthority(std::string_view authority) {
  Target target;
  size_t colon;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos || close + 1 >= authority.size() ||
        authority[close + 1] != ':') {
      return std::nullopt;
    }
    target.host = std::string(authority.substr(1, close - 1));
    colon = close + 1;
  } else {
    colon = authority.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    target.host = std::string(authority.substr(0, colon));
  }
  const std::string_view port = authority.substr(colon + 1);
  // At most five digits, so the sum below stays under 100000 and cannot overflow.
  if (port.empty() || port.size() > 5) return std::nullopt;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    target.port = target.port * 10 + (c - '0');
  }
  return target;
}

// Reads "CONNECT host:port HTTP/1.1" and its fields; answers 200 once the target
// is connected. Returns the upstream socket, or -1.
int connectHandshake(TestProxy::Impl& impl, int client) {
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n")) {
    // Read a byte at a time so that nothing past the blank line is consumed: what follows belongs
    // to the tunnel and is left for relay. The size check bounds a head that never ends.
    if (head.size() > 8192 || ::recv(client, &c, 1, 0) != 1) return -1;
    head += c;
  }
  const size_t firstSpace = head.find(' ');
  // Without a first space, npos + 1 wraps to 0 and this search finds nothing either; both results
  // are checked below.
  const size_t secondSpace = head.find(' ', firstSpace + 1);
  if (firstSpace == std::string::npos || secondSpace == std::string::npos ||
      head.compare(0, firstSpace, "CONNECT") != 0) {
    SendAll(client,
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return -1;
  }
  const std::optional<Target> target =
      parseAuthority(std::string_view(head).substr(firstSpace + 1, secondSpace - firstSpace - 1));
  if (!target) {
    SendAll(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return -1;
  }
  const int upstream = connectTarget(target->host, target->port);
  if (upstream < 0) {
    SendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return -1;
  }
  if (!SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n")) {
    ::close(upstream);
    return -1;
  }
  std::lock_guard lock(impl.mu);
  impl.targets.push_back(joinTarget(target->host, target->port));
  return upstream;
}

// Copies bytes both ways until either side closes or the proxy stops.
void relay(TestProxy::Impl& impl, int client, int upstream) {
  char buffer[16384];
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  while (!impl.acceptor.Stopping()) {
    // The timeout makes the loop look at Stopping again even when both sides are idle; revents are
    // then 0 and both sockets are skipped.
    const int ready = ::poll(fds, 2, kRelayPollMillis);
    if (ready < 0) return;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR count as well, so that recv gets to report the end or the error.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      // The end of one direction ends the whole relay; there is no half-closed state.
      if (n <= 0) return;
      if (!SendAll(fds[1 - i].fd, std::string_view(buffer, static_cast<size_t>(n)))) return;
    }
  }
}

void serveClient(TestProxy::Impl& impl, int client) {
  // A client that stalls in the handshake does not hold the thread for long.
  timeval limit{5, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const int upstream = impl.kind == TestProxy::Kind::kSocks5 ? socksHandshake(impl, client)
                                                             : connectHandshake(impl, client);
  if (upstream >= 0) {
    timeval none{0, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    {
      std::lock_guard lock(impl.mu);
      ++impl.relayed;
    }
    // Tracked so that Stop shuts the upstream down too.
    impl.acceptor.Track(upstream);
    relay(impl, client, upstream);
    // Untracked before the close: a closed descriptor's number can be reused, and Stop would then
    // shut down an unrelated socket.
    impl.acceptor.Untrack(upstream);
    ::close(upstream);
  }
}

}  // namespace

TestProxy::TestProxy(Kind kind) : impl_(std::make_shared<Impl>()) {
  impl_->kind = kind;
}

TestProxy::~TestProxy() {
  // The serving threads use Impl through a plain pointer, so they must have ended before it is
  // destroyed.
  Stop();
}

Status TestProxy::Start(int port) {
  return impl_->acceptor.Start(
      port, [impl = impl_.get()](int client) { serveClient(*impl, client); }, "the test proxy");
}

void TestProxy::Stop() {
  impl_->acceptor.Stop();
}

int TestProxy::Port() const {
  return impl_->acceptor.Port();
}

std::string TestProxy::Url() const {
  // With "socks5h" a client such as curl leaves name lookup to the proxy.
  return std::string(impl_->kind == Kind::kSocks5 ? "socks5h" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->acceptor.Port());
}

int TestProxy::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->relayed;
}

std::vector<std::string> TestProxy::Targets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->targets;
}

}  // namespace velmora::testing
