#include "common/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "common/text.h"

namespace velmora::crypto {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kEd25519KeySize = 32;
constexpr size_t kEd25519SignatureSize = 64;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The cipher is fetched once: an implicit fetch on every call costs more than
// sealing a short secret.
const EVP_CIPHER* aesGcm() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

// Fetched once too: the implicit fetch behind EVP_sha256() takes a
// process-wide lock on every call, on which threads hashing at once queue.
const EVP_MD* sha256Digest() {
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

// One cipher context per thread, reset before each use.
EVP_CIPHER_CTX* threadCipherCtx() {
  thread_local CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (ctx) EVP_CIPHER_CTX_reset(ctx.get());
  return ctx.get();
}

const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytesOf(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}

}  // namespace

std::string Sha256(std::string_view data) {
  std::string digest(32, '\0');
  unsigned int len = 0;
  // SHA-256 through EVP cannot fail short of memory exhaustion; an empty result
  // would then show the failure rather than a wrong digest.
  if (EVP_Digest(data.data(), data.size(), bytesOf(digest), &len, sha256Digest(), nullptr) != 1 ||
      len != digest.size()) {
    return {};
  }
  return digest;
}

std::string Sha256Hex(std::string_view data) {
  return HexEncode(Sha256(data));
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ != nullptr) EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256Digest(), nullptr);
}

