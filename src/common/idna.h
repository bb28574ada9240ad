#pragma once

// Conversion of host names to their ASCII (punycode) form for lookup.

#include <string>
#include <string_view>

#include "common/error.h"

namespace velmora::idna {

// Converts a host name to ASCII under the lookup rules for internationalised
// names: non-transitional mapping (ß and ς are kept, not replaced), STD3 rules
// (only letters, digits and hyphens in a label), hyphen checks (no hyphen at a
// label's start or end, none in the third and fourth places) and joiner checks.
// Names already in ASCII come back lower-cased; a trailing dot is kept. Fails on
// malformed UTF-8, a NUL byte, a character outside those rules and a label that
// is not valid punycode.
Result<std::string> ToASCII(std::string_view host);

}  // namespace velmora::idna
