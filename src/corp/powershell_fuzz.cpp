// Fuzz harness: script answers through the whole PowerShell channel. The
// operations that read the discovery, plane check, active route and uplink
// answers run their real scripts through the PowerShell stand-in of a fresh
// sim root of the harness's own, which answers that one kind of script with
// the input (a connected VPN profile stands behind every other script).
//
// The input's first line names the kind ("discovery", "plane-check",
// "active-routes" or "bypass-uplink"), its second the exit code, the rest is
// what the script prints.
//
// Properties: a script that exits 0 gives the operation exactly what reading
// its output directly gives (the channel drops carriage returns and trims the
// output, and the sim root stores text as valid UTF-8); a script that fails
// makes the operation fail with one line of valid UTF-8 in which the script's
// own text is at most 700 characters and "…".

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/text.h"
#include "config/corp.h"
#include "config/store.h"
#include "corp/discovery.h"
#include "corp/outcome.h"
#include "corp/plane.h"
#include "corp/plane_cache.h"
#include "corp/status.h"
#include "corp/tun_bypass.h"
#include "platform/sim/corp_network.h"
#include "platform/sim/sim_test_util.h"
#include "platform/sim/standins.h"
#include "testing/fuzz_check.h"

namespace {

using namespace velmora;
namespace corpnet = platform::sim::corpnet;

const config::Corp& office() {
  static const config::Corp corp{
      .enabled = true, .vpn_name = "Office", .subnets = {"10.20.0.0/16"}};
  return corp;
}

// A sim root with the stand-ins and the connected profile "Office".
bool prepare(const platform::sim::TestRoot& root) {
  if (!platform::sim::InstallStandInsForRoot(root.path()) || !config::EnsureDirs()) return false;
  corpnet::Profile profile;
  profile.name = "Office";
  profile.server = "vpn.corp.example";
  return corpnet::AddProfileForTest(profile) && corpnet::ConnectForTest("Office");
}

// What the channel hands on of a script's output.
std::string channelled(std::string_view output) {
  std::string out;
  for (char c : text::ReplaceInvalidUTF8(output)) {
    if (c != '\r') out += c;
  }
  return text::TrimSpace(out);
}

// A failed operation's text: one line, `prefix` and then the script's own
// text within its bound, after one of `inner` when given.
void checkFailure(const std::string& message, std::string_view prefix,
                  std::initializer_list<std::string_view> inner = {""}) {
  VELMORA_FUZZ_CHECK(text::ValidUTF8(message), message);
  VELMORA_FUZZ_CHECK(message.find_first_of("\r\n") == std::string::npos, message);
  VELMORA_FUZZ_CHECK(message.starts_with(prefix), message);
  const std::string_view rest = std::string_view(message).substr(prefix.size());
  for (std::string_view wording : inner) {
    if (!rest.starts_with(wording)) continue;
    VELMORA_FUZZ_CHECK(text::RuneCount(rest.substr(wording.size())) <= 701, message);
    return;
  }
  VELMORA_FUZZ_CHECK(false, message);
}

void checkDiscovery(const std::string& expected, bool ok) {
  const auto [result, status] = corp::Discover(office());
  if (!ok) {
    VELMORA_FUZZ_CHECK(!status);
    checkFailure(status.error().message(), "не удалось прочитать параметры VPN: ");
    return;
  }
  const corp::DiscoveryResult direct = corp::parseDiscovery(expected);
  VELMORA_FUZZ_CHECK(result.subnets == direct.subnets, expected);
  VELMORA_FUZZ_CHECK(result.dns_servers == direct.dns_servers, expected);
  VELMORA_FUZZ_CHECK(result.dns_suffixes == direct.dns_suffixes, expected);
  VELMORA_FUZZ_CHECK(result.interface_seen == direct.interface_seen, expected);
  VELMORA_FUZZ_CHECK(result.connected && status, expected);  // the profile is up
}

void checkPlane(const std::string& expected, bool ok) {
  const corp::PlaneState state = corp::ActivePlane(office());
  if (!ok) {
    VELMORA_FUZZ_CHECK(!state.Ready);
    checkFailure(state.Message, "не удалось проверить корпоративную плоскость: ");
    return;
  }
  corp::PlaneState direct;
  direct.Connected = true;  // the verified status of the profile
  corp::detail::parsePlaneAnswer(expected, direct);
  corp::detail::decidePlaneOutcome(direct, true);
  VELMORA_FUZZ_CHECK(state.Connected == direct.Connected && state.Ready == direct.Ready, expected);
  VELMORA_FUZZ_CHECK(state.InterfaceIndex == direct.InterfaceIndex, expected);
  VELMORA_FUZZ_CHECK(state.InterfaceAlias == direct.InterfaceAlias, expected);
  VELMORA_FUZZ_CHECK(state.SourceIPv4 == direct.SourceIPv4, expected);
  VELMORA_FUZZ_CHECK(state.Missing == direct.Missing && state.Message == direct.Message, expected);
}

void checkActiveRoutes(const std::string& expected, bool ok) {
  const corp::Outcome outcome = corp::EnsureActiveRoutes(office());
  if (!ok) {
    VELMORA_FUZZ_CHECK(!outcome.ok);
    checkFailure(outcome.text, "не удалось подготовить активные корпоративные маршруты: ");
    return;
  }
  const std::string direct =
      corp::detail::activeRoutesMessage(corp::detail::parseActiveRouteAnswer(expected));
  VELMORA_FUZZ_CHECK(outcome.ok && outcome.text == direct, outcome.text);
}

void checkUplink(const std::string& expected, bool ok) {
  auto uplink = corp::detail::physicalTunBypassUplink();
  if (!ok) {
    VELMORA_FUZZ_CHECK(!uplink);
    checkFailure(uplink.error().message(),
                 "не удалось определить физический uplink для корпоративного VPN: ",
                 {"для прямого маршрута VPN нужны права администратора: ",
                  "системная команда маршрутизации: "});
    return;
  }
  auto direct = corp::detail::parseTunBypassUplink(expected);
  VELMORA_FUZZ_CHECK(uplink.has_value() == direct.has_value(), expected);
  if (uplink) {
    VELMORA_FUZZ_CHECK(*uplink == *direct, expected);
  } else {
    VELMORA_FUZZ_CHECK(uplink.error().message() == direct.error().message(), expected);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static platform::sim::TestRoot root;
  static const bool ready = prepare(root);
  VELMORA_FUZZ_CHECK(ready);

  const std::string_view input = velmora::testing::FuzzText(data, size);
  const size_t kindEnd = input.find('\n');
  const size_t codeEnd =
      kindEnd == std::string_view::npos ? kindEnd : input.find('\n', kindEnd + 1);
  if (codeEnd == std::string_view::npos) return 0;
  const std::string kind(input.substr(0, kindEnd));
  const std::string_view code = input.substr(kindEnd + 1, codeEnd - kindEnd - 1);
  const std::string_view output = input.substr(codeEnd + 1);
  int exitCode = 0;
  if (!code.empty() && code.size() <= 3 &&
      code.find_first_not_of("0123456789") == std::string_view::npos) {
    exitCode = std::stoi(std::string(code)) % 256;
  }
  using Check = void (*)(const std::string&, bool);
  Check check = nullptr;
  if (kind == "discovery") check = checkDiscovery;
  if (kind == "plane-check") check = checkPlane;
  if (kind == "active-routes") check = checkActiveRoutes;
  if (kind == "bypass-uplink") check = checkUplink;
  if (check == nullptr) return 0;

  VELMORA_FUZZ_CHECK(corpnet::UpdateForTest([&](corpnet::Network& net) {
                       net.script_overrides = {corpnet::ScriptOverride{
                           .kind = kind, .output = std::string(output), .exit_code = exitCode}};
                     }).has_value());
  corp::detail::ResetStatusCachesForTest();
  corp::invalidatePlaneState("");
  check(channelled(output), exitCode == 0);
  return 0;
}
