#pragma once

// WinHTTP speaks to HTTP proxies only, while the core's local inbounds that
// probes, exit-address checks and pings go through are SOCKS5 ones. The bridge
// is a loopback HTTP proxy of our own in between: for each connection WinHTTP
// opens to it, it opens the way through the SOCKS5 proxy (no authentication)
// and relays the bytes. A CONNECT (https) becomes a tunnel that WinHTTP may
// keep for later requests to the same server; a plain http request goes out in
// origin form with "Connection: close" on both sides, so that a proxy
// connection never carries a request for another server.
//
// One bridge serves one Session (one call at a time); the failures of opening
// a way are kept for the client, which reports them in place of what WinHTTP
// made of the bridge's 502.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/error.h"

namespace velmora::http {

class SocksBridge {
 public:
  // `proxy`: "socks5h://HOST:PORT" (names handed to the proxy) or
  // "socks5://HOST:PORT" (names resolved here); without a port, 1080. Errors
  // are the HTTP client's: kInvalidRequest for an address it cannot use,
  // kTransport when no listening socket could be made.
  static Result<std::unique_ptr<SocksBridge>> Start(const std::string& proxy);
  ~SocksBridge();
  SocksBridge(const SocksBridge&) = delete;
  SocksBridge& operator=(const SocksBridge&) = delete;

  // The address it was started for.
  const std::string& proxy() const;
  // "127.0.0.1:PORT": the HTTP proxy to hand WinHTTP.
  std::string ListenAddress() const;

  // Starts a hop: ways opened from now on must reach the SOCKS5 proxy and have
  // it connect within `reachLimit` (zero: no limit of their own), and earlier
  // failures are forgotten.
  void BeginHop(clock::Duration reachLimit);
  // The first failure to open a way since BeginHop: a kTransport or kTimeout
  // error of the HTTP client.
  std::optional<Error> HopFailure();

  struct State;

 private:
  explicit SocksBridge(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace velmora::http
