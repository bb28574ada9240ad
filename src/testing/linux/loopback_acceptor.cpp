#include "testing/loopback_acceptor.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora::testing {
namespace {

constexpr int kAcceptPollMillis = 50;

}  // namespace

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
    // the test process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

LoopbackAcceptor::~LoopbackAcceptor() {
  Stop();
}

Status LoopbackAcceptor::Start(int port, Serve serve, std::string_view what) {
  if (listenFd_ >= 0) return Fail(std::string(what) + " is already running");
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(std::string(what) + " could not open a socket");
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  // With port 0 the system picks a free port at bind, and getsockname reads it back into `addr`
  // for port_.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    ::close(fd);
    return Fail(std::string(what) + " could not listen on 127.0.0.1:" + std::to_string(port));
  }
  serve_ = std::move(serve);
  listenFd_ = fd;
  port_ = ntohs(addr.sin_port);
  stopping_ = false;
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return Ok();
}

void LoopbackAcceptor::Stop() {
  if (listenFd_ < 0) return;
  stopping_ = true;
  // Once the accept thread is joined, no new worker can appear behind the swap below.
  acceptThread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // Shutdown wakes workers blocked in a read or write on the socket; closing stays with the
    // worker.
    for (int fd : liveFds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  // Joined without the lock, because each worker takes mu_ in Untrack before it ends.
  for (std::thread& worker : workers) worker.join();
  ::close(listenFd_);
  listenFd_ = -1;
}

void LoopbackAcceptor::Track(int fd) {
  std::lock_guard lock(mu_);
  liveFds_.push_back(fd);
}

void LoopbackAcceptor::Untrack(int fd) {
  std::lock_guard lock(mu_);
  std::erase(liveFds_, fd);
}

void LoopbackAcceptor::acceptLoop() {
  while (!stopping_.load()) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, kAcceptPollMillis) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Held until the worker is stored, so its Untrack cannot run before the list is complete.
    std::lock_guard lock(mu_);
    liveFds_.push_back(fd);
    workers_.emplace_back([this, fd] {
      try {
        serve_(fd);
      } catch (...) {
      }
      // Untracked before the close: the system may reuse the number at once, and Stop would then
      // shut down a stranger's descriptor.
      Untrack(fd);
      ::close(fd);
    });
  }
}

}  // namespace velmora::testing
