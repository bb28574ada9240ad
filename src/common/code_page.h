#pragma once

// Text in the console code pages that Windows tools still write (the OEM code
// page of a Russian system is 866).

#include <string>
#include <string_view>

namespace velmora::text {

// Bytes in code page 866 as UTF-8. Every byte has a character in that code page
// (ASCII below 0x80, Cyrillic letters, box drawing and a few signs above), so
// decoding never fails and never loses a byte.
std::string DecodeCP866(std::string_view bytes);

}  // namespace velmora::text
