/*
 * Makes throwaway TLS material with OpenSSL: an authority that signs itself and a loopback server
 * certificate signed by it, each with a fresh P-256 key. MakeTestTls runs the steps in order,
 * since the server certificate needs the authority's name and key, and returns both certificates
 * and the server's key as PEM text. The authority's key is not returned, so nothing more can be
 * signed with it after the call. The first failing step ends the run with its error.
 */
#include "testing/tls_ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace velmora::testing {
namespace {

// These deleters let unique_ptr free the OpenSSL objects on every early return.
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;
using Bio = std::unique_ptr<BIO, BioDeleter>;

// Takes the oldest entry off this thread's OpenSSL error queue, so the text is that of the first
// error still waiting there.
Error opensslError(const char* what) {
  char text[256] = {};
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  return Error(std::string(what) + ": " + text);
}

Result<Key> newKey() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) return Fail(opensslError("generate key"));
  return key;
}

// Builds the extension from OpenSSL's configuration syntax. The context names issuer and subject,
// from which values such as "hash" are computed, so the certificate's public key must be set
// before this is called.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so ext is still ours to free; -1 appends it at the end.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `subjectKey` named `commonName`, signed by `issuerKey` as
// `issuer` (itself when issuer is null).
Result<Cert> makeCert(EVP_PKEY* subjectKey, const char* commonName, X509* issuer,
                      EVP_PKEY* issuerKey, bool authority) {
  Cert cert(X509_new());
  if (!cert) return Fail(opensslError("new certificate"));
  // Versions count from 0, so 2 means X.509 v3, the version that has extensions.
  X509_set_version(cert.get(), 2);

  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return Fail(opensslError("serial number"));
  serial[0] &= 0x7f;  // a positive serial number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  // Writes into the certificate's own serial field, so there is no second integer to free. BN_free
  // accepts the null of a failed conversion.
  if (bn == nullptr || BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) == nullptr) {
    BN_free(bn);
    return Fail(opensslError("serial number"));
  }
  BN_free(bn);

  // Valid from a day ago, which tolerates a clock that runs somewhat behind, until a week from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), subjectKey);

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Velmora tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // For a self-signed certificate the issuer name is its own subject name, which therefore has to
  // be filled in above first.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

  // The subject key identifier goes first: "keyid:always" copies the issuer's, and for the
  // authority the issuer is this same certificate.
  bool ok = addExtension(cert.get(), signer, NID_subject_key_identifier, "hash") &&
            addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (authority) {
    ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // The server certificate may not sign others. Its alternative names cover both loopback
    // addresses and localhost, because clients match the host they dialled against these entries.
    ok =
        ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
        addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
        addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
  }
  if (!ok) return Fail(opensslError("certificate extension"));
  // Signed last, as the signature covers every field and extension set above. X509_sign returns
  // the signature's size, or 0 on failure.
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) {
    return Fail(opensslError("sign certificate"));
  }
  return cert;
}

// The data pointer refers to the BIO's own buffer, which has no terminating zero, so the text is
// copied out by length and outlives the BIO.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

Result<std::string> certPem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return Fail(opensslError("write PEM"));
  return bioText(bio.get());
}

// No cipher and no passphrase are given, so the key is written unencrypted and can be loaded
// without a prompt.
Result<std::string> keyPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(opensslError("write PEM"));
  }
  return bioText(bio.get());
}

}  // namespace

Result<TestTls> MakeTestTls() {
  Result<Key> caKey = newKey();
  if (!caKey) return Fail(caKey.error());
  Result<Key> serverKey = newKey();
  if (!serverKey) return Fail(serverKey.error());
  // A null issuer together with the authority's own key makes this one self-signed.
  Result<Cert> ca = makeCert(caKey->get(), "Velmora test authority", nullptr, caKey->get(), true);
  if (!ca) return Fail(ca.error());
  Result<Cert> server = makeCert(serverKey->get(), "127.0.0.1", ca->get(), caKey->get(), false);
  if (!server) return Fail(server.error());

  TestTls out;
  Result<std::string> text = certPem(ca->get());
  if (!text) return Fail(text.error());
  out.caCertPem = std::move(*text);
  text = certPem(server->get());
  if (!text) return Fail(text.error());
  out.serverCertPem = std::move(*text);
  text = keyPem(serverKey->get());
  if (!text) return Fail(text.error());
  out.serverKeyPem = std::move(*text);
  return out;
}

}  // namespace velmora::testing
