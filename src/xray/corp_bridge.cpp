/*
 * Keeps at most one local SOCKS relay whose outgoing connections are bound to a chosen source
 * address. A start checks the address, builds the JSON document and then, under bridgeMu, either
 * keeps the running process or saves the document and has winutil replace the process. The slot
 * stores the dotted address as its info, which is what the next start compares with. The topology
 * check stands apart: it reads the primary document from disk and uses neither the slot nor the
 * mutex.
 */
#include "xray/corp_bridge.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/ip.h"
#include "common/text.h"
#include "config/ports.h"
#include "config/store.h"
#include "winutil/exit_watcher.h"
#include "winutil/port_wait.h"
#include "xray/core_run.h"

namespace velmora::xray {
namespace {

using namespace std::chrono_literals;
using config::kCorpBridgePort;

constexpr std::string_view kBridgeDocument = "xray-corp-bridge-config.json";
constexpr std::string_view kPrimaryDocument = "xray-config.json";
constexpr auto kExitLimit = 2s;
constexpr auto kBridgePortReleaseLimit = 3s;
constexpr auto kBridgeReadyLimit = 4s;

// The running bridge: its process, the signal its watcher fires when the
// process has ended, and the dotted source address it was started with.
using BridgeSlot = winutil::ProcessSlot<std::string>;

// Declared ahead of bridgeSlot, which is constructed with it: globals of one file are destroyed in
// reverse order, so the mutex outlives the slot.
std::mutex bridgeMu;
// Guarded by bridgeMu: the running bridge, or none.
BridgeSlot bridgeSlot(bridgeMu, std::string(kCoreOwner));

// The usable source address in dotted form, or none.
std::optional<std::string> usableSource(std::string_view text) {
  auto address = ip::ParseIPv4OrMapped(text::TrimSpace(text));
  if (!address) return std::nullopt;
  if (*address == 0 || (*address >> 24) == 127) return std::nullopt;
  return ip::FormatIPv4(*address);
}

// A JSON value printed as text and trimmed equals `want` (only a text can).
bool textIs(const json::Value& object, const char* key, std::string_view want) {
  auto it = object.find(key);
  // The type test stands before the conversion, so a number or null under the key is a plain
  // mismatch.
  return it != object.end() && it->is_string() && text::TrimSpace(it->get<std::string>()) == want;
}

}  // namespace

Result<json::Value> BuildCorpBridgeConfig(std::string_view source) {
  std::optional<std::string> address = usableSource(source);
  if (!address) return Fail("корпоративный интерфейс не вернул пригодный IPv4");
  // The lists are spelled with array() because a braced list whose elements all look like key and
  // value pairs would become an object.
  return json::Value{
      {"log", {{"loglevel", "warning"}, {"access", "none"}}},
      {"inbounds", json::Value::array({{{"tag", "corp-bridge-in"},
                                        {"listen", "127.0.0.1"},
                                        {"port", kCorpBridgePort},
                                        {"protocol", "socks"},
                                        {"settings", {{"udp", true}}}}})},
      {"outbounds",
       json::Value::array(
           {{{"tag", "corp-egress"}, {"protocol", "freedom"}, {"sendThrough", *address}},
            {{"tag", "block"}, {"protocol", "blackhole"}}})},
      {"routing",
       {{"domainStrategy", "IPIfNonMatch"},
        {"rules", json::Value::array({{{"type", "field"},
                                       {"inboundTag", json::Value::array({"corp-bridge-in"})},
                                       {"network", "tcp,udp"},
                                       {"outboundTag", "corp-egress"}}})}}},
  };
}

Status StartCorpBridge(std::string_view source) {
  auto document = BuildCorpBridgeConfig(source);
  if (!document) return Fail(document.error());
  // Compared in dotted form, so that the mapped and the plain spelling of one
  // address keep the running bridge.
  const std::string address = *usableSource(source);

  std::lock_guard lock(bridgeMu);
  const BridgeSlot::Entry* running = bridgeSlot.GetLocked();
  // A matching address is not enough: the process may be there without accepting connections, so
  // the port is tested too. When all three hold, the call returns before the save and the document
  // on disk stays untouched.
  if (running && running->info == address && winutil::localPortListening(kCorpBridgePort)) {
    return Ok();
  }
  // Saved before the replacement, because the launch callback passes on only the path and the core
  // reads its settings from that file.
  if (auto saved = config::SaveJSON(kBridgeDocument, *document); !saved) {
    return Fail("не удалось сохранить конфигурацию корпоративного канала", saved.error());
  }
  // The limits cover the old process's exit, the port's release and the new process's readiness: 2
  // + 3 + 4 = 9 seconds, spent with bridgeMu held.
  const winutil::PortChildStart plan{
      .port = kCorpBridgePort,
      .replaceLimit = kExitLimit,
      .releaseLimit = kBridgePortReleaseLimit,
      .readyLimit = kBridgeReadyLimit,
      .portTaken = fmt::format("локальный порт корпоративного канала {} занят другим приложением",
                               kCorpBridgePort),
      .notReady = "корпоративный канал не готов",
  };
  // The address given last becomes the new entry's info, so a later start for the same address can
  // recognise it.
  return winutil::ReplaceServingChildLocked(
      bridgeSlot, plan,
      []() -> Result<platform::Process> {
        auto process = startProcess(config::Path(kBridgeDocument));
        if (!process) return Fail("не удалось запустить корпоративный канал", process.error());
        return process;
      },
      address);
}

void StopCorpBridge() {
  bridgeSlot.Stop(kExitLimit);
}

bool CorpBridgeRunning() {
  std::lock_guard lock(bridgeMu);
  // Both halves are needed: another program may answer on the port while the slot is empty.
  return bridgeSlot.FilledLocked() && winutil::localPortListening(kCorpBridgePort);
}

bool CorpBridgeTopologyReady() {
  json::Value document;
  // A document that cannot be loaded counts as not routing to the bridge; the caller gets no
  // reason.
  if (auto loaded = config::LoadJSON(kPrimaryDocument, document); !loaded) return false;
  if (!document.is_object()) return false;
  auto outbounds = document.find("outbounds");
  if (outbounds == document.end() || !outbounds->is_array()) return false;
  for (const json::Value& outbound : *outbounds) {
    if (detail::corpBridgeOutboundMatches(outbound)) return true;
  }
  return false;
}

bool detail::corpBridgeOutboundMatches(const json::Value& outbound) {
  if (!outbound.is_object()) return false;
  if (!textIs(outbound, "tag", "corp") || !textIs(outbound, "protocol", "socks")) return false;
  auto settings = outbound.find("settings");
  if (settings == outbound.end() || !settings->is_object()) return false;
  auto servers = settings->find("servers");
  // An empty list has to be refused here, since front() below requires at least one element.
  if (servers == settings->end() || !servers->is_array() || servers->empty()) return false;
  const json::Value& server = servers->front();
  if (!server.is_object() || !textIs(server, "address", "127.0.0.1")) return false;
  auto port = server.find("port");
  if (port == server.end()) return false;
  // Each integer is read in its own signedness, so a negative or very large value is compared as
  // it is and cannot wrap round to the port number.
  if (port->is_number_integer()) {
    // Signed and unsigned readings of the same literal.
    return port->is_number_unsigned() ? port->get<uint64_t>() == kCorpBridgePort
                                      : port->get<int64_t>() == kCorpBridgePort;
  }
  if (port->is_number_float()) {
    const double value = port->get<double>();
    // Only the whole part counts: 22084.0 and 22084.6 both match, 22085.0 does not.
    return std::isfinite(value) && std::trunc(value) == kCorpBridgePort;
  }
  // A port of another JSON type ends here, so the text "22084" is no match.
  return false;
}

namespace detail {

platform::ProcessId corpBridgePidForTest() {
  return bridgeSlot.Pid();
}

}  // namespace detail

}  // namespace velmora::xray
