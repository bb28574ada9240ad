#pragma once

// The version in which each code point was assigned, from the same character
// database as the Unicode tables (generated for the tests only).

#include <cstdint>

namespace velmora::unicode::testing {

// (major << 8) | minor of the version that assigned `cp` (0x0F00 for 15.0), 0
// when it is not assigned.
uint16_t AgeOf(char32_t cp);

}  // namespace velmora::unicode::testing
