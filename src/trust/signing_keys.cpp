#include "trust/signing_keys.h"

#include <array>

#include "common/base64.h"

// Set by the build from its VELMORA_UPDATE_KEY_ID and VELMORA_UPDATE_PUBLIC_KEY
// settings. Only public keys ever reach the source or the binary.
#ifndef VELMORA_UPDATE_KEY_ID
#define VELMORA_UPDATE_KEY_ID ""
#endif
#ifndef VELMORA_UPDATE_PUBLIC_KEY
#define VELMORA_UPDATE_PUBLIC_KEY ""
#endif

namespace velmora::trust {
namespace {

constexpr std::string_view kKeyId = VELMORA_UPDATE_KEY_ID;
constexpr std::string_view kPublicKey = VELMORA_UPDATE_PUBLIC_KEY;
constexpr std::array<SigningKey, 1> kProvisioned = {SigningKey{kKeyId, kPublicKey}};
// A build without a key id has an empty table rather than an entry that an empty
// key id in an answer could match.
constexpr size_t kEntries = kKeyId.empty() ? 0 : 1;

}  // namespace

std::optional<std::string> LookupKey(std::span<const SigningKey> table, std::string_view keyId) {
  for (const SigningKey& entry : table) {
    if (entry.id != keyId) continue;
    auto key = base64::Decode(entry.publicKeyBase64);
    if (!key || key->size() != 32) return std::nullopt;
    return std::move(*key);
  }
  return std::nullopt;
}

std::span<const SigningKey> BuiltInKeys() {
  return std::span<const SigningKey>(kProvisioned.data(), kEntries);
}

std::optional<std::string> PublicKey(std::string_view keyId) {
  return LookupKey(BuiltInKeys(), keyId);
}

}  // namespace velmora::trust
