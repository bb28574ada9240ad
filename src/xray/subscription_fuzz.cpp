// Fuzz harness: a subscription's answer, served by a loopback HTTPS server.
//
// The input is three parts: the first line is the Subscription-Userinfo
// header, the second the Profile-Title header, the rest the body.
//
// Properties: the body comes back byte for byte; each of the four usage values
// is the decimal integer its text spells (digits after at most one sign,
// within 64 bits), else 0, with the body's "#subscription-userinfo:" comment
// line taking the place of the header when it has one, and the last mention of
// a key winning; the address is kept; a title never comes out longer than it
// went in.

#include <cstddef>
#include <cstdint>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_client.h"
#include "common/text.h"
#include "config/subscription.h"
#include "testing/fuzz_check.h"
#include "testing/https_server.h"
#include "testing/tls_ca.h"
#include "xray/subscription.h"

namespace {

using namespace velmora;

std::mutex servedMu;
// Guarded by servedMu: what the server answers.
std::string servedUsage, servedTitle, servedBody;

// Header values cannot hold line breaks or NUL.
std::string headerValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '\r' && c != '\n' && c != '\0') out += c;
  }
  return out;
}

testing::TestServer& server() {
  static testing::TestServer* running = [] {
    auto tls = testing::MakeTestTls();
    if (!tls) {
      std::fprintf(stderr, "test TLS: %s\n", tls.error().message().c_str());
      std::abort();
    }
    http::SetExtraCAForTest(tls->caCertPem);
    // A second attempt through the core's proxy must never leave loopback.
    xray::SetSubscriptionProxyForTest("http://127.0.0.1:1");
    auto* s = new testing::TestServer(*tls);
    s->Handle("GET", "/sub", [](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(servedMu);
      if (!servedUsage.empty()) res.set_header("Subscription-Userinfo", servedUsage);
      if (!servedTitle.empty()) res.set_header("Profile-Title", servedTitle);
      res.set_content(servedBody, "text/plain");
    });
    if (!s->Start()) std::abort();
    return s;
  }();
  return *running;
}

// The usage text as it must read: "key=value" pieces split at ";", each
// trimmed; values are digits after at most one sign, within 64 bits.
struct Usage {
  int64_t upload = 0, download = 0, total = 0, expire = 0;
};
int64_t decimalOrZero(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  if (s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}
Usage expectedUsage(std::string_view text) {
  Usage u;
  for (const std::string& piece : text::Split(text, ";")) {
    const std::string p = text::TrimSpace(piece);
    const size_t eq = p.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = text::TrimSpace(std::string_view(p).substr(0, eq));
    const int64_t value = decimalOrZero(text::TrimSpace(std::string_view(p).substr(eq + 1)));
    if (name == "upload") u.upload = value;
    if (name == "download") u.download = value;
    if (name == "total") u.total = value;
    if (name == "expire") u.expire = value;
  }
  return u;
}

// The value of the body's first "#subscription-userinfo:" comment line.
std::string bodyUsage(std::string_view body) {
  constexpr std::string_view kKey = "#subscription-userinfo:";
  for (const std::string& raw : text::Split(body, "\n")) {
    if (raw.find('#') == std::string::npos) continue;
    const std::string line = text::TrimSpace(raw);
    if (line.size() >= kKey.size() && text::AsciiEqualFold(line.substr(0, kKey.size()), kKey)) {
      return text::TrimSpace(std::string_view(line).substr(kKey.size()));
    }
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = velmora::testing::FuzzText(data, size);
  const size_t lf1 = input.find('\n');
  const size_t lf2 = lf1 == std::string_view::npos ? lf1 : input.find('\n', lf1 + 1);
  const std::string usageHeader = headerValue(input.substr(0, lf1));
  const std::string titleHeader =
      lf1 == std::string_view::npos ? "" : headerValue(input.substr(lf1 + 1, lf2 - lf1 - 1));
  const std::string body =
      lf2 == std::string_view::npos ? "" : std::string(input.substr(lf2 + 1));
  {
    std::lock_guard lock(servedMu);
    servedUsage = usageHeader;
    servedTitle = titleHeader;
    servedBody = body;
  }
  const std::string address = server().BaseUrl() + "/sub";
  auto fetched = xray::FetchSubscription(address);
  VELMORA_FUZZ_CHECK(fetched.has_value(), fetched.error().message());
  VELMORA_FUZZ_CHECK(fetched->body == body);
  VELMORA_FUZZ_CHECK(fetched->info.url == address);

  // What the client received for the header, as the server library sent it.
  std::string usage = bodyUsage(body);
  if (usage.empty()) usage = text::TrimSpace(usageHeader);
  const Usage want = expectedUsage(usage);
  const config::SubInfo& got = fetched->info;
  VELMORA_FUZZ_CHECK(got.upload == want.upload && got.download == want.download &&
                         got.total == want.total && got.expire == want.expire,
                     usage);
  VELMORA_FUZZ_CHECK(got.title.size() <= titleHeader.size() + body.size());
  return 0;
}
