#pragma once

// Base64 in the standard and URL-safe alphabets, with or without padding.
// Decoding is strict like Go's encoding/base64 (carriage returns and line feeds
// are skipped, anything else outside the alphabet is an error, and padding must be
// present and whole when `Padding::kWith` is chosen and absent otherwise). Bits
// left over after the last whole byte are not checked.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace velmora::base64 {

enum class Alphabet { kStandard, kUrlSafe };
enum class Padding { kWith, kWithout };

std::string Encode(std::string_view bytes, Alphabet alphabet = Alphabet::kStandard,
                   Padding padding = Padding::kWith);
[[nodiscard]] Result<std::string> Decode(std::string_view text,
                                         Alphabet alphabet = Alphabet::kStandard,
                                         Padding padding = Padding::kWith);

// Decodes text of unknown form: standard padded, standard unpadded, URL-safe
// padded and URL-safe unpadded are tried in that order and the first that reads
// the whole text wins; when none does, the error is the last attempt's.
[[nodiscard]] Result<std::string> DecodeAnyForm(std::string_view text);

// Whether `c` belongs to either alphabet or is the padding character "=".
constexpr bool InAnyAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '-' || c == '_' || c == '=';
}

}  // namespace velmora::base64
