#pragma once

// Tests of the local server that send it raw bytes: a TCP connection to
// 127.0.0.1, closed when it goes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "testing/loopback_acceptor.h"

namespace velmora::app::testing {

class RawConnection {
 public:
  // `connectLimit`: how long the connection may take to open.
  explicit RawConnection(int port,
                         std::chrono::milliseconds connectLimit = std::chrono::seconds(60))
      : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const timeval opening{static_cast<time_t>(connectLimit.count() / 1000),
                          static_cast<suseconds_t>(connectLimit.count() % 1000 * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &opening, sizeof opening);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // Only guards: a reply that never comes fails the test instead of hanging it.
    const timeval limit{60, 0};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~RawConnection() { close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  // How long Reply waits for the next bytes (60 s unless set).
  void SetReplyLimit(std::chrono::seconds limit) {
    const timeval wait{static_cast<time_t>(limit.count()), 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  bool Send(std::string_view bytes) { return ::velmora::testing::SendAll(fd_, bytes); }
  // Everything the server sends until it closes the connection.
  std::string Reply() {
    std::string reply;
    char buffer[4096];
    for (;;) {
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return reply;
      reply.append(buffer, static_cast<size_t>(n));
    }
  }
  // One byte of the reply: 1, or 0 when the server closed, -1 on a failure.
  ssize_t ReceiveByte(char& c) { return recv(fd_, &c, 1, 0); }
  // True once the server has closed the connection (without waiting).
  bool ClosedByPeer() {
    char c = 0;
    const ssize_t n = recv(fd_, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  int fd_;
  bool connected_ = false;
};

// The status of a reply, -1 when it has none.
inline int StatusOf(const std::string& reply) {
  if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) return -1;
  return std::atoi(reply.c_str() + 9);
}

}  // namespace velmora::app::testing
