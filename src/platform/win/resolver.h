#pragma once

// Winsock for the backend: started once, and host names resolved within a
// limit (GetAddrInfoW has none of its own that works everywhere, so it runs on
// a thread of its own that a late answer is left to).

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"

namespace velmora::platform::win {

// WSAStartup, once for the process; its failure, once and for all.
Status StartWinsock();

struct SocketAddress {
  sockaddr_storage address{};
  int length = 0;
};

// The addresses of `host` (a name or an address) at `port` for TCP, in the
// resolver's order; `family` AF_INET, AF_INET6 or AF_UNSPEC. Errors: "no such
// host" for a name without addresses of that family, "i/o timeout"
// (std::errc::timed_out) when `deadline` passed first, the resolver's reason
// otherwise.
Result<std::vector<SocketAddress>> Resolve(const std::string& host, int port, int family,
                                           clock::Monotonic deadline);

}  // namespace velmora::platform::win
