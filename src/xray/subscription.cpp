#include "xray/subscription.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/base64.h"
#include "common/clock.h"
#include "common/http_client.h"
#include "common/text.h"
#include "common/url.h"
#include "config/ports.h"

namespace velmora::xray {
namespace {

constexpr std::string_view kUserAgent = "v2rayNG/1.8.5";
constexpr auto kAttemptLimit = std::chrono::seconds(15);

std::mutex proxyOverrideMu;
// Guarded by proxyOverrideMu: the proxy that tests set; empty: the primary HTTP
// inbound.
std::string proxyOverride;

std::string secondAttemptProxy() {
  std::lock_guard lock(proxyOverrideMu);
  if (!proxyOverride.empty()) return proxyOverride;
  return "http://127.0.0.1:" + std::to_string(config::kPrimaryHTTPPort);
}

// The pieces of an http(s) address that the checks look at.
struct WebAddress {
  std::string scheme;  // lower case
  bool userinfo = false;
  std::string host;  // without brackets
  bool fragment = false;
};

// Splits an absolute address with an authority. Blanks and control characters
// anywhere make it no address at all.
std::optional<WebAddress> splitWebAddress(std::string_view s) {
  if (s.find(' ') != std::string_view::npos) return std::nullopt;
  auto parts = url::Scan(s);
  if (!parts || !parts->authority) return std::nullopt;
  auto hostPort = url::SplitHostPort(parts->hostPort);
  if (!hostPort) return std::nullopt;
  WebAddress a;
  a.scheme = text::AsciiLower(parts->scheme);
  a.userinfo = parts->userinfo.has_value();
  a.host = std::string(hostPort->host);
  a.fragment = parts->fragment.has_value();
  return a;
}

// A redirect target or a subscription address the download may go to.
bool safeHTTPS(const std::optional<WebAddress>& a) {
  return a && a->scheme == "https" && !a->host.empty() && !a->userinfo;
}

Status subscriptionRedirectPolicy(int requestsMadeSoFar, const std::string& nextUrl) {
  if (requestsMadeSoFar >= 5) return Fail("слишком много перенаправлений подписки");
  if (!safeHTTPS(splitWebAddress(nextUrl))) return Fail("небезопасное перенаправление подписки");
  return Ok();
}

// One attempt of the download. A redirect refused by the policy fails the
// attempt with the policy's own text, which never repeats an address.
Result<http::Response> fetchOnce(const std::string& address, std::string proxy) {
  http::Request request;
  request.url = address;
  request.headers = {{"User-Agent", std::string(kUserAgent)}};
  request.timeout = kAttemptLimit;
  request.maxBody = static_cast<int64_t>(kMaxSubscriptionBody);
  request.proxy = std::move(proxy);
  request.redirectPolicy = subscriptionRedirectPolicy;
  return http::Fetch(request);
}

// The second attempt, through the primary core instance's HTTP inbound, for a
// subscription server that is reachable only through the tunnel.
Result<http::Response> fetchViaProxy(const std::string& address) {
  return fetchOnce(address, secondAttemptProxy());
}

// The rest of the first comment line of the form "#<key>:<value>", trimmed.
// The key is matched without regard to ASCII case, on the text as it stands.
std::string extractMeta(std::string_view body, std::string_view key) {
  while (!body.empty()) {
    const size_t lf = body.find('\n');
    const std::string_view rawLine = body.substr(0, lf);
    body = lf == std::string_view::npos ? std::string_view{} : body.substr(lf + 1);
    // Cheap test before trimming: comment lines are rare in a large body.
    if (rawLine.find('#') == std::string_view::npos) continue;
    const std::string line = text::TrimSpace(rawLine);
    const size_t prefix = 1 + key.size() + 1;
    if (line.size() < prefix || line[0] != '#' || line[prefix - 1] != ':') continue;
    if (text::AsciiEqualFold(std::string_view(line).substr(1, key.size()), key))
      return text::TrimSpace(std::string_view(line).substr(prefix));
  }
  return {};
}

int64_t int64OrZero(std::string_view s) {
  return text::ParseInt64(s).value_or(0);
}

// "upload=1; download=2; total=3; expire=4" into the record's four numbers.
void parseUserinfo(std::string_view usage, config::SubInfo& info) {
  for (const std::string& piece : text::Split(usage, ";")) {
    const std::string p = text::TrimSpace(piece);
    const size_t eq = p.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = text::TrimSpace(std::string_view(p).substr(0, eq));
    const int64_t value = int64OrZero(text::TrimSpace(std::string_view(p).substr(eq + 1)));
    if (name == "upload") {
      info.upload = value;
    } else if (name == "download") {
      info.download = value;
    } else if (name == "total") {
      info.total = value;
    } else if (name == "expire") {
      info.expire = value;
    }
  }
}

// A title written as "base64:<standard Base64>" is decoded; one that does not
// decode is kept as it stands, prefix included.
std::string decodeTitle(std::string title) {
  if (!text::AsciiEqualFold(std::string_view(title).substr(0, 7), "base64:")) return title;
  auto decoded = base64::Decode(std::string_view(title).substr(7));
  if (!decoded) return title;
  return std::move(*decoded);
}

}  // namespace

bool isSingleSubscriptionURL(std::string_view s) {
  if (s.find_first_of("\r\n") != std::string_view::npos) return false;
  const auto a = splitWebAddress(s);
  return a && (a->scheme == "http" || a->scheme == "https") && !a->host.empty();
}

Result<FetchedSubscription> FetchSubscription(std::string_view addressIn) {
  const std::string address = text::TrimSpace(addressIn);
  const auto parts = splitWebAddress(address);
  if (!safeHTTPS(parts) || parts->fragment) {
    return Fail("подписка должна быть корректной HTTPS-ссылкой");
  }

  auto response = fetchOnce(address, "");
  if (!response && http::FailedBeforeResponse(response.error())) {
    auto second = fetchViaProxy(address);
    if (second) response = std::move(second);
  }
  if (!response) return Fail(response.error());
  if (response->status != 200) {
    return Fail("сервер подписки вернул HTTP " + std::to_string(response->status));
  }
  if (response->bodyTooLarge || response->body.size() > kMaxSubscriptionBody) {
    return Fail("ответ подписки превышает 10 МБ");
  }

  FetchedSubscription out;
  out.body = std::move(response->body);
  std::string usage = extractMeta(out.body, "subscription-userinfo");
  if (usage.empty()) usage = response->Header("Subscription-Userinfo");
  std::string title = extractMeta(out.body, "profile-title");
  if (title.empty()) title = response->Header("Profile-Title");
  parseUserinfo(usage, out.info);
  if (!title.empty()) out.info.title = decodeTitle(std::move(title));
  out.info.url = address;
  out.info.fetched = clock::UnixNow();
  return out;
}

RefreshResult RefreshSubscription() {
  config::SubInfo stored = config::GetSubInfo();
  if (stored.url.empty()) return {std::move(stored), Ok()};
  auto fetched = FetchSubscription(stored.url);
  if (!fetched) return {std::move(stored), Fail(fetched.error())};
  if (auto saved = config::SaveSubInfo(fetched->info); !saved) {
    return {std::move(stored), Fail(saved.error())};
  }
  return {std::move(fetched->info), Ok()};
}

void SetSubscriptionProxyForTest(std::string proxy) {
  std::lock_guard lock(proxyOverrideMu);
  proxyOverride = std::move(proxy);
}

}  // namespace velmora::xray
