#include "platform/win/resolver.h"

#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/win/wide.h"
#include "platform/win/win_error.h"

namespace velmora::platform::win {
namespace {

// The longest single wait while the deadline (on the system clock, which tests
// may fake) is watched.
constexpr auto kSlice = std::chrono::milliseconds(50);

// One lookup, owned by the caller and by the thread that runs it: a caller
// gone at its deadline leaves the thread nothing freed to write into.
struct PendingLookup {
  std::mutex mu;
  std::condition_variable done;
  // Guarded by mu.
  bool finished = false;
  int rc = 0;
  std::vector<SocketAddress> found;
};

void runLookup(const std::shared_ptr<PendingLookup>& lookup, const std::wstring& host,
               const std::wstring& service, int family) {
  ADDRINFOW hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ADDRINFOW* list = nullptr;
  const int rc = GetAddrInfoW(host.c_str(), service.c_str(), &hints, &list);
  std::vector<SocketAddress> found;
  for (ADDRINFOW* entry = list; rc == 0 && entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress a;
    std::memcpy(&a.address, entry->ai_addr, entry->ai_addrlen);
    a.length = static_cast<int>(entry->ai_addrlen);
    found.push_back(a);
  }
  if (list != nullptr) FreeAddrInfoW(list);
  std::lock_guard lock(lookup->mu);
  lookup->rc = rc;
  lookup->found = std::move(found);
  lookup->finished = true;
  lookup->done.notify_all();
}

}  // namespace

Status StartWinsock() {
  static std::once_flag once;
  static int failure = 0;
  std::call_once(once, [] {
    WSADATA data;
    failure = WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (failure != 0) return Fail(WinError("WSAStartup", static_cast<uint32_t>(failure)));
  return Ok();
}

Result<std::vector<SocketAddress>> Resolve(const std::string& host, int port, int family,
                                           clock::Monotonic deadline) {
  if (auto ok = StartWinsock(); !ok) return Fail(ok.error());
  const auto timedOut = [] { return Error("i/o timeout", std::make_error_code(std::errc::timed_out)); };
  // No time left: not even an answer at hand would come in time.
  if (deadline <= clock::Now()) return Fail(timedOut());
  auto lookup = std::make_shared<PendingLookup>();
  try {
    std::thread(runLookup, lookup, Wide(host), std::to_wstring(port), family).detach();
  } catch (const std::system_error& e) {
    return Fail(std::string("resolver thread: ") + e.what());
  }
  std::unique_lock lock(lookup->mu);
  while (!lookup->finished) {
    const auto left = deadline - clock::Now();
    if (left <= clock::Duration::zero()) return Fail(timedOut());
    lookup->done.wait_for(lock, std::min<clock::Duration>(left, kSlice));
  }
  switch (lookup->rc) {
    case 0:
      break;
    case WSAHOST_NOT_FOUND:
    case WSANO_DATA:
    case WSAEAFNOSUPPORT:
      return Fail("no such host");
    default:
      return Fail(WinErrorReason(static_cast<uint32_t>(lookup->rc)));
  }
  if (lookup->found.empty()) return Fail("no such host");
  return std::move(lookup->found);
}

}  // namespace velmora::platform::win
