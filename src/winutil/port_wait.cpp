/*
 * Both waits poll with one short connection attempt against a deadline fixed on entry; the
 * readiness wait also watches the child's exit signal.
 */
#include "winutil/port_wait.h"

#include <chrono>

#include <fmt/format.h>

#include "platform/tcp.h"

namespace velmora::winutil {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectLimit = 150ms;
constexpr auto kReleasePollInterval = 75ms;
constexpr auto kReadyPollInterval = 100ms;

}  // namespace

bool localPortListening(int port) {
  return platform::LoopbackPortAccepts(port, kConnectLimit);
}

bool waitForLocalPortRelease(int port, clock::Duration limit) {
  const auto deadline = clock::Now() + limit;
  for (;;) {
    if (!localPortListening(port)) return true;
    // Checked after the test, so a zero limit still tests once; the wait may overrun by about 225
    // ms, one 75 ms pause plus one 150 ms attempt.
    if (clock::Now() >= deadline) return false;
    clock::SleepFor(kReleasePollInterval);
  }
}

Status waitForLocalPortOrExit(int port, const ExitSignal& exited, clock::Duration limit) {
  const auto deadline = clock::Now() + limit;
  // A zero limit fails here without testing the port.
  while (clock::Now() < deadline) {
    if (localPortListening(port)) return Ok();
    if (exited.Fired()) return Fail(fmt::format("процесс завершился до открытия порта {}", port));
    clock::SleepFor(kReadyPollInterval);
  }
  return Fail(fmt::format("порт {} не открылся", port));
}

}  // namespace velmora::winutil
