#pragma once

// The signing-key table: the Ed25519 public keys whose signatures make an update
// answer trustworthy, by key id. The production key is provisioned with the
// update service and comes from the build settings; a build without it trusts no
// key at all, so every update answer is refused as unverifiable.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::trust {

// One entry: a key id of 16 lower-case hexadecimal characters and the public key
// as standard Base64 (44 characters for 32 bytes).
struct SigningKey {
  std::string_view id;
  std::string_view publicKeyBase64;
};

// Looks `keyId` up in `table` by exact match: the 32 key bytes, or nothing when
// the id is not there or its text does not decode to exactly 32 bytes.
std::optional<std::string> LookupKey(std::span<const SigningKey> table, std::string_view keyId);

// The built-in table: the update server's signing key, or nothing in a build
// that was given none.
std::span<const SigningKey> BuiltInKeys();

// LookupKey over the built-in table.
std::optional<std::string> PublicKey(std::string_view keyId);

}  // namespace velmora::trust
