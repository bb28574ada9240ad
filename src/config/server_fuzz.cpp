// Fuzz harness: the stored records read from any text, and the profile list
// through the store.
//
// Properties: whatever a record reads from a text (the fields that decode;
// a syntax error reads nothing), it writes in a form that reads back as the
// same record and writes again to the same bytes; a profile list saved to
// servers.json loads back equal, secrets included, the file holds exactly the
// bytes StoredServersSize promised, and the per-profile lower bounds never
// exceed it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "config/app_settings.h"
#include "config/corp.h"
#include "config/failover.h"
#include "config/monitor_settings.h"
#include "config/server.h"
#include "config/store.h"
#include "config/subscription.h"
#include "platform/sim/sim_test_util.h"
#include "testing/fuzz_check.h"

namespace {

using namespace velmora;

template <class T>
T checkRecord(std::string_view input) {
  T record{};
  (void)json::Decode(input, record);
  auto written = json::EncodeIndent(record);
  VELMORA_FUZZ_CHECK(written.has_value());
  T again{};
  auto read = json::Decode(*written, again, json::DecodeOptions{.disallowUnknownFields = true});
  VELMORA_FUZZ_CHECK(read.has_value(), *written);
  VELMORA_FUZZ_CHECK(again == record, *written);
  auto rewritten = json::EncodeIndent(again);
  VELMORA_FUZZ_CHECK(rewritten && *rewritten == *written, *written);
  return record;
}

void checkStoredList(const std::vector<config::Server>& servers) {
  auto promised = config::StoredServersSize(servers);
  VELMORA_FUZZ_CHECK(promised.has_value());
  size_t atLeast = 2;
  for (const config::Server& s : servers) atLeast += config::StoredServerSizeAtLeast(s);
  VELMORA_FUZZ_CHECK(atLeast <= *promised);
  if (*promised > config::kMaxFileBytes) return;

  VELMORA_FUZZ_CHECK(config::SaveServers(servers).has_value());
  auto bytes = config::LoadBytes(config::kServersFile);
  VELMORA_FUZZ_CHECK(bytes && bytes->size() == *promised);
  auto loaded = config::LoadServers();
  VELMORA_FUZZ_CHECK(loaded.has_value(), *bytes);
  VELMORA_FUZZ_CHECK(*loaded == servers, *bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One sim root for the whole run; every input overwrites servers.json.
  static platform::sim::TestRoot root;
  const std::string_view input = velmora::testing::FuzzText(data, size);
  checkStoredList(checkRecord<std::vector<config::Server>>(input));
  (void)checkRecord<config::Server>(input);
  (void)checkRecord<config::Corp>(input);
  (void)checkRecord<config::SubInfo>(input);
  (void)checkRecord<config::AppSettings>(input);
  (void)checkRecord<config::MonitorSettings>(input);
  (void)checkRecord<config::FailoverSettings>(input);
  return 0;
}
