/*
 * Holds the sharing state in memory and turns it, together with live readings, into one state
 * word. The cancel hooks and the autostart flags with the error text form two groups of globals,
 * each under its own mutex, and no function holds both at once. Setters write under an exclusive
 * lock and getters return copies under a shared one. currentShareRuntime collects those copies
 * plus the forwarder and gateway readings and passes them to resolveShareRuntime, which reads only
 * its argument.
 */
#include "session/share_runtime.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "common/text.h"
#include "gateway/forwarder.h"
#include "xray/supervisor.h"

namespace velmora::session {

namespace {

// Guards the two cancel hooks. A hook is copied out and called after the lock
// is released, so a hook may take any other lock or install a hook itself.
std::shared_mutex cancelHooksMu;
std::function<void()> networkCanceler;
std::function<void()> shareCanceler;

// Guards the sharing autostart flags and the runtime error text.
std::shared_mutex shareRuntimeMu;
bool autostartWaiting = false;
bool autostartFailed = false;
std::string runtimeError;

// The slot comes in by reference because it may only be read under the lock. The local copy keeps
// the callable alive even if the running hook replaces its own slot.
void callHook(const std::function<void()>& slot) {
  std::function<void()> hook;
  {
    std::shared_lock lock(cancelHooksMu);
    hook = slot;
  }
  if (hook) hook();
}

}  // namespace

void SetNetworkAutostartCanceler(std::function<void()> hook) {
  std::unique_lock lock(cancelHooksMu);
  networkCanceler = std::move(hook);
}

void SetShareAutostartCanceler(std::function<void()> hook) {
  std::unique_lock lock(cancelHooksMu);
  shareCanceler = std::move(hook);
}

void cancelPendingNetworkAutostart() {
  callHook(networkCanceler);
}

void cancelPendingShareAutostart() {
  callHook(shareCanceler);
}

void setShareRuntimeError(std::string text) {
  std::unique_lock lock(shareRuntimeMu);
  // A non-empty text leaves the flag as it was, so a failed autostart stays marked when a later
  // error replaces its text.
  if (text.empty()) autostartFailed = false;
  runtimeError = std::move(text);
}

void SetShareAutostartError(std::string_view text) {
  std::string trimmed = text::TrimSpace(text);
  std::unique_lock lock(shareRuntimeMu);
  autostartWaiting = false;
  // Has to come before the move below, which gives the string away.
  autostartFailed = !trimmed.empty();
  runtimeError = std::move(trimmed);
}

void SetShareAutostartWaiting(bool waiting) {
  std::unique_lock lock(shareRuntimeMu);
  autostartWaiting = waiting;
  if (waiting) {
    autostartFailed = false;
    runtimeError.clear();
  }
}

std::string getShareRuntimeError() {
  std::shared_lock lock(shareRuntimeMu);
  return runtimeError;
}

ShareAutostartState getShareAutostartState() {
  std::shared_lock lock(shareRuntimeMu);
  return {autostartWaiting, autostartFailed};
}

ShareRuntime resolveShareRuntime(const ShareRuntimeInput& in) {
  ShareRuntime out;
  out.share = in.shareMode || in.waiting || in.autostartError;
  out.active = in.shareMode && in.forwarderState == "active" && in.gatewayRunning;
  out.pending = in.waiting;
  const bool coreActive = in.coreState == "active";
  // The order of the branches is the precedence: running beats waiting, waiting beats a failed
  // autostart, and the saved mode is looked at last.
  if (out.active) {
    out.state = "active";
  } else if (in.waiting) {
    out.state = coreActive ? "waiting_lan" : "starting";
  } else if (in.autostartError) {
    out.state = "error";
  } else if (in.shareMode) {
    if (!coreActive) {
      // A stopped core outranks an error: with the forwarder in "error" and the core "inactive"
      // the word is still "paused".
      out.state = "paused";
    } else if (in.forwarderState == "error" || !in.errorText.empty()) {
      out.state = "error";
    } else {
      out.state = "starting";
    }
  } else {
    out.state = "inactive";
  }
  return out;
}

LiveShareRuntime currentShareRuntime(bool shareMode, std::string_view coreState) {
  const gateway::ForwarderStatus forwarder = gateway::Status();
  const ShareAutostartState autostart = getShareAutostartState();
  LiveShareRuntime out;
  out.errorText = getShareRuntimeError();
  // Filled in before the call below, whose input holds only a view of this string. A forwarder
  // error alone can therefore turn a requested share into "error".
  if (out.errorText.empty()) out.errorText = forwarder.error;
  out.runtime = resolveShareRuntime({
      .shareMode = shareMode,
      .waiting = autostart.waiting,
      .autostartError = autostart.autostartError,
      .coreState = coreState,
      .forwarderState = forwarder.state,
      .errorText = out.errorText,
      .gatewayRunning = xray::GatewayRunning(),
  });
  return out;
}

namespace detail {

void ResetShareRuntimeForTest() {
  {
    std::unique_lock lock(cancelHooksMu);
    networkCanceler = nullptr;
    shareCanceler = nullptr;
  }
  std::unique_lock lock(shareRuntimeMu);
  autostartWaiting = false;
  autostartFailed = false;
  runtimeError.clear();
}

}  // namespace detail

}  // namespace velmora::session
