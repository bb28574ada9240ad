// Fuzz harness: the TUN bypass state file and the uplink script's answer.
//
// The input is written as corp_tun_bypass.json of a fresh sim root of the
// harness's own, and read as the uplink answer.
//
// Properties: a state that loads holds only valid routes; saved and loaded
// again it gives the merge of those routes (each once, sorted by route key),
// and merging that again changes nothing; a state that does not load stays as
// it was. An uplink answer that parses gives a usable dotted IPv4 gateway and
// an index above 0, which written back as the script prints them parse the
// same; the routes built from it are valid.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "config/store.h"
#include "corp/tun_bypass.h"
#include "platform/sim/sim_test_util.h"
#include "testing/fuzz_check.h"

namespace {

using namespace velmora;
namespace detail = corp::detail;

std::string keys(const std::vector<corp::tunBypassRoute>& routes) {
  std::string out;
  for (const corp::tunBypassRoute& r : routes) out += detail::tunBypassRouteKey(r) + "\n";
  return out;
}

void checkState(std::string_view bytes) {
  VELMORA_FUZZ_CHECK(config::SaveBytes(corp::kTunBypassStateFile, bytes).has_value());
  auto loaded = detail::loadTunBypassState();
  if (!loaded) {
    VELMORA_FUZZ_CHECK(config::LoadBytes(corp::kTunBypassStateFile).value_or("") == bytes);
    return;
  }
  for (const corp::tunBypassRoute& r : *loaded) {
    VELMORA_FUZZ_CHECK(detail::validTunBypassRoute(r), detail::tunBypassRouteKey(r));
  }
  const std::vector<corp::tunBypassRoute> merged = detail::mergeTunBypassRoutes(*loaded, {});
  VELMORA_FUZZ_CHECK(std::is_sorted(merged.begin(), merged.end(),
                                    [](const auto& a, const auto& b) {
                                      return detail::tunBypassRouteKey(a) <
                                             detail::tunBypassRouteKey(b);
                                    }),
                     keys(merged));
  VELMORA_FUZZ_CHECK(std::adjacent_find(merged.begin(), merged.end(),
                                        [](const auto& a, const auto& b) {
                                          return detail::tunBypassRouteKey(a) ==
                                                 detail::tunBypassRouteKey(b);
                                        }) == merged.end(),
                     keys(merged));
  VELMORA_FUZZ_CHECK(detail::mergeTunBypassRoutes(merged, merged) == merged, keys(merged));

  VELMORA_FUZZ_CHECK(detail::saveTunBypassState(*loaded).has_value());
  auto again = detail::loadTunBypassState();
  VELMORA_FUZZ_CHECK(again.has_value(), again.error().message());
  VELMORA_FUZZ_CHECK(*again == merged, keys(*again) + "--\n" + keys(merged));
}

void checkUplink(std::string_view answer) {
  auto uplink = detail::parseTunBypassUplink(answer);
  if (!uplink) return;
  const auto& [gateway, index] = *uplink;
  VELMORA_FUZZ_CHECK(index > 0, gateway);
  const std::string written = gateway + "|" + std::to_string(index);
  auto again = detail::parseTunBypassUplink(written);
  VELMORA_FUZZ_CHECK(again.has_value() && *again == *uplink, written);
  const std::vector<corp::tunBypassRoute> routes =
      detail::buildTunBypassRoutes({gateway, "10.0.0.1", "127.0.0.1"}, gateway, index);
  VELMORA_FUZZ_CHECK(routes.size() == 2 || (routes.size() == 1 && gateway == "10.0.0.1"), written);
  for (const corp::tunBypassRoute& r : routes) {
    VELMORA_FUZZ_CHECK(detail::validTunBypassRoute(r), detail::tunBypassRouteKey(r));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A sim root of the harness's own for the whole run; every input overwrites
  // the state file.
  static platform::sim::TestRoot root;
  static const bool ready = config::EnsureDirs().has_value();
  VELMORA_FUZZ_CHECK(ready);
  const std::string_view input = velmora::testing::FuzzText(data, size);
  checkState(input);
  checkUplink(input);
  return 0;
}
