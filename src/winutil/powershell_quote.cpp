/*
 * Turns text into the two forms PowerShell takes: a literal with its quote characters doubled, and
 * Base64 over UTF-16 code units. Both functions walk the input rune by rune and advance by the
 * decoded size.
 */
#include "winutil/powershell_quote.h"

#include <cstdint>

#include "common/base64.h"
#include "common/text.h"

namespace velmora::winutil {
namespace {

bool isPowerShellSingleQuote(char32_t cp) {
  return cp == U'\'' || (cp >= 0x2018 && cp <= 0x201B);
}

}  // namespace

std::string QuotePowerShellLiteral(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out += '\'';
  for (size_t i = 0; i < value.size();) {
    const text::Rune r = text::DecodeRune(value, i);
    // The input's own bytes are copied, not the rune encoded again, so an invalid byte survives
    // unchanged.
    const std::string_view piece = value.substr(i, r.size);
    out += piece;
    if (isPowerShellSingleQuote(r.cp)) out += piece;
    i += r.size;
  }
  out += '\'';
  return out;
}

std::string EncodePowerShellCommand(std::string_view script) {
  std::string bytes;
  bytes.reserve(script.size() * 2);
  auto unit = [&bytes](uint32_t u) {
    bytes += static_cast<char>(u & 0xFF);
    bytes += static_cast<char>((u >> 8) & 0xFF);
  };
  for (size_t i = 0; i < script.size();) {
    const text::Rune r = text::DecodeRune(script, i);
    i += r.size;
    uint32_t cp = r.cp;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600: the upper bits 0x3D give 0xD83D, the lower ten bits 0x200 give
      // 0xDE00.
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return base64::Encode(bytes);
}

}  // namespace velmora::winutil
