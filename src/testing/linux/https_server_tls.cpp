// The test server on Linux: TLS in the server itself, over OpenSSL.

#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "testing/https_server_backend.h"
#include "testing/https_server.h"

namespace velmora::testing::backend {

Result<std::unique_ptr<httplib::Server>> MakeTlsServer(const TestTls& tls) {
  BIO* certBio =
      BIO_new_mem_buf(tls.serverCertPem.data(), static_cast<int>(tls.serverCertPem.size()));
  BIO* keyBio = BIO_new_mem_buf(tls.serverKeyPem.data(), static_cast<int>(tls.serverKeyPem.size()));
  X509* cert = certBio ? PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* key = keyBio ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(certBio);
  BIO_free(keyBio);
  Result<std::unique_ptr<httplib::Server>> out = Fail("the server certificate or key does not parse");
  if (cert != nullptr && key != nullptr) {
    // The TLS context takes its own references to both.
    auto server = std::make_unique<httplib::SSLServer>(cert, key);
    if (server->is_valid()) {
      out = std::unique_ptr<httplib::Server>(std::move(server));
    } else {
      out = Fail("the TLS server refused its certificate");
    }
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

void ConfigureSocket(httplib::Server& server) {
  // Address reuse only, as the cores bind: the library's default adds
  // SO_REUSEPORT, with which this kernel refuses a fixed port that still has
  // connections of an ended core in TIME_WAIT.
  server.set_socket_options([](socket_t sock) {
    const int on = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  });
}

Result<int> PublicPort(bool, int boundPort) {
  return boundPort;
}

const char* HostName(bool) {
  return "127.0.0.1";
}

}  // namespace velmora::testing::backend
