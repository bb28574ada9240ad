#pragma once

// Data protection bound to the current user (CryptProtectData and
// CryptUnprotectData without extra entropy and without any prompt).

#include <string>
#include <string_view>

#include "common/error.h"

namespace velmora::platform {

// Protects `plain`; the blob unprotects only for the same user.
Result<std::string> ProtectForCurrentUser(std::string_view plain);
// Unprotects a blob made by ProtectForCurrentUser for this user.
Result<std::string> UnprotectForCurrentUser(std::string_view blob);

}  // namespace velmora::platform
