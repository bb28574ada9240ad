#include "testing/silent_server.h"

#include <sys/socket.h>

namespace velmora::testing {

Status SilentServer::Start() {
  return acceptor_.Start(
      0,
      [](int fd) {
        // Reads until the client goes or Stop shuts the socket down.
        char buffer[4096];
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
      },
      "silent server");
}

std::string SilentServer::HostPort() const {
  return "127.0.0.1:" + std::to_string(Port());
}

}  // namespace velmora::testing
