// The parts of common/crypto.h that are the same on every system: hex forms,
// input checks, nonces and the sealed layout. The primitives come from
// common/crypto_backend.h.

#include "common/crypto.h"

#include <algorithm>
#include <cstring>

#include "common/crypto_backend.h"
#include "common/text.h"

namespace velmora::crypto {
namespace {

using backend::kAesKeySize;
using backend::kAesNonceSize;
using backend::kAesTagSize;

// Nonces come from a per-thread buffer of secure random bytes, refilled 4 KiB at a
// time: asking the random source for 12 bytes per secret dominated the cost of
// protecting a long profile list. Used bytes are wiped as they are handed out.
Status fillNonce(char* nonce) {
  thread_local std::string pool;
  thread_local size_t used = 0;
  if (used + kAesNonceSize > pool.size()) {
    auto fresh = RandomBytes(4096);
    if (!fresh) return Fail(fresh.error());
    SecureZero(pool);
    pool = std::move(*fresh);
    used = 0;
  }
  std::memcpy(nonce, pool.data() + used, kAesNonceSize);
  SecureZero(pool.data() + used, kAesNonceSize);
  used += kAesNonceSize;
  return Ok();
}

}  // namespace

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  for (size_t done = 0; done < n;) {
    const size_t piece = std::min(n - done, backend::kLongestPiece);
    if (!backend::FillRandom(out.data() + done, piece)) return Fail("random source unavailable");
    done += piece;
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  return HexEncode(Sha256(data));
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += text::kLowerHexDigits[b >> 4];
    out += text::kLowerHexDigits[b & 0xF];
  }
  return out;
}

Result<std::string> AesGcmSeal(std::string_view key, std::string_view plain) {
  if (key.size() != kAesKeySize) return Fail("AES-256-GCM key must be 32 bytes");
  if (plain.size() > backend::kLongestPiece) return Fail("AES-GCM: message too long");
  std::string out(kAesNonceSize + plain.size() + kAesTagSize, '\0');
  if (auto nonce = fillNonce(out.data()); !nonce) return Fail("AES-GCM nonce", nonce.error());
  const std::string_view nonce(out.data(), kAesNonceSize);
  if (!backend::AesGcmEncrypt(key, nonce, plain, out.data() + kAesNonceSize)) {
    SecureZero(out);
    return Fail("AES-GCM encryption failed");
  }
  return out;
}

Result<std::string> AesGcmOpen(std::string_view key, std::string_view sealed) {
  if (key.size() != kAesKeySize) return Fail("AES-256-GCM key must be 32 bytes");
  if (sealed.size() < kAesNonceSize + kAesTagSize) return Fail("AES-GCM: sealed data too short");
  if (sealed.size() > backend::kLongestPiece) return Fail("AES-GCM: sealed data too long");
  return backend::AesGcmDecrypt(
      key, sealed.substr(0, kAesNonceSize),
      sealed.substr(kAesNonceSize, sealed.size() - kAesNonceSize - kAesTagSize),
      sealed.substr(sealed.size() - kAesTagSize));
}

void SecureZero(std::string& s) {
  // Earlier, longer contents may still sit in the spare capacity.
  s.resize(s.capacity());
  SecureZero(s.data(), s.size());
  s.clear();
}

Status Ed25519Verify(std::string_view publicKey32, std::string_view message,
                     std::string_view signature64) {
  if (publicKey32.size() != backend::kEd25519KeySize) {
    return Fail("Ed25519 public key must be 32 bytes");
  }
  if (signature64.size() != backend::kEd25519SignatureSize) {
    return Fail("Ed25519 signature must be 64 bytes");
  }
  return backend::Ed25519Verify(publicKey32, message, signature64);
}

Ed25519KeyPair Ed25519GenerateForTest() {
  Result<backend::Ed25519Keys> keys = backend::Ed25519Generate();
  if (!keys || keys->publicKey.size() != backend::kEd25519KeySize ||
      keys->privateKey.size() != backend::kEd25519KeySize) {
    return {};
  }
  return {std::move(keys->publicKey), std::move(keys->privateKey)};
}

Result<std::string> Ed25519SignForTest(std::string_view privateKey, std::string_view message) {
  if (privateKey.size() != backend::kEd25519KeySize) {
    return Fail("Ed25519 private key must be 32 bytes");
  }
  return backend::Ed25519Sign(privateKey, message);
}

}  // namespace velmora::crypto
