#include "platform/tcp.h"

#include <string>

#include "platform/win/resolver.h"

namespace velmora::platform {
namespace {

// Connects a fresh socket to `address` before `deadline`; true once the
// connection is open. The socket is closed again at once.
bool connectsBefore(const win::SocketAddress& address, clock::Monotonic deadline) {
  const SOCKET s = socket(address.address.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  u_long nonBlocking = 1;
  bool open = false;
  if (ioctlsocket(s, FIONBIO, &nonBlocking) == 0) {
    if (connect(s, reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0) {
      open = true;
    } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
      const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - clock::Now());
      const int64_t micros = std::max<int64_t>(0, left.count());
      timeval wait{static_cast<long>(micros / 1000000), static_cast<long>(micros % 1000000)};
      // A refused connection is reported in the exception set.
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      FD_SET(s, &failed);
      open = select(0, nullptr, &writable, &failed, &wait) > 0 && FD_ISSET(s, &writable) &&
             !FD_ISSET(s, &failed);
    }
  }
  closesocket(s);
  return open;
}

}  // namespace

bool LoopbackPortAccepts(int port, clock::Duration limit) {
  if (port < 1 || port > 65535 || !win::StartWinsock()) return false;
  win::SocketAddress loopback;
  auto& in = reinterpret_cast<sockaddr_in&>(loopback.address);
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<u_short>(port));
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  loopback.length = sizeof(sockaddr_in);
  return connectsBefore(loopback, clock::Now() + limit);
}

bool TcpConnects(std::string_view host, int port, clock::Duration limit) {
  if (port < 1 || port > 65535 || host.empty()) return false;
  // The name lookup counts against the same limit as the connection.
  const auto deadline = clock::Now() + limit;
  auto addresses = win::Resolve(std::string(host), port, AF_UNSPEC, deadline);
  if (!addresses) return false;
  for (const win::SocketAddress& address : *addresses) {
    if (connectsBefore(address, deadline)) return true;
  }
  return false;
}

}  // namespace velmora::platform
