// SHA-256, random bytes and the primitives of common/crypto_backend.h over
// OpenSSL 3.

#include "common/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "common/crypto_backend.h"

namespace velmora::crypto {
namespace {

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

const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytesOf(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}

// A cipher context of this thread for one direction, keyed once for as many
// values as come under the same key: setting a key expands it again, which
// costs as much as sealing a short secret, so a value under the key last used
// sets only its nonce. The copy of the key it compares with is wiped when the
// key changes and when the thread ends.
class KeyedCipher {
 public:
  explicit KeyedCipher(int encrypt) : encrypt_(encrypt) {}
  ~KeyedCipher() { OPENSSL_cleanse(key_, sizeof key_); }
  KeyedCipher(const KeyedCipher&) = delete;
  KeyedCipher& operator=(const KeyedCipher&) = delete;

  // The context set for `key` and `nonce`, or null when it cannot be.
  EVP_CIPHER_CTX* Start(std::string_view key, std::string_view nonce) {
    if (!ctx_) ctx_.reset(EVP_CIPHER_CTX_new());
    if (!ctx_ || aesGcm() == nullptr) return nullptr;
    const bool sameKey = keyed_ && sameBytes(key_, key.data());
    const int set = sameKey ? EVP_CipherInit_ex2(ctx_.get(), nullptr, nullptr, bytesOf(nonce),
                                                 encrypt_, nullptr)
                            : EVP_CipherInit_ex2(ctx_.get(), aesGcm(), bytesOf(key), bytesOf(nonce),
                                                 encrypt_, nullptr);
    if (set != 1) {
      Forget();
      return nullptr;
    }
    if (!sameKey) {
      std::memcpy(key_, key.data(), sizeof key_);
      keyed_ = true;
    }
    return ctx_.get();
  }
  // After a failed step the context starts afresh the next time.
  void Forget() {
    OPENSSL_cleanse(key_, sizeof key_);
    keyed_ = false;
    if (ctx_) EVP_CIPHER_CTX_reset(ctx_.get());
  }

 private:
  // Whether `key` is the key held, in time that does not depend on where they
  // differ; a word at a time, as CRYPTO_memcmp's byte loop costs a tenth of a
  // sealing.
  static bool sameBytes(const unsigned char* held, const char* key) {
    uint64_t diff = 0;
    for (size_t i = 0; i < backend::kAesKeySize; i += sizeof(uint64_t)) {
      uint64_t a, b;
      std::memcpy(&a, held + i, sizeof a);
      std::memcpy(&b, key + i, sizeof b);
      diff |= a ^ b;
    }
    return diff == 0;
  }

  const int encrypt_;
  CipherCtx ctx_;
  unsigned char key_[backend::kAesKeySize] = {};
  bool keyed_ = false;
};

KeyedCipher& threadSealer() {
  thread_local KeyedCipher cipher(1);
  return cipher;
}
KeyedCipher& threadOpener() {
  thread_local KeyedCipher cipher(0);
  return cipher;
}

}  // namespace

std::string Sha256(std::string_view data) {
  // One digest context per thread: making and freeing one for every digest
  // costs as much as hashing a short text, and the import hashes one for
  // every link it reads.
  thread_local MdCtx ctx(EVP_MD_CTX_new());
  std::string digest(32, '\0');
  unsigned int len = 0;
  // SHA-256 through EVP cannot fail short of memory exhaustion; an empty result
  // would then show the failure rather than a wrong digest.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256Digest(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), bytesOf(digest), &len) != 1 || len != digest.size()) {
    return {};
  }
  return digest;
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

void SecureZero(void* data, size_t size) {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

namespace backend {

bool FillRandom(char* out, size_t size) {
  return RAND_bytes(reinterpret_cast<unsigned char*>(out), static_cast<int>(size)) == 1;
}

Status AesGcmEncrypt(std::string_view key, std::string_view nonce, std::string_view plain,
                     char* cipherAndTag) {
  KeyedCipher& sealer = threadSealer();
  EVP_CIPHER_CTX* ctx = sealer.Start(key, nonce);
  auto* cipher = reinterpret_cast<unsigned char*>(cipherAndTag);
  int len = 0, tail = 0;
  if (ctx == nullptr ||
      EVP_EncryptUpdate(ctx, cipher, &len, bytesOf(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, cipher + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kAesTagSize, cipher + plain.size()) != 1) {
    sealer.Forget();
    return Fail("AES-GCM encryption failed");
  }
  return Ok();
}

Result<std::string> AesGcmDecrypt(std::string_view key, std::string_view nonce,
                                  std::string_view cipher, std::string_view tagView) {
  unsigned char tag[kAesTagSize];
  std::memcpy(tag, tagView.data(), sizeof tag);
  KeyedCipher& opener = threadOpener();
  EVP_CIPHER_CTX* ctx = opener.Start(key, nonce);
  std::string plain(cipher.size(), '\0');
  int len = 0, tail = 0;
  if (ctx == nullptr ||
      EVP_DecryptUpdate(ctx, bytesOf(plain), &len, bytesOf(cipher),
                        static_cast<int>(cipher.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kAesTagSize, tag) != 1) {
    opener.Forget();
    SecureZero(plain);
    return Fail("AES-GCM decryption failed");
  }
  // The tag is checked only here; until it passes, the plaintext is not trusted
  // and is wiped on failure. The context stays keyed: a refused tag says
  // nothing against the key.
  if (EVP_DecryptFinal_ex(ctx, bytesOf(plain) + len, &tail) != 1) {
    SecureZero(plain);
    return Fail("message authentication failed");
  }
  return plain;
}

Status Ed25519Verify(std::string_view publicKey, std::string_view message,
                     std::string_view signature) {
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytesOf(publicKey),
                                       publicKey.size()));
  if (!key) return Fail("invalid Ed25519 public key");
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return Fail("Ed25519 verification could not start");
  }
  if (EVP_DigestVerify(ctx.get(), bytesOf(signature), signature.size(), bytesOf(message),
                       message.size()) != 1) {
    return Fail("Ed25519 signature does not verify");
  }
  return Ok();
}

Result<Ed25519Keys> Ed25519Generate() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return Fail("Ed25519 key generation failed");
  Ed25519Keys keys{std::string(kEd25519KeySize, '\0'), std::string(kEd25519KeySize, '\0')};
  size_t pubLen = kEd25519KeySize, privLen = kEd25519KeySize;
  if (EVP_PKEY_get_raw_public_key(key.get(), bytesOf(keys.publicKey), &pubLen) != 1 ||
      EVP_PKEY_get_raw_private_key(key.get(), bytesOf(keys.privateKey), &privLen) != 1) {
    return Fail("Ed25519 key generation failed");
  }
  return keys;
}

Result<std::string> Ed25519Sign(std::string_view privateKey, std::string_view message) {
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

}  // namespace backend
}  // namespace velmora::crypto
