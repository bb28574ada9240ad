#pragma once

// Loopback proxies for tests: a SOCKS5 proxy (no authentication, CONNECT only)
// and an HTTP proxy (CONNECT only). Each relays TCP connections to their
// targets and records them, so a test can tell that a request really went
// through the proxy and how many connections it took.

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace velmora::testing {

class TestProxy {
 public:
  enum class Kind { kSocks5, kHttpConnect };

  explicit TestProxy(Kind kind);
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  // Listens on 127.0.0.1:port (0: a free port) and serves on threads of its own.
  Status Start(int port = 0);
  // Closes the listener and every relayed connection, and waits for them.
  void Stop();

  int Port() const;
  // "socks5h://127.0.0.1:PORT" or "http://127.0.0.1:PORT".
  std::string Url() const;
  // Connections relayed to their target so far.
  int Connections() const;
  // The target of every relayed connection, as the client named it
  // ("localhost:443", "127.0.0.1:8443", "[::1]:443"), in order.
  std::vector<std::string> Targets() const;

  // The proxy's state, shared with its threads (defined in the source file).
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::testing
