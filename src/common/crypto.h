#pragma once

// Cryptographic primitives the system needs, over bytes held in std::string.

#include <string>
#include <string_view>

#include "common/error.h"

namespace velmora::crypto {

// SHA-256 digest (32 bytes).
std::string Sha256(std::string_view data);
// SHA-256 as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);
std::string HexEncode(std::string_view bytes);

// SHA-256 over data that arrives in pieces (a download too large to hold).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void Update(std::string_view data);
  // The digest of everything given so far, as 64 lower-case hexadecimal digits
  // (empty if the digest could not be made); the stream then starts afresh.
  std::string FinishHex();

 private:
  void* ctx_;
};

// Bytes from the operating system's secure random source.
Result<std::string> RandomBytes(size_t n);

// AES-256-GCM with a 32-byte key. Seal returns nonce (12 bytes), ciphertext and
// tag (16 bytes) in one buffer; Open refuses a buffer that does not authenticate.
Result<std::string> AesGcmSeal(std::string_view key, std::string_view plain);
Result<std::string> AesGcmOpen(std::string_view key, std::string_view sealed);

// Overwrites a buffer that held a secret, in a way the compiler keeps.
void SecureZero(void* data, size_t size);
// Overwrites the whole of the string's storage (spare capacity included) and
// leaves it empty.
void SecureZero(std::string& s);

// Checks an Ed25519 signature (64 bytes) of `message` under a raw 32-byte public
// key. Fails on a malformed key or signature and on a signature that does not
// verify.
Status Ed25519Verify(std::string_view publicKey32, std::string_view message,
                     std::string_view signature64);

// Test-only: a fresh Ed25519 key pair (raw 32-byte public key and raw 32-byte
// private key) and a signature made with such a private key.
struct Ed25519KeyPair {
  std::string publicKey;
  std::string privateKey;
};
Ed25519KeyPair Ed25519GenerateForTest();
Result<std::string> Ed25519SignForTest(std::string_view privateKey, std::string_view message);

}  // namespace velmora::crypto
