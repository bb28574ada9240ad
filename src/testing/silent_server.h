#pragma once

// A loopback server that accepts every connection, reads whatever the client
// sends and never answers: a proxy that never replies to the greeting, or a TLS
// server that never sends its hello, so a client stalls at that step until
// its own limit ends the call.

#include <string>

#include "common/error.h"
#include "testing/loopback_acceptor.h"

namespace velmora::testing {

class SilentServer {
 public:
  SilentServer() = default;
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  // Listens on 127.0.0.1 and a free port.
  Status Start();
  // Closes the listener and every connection, and waits for their threads.
  void Stop() { acceptor_.Stop(); }

  int Port() const { return acceptor_.Port(); }
  // "127.0.0.1:PORT".
  std::string HostPort() const;

 private:
  LoopbackAcceptor acceptor_;
};

}  // namespace velmora::testing
