/*
 * Converts secrets between plain text and their prefixed stored form. The field helpers work as a
 * pair around a record: loading sets aside a value that cannot be unprotected, and saving puts it
 * back if the field is still empty.
 */
#include "config/secrets.h"

#include <system_error>

#include "common/base64.h"
#include "common/crypto.h"
#include "platform/data_protection.h"

namespace velmora::config {

Result<std::string> ProtectSecret(std::string_view plain) {
  if (plain.empty()) return std::string();
  std::string buffer(plain);
  auto blob = platform::ProtectForCurrentUser(buffer);
  // Wiped before the result is checked, so the failure path leaves no plain copy in this buffer
  // either.
  crypto::SecureZero(buffer);
  if (!blob) return Fail("DPAPI protection failed", blob.error());
  if (blob->empty()) {
    // A call that gives nothing back counts as refused for a bad argument.
    auto code = std::make_error_code(std::errc::invalid_argument);
    return Fail("DPAPI protection failed", Error(code.message(), code));
  }
  std::string stored = std::string(kSecretPrefix) + base64::Encode(*blob);
  crypto::SecureZero(*blob);
  return stored;
}

Result<std::string> RevealSecret(std::string_view stored) {
  // Values without the prefix count as plain text.
  if (!stored.starts_with(kSecretPrefix)) return std::string(stored);
  auto blob = base64::Decode(stored.substr(kSecretPrefix.size()));
  if (!blob) return Fail("protected value is not valid Base64", blob.error());
  if (blob->empty()) return Fail("protected value is empty");
  auto plain = platform::UnprotectForCurrentUser(*blob);
  crypto::SecureZero(*blob);
  if (!plain) return Fail(plain.error());
  return plain;
}

std::string DecryptSecret(std::string_view stored) {
  auto plain = RevealSecret(stored);
  if (!plain) return std::string();
  return std::move(*plain);
}

void UnprotectField(std::string& field, std::string& kept) {
  auto plain = RevealSecret(field);
  if (plain) {
    kept.clear();
    field = std::move(*plain);
  } else {
    // Must move before the clear, or the only copy of the stored form would be lost.
    kept = std::move(field);
    field.clear();
  }
}

Status ProtectField(std::string& field, const std::string& kept) {
  // A newly entered value skips this branch and replaces the kept one; if both are empty, the
  // field stays empty.
  if (field.empty()) {
    field = kept;
    return Ok();
  }
  auto stored = ProtectSecret(field);
  if (!stored) return Fail(stored.error());
  crypto::SecureZero(field);
  field = std::move(*stored);
  return Ok();
}

}  // namespace velmora::config
