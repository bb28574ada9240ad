// Fuzz harness: what rasdial.exe writes, in code page 866: its listing of the
// connected profiles and its error output.
//
// Properties: decoding code page 866 gives valid UTF-8 with one character per
// byte, which the table of the 256 single bytes encodes back to the input; the
// listing's names are trimmed, lower case, one line each and never a line of
// only "-" and "=", and the names written back as a listing (header and footer
// lines around them, CR LF line ends) read back as the same names; the error
// text of the output is never empty, a text that names its code ("(код N)")
// reads back as itself, and it counts as settling by itself exactly when it is
// the text of 600, 602, 633 or 756; a Russian success found in the bytes is
// there in the decoded text too.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/code_page.h"
#include "common/text.h"
#include "corp/dial.h"
#include "corp/status.h"
#include "testing/fuzz_check.h"

namespace {

using namespace velmora;

// The code page 866 byte of each character it has, from its own decoding.
const std::map<std::string, char>& cp866Bytes() {
  static const std::map<std::string, char> table = [] {
    std::map<std::string, char> t;
    for (int b = 0; b < 256; ++b) {
      const char byte = static_cast<char>(b);
      const bool fresh = t.emplace(text::DecodeCP866(std::string_view(&byte, 1)), byte).second;
      VELMORA_FUZZ_CHECK(fresh, "two bytes decode to one character");
    }
    return t;
  }();
  return table;
}

// `utf8` in code page 866; none when a character has no byte there.
std::optional<std::string> encodeCP866(std::string_view utf8) {
  std::string out;
  for (size_t at = 0; at < utf8.size();) {
    const size_t size = text::DecodeRune(utf8, at).size;
    auto it = cp866Bytes().find(std::string(utf8.substr(at, size)));
    if (it == cp866Bytes().end()) return std::nullopt;
    out += it->second;
    at += size;
  }
  return out;
}

void checkCodePage(std::string_view bytes) {
  const std::string decoded = text::DecodeCP866(bytes);
  VELMORA_FUZZ_CHECK(text::ValidUTF8(decoded));
  VELMORA_FUZZ_CHECK(text::RuneCount(decoded) == bytes.size());
  VELMORA_FUZZ_CHECK(encodeCP866(decoded) == std::string(bytes));
  if (corp::hasCP866Success(bytes)) {
    VELMORA_FUZZ_CHECK(
        decoded.find("успешн") != std::string::npos || decoded.find("Установ") != std::string::npos,
        decoded);
  }
}

void checkListing(std::string_view bytes) {
  const std::map<std::string, bool> listed = corp::detail::parseRasdialListing(bytes);
  std::string written = "Connected to\r\n";
  bool encodable = true;
  for (const auto& [name, connected] : listed) {
    VELMORA_FUZZ_CHECK(connected, name);
    VELMORA_FUZZ_CHECK(!name.empty() && text::TrimSpace(name) == name, name);
    VELMORA_FUZZ_CHECK(text::ToLower(name) == name, name);
    VELMORA_FUZZ_CHECK(name.find_first_of("\r\n") == std::string::npos, name);
    VELMORA_FUZZ_CHECK(name.find_first_not_of("-=") != std::string::npos, name);
    const auto line = encodeCP866(name);
    encodable = encodable && line.has_value();
    if (line) written += *line + "\r\n";
  }
  written += "=======\r\nCommand completed successfully.\r\n";
  if (!encodable) return;
  std::map<std::string, bool> again = corp::detail::parseRasdialListing(written);
  again.erase("connected to");
  again.erase("command completed successfully.");
  std::map<std::string, bool> want = listed;
  want.erase("connected to");
  want.erase("command completed successfully.");
  VELMORA_FUZZ_CHECK(again == want, written);
}

void checkErrorText(std::string_view output) {
  const std::string message = corp::rasdialErrorMessage(output);
  VELMORA_FUZZ_CHECK(!message.empty() && text::ValidUTF8(message), message);
  if (message.find("(код ") != std::string::npos) {
    VELMORA_FUZZ_CHECK(corp::rasdialErrorMessage(message) == message, message);
  }
  bool settles = false;
  for (const char* code : {"600", "602", "633", "756"}) {
    settles = settles || message == corp::rasdialErrorMessage(code);
  }
  VELMORA_FUZZ_CHECK(corp::ConnectFailureNeedsReconcile(message) == settles, message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = velmora::testing::FuzzText(data, size);
  checkCodePage(input);
  checkListing(input);
  checkErrorText(input);
  return 0;
}
