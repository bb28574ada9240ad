#pragma once

// The split-tunnel profile and the way back to full tunnel. For the corporate
// subnets and hosts to reach the office while everything else keeps its own
// route, the user's VPN profile gets the corporate prefixes as its routes and
// is put into split-tunnel mode (only while it is disconnected: a connection
// that is up keeps its mode and gets active routes instead), and the corporate
// host names are pinned to their addresses in the Windows hosts file, on lines
// that end in a marker of ours.
//
// Also here: the read of the profile's split flag, the removal of the legacy
// scheduled task and its files, and the resolution of a host name by Windows'
// resolver. Callers hold the network-change lock around the apply and the full
// tunnel; the only lock taken here is the watchdog's, inside StopSplitWatchdog.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "config/corp.h"
#include "corp/outcome.h"

namespace velmora::corp {

// The end of every hosts-file line the system writes.
inline constexpr std::string_view kHostsMarker = "# harbex-vpn-client";
// The legacy scheduled task, only ever removed.
inline constexpr std::string_view kLegacyTaskName = "HarbexCorpApply";

// Puts the profile into split-tunnel mode with the corporate prefixes and
// writes the hosts lines, after the record check, the check that the settings
// route anything at all and the legacy task clean-up; then stops a split
// watchdog that may run.
Outcome applyRoutesCore(const config::Corp& corp);
Outcome ApplyRoutesNoReconnect(const config::Corp& corp);

// Puts the profile back into full-tunnel mode and confirms it by reading the
// split flag again.
Status SetFullTunnelChecked(const config::Corp& corp);

// Whether the profile's split flag reads true; false for an empty name or a
// failed read.
bool IsSplitOn(std::string_view name);

// Whether the legacy scheduled task exists (its task file under SystemRoot).
bool TaskExists();
// Deletes the legacy script files and the legacy task.
Status CleanupLegacyTask();
// The legacy clean-up; no task is needed any more.
Outcome SetupTask();

// The first IPv4 address Windows resolves for `domain`, or empty (also for a
// name that is no valid host name, which starts no PowerShell).
std::string ResolveHost(std::string_view domain);
// The same within `limit` instead of the query limit, for callers that resolve
// many names under one deadline: no value when the limit ran out before Windows
// answered, so that such a name can be told from one that has no address.
std::optional<std::string> ResolveHostWithin(std::string_view domain, clock::Duration limit);

// The scripts of the apply and of the full tunnel, built from the checked
// record; their only error is the record check's.
Result<std::string> buildCorpScript(const config::Corp& corp);
Result<std::string> buildFullTunnelScript(const config::Corp& corp);

// `text` with a backslash before each of . \ + * ? [ ^ ] $ ( ) { } = ! < > | : - #
std::string regexEscape(std::string_view text);

namespace detail {

// The hosts lines of the checked record: "<address> <name> # harbex-vpn-client"
// for each entry whose address and name are valid, in their order.
std::vector<std::string> hostsFileLines(const config::Corp& corp);
// The patterns whose lines the rewrite removes: one per entry with a valid name,
// the name between white space and white space or the line's end.
std::vector<std::string> hostsFilePatterns(const config::Corp& corp);

}  // namespace detail

}  // namespace velmora::corp
