// Before each test of a CorePorts suite, waits until no program listens on the
// fixed loopback ports 22080-22085 any more. The suites run one at a time, but
// a core a previous test stopped can still be ending when the next one starts
// and would hold its ports for a moment.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>
#include <thread>

namespace {

bool listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return open;
}

bool anyFixedPortListening() {
  for (int port = 22080; port <= 22085; ++port) {
    if (listening(port)) return true;
  }
  return false;
}

class CorePortsGuard : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& test) override {
    if (!std::string_view(test.test_suite_name()).starts_with("CorePorts")) return;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (anyFixedPortListening() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

const bool kInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new CorePortsGuard);
  return true;
}();

}  // namespace
