#include "platform/tcp.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/win/resolver.h"

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;

// A socket bound to a free loopback port, listening or not.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(const char* address, bool listening) {
    EXPECT_TRUE(win::StartWinsock());
    win::SocketAddress at;
    const int family = std::string_view(address).find(':') != std::string_view::npos ? AF_INET6
                                                                                       : AF_INET;
    at.length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    at.address.ss_family = static_cast<ADDRESS_FAMILY>(family);
    void* raw = family == AF_INET
                    ? static_cast<void*>(&reinterpret_cast<sockaddr_in&>(at.address).sin_addr)
                    : static_cast<void*>(&reinterpret_cast<sockaddr_in6&>(at.address).sin6_addr);
    inet_pton(family, address, raw);
    socket_ = socket(family, SOCK_STREAM, IPPROTO_TCP);
    if (socket_ == INVALID_SOCKET ||
        bind(socket_, reinterpret_cast<sockaddr*>(&at.address), at.length) != 0 ||
        (listening && listen(socket_, 8) != 0) ||
        getsockname(socket_, reinterpret_cast<sockaddr*>(&at.address), &at.length) != 0) {
      return;
    }
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(at.address).sin_port
                                    : reinterpret_cast<sockaddr_in6&>(at.address).sin6_port);
  }
  ~LoopbackSocket() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
  }
  int port() const { return port_; }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  int port_ = 0;
};

TEST(WinTcp, ConnectsOnlyWhereSomethingListens) {
  LoopbackSocket listener("127.0.0.1", true);
  // Bound but not listening: nobody accepts there.
  LoopbackSocket silent("127.0.0.1", false);
  ASSERT_NE(listener.port(), 0);
  ASSERT_NE(silent.port(), 0);
  EXPECT_TRUE(LoopbackPortAccepts(listener.port(), 10s));
  EXPECT_FALSE(LoopbackPortAccepts(silent.port(), 10s));
  for (int port : {0, -1, 65536}) EXPECT_FALSE(LoopbackPortAccepts(port, 1s)) << port;

  EXPECT_TRUE(TcpConnects("127.0.0.1", listener.port(), 10s));
  EXPECT_TRUE(TcpConnects("localhost", listener.port(), 10s));
  EXPECT_FALSE(TcpConnects("127.0.0.1", silent.port(), 10s));
  EXPECT_FALSE(TcpConnects("", listener.port(), 1s));
  EXPECT_FALSE(TcpConnects("127.0.0.1", 0, 1s));

  LoopbackSocket listener6("::1", true);
  if (listener6.port() != 0) {
    EXPECT_TRUE(TcpConnects("::1", listener6.port(), 10s));
  }
}

}  // namespace
}  // namespace velmora::platform
