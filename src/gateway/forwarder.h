#pragma once

// The device-sharing forwarder: the bin folder's go-pcap2socks.exe, which
// captures the packets of devices that use this computer as their gateway
// (through the Npcap driver) and hands their traffic to the gateway core
// instance's SOCKS inbound. This side checks the preconditions, writes the
// forwarder's configuration, starts it hidden inside the job object, watches
// it, stops it, reports its state, reads its log for diagnostics, and installs
// Npcap from the carried installer on request.
//
// Enable and Disable never interleave; IsRunning and Status wait while a start
// is under way. GetDiagnostics is independent of both. Safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace velmora::gateway {

// What Enable and InstallNpcap answer: ok, or a message for the user.
struct Outcome {
  bool ok = false;
  std::string message;
};

// The forwarder's state: "active" (empty error) while it runs; "error" with
// the last error text once it ended by itself; "inactive" otherwise.
struct ForwarderStatus {
  std::string state;
  std::string error;
};

// What the forwarder's log tells: the capture adapter, the device addresses it
// announced and the source addresses whose traffic it forwarded, each list in
// first-seen order without repeats (empty, never absent, when none was found).
struct Diagnostics {
  std::string adapter;
  std::vector<std::string> devices;
  std::vector<std::string> forwarded;
  bool operator==(const Diagnostics&) const = default;
};
VELMORA_JSON(Diagnostics, F("adapter", &Diagnostics::adapter), F("devices", &Diagnostics::devices),
             F("forwarded", &Diagnostics::forwarded))

// Starts the forwarder towards the SOCKS inbound at 127.0.0.1:`socksPort`
// (decimal text). Ok with an empty message once it runs, also when it already
// did (nothing new is started then). Every failure leaves no forwarder running.
Outcome Enable(std::string_view socksPort);
// Stops the forwarder (if any), waiting up to 2 seconds for it to end, and
// ends stray copies of the program; the state becomes inactive.
void Disable();
// True while a forwarder process is current.
bool IsRunning();
ForwarderStatus Status();
// The diagnostics of the forwarder's log (the last 64 KiB at most), read again
// only when the log's size or modification time changed.
Diagnostics GetDiagnostics();
// Runs the carried Npcap installer with "/winpcap_mode=yes", visible, and
// waits for it to end (it asks the user its questions).
Outcome InstallNpcap();

namespace detail {

// Reads the diagnostics out of log text (lines split at line feeds).
Diagnostics parseDiagnostics(std::string_view log);

}  // namespace detail

}  // namespace velmora::gateway
