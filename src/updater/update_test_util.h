#pragma once

// Test support for the self-updater: a loopback HTTPS update server trusted
// through a test authority, a signing key made at run time (its private half
// never leaves the test process) and signed answers, a fresh sim root and a
// fake clock.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/clock.h"
#include "common/crypto.h"
#include "common/http_client.h"
#include "common/json.h"
#include "platform/test_root.h"
#include "testing/https_server.h"
#include "testing/status_matchers.h"
#include "testing/tls_ca.h"
#include "updater/check.h"
#include "updater/signature.h"

namespace velmora::updater::testsupport {

inline constexpr char kKeyId[] = "0123456789abcdef";
// The fake clock's start: 2026-01-01T00:00:00Z.
inline constexpr int64_t kNow = 1767225600;
inline constexpr char kCurrent[] = "0.3.0";

// "YYYY-MM-DDTHH:MM:SSZ" for Unix seconds (proleptic Gregorian calendar).
inline std::string FormatRFC3339(int64_t unixSeconds) {
  const int64_t days = (unixSeconds >= 0 ? unixSeconds : unixSeconds - 86399) / 86400;
  const int64_t secondOfDay = unixSeconds - days * 86400;
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, secondOfDay / 3600,
                     secondOfDay / 60 % 60, secondOfDay % 60);
}

class UpdateServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto tls = velmora::testing::MakeTestTls();
    ASSERT_OK(tls);
    tls_ = new velmora::testing::TestTls(std::move(*tls));
    key_ = new crypto::Ed25519KeyPair(crypto::Ed25519GenerateForTest());
  }
  static void TearDownTestSuite() {
    delete tls_;
    tls_ = nullptr;
    delete key_;
    key_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(tls_, nullptr);
    clock::UseFakeForTest(kNow, false);
    http::SetExtraCAForTest(tls_->caCertPem);
    const std::string publicKey = key_->publicKey;
    SetKeyLookupForTest([publicKey](std::string_view id) -> std::optional<std::string> {
      if (id == kKeyId) return publicKey;
      return std::nullopt;
    });
    // Generous: the limit only keeps a broken test from hanging, and TLS under
    // sanitizers and load can be slow.
    SetCheckTimeoutForTest(std::chrono::seconds(60));
    server_ = std::make_unique<velmora::testing::TestServer>(*tls_);
  }
  void TearDown() override {
    if (server_) server_->Stop();
    SetUpdateServer("");
    SetKeyLookupForTest({});
    SetCheckTimeoutForTest({});
    http::SetExtraCAForTest("");
    clock::UseRealForTest();
  }

  void Serve(const std::string& pattern, velmora::testing::TestServer::Handler handler) {
    server_->Handle("GET", pattern, std::move(handler));
  }
  void Start() {
    ASSERT_TRUE(server_->Start());
    SetUpdateServer(server_->BaseUrl() + "/api/v1");
  }
  std::string Url(const std::string& path) const { return server_->BaseUrl() + path; }

  // An answer offering `latest` at `url`, issued now by the test key.
  static serverResp Offer(std::string latest, std::string url, std::string sha256) {
    serverResp r;
    r.protocol = 2;
    r.channel = "stable";
    r.latest = std::move(latest);
    r.url = std::move(url);
    r.notes = "Release notes";
    r.mandatory = false;
    r.sha256 = std::move(sha256);
    r.issued_at = FormatRFC3339(kNow);
    r.signing_key_id = kKeyId;
    return r;
  }
  // Signs `r` with the test key (unless it was given a signature already).
  static serverResp Signed(serverResp r) {
    auto signature = crypto::Ed25519SignForTest(key_->privateKey, canonicalUpdateV2(r));
    EXPECT_TRUE(signature);
    if (signature) r.signature = base64::Encode(*signature);
    return r;
  }
  static std::string Body(const serverResp& r) {
    auto body = json::EncodeCompact(r);
    EXPECT_TRUE(body);
    return body ? *body : std::string();
  }

  static velmora::testing::TestTls* tls_;
  static crypto::Ed25519KeyPair* key_;
  platform::TestRoot root_;
  std::unique_ptr<velmora::testing::TestServer> server_;
};

inline velmora::testing::TestTls* UpdateServerTest::tls_ = nullptr;
inline crypto::Ed25519KeyPair* UpdateServerTest::key_ = nullptr;

}  // namespace velmora::updater::testsupport
