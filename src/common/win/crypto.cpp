// SHA-256, random bytes and AES-GCM over BCrypt; Ed25519 over libgcrypt, which
// BCrypt lacks.

#include "common/crypto.h"

#include <windows.h>

#include <bcrypt.h>
#include <gcrypt.h>

#include <mutex>

#include "common/crypto_backend.h"

namespace velmora::crypto {
namespace {

using backend::kLongestPiece;

bool succeeded(NTSTATUS status) {
  return status >= 0;
}

PUCHAR bytesOf(std::string_view s) {
  return reinterpret_cast<PUCHAR>(const_cast<char*>(s.data()));
}

// Algorithm providers are opened once: opening one costs more than hashing or
// sealing a short value, and a provider may be shared by threads.
BCRYPT_ALG_HANDLE sha256Provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (!succeeded(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      return BCRYPT_ALG_HANDLE{};
    }
    return alg;
  }();
  return provider;
}

BCRYPT_ALG_HANDLE aesGcmProvider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (!succeeded(BCryptOpenAlgorithmProvider(&alg, BCRYPT_AES_ALGORITHM, nullptr, 0))) {
      return BCRYPT_ALG_HANDLE{};
    }
    const wchar_t mode[] = BCRYPT_CHAIN_MODE_GCM;
    if (!succeeded(BCryptSetProperty(alg, BCRYPT_CHAINING_MODE,
                                     reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(mode)),
                                     sizeof mode, 0))) {
      BCryptCloseAlgorithmProvider(alg, 0);
      return BCRYPT_ALG_HANDLE{};
    }
    return alg;
  }();
  return provider;
}

BCRYPT_HASH_HANDLE newSha256() {
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (sha256Provider() == nullptr ||
      !succeeded(BCryptCreateHash(sha256Provider(), &hash, nullptr, 0, nullptr, 0, 0))) {
    return nullptr;
  }
  return hash;
}

bool hashData(BCRYPT_HASH_HANDLE hash, std::string_view data) {
  do {
    const std::string_view piece = data.substr(0, kLongestPiece);
    if (!succeeded(BCryptHashData(hash, bytesOf(piece), static_cast<ULONG>(piece.size()), 0))) {
      return false;
    }
    data.remove_prefix(piece.size());
  } while (!data.empty());
  return true;
}

// The digest, or empty when it could not be made; the handle is closed.
std::string finishSha256(BCRYPT_HASH_HANDLE hash) {
  std::string digest(32, '\0');
  const bool done =
      succeeded(BCryptFinishHash(hash, bytesOf(digest), static_cast<ULONG>(digest.size()), 0));
  BCryptDestroyHash(hash);
  return done ? digest : std::string();
}

// A key object made from the 32 key bytes, destroyed with this holder.
struct AesKey {
  BCRYPT_KEY_HANDLE handle = nullptr;
  explicit AesKey(std::string_view key) {
    if (aesGcmProvider() == nullptr ||
        !succeeded(BCryptGenerateSymmetricKey(aesGcmProvider(), &handle, nullptr, 0, bytesOf(key),
                                              static_cast<ULONG>(key.size()), 0))) {
      handle = nullptr;
    }
  }
  ~AesKey() {
    if (handle != nullptr) BCryptDestroyKey(handle);
  }
  AesKey(const AesKey&) = delete;
  AesKey& operator=(const AesKey&) = delete;
};

BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO gcmInfo(std::string_view nonce, PUCHAR tag) {
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info{};
  info.cbSize = sizeof info;
  info.dwInfoVersion = BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO_VERSION;
  info.pbNonce = bytesOf(nonce);
  info.cbNonce = static_cast<ULONG>(nonce.size());
  info.pbTag = tag;
  info.cbTag = static_cast<ULONG>(backend::kAesTagSize);
  return info;
}

// libgcrypt wants to be told once that it is set up; it keeps no secrets of
// ours beyond a call, so its secure-memory pool is not used.
void ensureGcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

struct Sexp {
  gcry_sexp_t value = nullptr;
  Sexp() = default;
  explicit Sexp(gcry_sexp_t v) : value(v) {}
  ~Sexp() { gcry_sexp_release(value); }
  Sexp(const Sexp&) = delete;
  Sexp& operator=(const Sexp&) = delete;
};

// The message as libgcrypt's EdDSA takes it: the whole text, hashed inside.
gcry_error_t eddsaData(Sexp& data, std::string_view message) {
  return gcry_sexp_build(&data.value, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                         static_cast<int>(message.size()), message.data());
}

gcry_error_t eddsaPrivateKey(Sexp& key, std::string_view privateKey) {
  return gcry_sexp_build(&key.value, nullptr,
                         "(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))",
                         static_cast<int>(privateKey.size()), privateKey.data());
}

// The value of token `name` (r or s of a signature, q or d of a key) as raw bytes.
std::string tokenBytes(gcry_sexp_t list, const char* name) {
  Sexp token(gcry_sexp_find_token(list, name, 0));
  if (token.value == nullptr) return {};
  size_t length = 0;
  const char* data = gcry_sexp_nth_data(token.value, 1, &length);
  return data != nullptr ? std::string(data, length) : std::string();
}

}  // namespace

std::string Sha256(std::string_view data) {
  BCRYPT_HASH_HANDLE hash = newSha256();
  if (hash == nullptr) return {};
  if (!hashData(hash, data)) {
    BCryptDestroyHash(hash);
    return {};
  }
  return finishSha256(hash);
}

