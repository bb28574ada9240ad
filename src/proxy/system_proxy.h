#pragma once

// The current user's system proxy: the Internet Settings values in the
// registry that Windows programs take their proxy from, and the announcement
// that makes running programs read them again.
//
// Turning the proxy on points it at the given address with the bypass for
// local names; turning it off only switches off a proxy that points at this
// system's own HTTP inbound, so a proxy that the user or another program set
// is left alone.

#include <string>
#include <string_view>

#include "common/error.h"

namespace velmora::proxy {

// HKEY_CURRENT_USER key of the Internet settings.
inline constexpr std::string_view kInternetSettingsKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
// The bypass list written when turning on: names without a dot go direct.
inline constexpr std::string_view kProxyBypass = "<local>";

struct SystemProxy {
  bool enabled = false;  // ProxyEnable is the number 1
  std::string server;    // ProxyServer as stored
};

// The current setting. A key that cannot be opened reads as {false, ""}; a
// missing or unreadable value as 0 or "".
SystemProxy Get();

// On: ProxyEnable 1, ProxyServer `server`, ProxyOverride "<local>" (a failure
// of the last is not reported). Off: ProxyEnable 0, but only when ProxyServer
// names the system's own proxy; otherwise nothing is written or announced and
// the call succeeds. After a write the change is announced to WinINet; the
// announcement's failure is the result.
[[nodiscard]] Status Set(bool on, std::string_view server);

// True when one entry of a ProxyServer text (entries split at ";", lower-cased
// and trimmed; of "scheme=address" the address) is exactly the system's own
// proxy address: the primary instance's HTTP inbound as "127.0.0.1:<port>" or
// "localhost:<port>".
bool IsOwnProxyServer(std::string_view proxyServer);

}  // namespace velmora::proxy
