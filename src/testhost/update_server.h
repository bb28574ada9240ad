#pragma once

// A loopback HTTPS update server for the page's browser tests, run inside the
// test host: a certificate authority and an Ed25519 signing key made when it
// starts (neither outlives the process), a signed answer offering one version,
// and an installer whose download stops at 42 % until the test lets it go on.
// Not part of the product.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "testing/https_server.h"
#include "testing/tls_ca.h"

namespace velmora::testhost {

class UpdateServer {
 public:
  // The installer's size and the part of it sent before the hold: 42 % of it.
  static constexpr size_t kInstallerSize = 100000;
  static constexpr size_t kHeldAt = kInstallerSize * 42 / 100;

  // Makes the authority and the key, and serves an answer offering `version`.
  static Result<std::unique_ptr<UpdateServer>> Start(std::string version);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // Makes the self-updater of this process ask this server and trust its
  // authority and its key, through the updater's and the HTTP client's test
  // setters; the product's own trust rules are otherwise unchanged.
  void TrustForThisProcess() const;
  // Lets every download held at 42 % go on to its end.
  void ReleaseDownload();

 private:
  UpdateServer() = default;
  // Sends the installer: the first kHeldAt bytes, then a byte at a time (the
  // download's progress stays at 42 % and is reported again and again) until
  // released, then the rest.
  bool sendInstaller(httplib::DataSink& sink);

  std::string version_;
  std::string installer_;
  std::string keyId_;
  std::string publicKey_;
  std::string privateKey_;
  testing::TestTls tls_;
  std::unique_ptr<testing::TestServer> server_;

  // Guards released_ and stopping_.
  std::mutex mu_;
  std::condition_variable changed_;
  bool released_ = false;  // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
};

}  // namespace velmora::testhost
