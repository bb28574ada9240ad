#pragma once

// The steps behind common/crypto.h that each system does with its own library
// (common/linux: OpenSSL, common/win: BCrypt and libgcrypt). crypto_common.cpp
// checks sizes, draws nonces and lays out buffers once for both, and calls
// these with inputs already of the right size.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velmora::crypto::backend {

inline constexpr size_t kAesKeySize = 32;
inline constexpr size_t kAesNonceSize = 12;
inline constexpr size_t kAesTagSize = 16;
inline constexpr size_t kEd25519KeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;
// Both libraries take lengths as 32-bit signed counts.
inline constexpr size_t kLongestPiece = 0x7fffffff;

// Fills `size` bytes (at most kLongestPiece) from the system's secure source.
bool FillRandom(char* out, size_t size);

// Encrypts `plain` under a 32-byte key and 12-byte nonce into `cipherAndTag`,
// which has room for plain.size() + 16 bytes.
Status AesGcmEncrypt(std::string_view key, std::string_view nonce, std::string_view plain,
                     char* cipherAndTag);
// Decrypts and authenticates; on failure nothing of the plaintext is returned.
Result<std::string> AesGcmDecrypt(std::string_view key, std::string_view nonce,
                                  std::string_view cipher, std::string_view tag);

// Both with a 32-byte key and, for Verify, a 64-byte signature.
Status Ed25519Verify(std::string_view publicKey, std::string_view message,
                     std::string_view signature);
Result<std::string> Ed25519Sign(std::string_view privateKey, std::string_view message);
// A fresh key pair: raw 32-byte public and private keys.
struct Ed25519Keys {
  std::string publicKey;
  std::string privateKey;
};
Result<Ed25519Keys> Ed25519Generate();

}  // namespace velmora::crypto::backend
