#include "session/network_change.h"

#include <mutex>

namespace velmora::session {

namespace {

// Guards every network change of the process (see the header); taken only by
// RunNetworkChange.
std::mutex networkChangeMu;

}  // namespace

void RunNetworkChange(const std::function<void()>& change) {
  std::lock_guard lock(networkChangeMu);
  if (change) change();
}

}  // namespace velmora::session
