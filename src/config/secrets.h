#pragma once

// Secret fields are stored as "dpapi:" and the standard Base64 of a blob that
// only the current user can unprotect.

#include <string>
#include <string_view>

#include "common/error.h"

namespace velmora::config {

inline constexpr std::string_view kSecretPrefix = "dpapi:";

// Empty stays empty; otherwise "dpapi:<base64>" or "DPAPI protection failed: %w".
Result<std::string> ProtectSecret(std::string_view plain);
// A value without the prefix comes back unchanged; any failure gives "".
std::string DecryptSecret(std::string_view stored);
// As DecryptSecret, but a protected value that cannot be unprotected (another
// user's blob, damaged text) is an error, so that a caller can keep the stored
// form instead of losing it.
Result<std::string> RevealSecret(std::string_view stored);

// Secret fields of records. On load, `field` holds the stored form and becomes
// the plain text; when it cannot be unprotected it becomes "" and `kept` keeps
// the stored form (otherwise `kept` is cleared).
void UnprotectField(std::string& field, std::string& kept);
// On save (on a copy of the record), `field` holds the plain text and becomes the
// stored form: `kept` when the field is still empty and something was kept, so an
// unchanged record never loses a credential; otherwise ProtectSecret of it.
Status ProtectField(std::string& field, const std::string& kept);

}  // namespace velmora::config
