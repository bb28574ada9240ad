// Fuzz harness: the bulk import of pasted text into an empty profile list.
//
// Properties: the list saved holds exactly the profiles counted as added;
// pasting the same text a second time adds nothing, leaves the list as it was
// and counts every link it parsed as skipped; at most 20 refused lines are
// reported. A text that is one subscription address is left out: its download
// is no part of this harness, which never reaches the network.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "config/server.h"
#include "platform/sim/sim_test_util.h"
#include "testing/fuzz_check.h"
#include "xray/import.h"
#include "xray/subscription.h"

namespace {

using namespace velmora;

std::string counts(const xray::ImportResult& r) {
  std::string out = "added " + std::to_string(r.added) + ", skipped " + std::to_string(r.skipped);
  for (const std::string& m : r.messages) out += "\n" + m;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One sim root for the whole run; every input starts from an empty list.
  static platform::sim::TestRoot root;
  std::string_view input = velmora::testing::FuzzText(data, size);
  std::string_view unmarked = input;
  if (unmarked.starts_with("\xEF\xBB\xBF")) unmarked.remove_prefix(3);
  if (xray::isSingleSubscriptionURL(text::TrimSpace(unmarked))) return 0;

  VELMORA_FUZZ_CHECK(config::SaveServers({}).has_value());
  const xray::ImportResult first = xray::ImportBulk(input);
  VELMORA_FUZZ_CHECK(first.added >= 0 && first.skipped >= 0);
  VELMORA_FUZZ_CHECK(first.messages.size() <= 20 + 1, counts(first));
  auto afterFirst = config::LoadServers();
  VELMORA_FUZZ_CHECK(afterFirst.has_value());
  VELMORA_FUZZ_CHECK(afterFirst->size() == static_cast<size_t>(first.added), counts(first));

  const xray::ImportResult second = xray::ImportBulk(input);
  VELMORA_FUZZ_CHECK(second.added == 0, counts(first) + "\nthen " + counts(second));
  VELMORA_FUZZ_CHECK(second.skipped == first.added + first.skipped,
                     counts(first) + "\nthen " + counts(second));
  auto afterSecond = config::LoadServers();
  VELMORA_FUZZ_CHECK(afterSecond && *afterSecond == *afterFirst);
  return 0;
}
