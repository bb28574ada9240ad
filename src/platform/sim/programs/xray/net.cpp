#include "platform/sim/programs/xray/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace velmora::core_standin {
namespace {

constexpr size_t kRelayBuffer = 32 * 1024;
// How long the other direction of a relay may go on once one has ended.
constexpr auto kRelayGrace = std::chrono::seconds(2);

int millisLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Waits until fd has `events`; false on time-out or error.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int left = millisLeft(deadline);
    if (left == 0) return false;
    const int ready = ::poll(&p, 1, left);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

sockaddr_storage socketAddress(const IpAddress& address, int port, socklen_t& size) {
  sockaddr_storage storage{};
  if (address.v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&in6->sin6_addr, address.bytes.data(), 16);
    size = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&in4->sin_addr, address.bytes.data(), 4);
    size = sizeof(sockaddr_in);
  }
  return storage;
}

DialError dialErrorOf(int err) {
  switch (err) {
    case ECONNREFUSED:
      return DialError::kRefused;
    case ENETUNREACH:
      return DialError::kNetworkUnreachable;
    case EHOSTUNREACH:
      return DialError::kHostUnreachable;
    case ETIMEDOUT:
      return DialError::kTimedOut;
    default:
      return DialError::kGeneral;
  }
}

// One connection attempt to one address.
std::expected<int, DialError> connectOne(const IpAddress& address, int port,
                                         const std::optional<IpAddress>& local,
                                         Clock::time_point deadline) {
  const int fd =
      ::socket(address.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(DialError::kGeneral);
  if (local) {
    socklen_t size = 0;
    sockaddr_storage bindTo = socketAddress(*local, 0, size);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&bindTo), size) != 0) {
      ::close(fd);
      return std::unexpected(DialError::kGeneral);
    }
  }
  socklen_t size = 0;
  sockaddr_storage to = socketAddress(address, port, size);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), size) != 0) {
    if (errno != EINPROGRESS) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(dialErrorOf(err));
    }
    if (!waitFor(fd, POLLOUT, deadline)) {
      ::close(fd);
      return std::unexpected(DialError::kTimedOut);
    }
    int err = 0;
    socklen_t errSize = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errSize) != 0 || err != 0) {
      ::close(fd);
      return std::unexpected(dialErrorOf(err));
    }
  }
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  return fd;
}

std::string endpointText(const IpAddress& address, const std::string& host, int port) {
  return address.v6 ? "[" + host + "]:" + std::to_string(port) : host + ":" + std::to_string(port);
}

}  // namespace

std::expected<BoundSocket, std::string> Bind(const std::string& host, int port) {
  const std::optional<IpAddress> address = ParseIp(host);
  if (!address) return std::unexpected(host + " is not an IP address");
  const int fd = ::socket(address->v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  // Lets a restarted core take its port back while old connections linger in
  // TIME_WAIT; a port another program listens on still cannot be bound.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  socklen_t size = 0;
  sockaddr_storage at = socketAddress(*address, port, size);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), size) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected("listen tcp " + endpointText(*address, host, port) + ": " +
                           std::strerror(err));
  }
  return BoundSocket{fd, endpointText(*address, host, port)};
}

std::optional<std::string> StartListening(const BoundSocket& socket) {
  if (::listen(socket.fd, 128) != 0) {
    return "listen tcp " + socket.where + ": " + std::strerror(errno);
  }
  return std::nullopt;
}

std::vector<IpAddress> Resolve(const std::string& host) {
  if (std::optional<IpAddress> literal = ParseIp(host)) return {*literal};
  std::vector<IpAddress> out;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return out;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    IpAddress address;
    if (a->ai_family == AF_INET) {
      std::memcpy(address.bytes.data(), &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, 4);
    } else if (a->ai_family == AF_INET6) {
      std::memcpy(address.bytes.data(), &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr,
                  16);
      address.v6 = true;
      // Keeps an IPv4-mapped answer as IPv4.
      if (std::optional<IpAddress> plain = ParseIp(FormatIp(address))) address = *plain;
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  ::freeaddrinfo(found);
  return out;
}

std::expected<int, DialError> ConnectTcp(const std::string& host, int port,
                                         const std::optional<IpAddress>& local,
                                         Clock::time_point deadline) {
  std::vector<IpAddress> addresses = Resolve(host);
  if (addresses.empty()) return std::unexpected(DialError::kHostUnreachable);
  DialError last = DialError::kHostUnreachable;
  for (const IpAddress& address : addresses) {
    if (local && local->v6 != address.v6) continue;
    std::expected<int, DialError> fd = connectOne(address, port, local, deadline);
    if (fd) return fd;
    last = fd.error();
    if (Clock::now() >= deadline) break;
  }
  return std::unexpected(last);
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

long RecvSome(int fd, void* out, size_t size, Clock::time_point deadline) {
  for (;;) {
    if (!waitFor(fd, POLLIN, deadline)) return -1;
    const ssize_t n = ::recv(fd, out, size, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return n;
  }
}

bool RecvExact(int fd, void* out, size_t size, Clock::time_point deadline) {
  auto* bytes = static_cast<unsigned char*>(out);
  while (size > 0) {
    const long n = RecvSome(fd, bytes, size, deadline);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> RecvHead(int fd, size_t limit, Clock::time_point deadline,
                                    std::string& rest) {
  std::string data;
  char chunk[4096];
  for (;;) {
    const size_t from = data.size() < 3 ? 0 : data.size() - 3;
    const long n = RecvSome(fd, chunk, sizeof chunk, deadline);
    if (n <= 0) return std::nullopt;
    data.append(chunk, static_cast<size_t>(n));
    const size_t end = data.find("\r\n\r\n", from);
    if (end != std::string::npos) {
      rest = data.substr(end + 4);
      data.resize(end + 4);
      return data;
    }
    if (data.size() > limit) return std::nullopt;
  }
}

void Relay(int client, int upstream, std::atomic<uint64_t>& uplink,
           std::atomic<uint64_t>& downlink) {
  struct Finish {
    std::mutex mu;  // guards done
    std::condition_variable changed;
    int done = 0;
  };
  Finish finish;
  // The direction that ends first gives the other one the grace period, then
  // shuts both sockets down so that its pump ends too.
  auto pump = [&finish, client, upstream](int from, int to, std::atomic<uint64_t>& counter) {
    std::unique_ptr<char[]> buffer(new char[kRelayBuffer]);
    for (;;) {
      const ssize_t n = ::recv(from, buffer.get(), kRelayBuffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (!SendAll(to, std::string_view(buffer.get(), static_cast<size_t>(n)))) break;
      counter += static_cast<uint64_t>(n);
    }
    ::shutdown(to, SHUT_WR);
    std::unique_lock lock(finish.mu);
    if (++finish.done == 2) {
      finish.changed.notify_all();
      return;
    }
    if (!finish.changed.wait_for(lock, kRelayGrace, [&] { return finish.done == 2; })) {
      ::shutdown(client, SHUT_RDWR);
      ::shutdown(upstream, SHUT_RDWR);
    }
  };
  std::thread up([&] { pump(client, upstream, uplink); });
  pump(upstream, client, downlink);
  up.join();
}

bool ValidHostName(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  for (char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  return true;
}

}  // namespace velmora::core_standin
