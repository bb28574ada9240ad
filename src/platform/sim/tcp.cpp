#include "platform/tcp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace velmora::platform {
namespace {

// Connects `fd` to `address` before `deadline`; true once the connection is open.
bool connectBefore(int fd, const sockaddr* address, socklen_t size, clock::Monotonic deadline) {
  if (::connect(fd, address, size) == 0) return true;
  if (errno != EINPROGRESS) return false;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::Now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd entry{fd, POLLOUT, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
}

}  // namespace

bool TcpConnects(std::string_view host, int port, clock::Duration limit) {
  if (port < 1 || port > 65535 || host.empty()) return false;
  const auto deadline = clock::Now() + limit;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string name(host);
  const std::string service = std::to_string(port);
  if (::getaddrinfo(name.c_str(), service.c_str(), &hints, &found) != 0) return false;
  bool open = false;
  for (addrinfo* entry = found; entry != nullptr && !open; entry = entry->ai_next) {
    int fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                      entry->ai_protocol);
    if (fd < 0) continue;
    open = connectBefore(fd, entry->ai_addr, entry->ai_addrlen, deadline);
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return open;
}

bool LoopbackPortAccepts(int port, clock::Duration limit) {
  if (port < 1 || port > 65535) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    open = true;
  } else if (errno == EINPROGRESS) {
    const auto deadline = clock::Now() + limit;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::Now());
      if (left.count() < 0) left = std::chrono::milliseconds(0);
      pollfd entry{fd, POLLOUT, 0};
      int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready > 0) {
        int error = 0;
        socklen_t size = sizeof error;
        open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
      }
      break;
    }
  }
  ::close(fd);
  return open;
}

}  // namespace velmora::platform