Sha256Stream::Sha256Stream() : ctx_(newSha256()) {}

Sha256Stream::~Sha256Stream() {
  if (ctx_ != nullptr) BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(ctx_));
}

void Sha256Stream::Update(std::string_view data) {
  // A failed piece poisons the digest: FinishHex then gives nothing.
  if (ctx_ != nullptr && !hashData(static_cast<BCRYPT_HASH_HANDLE>(ctx_), data)) {
    BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(ctx_));
    ctx_ = nullptr;
  }
}

std::string Sha256Stream::FinishHex() {
  const std::string digest =
      ctx_ != nullptr ? finishSha256(static_cast<BCRYPT_HASH_HANDLE>(ctx_)) : std::string();
  ctx_ = newSha256();
  return digest.empty() ? std::string() : HexEncode(digest);
}

void SecureZero(void* data, size_t size) {
  if (data != nullptr && size > 0) SecureZeroMemory(data, size);
}

namespace backend {

bool FillRandom(char* out, size_t size) {
  return succeeded(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out), static_cast<ULONG>(size),
                                   BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

Status AesGcmEncrypt(std::string_view key, std::string_view nonce, std::string_view plain,
                     char* cipherAndTag) {
  AesKey aes(key);
  if (aes.handle == nullptr) return Fail("AES-GCM key could not be made");
  auto* cipher = reinterpret_cast<PUCHAR>(cipherAndTag);
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = gcmInfo(nonce, cipher + plain.size());
  ULONG written = 0;
  const auto size = static_cast<ULONG>(plain.size());
  if (!succeeded(BCryptEncrypt(aes.handle, bytesOf(plain), size, &info, nullptr, 0, cipher, size,
                               &written, 0)) ||
      written != size) {
    return Fail("AES-GCM encryption failed");
  }
  return Ok();
}

Result<std::string> AesGcmDecrypt(std::string_view key, std::string_view nonce,
                                  std::string_view cipher, std::string_view tag) {
  AesKey aes(key);
  if (aes.handle == nullptr) return Fail("AES-GCM key could not be made");
  std::string expectedTag(tag);
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info =
      gcmInfo(nonce, reinterpret_cast<PUCHAR>(expectedTag.data()));
  std::string plain(cipher.size(), '\0');
  ULONG written = 0;
  const auto size = static_cast<ULONG>(cipher.size());
  const NTSTATUS status = BCryptDecrypt(aes.handle, bytesOf(cipher), size, &info, nullptr, 0,
                                        bytesOf(plain), size, &written, 0);
  if (!succeeded(status) || written != size) {
    // BCrypt wipes nothing on a tag mismatch: the unauthenticated text goes here.
    SecureZero(plain);
    return Fail("message authentication failed");
  }
  return plain;
}

Status Ed25519Verify(std::string_view publicKey, std::string_view message,
                     std::string_view signature) {
  // libgcrypt 1.10 aborts the process on a key whose y coordinate fits in fewer
  // than four 64-bit limbs (the all-zero key, the neutral point). No generated
  // key has its top 63 bits of y clear, so such a key is refused here.
  if (publicKey.substr(24, 7).find_first_not_of('\0') == std::string_view::npos &&
      (static_cast<unsigned char>(publicKey[31]) & 0x7f) == 0) {
    return Fail("invalid Ed25519 public key");
  }
  ensureGcrypt();
  Sexp key, sig, data;
  if (gcry_sexp_build(&key.value, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                      static_cast<int>(publicKey.size()), publicKey.data()) != 0) {
    return Fail("invalid Ed25519 public key");
  }
  if (gcry_sexp_build(&sig.value, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(),
                      32, signature.data() + 32) != 0 ||
      eddsaData(data, message) != 0) {
    return Fail("Ed25519 verification could not start");
  }
  if (gcry_pk_verify(sig.value, data.value, key.value) != 0) {
    return Fail("Ed25519 signature does not verify");
  }
  return Ok();
}

Result<Ed25519Keys> Ed25519Generate() {
  ensureGcrypt();
  Sexp spec, pair;
  if (gcry_sexp_build(&spec.value, nullptr, "(genkey (ecc (curve Ed25519) (flags eddsa)))") != 0 ||
      gcry_pk_genkey(&pair.value, spec.value) != 0) {
    return Fail("Ed25519 key generation failed");
  }
  Ed25519Keys keys{tokenBytes(pair.value, "q"), tokenBytes(pair.value, "d")};
  // The point may carry the 0x40 prefix of libgcrypt's native encoding.
  if (keys.publicKey.size() == kEd25519KeySize + 1 && keys.publicKey[0] == '\x40') {
    keys.publicKey.erase(0, 1);
  }
  return keys;
}

Result<std::string> Ed25519Sign(std::string_view privateKey, std::string_view message) {
  ensureGcrypt();
  Sexp key, data, result;
  if (eddsaPrivateKey(key, privateKey) != 0) return Fail("invalid Ed25519 private key");
  if (eddsaData(data, message) != 0 || gcry_pk_sign(&result.value, data.value, key.value) != 0) {
    return Fail("Ed25519 signing failed");
  }
  std::string signature = tokenBytes(result.value, "r") + tokenBytes(result.value, "s");
  if (signature.size() != kEd25519SignatureSize) return Fail("Ed25519 signing failed");
  return signature;
}

}  // namespace backend
}  // namespace velmora::crypto
