#pragma once

// Device sharing as the page sees it. Sharing can be requested without running
// yet (the start-up autostart may still wait for the connection or the local
// network) and a failed start leaves a text for the user; this in-memory state,
// with the saved share_mode and the live state of the core, the forwarder and
// the gateway instance, makes the one sharing state word of the status replies.
//
// Also here: the two hooks through which page requests abandon a pending
// start-up autostart. Every function is safe from any thread; the locks inside
// are leaf locks and no hook runs while one is held.

#include <functional>
#include <string>
#include <string_view>

namespace velmora::session {

// Installed by the start-up sequence; none until then.
void SetNetworkAutostartCanceler(std::function<void()> hook);
void SetShareAutostartCanceler(std::function<void()> hook);

// Call the installed hook, if any (the network one abandons a pending connection
// and sharing autostart, the share one only the sharing autostart).
void cancelPendingNetworkAutostart();
void cancelPendingShareAutostart();

// Stores the last sharing failure text; an empty text also clears the autostart
// error flag.
void setShareRuntimeError(std::string text);
// Records how the sharing autostart ended: the trimmed text becomes the runtime
// error, waiting ends, and the autostart error flag is set exactly when the
// trimmed text is not empty.
void SetShareAutostartError(std::string_view text);
// Marks the sharing autostart as waiting or not; waiting also clears the
// autostart error flag and the runtime error text.
void SetShareAutostartWaiting(bool waiting);

std::string getShareRuntimeError();

struct ShareAutostartState {
  bool waiting = false;
  bool autostartError = false;
};
ShareAutostartState getShareAutostartState();

// What resolveShareRuntime looks at.
struct ShareRuntimeInput {
  bool shareMode = false;           // share_mode of the saved settings
  bool waiting = false;             // the sharing autostart waits
  bool autostartError = false;      // the sharing autostart failed
  std::string_view coreState;       // the primary instance: "active" or "inactive"
  std::string_view forwarderState;  // the forwarder: "active", "error" or "inactive"
  // The runtime error when there is one, else the forwarder's last error text.
  std::string_view errorText;
  bool gatewayRunning = false;  // the gateway instance runs
};

struct ShareRuntime {
  bool share = false;    // sharing is requested, waiting or failed at autostart
  bool active = false;   // sharing runs end to end
  bool pending = false;  // the autostart still waits
  // "active", "waiting_lan", "starting", "error", "paused" or "inactive".
  std::string state;
  bool operator==(const ShareRuntime&) const = default;
};

ShareRuntime resolveShareRuntime(const ShareRuntimeInput& in);

// Sharing as it stands now: resolveShareRuntime over the saved share_mode, the
// core state word, the autostart flags, the forwarder's status, the runtime
// error and whether the gateway instance runs. Never waits for a start of the
// gateway instance.
struct LiveShareRuntime {
  ShareRuntime runtime;
  // The runtime error when there is one, else the forwarder's last error text.
  std::string errorText;
};
LiveShareRuntime currentShareRuntime(bool shareMode, std::string_view coreState);

namespace detail {

// Test-only: clears the state and removes both hooks.
void ResetShareRuntimeForTest();

}  // namespace detail

}  // namespace velmora::session
