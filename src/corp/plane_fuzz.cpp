// Fuzz harness: the answers of the data-plane check and of the active route
// script. The input is the plane check's answer; its first line is also read
// as the active route script's answer.
//
// Properties of the plane: the interface index is 0 or above, the source
// address empty or a unicast IPv4 address in dotted form, every missing prefix
// an IPv4 network; the state is ready exactly when an interface, a source
// address and no missing prefix were found, and it always has a message; the
// state written back as the check prints it reads back the same (a missing
// prefix whose network the corporate prefix rule refuses drops out). Of the
// route answer: the flag is lower case, both values trimmed, the message is
// never empty, and the answer written back reads back the same.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip.h"
#include "common/text.h"
#include "corp/plane.h"
#include "corp/plane_cache.h"
#include "corp/validation.h"
#include "testing/fuzz_check.h"

namespace {

using namespace velmora;

std::string writeBack(const corp::PlaneState& state) {
  std::string answer;
  if (state.Connected) answer += "connected|true\n";
  if (state.InterfaceIndex > 0) answer += "index|" + std::to_string(state.InterfaceIndex) + "\n";
  answer += "alias|" + state.InterfaceAlias + "\n";
  if (!state.SourceIPv4.empty()) answer += "ip|" + state.SourceIPv4 + "\n";
  for (const std::string& p : state.Missing) answer += "missing|" + p + "\n";
  return answer;
}

void checkPlane(std::string_view answer) {
  corp::PlaneState state;
  corp::detail::parsePlaneAnswer(answer, state);
  VELMORA_FUZZ_CHECK(state.InterfaceIndex >= 0);
  if (!state.SourceIPv4.empty()) {
    const auto address = ip::ParseIPv4(state.SourceIPv4);
    VELMORA_FUZZ_CHECK(address && ip::FormatIPv4(*address) == state.SourceIPv4, state.SourceIPv4);
    const uint32_t first = *address >> 24;
    VELMORA_FUZZ_CHECK(first != 0 && first != 127 && first < 224, state.SourceIPv4);
  }
  for (const std::string& p : state.Missing) {
    const auto prefix = ip::ParseIPv4Prefix(p);
    VELMORA_FUZZ_CHECK(prefix && prefix->Network() == *prefix, p);
  }
  VELMORA_FUZZ_CHECK(text::TrimSpace(state.InterfaceAlias) == state.InterfaceAlias,
                     state.InterfaceAlias);

  const std::string written = writeBack(state);
  corp::PlaneState again;
  corp::detail::parsePlaneAnswer(written, again);
  VELMORA_FUZZ_CHECK(again.Connected == state.Connected, written);
  VELMORA_FUZZ_CHECK(again.InterfaceIndex == state.InterfaceIndex, written);
  VELMORA_FUZZ_CHECK(again.InterfaceAlias == state.InterfaceAlias, written);
  VELMORA_FUZZ_CHECK(again.SourceIPv4 == state.SourceIPv4, written);
  std::vector<std::string> kept;
  for (const std::string& p : state.Missing) {
    if (corp::validDiscoveryPrefix(p) == p) kept.push_back(p);
  }
  VELMORA_FUZZ_CHECK(again.Missing == kept, written);

  for (const bool haveDesired : {false, true}) {
    corp::PlaneState decided = state;
    corp::detail::decidePlaneOutcome(decided, haveDesired);
    const bool complete =
        state.InterfaceIndex > 0 && !state.SourceIPv4.empty() && state.Missing.empty();
    VELMORA_FUZZ_CHECK(decided.Ready == complete, written);
    VELMORA_FUZZ_CHECK(!decided.Ready || decided.Connected, written);
    VELMORA_FUZZ_CHECK(!decided.Message.empty() && text::ValidUTF8(decided.Message), written);
  }
}

void checkActiveRoutes(std::string_view answer) {
  const corp::detail::ActiveRouteAnswer read = corp::detail::parseActiveRouteAnswer(answer);
  VELMORA_FUZZ_CHECK(text::TrimSpace(read.added) == read.added, read.added);
  VELMORA_FUZZ_CHECK(text::ToLower(text::TrimSpace(read.defaultPresent)) == read.defaultPresent,
                     read.defaultPresent);
  const std::string written = "added|" + read.added + "|default_present|" + read.defaultPresent;
  const corp::detail::ActiveRouteAnswer again = corp::detail::parseActiveRouteAnswer(written);
  VELMORA_FUZZ_CHECK(again.added == read.added && again.defaultPresent == read.defaultPresent,
                     written);
  const std::string message = corp::detail::activeRoutesMessage(read);
  VELMORA_FUZZ_CHECK(!message.empty(), written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = velmora::testing::FuzzText(data, size);
  checkPlane(input);
  checkActiveRoutes(input.substr(0, input.find('\n')));
  return 0;
}
