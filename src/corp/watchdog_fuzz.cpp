// Fuzz harness: the split watchdog's command line and payload.
//
// The input is read three ways: as the payload's JSON bytes, as the encoded
// argument after the flag, and line by line as the whole argument list.
//
// Properties: only an argument list whose second argument is the flag selects
// the mode; a payload that is accepted is valid, and, encoded again (compact
// JSON, unpadded URL-safe Base64) and put on a command line after the flag, it
// is read back unchanged; the payload's bytes decode only when they are at most
// 4096 and the encoded argument only when its bytes do.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.h"
#include "common/json.h"
#include "common/text.h"
#include "corp/watchdog.h"
#include "corp/watchdog_state.h"
#include "testing/fuzz_check.h"

namespace {

using namespace velmora;

constexpr std::string_view kExe = "C:\\Program Files\\Velmora\\Velmora.exe";

std::vector<std::string> commandLine(std::string argument) {
  return {std::string(kExe), std::string(corp::kWatchdogFlag), std::move(argument)};
}

void checkRoundTrip(const corp::splitWatchdogPayload& payload) {
  VELMORA_FUZZ_CHECK(corp::validWatchdogPayload(payload));
  auto bytes = json::EncodeCompact(payload);
  VELMORA_FUZZ_CHECK(bytes.has_value());
  const std::string argument =
      base64::Encode(*bytes, base64::Alphabet::kUrlSafe, base64::Padding::kWithout);
  auto parsed = corp::parseWatchdogArgs(commandLine(argument));
  VELMORA_FUZZ_CHECK(parsed && *parsed, *bytes);
  VELMORA_FUZZ_CHECK(**parsed == payload, *bytes);
}

void checkPayload(std::string_view bytes) {
  const auto payload = corp::decodeWatchdogPayload(bytes);
  if (!payload) return;
  VELMORA_FUZZ_CHECK(bytes.size() <= corp::kMaxWatchdogPayloadBytes);
  checkRoundTrip(*payload);
}

void checkArgument(std::string_view argument) {
  auto parsed = corp::parseWatchdogArgs(commandLine(std::string(argument)));
  VELMORA_FUZZ_CHECK(parsed.has_value());
  if (!*parsed) return;
  auto bytes = base64::Decode(argument, base64::Alphabet::kUrlSafe, base64::Padding::kWithout);
  VELMORA_FUZZ_CHECK(bytes.has_value() && bytes->size() <= corp::kMaxWatchdogPayloadBytes);
  VELMORA_FUZZ_CHECK(corp::decodeWatchdogPayload(*bytes) == **parsed);
  checkRoundTrip(**parsed);
}

void checkArgumentList(std::string_view input) {
  const std::vector<std::string> args = text::Split(input, "\n");
  auto parsed = corp::parseWatchdogArgs(args);
  VELMORA_FUZZ_CHECK(parsed.has_value() == (args.size() >= 2 && args[1] == corp::kWatchdogFlag));
  if (parsed && *parsed) checkRoundTrip(**parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = velmora::testing::FuzzText(data, size);
  checkPayload(input);
  checkArgument(input);
  checkArgumentList(input);
  return 0;
}
