#include "testhost/update_server.h"

#include <chrono>
#include <ctime>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "common/base64.h"
#include "common/crypto.h"
#include "common/http_client.h"
#include "common/json.h"
#include "updater/check.h"
#include "updater/signature.h"

namespace velmora::testhost {
namespace {

using namespace std::chrono_literals;

constexpr char kKeyId[] = "7e57a0570000beef";
constexpr char kInstallerPath[] = "/files/Velmora-Setup.exe";
// The pace of the bytes sent while the download is held.
constexpr auto kTrickle = 100ms;
// The update check's request limit: the TLS handshake of a sanitizer build on a
// loaded machine can take seconds; still inside the page's 45 seconds.
constexpr auto kCheckLimit = 30s;

std::string nowRFC3339() {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::time(nullptr)));
}

}  // namespace

Result<std::unique_ptr<UpdateServer>> UpdateServer::Start(std::string version) {
  auto tls = testing::MakeTestTls();
  if (!tls) return Fail(Error::Wrap("the update server's certificates", std::move(tls.error())));
  std::unique_ptr<UpdateServer> self(new UpdateServer());
  self->version_ = std::move(version);
  self->installer_ = "MZ" + std::string(kInstallerSize - 2, 'v');
  const crypto::Ed25519KeyPair key = crypto::Ed25519GenerateForTest();
  self->keyId_ = kKeyId;
  self->publicKey_ = key.publicKey;
  self->privateKey_ = key.privateKey;
  self->tls_ = std::move(*tls);
  self->server_ = std::make_unique<testing::TestServer>(self->tls_);

  UpdateServer* server = self.get();
  server->server_->Handle("GET", "/api/v1/version",
                          [server](const httplib::Request&, httplib::Response& res) {
    updater::serverResp answer;
    answer.protocol = updater::kUpdateProtocol;
    answer.channel = "stable";
    answer.latest = server->version_;
    answer.url = server->server_->BaseUrl() + kInstallerPath;
    answer.notes = "Исправления";
    answer.sha256 = crypto::Sha256Hex(server->installer_);
    answer.issued_at = nowRFC3339();
    answer.signing_key_id = server->keyId_;
    auto signature =
        crypto::Ed25519SignForTest(server->privateKey_, updater::canonicalUpdateV2(answer));
    if (!signature) {
      res.status = 500;
      return;
    }
    answer.signature = base64::Encode(*signature);
    auto body = json::EncodeCompact(answer);
    if (!body) {
      res.status = 500;
      return;
    }
    res.set_content(*body, "application/json");
  });
  server->server_->Handle("GET", kInstallerPath,
                          [server](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(
        server->installer_.size(), "application/octet-stream",
        [server](size_t offset, size_t, httplib::DataSink& sink) {
          // Everything is sent in one call; a later call (none is expected)
          // has nothing left to send.
          return offset == 0 && server->sendInstaller(sink);
        });
  });
  if (auto started = server->server_->Start(); !started) return Fail(std::move(started.error()));
  return self;
}

UpdateServer::~UpdateServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (server_) server_->Stop();
}

void UpdateServer::TrustForThisProcess() const {
  http::SetExtraCAForTest(tls_.caCertPem);
  updater::SetKeyLookupForTest(
      [id = keyId_, key = publicKey_](std::string_view asked) -> std::optional<std::string> {
        if (asked == id) return key;
        return std::nullopt;
      });
  updater::SetCheckTimeoutForTest(kCheckLimit);
  updater::SetUpdateServer(server_->BaseUrl() + "/api/v1");
}

void UpdateServer::ReleaseDownload() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  changed_.notify_all();
}

bool UpdateServer::sendInstaller(httplib::DataSink& sink) {
  const std::string_view bytes = installer_;
  if (!sink.write(bytes.data(), kHeldAt)) return false;
  // The download reports its progress only as bytes arrive, so single bytes
  // keep coming while it is held, as long as they keep it below 43 %.
  size_t sent = kHeldAt;
  const size_t heldLimit = kInstallerSize * 43 / 100 - 1;
  std::unique_lock lock(mu_);
  while (!released_ && !stopping_) {
    if (sent < heldLimit) {
      lock.unlock();
      if (!sink.write(bytes.data() + sent, 1)) return false;
      ++sent;
      lock.lock();
      changed_.wait_for(lock, kTrickle, [this] { return released_ || stopping_; });
    } else {
      changed_.wait(lock, [this] { return released_ || stopping_; });
    }
  }
  if (stopping_) return false;
  lock.unlock();
  return sink.write(bytes.data() + sent, bytes.size() - sent);
}

}  // namespace velmora::testhost
