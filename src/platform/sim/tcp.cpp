#include "platform/tcp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <string>
#include <utility>

#include "platform/sim/sim.h"

namespace velmora::platform {
namespace {

// Connects `fd` to `address` before `deadline`; true once the connection is open.
bool connectBefore(int fd, const sockaddr* address, socklen_t size, clock::Monotonic deadline) {
  if (::connect(fd, address, size) == 0) return true;
  if (errno != EINPROGRESS) return false;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::Now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd entry{fd, POLLOUT, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
}

// One name lookup handed to the resolver's own thread (getaddrinfo_a). It is
// owned twice: by the caller waiting for it and by the completion notice; the
// last of the two to let go frees it, so a caller that stops waiting at its
// deadline leaves nothing behind that the resolver could still write into.
struct PendingLookup {
  std::string name;
  std::string service;
  addrinfo hints{};
  gaicb request{};
  std::atomic<int> owners{2};
};

void release(PendingLookup* lookup) {
  if (lookup->owners.fetch_sub(1) != 1) return;
  if (lookup->request.ar_result != nullptr) ::freeaddrinfo(lookup->request.ar_result);
  delete lookup;
}

void lookupDone(sigval value) {
  release(static_cast<PendingLookup*>(value.sival_ptr));
}

// The addresses of `name` at `service`, looked up before `deadline`; null when
// the lookup fails or has not answered by then (it is cancelled, or left to end
// on the resolver's thread). The caller frees the list with freeaddrinfo.
addrinfo* resolveBefore(const std::string& name, const std::string& service,
                        clock::Monotonic deadline) {
  // The simulation's slow resolver: a delay injected for "getaddrinfo" is how
  // long the answer for a name takes (an address needs no answer); one past the
  // deadline means no answer in time.
  in6_addr numeric{};
  const bool isAddress = ::inet_pton(AF_INET, name.c_str(), &numeric) == 1 ||
                         ::inet_pton(AF_INET6, name.c_str(), &numeric) == 1;
  if (const auto slow = sim::FaultDelay("getaddrinfo"); slow.count() > 0 && !isAddress) {
    if (clock::Now() + slow > deadline) {
      clock::SleepFor(deadline - clock::Now());
      return nullptr;
    }
    clock::SleepFor(slow);
  }

  auto* lookup = new PendingLookup;
  lookup->name = name;
  lookup->service = service;
  lookup->hints.ai_family = AF_UNSPEC;
  lookup->hints.ai_socktype = SOCK_STREAM;
  lookup->request.ar_name = lookup->name.c_str();
  lookup->request.ar_service = lookup->service.c_str();
  lookup->request.ar_request = &lookup->hints;
  sigevent notice{};
  notice.sigev_notify = SIGEV_THREAD;
  notice.sigev_notify_function = lookupDone;
  notice.sigev_value.sival_ptr = lookup;
  gaicb* list[1] = {&lookup->request};
  if (::getaddrinfo_a(GAI_NOWAIT, list, 1, &notice) != 0) {
    delete lookup;
    return nullptr;
  }
  while (::gai_error(&lookup->request) == EAI_INPROGRESS) {
    const auto left = deadline - clock::Now();
    if (left <= clock::Duration::zero()) break;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    (void)::gai_suspend(list, 1, &wait);
  }
  const int outcome = ::gai_error(&lookup->request);
  if (outcome == EAI_INPROGRESS) {
    // A cancelled lookup sends no completion notice: both holds end here.
    if (::gai_cancel(&lookup->request) == EAI_CANCELED) release(lookup);
    release(lookup);
    return nullptr;
  }
  addrinfo* found = nullptr;
  if (outcome == 0) found = std::exchange(lookup->request.ar_result, nullptr);
  release(lookup);
  return found;
}

}  // namespace

bool TcpConnects(std::string_view host, int port, clock::Duration limit) {
  if (port < 1 || port > 65535 || host.empty()) return false;
  const auto deadline = clock::Now() + limit;
  // The name lookup counts against the same limit as the connection.
  addrinfo* found = resolveBefore(std::string(host), std::to_string(port), deadline);
  if (found == nullptr) return false;
  bool open = false;
  for (addrinfo* entry = found; entry != nullptr && !open; entry = entry->ai_next) {
    int fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                      entry->ai_protocol);
    if (fd < 0) continue;
    open = connectBefore(fd, entry->ai_addr, entry->ai_addrlen, deadline);
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return open;
}

bool LoopbackPortAccepts(int port, clock::Duration limit) {
  if (port < 1 || port > 65535) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    open = true;
  } else if (errno == EINPROGRESS) {
    const auto deadline = clock::Now() + limit;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::Now());
      if (left.count() < 0) left = std::chrono::milliseconds(0);
      pollfd entry{fd, POLLOUT, 0};
      int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready > 0) {
        int error = 0;
        socklen_t size = sizeof error;
        open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
      }
      break;
    }
  }
  ::close(fd);
  return open;
}

}  // namespace velmora::platform
