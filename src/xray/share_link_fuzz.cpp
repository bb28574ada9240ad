// Fuzz harness: share links.
//
// Properties: a link that ParseShareLink accepts gives a profile with a server
// address, a port from 1 to 65535 and a supported protocol, which stores as
// exactly itself (its stored form reads back equal); its primary and probe
// documents are read by the core stand-in without complaint, carry a "proxy"
// outbound of the profile's protocol, and dial exactly the profile's server
// (address and port as the core reads them, and a SOCKS profile's
// credentials). A refused link has a message and no profile.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "config/server.h"
#include "platform/sim/programs/xray/core_config.h"
#include "testing/fuzz_check.h"
#include "xray/canonical_names.h"
#include "xray/config_builder.h"
#include "xray/share_link.h"

namespace {

using namespace velmora;

// The document as the core reads it from its file, and its "proxy" outbound.
void checkDocument(const json::Value& document, const config::Server& profile) {
  auto written = json::EncodeIndent(document);
  VELMORA_FUZZ_CHECK(written.has_value());
  auto core = core_standin::ParseCoreConfig(*written);
  VELMORA_FUZZ_CHECK(core.has_value(), core ? std::string() : core.error() + "\n" + *written);
  const core_standin::Outbound* proxy = nullptr;
  for (const core_standin::Outbound& out : core->outbounds) {
    if (out.tag == "proxy") proxy = &out;
  }
  VELMORA_FUZZ_CHECK(proxy != nullptr, *written);

  const std::string protocol = xray::serverProtocol(profile);
  const std::string expected = protocol == "hysteria2" ? "hysteria" : protocol;
  VELMORA_FUZZ_CHECK(proxy->protocol == expected, *written);
  if (protocol == "socks") {
    VELMORA_FUZZ_CHECK(proxy->kind == core_standin::OutboundKind::kSocks, *written);
    VELMORA_FUZZ_CHECK(proxy->server_address == profile.address, *written);
    VELMORA_FUZZ_CHECK(proxy->server_port == profile.port, *written);
    VELMORA_FUZZ_CHECK(proxy->user == profile.username && proxy->pass == profile.password,
                       *written);
  }
}

// The endpoint the "proxy" outbound of the document tree dials.
void checkEndpoint(const json::Value& document, const config::Server& profile) {
  const json::Value* proxy = nullptr;
  for (const json::Value& out : document.at("outbounds")) {
    if (out.value("tag", "") == "proxy") proxy = &out;
  }
  VELMORA_FUZZ_CHECK(proxy != nullptr);
  const json::Value& settings = proxy->at("settings");
  const json::Value& server = settings.contains("vnext")     ? settings.at("vnext").at(0)
                              : settings.contains("servers") ? settings.at("servers").at(0)
                                                             : settings;
  VELMORA_FUZZ_CHECK(server.at("address") == profile.address, server.dump());
  VELMORA_FUZZ_CHECK(server.at("port") == profile.port, server.dump());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view link = velmora::testing::FuzzText(data, size);
  auto parsed = xray::ParseShareLink(link);
  if (!parsed) {
    VELMORA_FUZZ_CHECK(!parsed.error().message().empty());
    return 0;
  }
  const config::Server& profile = *parsed;
  VELMORA_FUZZ_CHECK(!profile.address.empty());
  VELMORA_FUZZ_CHECK(profile.port >= 1 && profile.port <= 65535);
  VELMORA_FUZZ_CHECK(xray::IsSupportedShareScheme(profile.protocol) ||
                         profile.protocol == "shadowsocks",
                     profile.protocol);

  auto stored = json::EncodeIndent(profile);
  VELMORA_FUZZ_CHECK(stored.has_value());
  config::Server reread;
  VELMORA_FUZZ_CHECK(json::Decode(*stored, reread).has_value(), *stored);
  VELMORA_FUZZ_CHECK(reread == profile, *stored);

  const json::Value primary =
      xray::detail::buildConfig({}, profile, xray::PrimaryInstanceOptions(false, ""));
  checkEndpoint(primary, profile);
  checkDocument(primary, profile);
  const json::Value probe = xray::buildProbeConfig("", profile);
  checkEndpoint(probe, profile);
  checkDocument(probe, profile);
  return 0;
}
