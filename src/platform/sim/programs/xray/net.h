#pragma once

// Socket helpers of the core stand-in: listeners, outgoing connections bound
// to a local address, reads and writes with deadlines, and the copy loop that
// relays one connection both ways.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sim/programs/xray/core_config.h"

namespace velmora::core_standin {

using Clock = std::chrono::steady_clock;

// A TCP socket bound to host:port but not yet listening, so that connections
// to it are still refused.
struct BoundSocket {
  int fd;
  std::string where;  // host:port as the error texts show it
};
// Binds host:port, or gives the reason it could not be bound (a port another
// program listens on cannot be bound).
std::expected<BoundSocket, std::string> Bind(const std::string& host, int port);
// Starts accepting connections on a bound socket; the failure text if not.
std::optional<std::string> StartListening(const BoundSocket& socket);

// Resolves a name (or a literal address) to its addresses.
std::vector<IpAddress> Resolve(const std::string& host);

// The outcome of dialing, in the terms of a SOCKS5 reply.
enum class DialError : uint8_t {
  kGeneral = 1,
  kNotAllowed = 2,
  kNetworkUnreachable = 3,
  kHostUnreachable = 4,
  kRefused = 5,
  kTimedOut = 6,
};

// Connects to host:port within the deadline, trying each address in turn; with
// `local` set, the socket is bound to that address first (only addresses of its
// family are tried).
std::expected<int, DialError> ConnectTcp(const std::string& host, int port,
                                         const std::optional<IpAddress>& local,
                                         Clock::time_point deadline);

// Writes all of `data`; false when the peer is gone.
bool SendAll(int fd, std::string_view data);
// Reads exactly `size` bytes before the deadline.
bool RecvExact(int fd, void* out, size_t size, Clock::time_point deadline);
// Reads what is available (at most `size` bytes) before the deadline; 0 at the
// end of the stream, -1 on error or time-out.
long RecvSome(int fd, void* out, size_t size, Clock::time_point deadline);
// Reads up to and including the first "\r\n\r\n", at most `limit` bytes; bytes
// read past it are left in `rest`.
std::optional<std::string> RecvHead(int fd, size_t limit, Clock::time_point deadline,
                                    std::string& rest);

// Copies bytes both ways between `client` and `upstream` until both directions
// end, adding what went each way to the counters. When one direction ends, the
// other gets a short grace period before both sockets are shut down, so a peer
// that never closes cannot hold the connection open for ever.
void Relay(int client, int upstream, std::atomic<uint64_t>& uplink,
           std::atomic<uint64_t>& downlink);

// A host name that is safe to route and resolve: no control characters, blanks
// or NUL bytes (which would make the resolver see another name than the rules).
bool ValidHostName(std::string_view host);

}  // namespace velmora::core_standin
