#include "platform/tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace velmora::platform {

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
