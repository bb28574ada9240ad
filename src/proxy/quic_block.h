#pragma once

// The firewall rules of the connection: while connected, outbound UDP to
// remote port 443 (QUIC) is blocked so that browsers fall back to TCP, which
// the system proxy carries. The rules are managed with netsh.exe from System32,
// each command hidden and limited to 2 seconds.
//
// The block applies to every program, the core included. A profile whose own
// connection to its server is UDP to port 443 would lose its traffic to it, so
// for such a profile the rule blocks every remote address except the server's
// own (resolved when the profile names a host). Only when those addresses
// cannot be told is QUIC left unblocked (and a rule left from before removed),
// with a warning: the browsers' QUIC would otherwise go out around the tunnel.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/ip.h"
#include "config/server.h"

namespace velmora::proxy {

inline constexpr std::string_view kQUICRuleName = "Velmora-Block-QUIC";
// A rule of earlier versions; only ever removed.
inline constexpr std::string_view kLANShareRuleName = "Velmora-LAN-Share";

// The notice for the user when QUIC stays unblocked for the active profile.
inline constexpr std::string_view kQUICLeftUnblockedWarning =
    "QUIC не заблокирован: сервер профиля работает по UDP на порту 443, а его адрес не удалось "
    "определить; блокировка оборвала бы само подключение";

// Adds the QUIC rule, after removing any rule of that name so that it never
// exists twice. When the active profile's own traffic is UDP to port 443 the
// rule leaves its server's addresses out; when those cannot be resolved the
// rule is only removed and the call succeeds (see QUICBlockWarning). The
// result is that of the netsh command: an exit status, or the failure to start
// netsh.
[[nodiscard]] Status BlockQUIC();
// Marks the block as no longer wanted (see SetQUICBlockWanted), then deletes
// the QUIC rule; netsh fails (exit status 1) when there is none.
[[nodiscard]] Status UnblockQUIC();

// Whether the connection wants the block: set on a connect before the block is
// started in the background, cleared by UnblockQUIC. Its own leaf lock.
void SetQUICBlockWanted(bool wanted);
bool QUICBlockWanted();
// BlockQUIC for the active profile as it is now, but the rule is changed only
// when, at the moment of the change, the block is still wanted and no later
// call of this function has been made (that one decides for a newer profile).
// So a background block that loses the race with a quick switch-off, or with
// the block of the next server, changes nothing; that counts as success.
[[nodiscard]] Status BlockQUICIfWanted();
// Deletes the legacy LAN-share rule; netsh fails when there is none.
[[nodiscard]] Status DisableLANShare();

// True when the core reaches `profile`'s server over UDP on port 443: the
// profile's port is 443 and the core configuration gives its outbound a
// UDP-based network: a Hysteria2 profile ("hysteria2", "hy2", "hysteria"), or
// any other protocol over the transport mKCP ("kcp", "mkcp"), QUIC ("quic") or
// hysteria ("hysteria", "hysteria2", "hy2"). Every other transport is TCP.
bool OwnTrafficIsUDP443(const config::Server& profile);

// The warning to show with a connect while QUIC stays unblocked for the
// active profile (its server's addresses cannot be resolved); "" when the block
// applies.
std::string QUICBlockWarning();

namespace detail {
// The remote-address list of the rule that leaves `servers` open: ranges
// covering every IPv4 and IPv6 address except those ("a" or "a-b", separated by
// commas, IPv4 first).
std::string RemoteAddressesExcept(const std::vector<ip::Address>& servers);
}  // namespace detail

}  // namespace velmora::proxy
