#pragma once

// The listening half shared by the hand-written loopback servers and proxies of
// the tests: a socket on 127.0.0.1 whose connections are each served on a
// thread of their own until Stop, which ends them all and waits for them.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"

namespace velmora::testing {

// Sends all of `data`; false when the peer is gone.
bool SendAll(int fd, std::string_view data);

class LoopbackAcceptor {
 public:
  // Serves one accepted socket; the socket is closed once it returns.
  using Serve = std::function<void(int fd)>;

  LoopbackAcceptor() = default;
  ~LoopbackAcceptor();
  LoopbackAcceptor(const LoopbackAcceptor&) = delete;
  LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

  // Listens on 127.0.0.1:port (0: a free port); `what` names the server in
  // errors.
  Status Start(int port, Serve serve, std::string_view what);
  // Closes the listener, shuts down every socket still served or tracked so
  // that the threads serving them return, and waits for those threads.
  void Stop();

  int Port() const { return port_; }
  bool Stopping() const { return stopping_.load(); }
  // A socket a serving thread opened itself (a proxy's upstream) that Stop
  // must shut down too, until it is untracked.
  void Track(int fd);
  void Untrack(int fd);

 private:
  void acceptLoop();

  Serve serve_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  // Guards workers_ and liveFds_.
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> liveFds_;
};

}  // namespace velmora::testing
