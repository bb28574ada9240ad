#pragma once

// The corporate bridge instance: a small core process whose SOCKS inbound on
// 127.0.0.1:22084 takes the traffic that the routing rules send to the "corp"
// outbound and lets it leave from the corporate VPN interface's own IPv4
// address, so that the Windows routing of the VPN carries it. Callers start it
// with that address once the VPN's data plane is ready and stop it when the VPN
// is gone; nothing restarts it by itself.
//
// The bridge slot mutex is held through a whole start (up to about 9 seconds of
// waits) and through the port test of CorpBridgeRunning; it is independent of
// the supervisor's slot mutexes.

#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "platform/process.h"

namespace velmora::xray {

// The bridge document for a source address. The trimmed text must be an IPv4
// address (an IPv4-mapped IPv6 address counts, and is written in dotted form),
// neither unspecified nor loopback; otherwise "корпоративный интерфейс не
// вернул пригодный IPv4".
Result<json::Value> BuildCorpBridgeConfig(std::string_view source);

// Starts the bridge for `source`, or keeps it when it already runs for the same
// address and answers. An unusable address or a failed save changes nothing;
// a port held by another program, a failed start or a missing readiness leave
// the bridge stopped.
Status StartCorpBridge(std::string_view source);
// Stops the bridge and waits up to 2 s for its end.
void StopCorpBridge();
// True while the slot holds a process and port 22084 answers.
bool CorpBridgeRunning();
// True when the primary document on disk sends "corp" to the bridge.
bool CorpBridgeTopologyReady();

namespace detail {

// True for a "corp" socks outbound whose first server is 127.0.0.1:22084.
bool corpBridgeOutboundMatches(const json::Value& outbound);

// Test-only: the bridge's process id, 0 when its slot is empty.
platform::ProcessId corpBridgePidForTest();

}  // namespace detail

}  // namespace velmora::xray