Sha256Stream::~Sha256Stream() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Sha256Stream::Update(std::string_view data) {
  if (ctx_ != nullptr) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

std::string Sha256Stream::FinishHex() {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  std::string digest(32, '\0');
  unsigned int len = 0;
  const bool done =
      ctx != nullptr && EVP_DigestFinal_ex(ctx, bytesOf(digest), &len) == 1 && len == digest.size();
  if (ctx != nullptr) EVP_DigestInit_ex(ctx, sha256Digest(), nullptr);
  return done ? HexEncode(digest) : std::string();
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

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  for (size_t done = 0; done < n;) {
    const size_t chunk = std::min<size_t>(n - done, INT_MAX);
    if (RAND_bytes(bytesOf(out) + done, static_cast<int>(chunk)) != 1) {
      return Fail("random source unavailable");
    }
    done += chunk;
  }
  return out;
}

namespace {

// Nonces come from a per-thread buffer of secure random bytes, refilled 4 KiB at a
// time: asking the random source for 12 bytes per secret dominated the cost of
// protecting a long profile list. Used bytes are wiped as they are handed out.
Status fillNonce(unsigned char* nonce) {
  thread_local std::string pool;
  thread_local size_t used = 0;
  if (used + kNonceSize > pool.size()) {
    auto fresh = RandomBytes(4096);
    if (!fresh) return Fail(fresh.error());
    SecureZero(pool);
    pool = std::move(*fresh);
    used = 0;
  }
  std::memcpy(nonce, pool.data() + used, kNonceSize);
  OPENSSL_cleanse(pool.data() + used, kNonceSize);
  used += kNonceSize;
  return Ok();
}

}  // namespace

Result<std::string> AesGcmSeal(std::string_view key, std::string_view plain) {
  if (key.size() != kKeySize) return Fail("AES-256-GCM key must be 32 bytes");
  if (plain.size() > static_cast<size_t>(INT_MAX)) return Fail("AES-GCM: message too long");
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  if (auto nonce = fillNonce(bytesOf(out)); !nonce) return Fail("AES-GCM nonce", nonce.error());

  EVP_CIPHER_CTX* ctx = threadCipherCtx();
  unsigned char* cipher = bytesOf(out) + kNonceSize;
  int len = 0, tail = 0;
  if (!ctx || !aesGcm() ||
      EVP_EncryptInit_ex2(ctx, aesGcm(), bytesOf(key), bytesOf(out), nullptr) != 1 ||
      EVP_EncryptUpdate(ctx, cipher, &len, bytesOf(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, cipher + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, cipher + plain.size()) != 1) {
    SecureZero(out);
    return Fail("AES-GCM encryption failed");
  }
  return out;
}

Result<std::string> AesGcmOpen(std::string_view key, std::string_view sealed) {
  if (key.size() != kKeySize) return Fail("AES-256-GCM key must be 32 bytes");
  if (sealed.size() < kNonceSize + kTagSize) return Fail("AES-GCM: sealed data too short");
  if (sealed.size() > static_cast<size_t>(INT_MAX)) return Fail("AES-GCM: sealed data too long");
  const std::string_view nonce = sealed.substr(0, kNonceSize);
  const std::string_view cipher = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  std::string tag(sealed.substr(sealed.size() - kTagSize));

  EVP_CIPHER_CTX* ctx = threadCipherCtx();
  std::string plain(cipher.size(), '\0');
  int len = 0, tail = 0;
  if (!ctx || !aesGcm() ||
      EVP_DecryptInit_ex2(ctx, aesGcm(), bytesOf(key), bytesOf(nonce), nullptr) != 1 ||
      EVP_DecryptUpdate(ctx, bytesOf(plain), &len, bytesOf(cipher),
                        static_cast<int>(cipher.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
    SecureZero(plain);
    return Fail("AES-GCM decryption failed");
  }
  // The tag is checked only here; until it passes, the plaintext is not trusted
  // and is wiped on failure.
  if (EVP_DecryptFinal_ex(ctx, bytesOf(plain) + len, &tail) != 1) {
    SecureZero(plain);
    return Fail("message authentication failed");
  }
  return plain;
}

void SecureZero(void* data, size_t size) {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

void SecureZero(std::string& s) {
  // Earlier, longer contents may still sit in the spare capacity.
  s.resize(s.capacity());
  SecureZero(s.data(), s.size());
  s.clear();
}

Status Ed25519Verify(std::string_view publicKey32, std::string_view message,
                     std::string_view signature64) {
  if (publicKey32.size() != kEd25519KeySize) return Fail("Ed25519 public key must be 32 bytes");
  if (signature64.size() != kEd25519SignatureSize) {
    return Fail("Ed25519 signature must be 64 bytes");
  }
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytesOf(publicKey32),
                                       publicKey32.size()));
  if (!key) return Fail("invalid Ed25519 public key");
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return Fail("Ed25519 verification could not start");
  }
  if (EVP_DigestVerify(ctx.get(), bytesOf(signature64), signature64.size(), bytesOf(message),
                       message.size()) != 1) {
    return Fail("Ed25519 signature does not verify");
  }
  return Ok();
}

Ed25519KeyPair Ed25519GenerateForTest() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  Ed25519KeyPair pair;
  if (!key) return pair;
  size_t pubLen = kEd25519KeySize, privLen = kEd25519KeySize;
  pair.publicKey.resize(pubLen);
  pair.privateKey.resize(privLen);
  if (EVP_PKEY_get_raw_public_key(key.get(), bytesOf(pair.publicKey), &pubLen) != 1 ||
      EVP_PKEY_get_raw_private_key(key.get(), bytesOf(pair.privateKey), &privLen) != 1) {
    return {};
  }
  return pair;
}

Result<std::string> Ed25519SignForTest(std::string_view privateKey, std::string_view message) {
  if (privateKey.size() != kEd25519KeySize) return Fail("Ed25519 private key must be 32 bytes");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytesOf(privateKey),
                                        privateKey.size()));
  if (!key) return Fail("invalid Ed25519 private key");
  MdCtx ctx(EVP_MD_CTX_new());
  std::string signature(kEd25519SignatureSize, '\0');
  size_t len = signature.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), bytesOf(signature), &len, bytesOf(message), message.size()) != 1 ||
      len != signature.size()) {
    return Fail("Ed25519 signing failed");
  }
  return signature;
}

}  // namespace velmora::crypto
