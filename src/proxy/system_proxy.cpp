#include "proxy/system_proxy.h"

#include <string>

#include "common/text.h"
#include "config/ports.h"
#include "platform/internet_options.h"
#include "platform/registry.h"

namespace velmora::proxy {
namespace {

constexpr std::string_view kProxyEnable = "ProxyEnable";
constexpr std::string_view kProxyServer = "ProxyServer";
constexpr std::string_view kProxyOverride = "ProxyOverride";

// Tells WinINet that the settings changed and must be read again. The first
// failing call ends the announcement.
Status announceChange() {
  if (auto ok = platform::InternetSetOption(platform::kInternetOptionSettingsChanged); !ok) {
    return ok;
  }
  return platform::InternetSetOption(platform::kInternetOptionRefresh);
}

}  // namespace

bool IsOwnProxyServer(std::string_view proxyServer) {
  const std::string port = ":" + std::to_string(config::kPrimaryHTTPPort);
  const std::string ownAddress = "127.0.0.1" + port;
  const std::string ownLocalhost = "localhost" + port;
  for (const std::string& raw : text::Split(text::ToLower(proxyServer), ";")) {
    std::string entry = text::TrimSpace(raw);
    if (const size_t eq = entry.find('='); eq != std::string::npos) {
      entry = text::TrimSpace(std::string_view(entry).substr(eq + 1));
    }
    if (entry == ownAddress || entry == ownLocalhost) return true;
  }
  return false;
}

SystemProxy Get() {
  SystemProxy out;
  auto key = platform::OpenCurrentUserKey(kInternetSettingsKey, platform::kKeyQueryValue);
  if (!key) return out;
  auto enable = platform::QueryDwordValue(*key, kProxyEnable);
  out.enabled = enable && *enable == 1;
  auto server = platform::QueryStringValue(*key, kProxyServer);
  if (server) out.server = *std::move(server);
  return out;
}

Status Set(bool on, std::string_view server) {
  auto key = platform::OpenCurrentUserKey(kInternetSettingsKey,
                                          platform::kKeyQueryValue | platform::kKeySetValue);
  if (!key) return Fail(key.error());
  if (on) {
    if (auto ok = platform::SetDwordValue(*key, kProxyEnable, 1); !ok) return ok;
    if (auto ok = platform::SetStringValue(*key, kProxyServer, server); !ok) return ok;
    // Without the bypass local names go through the proxy too; that is no
    // reason to report the proxy as not set.
    (void)platform::SetStringValue(*key, kProxyOverride, kProxyBypass);
  } else {
    // A proxy that does not point at this system belongs to the user or to
    // another program: switching it off is not ours to do.
    auto current = platform::QueryStringValue(*key, kProxyServer);
    if (!current || !IsOwnProxyServer(*current)) return Ok();
    if (auto ok = platform::SetDwordValue(*key, kProxyEnable, 0); !ok) return ok;
  }
  return announceChange();
}

}  // namespace velmora::proxy
