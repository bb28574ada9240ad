#pragma once

// A loopback HTTP server that drops every connection after a fixed number of
// answers although its answers never say so (no "Connection: close"): a client
// keeps the connection for its next request and finds it closed. The request
// that comes next on such a connection is read and logged before the close but
// never answered, as when a server drops an idle connection just as the client
// reuses it, so the server has seen a request the client got no answer to.

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace velmora::testing {

class ClosingServer {
 public:
  // Each connection gets `answersPerConnection` answers ("200 OK", body "ok"),
  // then the next request on it is read and the connection closed.
  explicit ClosingServer(int answersPerConnection = 1);
  ~ClosingServer();
  ClosingServer(const ClosingServer&) = delete;
  ClosingServer& operator=(const ClosingServer&) = delete;

  // Listens on 127.0.0.1 and a free port, serving each connection on a thread
  // of its own.
  Status Start();
  // Closes the listener and every connection, and waits for their threads.
  void Stop();

  // "http://127.0.0.1:PORT", without a final slash.
  std::string BaseUrl() const;
  // Every request read, in order, as "<connection> <method> <target>", with
  // " unanswered" after one that was closed on; connections count from 1.
  std::vector<std::string> Log() const;

  // The server's state, shared with its threads (defined in the source file).
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::testing
