#pragma once

// Base64 in the standard and URL-safe alphabets, with or without padding.
// Decoding is strict like Go's encoding/base64 (carriage returns and line feeds
// are skipped, anything else outside the alphabet is an error, and padding must be
// present and whole when `Padding::With` is chosen and absent otherwise). Bits
// left over after the last whole byte are not checked.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace velmora::base64 {

enum class Alphabet { Standard, UrlSafe };
enum class Padding { With, Without };

std::string Encode(std::string_view bytes, Alphabet alphabet = Alphabet::Standard,
                   Padding padding = Padding::With);
Result<std::string> Decode(std::string_view text, Alphabet alphabet = Alphabet::Standard,
                           Padding padding = Padding::With);

}  // namespace velmora::base64
