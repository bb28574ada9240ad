/*
 * Runs a small proxy on loopback for tests. Start opens the listener and an accept thread, which
 * gives each client a worker; the worker does the SOCKS5 or HTTP CONNECT handshake, connects to
 * the target and copies bytes both ways. The threads share one Impl through a shared_ptr, with a
 * mutex over its lists and an atomic flag that ends the loops. Stop depends on its order: flag,
 * accept thread, sockets, workers, listener.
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

namespace velmora::testing {

struct TestProxy::Impl {
  Kind kind = Kind::kSocks5;
  int listenFd = -1;
  int port = 0;
  // Read between polls by the accept loop and by each relay, so an idle thread notices a stop
  // within about kPollMillis.
  std::atomic<bool> stopping{false};
  std::thread acceptThread;

  // Guards the fields below.
  mutable std::mutex mu;
  std::vector<std::thread> workers;
  // Sockets of live relays, shut down by Stop so their threads end.
  std::vector<int> liveFds;
  int relayed = 0;
  std::vector<std::string> targets;
};

namespace {

constexpr int kPollMillis = 50;

// Loops because send may take only part of the data. MSG_NOSIGNAL makes a write to a closed peer
// return an error instead of raising SIGPIPE, which would end the test process.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// TCP may deliver one message in pieces, so this reads until size bytes are in. End of stream, an
// error and a receive timeout all give false; a size of 0 succeeds without reading.
bool recvExact(int fd, unsigned char* out, size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, out, size, 0);
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Takes impl.mu itself, so the caller must not hold it. A socket is removed before it is closed:
// the system may reuse a closed number, and Stop would then shut down a stranger.
void trackFd(TestProxy::Impl& impl, int fd, bool add) {
  std::lock_guard lock(impl.mu);
  if (add) {
    impl.liveFds.push_back(fd);
  } else {
    std::erase(impl.liveFds, fd);
  }
}

// Connects to host:port (a name is resolved here, as the proxy's side).
int connectTarget(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  // Tries the addresses in the resolver's order until one connects. A refused one sets fd back to
  // -1, so a name with an IPv6 and an IPv4 address still works when only the second is listening.
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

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
  // The count is a single byte, so it cannot exceed the 255 bytes of the array.
  if (!recvExact(client, methods, head[1])) return -1;
  // Method 0 is "no authentication", the only one served here; 0xff in the reply says that none of
  // the offered methods will do.
  if (std::memchr(methods, 0, head[1]) == nullptr) {
    sendAll(client, std::string_view("\x05\xff", 2));
    return -1;
  }
  // The length is passed explicitly, here and in the replies below, because the literal holds a
  // zero byte: without it the view would end after the first byte.
  if (!sendAll(client, std::string_view("\x05\x00", 2))) return -1;

  unsigned char req[4];
  // The four bytes are version, command, a reserved byte and the address type: 1 for IPv4, 3 for a
  // name, 4 for IPv6.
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
    target.host = name;
  } else {
    sendAll(client, std::string_view("\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    return -1;
  }
  unsigned char portBytes[2];
  if (!recvExact(client, portBytes, 2)) return -1;
  // The port arrives high byte first: 0x01 0xBB gives 1 * 256 + 187 = 443.
  target.port = portBytes[0] << 8 | portBytes[1];
  if (req[1] != 1) {  // only CONNECT
    sendAll(client, std::string_view("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    return -1;
  }
  const int upstream = connectTarget(target.host, target.port);
  if (upstream < 0) {
    sendAll(client, std::string_view("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    return -1;
  }
  if (!sendAll(client, std::string_view("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10))) {
    ::close(upstream);
    return -1;
  }
  // Recorded before the relay starts, so a client that has received relayed bytes can count on its
  // target being listed.
  std::lock_guard lock(impl.mu);
  impl.targets.push_back(joinTarget(target.host, target.port));
  return upstream;
}

// Splits "host:port" at the last colon, or after the bracket for IPv6: in "[::1]:443" the bracket
// closes at 4, the host is the 3 characters from 1 and the port starts at 6. A missing or
// non-numeric port gives nothing.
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
  // Five digits at most keep the sum below within an int; "443" builds up as 4, 44, 443.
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
  // Reads byte by byte so that nothing after the blank line is consumed: those bytes already
  // belong to the tunnel and must stay in the socket for relay. The size check bounds a head that
  // never ends.
  while (!head.ends_with("\r\n\r\n")) {
    if (head.size() > 8192 || ::recv(client, &c, 1, 0) != 1) return -1;
    head += c;
  }
  // For "CONNECT a:443 HTTP/1.1" the spaces are at 7 and 13, which leaves 5 characters for the
  // authority. With no space at all, firstSpace + 1 wraps to 0 and the second search fails as
  // well.
  const size_t firstSpace = head.find(' ');
  const size_t secondSpace = head.find(' ', firstSpace + 1);
  if (firstSpace == std::string::npos || secondSpace == std::string::npos ||
      head.compare(0, firstSpace, "CONNECT") != 0) {
    sendAll(client,
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return -1;
  }
  const std::optional<Target> target =
      parseAuthority(std::string_view(head).substr(firstSpace + 1, secondSpace - firstSpace - 1));
  if (!target) {
    sendAll(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return -1;
  }
  const int upstream = connectTarget(target->host, target->port);
  if (upstream < 0) {
    sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return -1;
  }
  if (!sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n")) {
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
  while (!impl.stopping.load()) {
    // A timeout returns 0 and leaves both revents empty, so the loop below does nothing and
    // stopping is read again.
    const int ready = ::poll(fds, 2, kPollMillis);
    if (ready < 0) return;
    for (int i = 0; i < 2; ++i) {
      // Hang-up and error count as readable, because the recv that follows then reports them and
      // ends the relay.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      if (!sendAll(fds[1 - i].fd, std::string_view(buffer, static_cast<size_t>(n)))) return;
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
    // A zero timeout lifts the handshake limit again, since a tunnel may stay idle for long.
    timeval none{0, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    {
      std::lock_guard lock(impl.mu);
      ++impl.relayed;
    }
    // An upstream listed after Stop has walked the list is not shut down, but by then stopping is
    // set and relay returns before its first poll.
    trackFd(impl, upstream, true);
    relay(impl, client, upstream);
    trackFd(impl, upstream, false);
    ::close(upstream);
  }
  trackFd(impl, client, false);
  ::close(client);
}

void acceptLoop(const std::shared_ptr<TestProxy::Impl>& impl) {
  while (!impl->stopping.load()) {
    pollfd p{impl->listenFd, POLLIN, 0};
    if (::poll(&p, 1, kPollMillis) <= 0) continue;
    const int client = ::accept4(impl->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // The socket is listed before its worker starts, because the worker takes it off the list when
    // it ends. The captured shared_ptr keeps the state alive for as long as the thread needs it.
    std::lock_guard lock(impl->mu);
    impl->liveFds.push_back(client);
    impl->workers.emplace_back([impl, client] {
      // An exception leaving a thread's function would end the whole process through
      // std::terminate.
      try {
        serveClient(*impl, client);
      } catch (...) {
      }
    });
  }
}

}  // namespace

TestProxy::TestProxy(Kind kind) : impl_(std::make_shared<Impl>()) {
  impl_->kind = kind;
}

TestProxy::~TestProxy() {
  // A std::thread destroyed while joinable terminates the process, so the threads are joined here;
  // after an earlier Stop this returns at once.
  Stop();
}

Status TestProxy::Start(int port) {
  // A listenFd of 0 or more is what marks the proxy as running; Stop sets it back to -1, after
  // which Start may be called again.
  if (impl_->listenFd >= 0) return Fail("the test proxy is already running");
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("the test proxy could not open a socket");
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    ::close(fd);
    return Fail("the test proxy could not listen on 127.0.0.1:" + std::to_string(port));
  }
  impl_->listenFd = fd;
  // Taken from getsockname, since with port 0 the system picks the number during bind.
  impl_->port = ntohs(addr.sin_port);
  // An earlier Stop left this true, so it must be cleared before the thread starts or the accept
  // loop would end at once.
  impl_->stopping = false;
  impl_->acceptThread = std::thread([impl = impl_] { acceptLoop(impl); });
  return Ok();
}

void TestProxy::Stop() {
  if (impl_->listenFd < 0) return;
  impl_->stopping = true;
  // Joined first, so no worker or client socket can be added while the lists are taken below.
  impl_->acceptThread.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mu);
    // Shut down but not closed: this wakes a worker blocked on the socket, and the worker still
    // closes it itself.
    for (int fd : impl_->liveFds) ::shutdown(fd, SHUT_RDWR);
    workers.swap(impl_->workers);
  }
  // Joined without the lock, because each worker takes mu on its way out and would otherwise wait
  // forever.
  for (std::thread& worker : workers) worker.join();
  ::close(impl_->listenFd);
  impl_->listenFd = -1;
}

int TestProxy::Port() const {
  return impl_->port;
}

std::string TestProxy::Url() const {
  // The "socks5h" scheme tells the client to leave name resolution to the proxy, so Targets sees
  // the name and not an address.
  return std::string(impl_->kind == Kind::kSocks5 ? "socks5h" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->port);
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
