#pragma once

// The network autostart at start-up: the system proxy, Smart PC and device
// sharing as the three autostart switches ask, the wait for the physical LAN
// that sharing needs, the flags with which a user action or the exit abandons a
// pending autostart, and the recovery of the corporate VPN. Every step that
// changes the network runs inside the network-change mutex; a function whose
// name ends in Locked expects its caller to hold it.

#include <string>

#include "app/window.h"
#include "common/error.h"
#include "config/app_settings.h"

namespace velmora::app {

// ---- the shell's flags and its stored window context

// The three atomic flags: set by the cancel functions below and by the exit
// clean-up; cleared only by the start-up.
bool isNetworkAutostartCancelled();
bool isShareAutostartCancelled();
bool isAppStopping();
void markAppStopping();
// Start-up: both cancel flags and the stopping flag cleared, sharing not waiting.
void clearStartFlags();

// The window context that start-up stores; nullptr before.
void storeWindowContext(WindowContextPtr context);
WindowContextPtr storedWindowContext();

// Sets both cancel flags and ends the sharing wait. Page requests that switch
// the connection or Smart PC off call it, and so does the exit clean-up.
void cancelNetworkAutostart();
// Sets the share cancel flag and ends the sharing wait.
void cancelShareAutostart();

// ---- the autostart

struct NetworkAutostartPlan {
  bool smartPC = false;
  bool proxy = false;
  bool sharing = false;
  bool networkNeeded = false;
  bool operator==(const NetworkAutostartPlan&) const = default;
};
NetworkAutostartPlan makeNetworkAutostartPlan(const config::AppSettings& settings,
                                              bool shareCancelled);

// Starts what the switches of `settings` ask for; whether the sharing
// autostart goes on (the LAN may still be missing). Caller holds the
// network-change mutex.
bool startNetworkAutostart(const config::AppSettings& settings);

// Neither cancel flag nor the stopping flag is set and autoshare_devices is on
// in the settings read now.
bool shareAutostartStillRequested();

// Tries the sharing start once if the LAN is there; true when nothing is left
// to wait for, false when the caller should start the LAN waiter. Takes the
// network-change mutex itself.
bool finishShareAutostartImmediatelyIfReady();
// The LAN waiter: waits for the LAN and tries again until sharing runs, fails
// for good or is no longer requested. Runs as a task of its own.
void finishShareAutostartWhenLANReady();

struct LanWait {
  std::string ip;
  std::string network;
  bool ready = false;
};
// Polls the LAN at about 0, 0.25, 0.75, 1.75, 3.75 and 5.75 seconds, then every
// 5 seconds, while sharing is still requested and the application runs.
LanWait waitForShareLANAtStartup();

struct ShareAttempt {
  bool done = false;
  bool retry = false;
  bool operator==(const ShareAttempt&) const = default;
};
// One start of device sharing on the LAN found. Caller holds the mutex.
ShareAttempt finishShareAutostartLocked(const std::string& ip, const std::string& network);

// Writes tun_mode and share_mode when either differs; nothing when both match.
Status saveNetworkRuntimeState(bool tunMode, bool shareMode);

// Brings the corporate VPN back at start-up: dials it when asked to, then its
// discovery, active routes and bridge instance. Caller holds the mutex.
void recoverCorpAtStartup();

}  // namespace velmora::app
