#include "updater/check.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "common/http_client.h"
#include "common/text.h"
#include "trust/signing_keys.h"
#include "updater/rfc3339.h"
#include "updater/update_client.h"
#include "updater/update_url.h"
#include "updater/version.h"

namespace velmora::updater {
namespace {

using namespace std::chrono_literals;

constexpr clock::Duration kCheckTimeout = 8s;
// An answer is believed for two days after it was signed, and the server's
// clock may run ten minutes ahead of ours.
constexpr int64_t kMaxAgeMillis = 48LL * 3600 * 1000;
constexpr int64_t kMaxSkewMillis = 10LL * 60 * 1000;

// Guards the state below.
std::mutex stateMu;
// Guarded by stateMu: the normalised update server base, empty when unset.
std::string serverBase;
// Guarded by stateMu: the test's key lookup and request limit, when set.
KeyLookup testLookup;
clock::Duration testTimeout{};

bool issuedRecently(const UnixTime& issued) {
  const __int128 nowMillis = clock::UnixMillisNow();
  const __int128 issuedNanos = static_cast<__int128>(issued.seconds) * 1000000000 + issued.nanos;
  return issuedNanos >= (nowMillis - kMaxAgeMillis) * 1000000 &&
         issuedNanos <= (nowMillis + kMaxSkewMillis) * 1000000;
}

}  // namespace

void SetUpdateServer(std::string_view base) {
  std::string normalized = normalizeHTTPSBase(base).value_or("");
  std::lock_guard lock(stateMu);
  serverBase = std::move(normalized);
}

std::string buildVersionURL(std::string_view base, std::string_view current) {
  std::string url(base);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/version?channel=stable&current=" + queryEscape(current);
}

UpdateInfo Check(std::string_view currentVersion, std::stop_token stop) {
  UpdateInfo info;
  info.latest = std::string(currentVersion);
  info.current = std::string(currentVersion);
  if (!parseVersionStrict(currentVersion)) return info;

  std::string base;
  KeyLookup lookup;
  clock::Duration timeout;
  {
    std::lock_guard lock(stateMu);
    base = serverBase;
    lookup = testLookup ? testLookup : KeyLookup(&trust::PublicKey);
    timeout = testTimeout > clock::Duration::zero() ? testTimeout : kCheckTimeout;
  }
  if (base.empty()) return info;

  http::Request request = cloneUpdateHTTPClient(defaultUpdateHTTPClient(), timeout);
  request.url = buildVersionURL(base, currentVersion);
  request.maxBody = kMaxUpdateAnswer;
  request.stop = std::move(stop);
  Result<http::Response> response = http::Fetch(request);
  if (!response || response->status != 200) return info;
  if (response->bodyTooLarge || response->body.size() > kMaxUpdateAnswer) return info;

  serverResp answer;
  if (!json::Decode(response->body, answer, json::DecodeOptions{.disallowUnknownFields = true})) {
    return info;
  }
  if (answer.channel != "stable") return info;
  if (!verifyUpdateSignature(answer, lookup)) return info;
  const std::optional<UnixTime> issued = parseRFC3339(answer.issued_at);
  if (!issued || !issuedRecently(*issued)) return info;
  if (!parseVersionStrict(answer.latest)) return info;

  info.latest = answer.latest;
  if (!versionNewer(answer.latest, currentVersion)) return info;
  if (!validSHA256(answer.sha256)) {
    info.latest = std::string(currentVersion);
    return info;
  }
  Result<ParsedURL> url = validateUpdateResourceURL(answer.url);
  if (!url) {
    info.latest = std::string(currentVersion);
    return info;
  }
  info.available = true;
  info.url = url->String();
  info.notes = answer.notes;
  info.mandatory = answer.mandatory;
  info.sha256 = text::ToLower(answer.sha256);
  return info;
}

void SetKeyLookupForTest(KeyLookup lookup) {
  std::lock_guard lock(stateMu);
  testLookup = std::move(lookup);
}

void SetCheckTimeoutForTest(clock::Duration limit) {
  std::lock_guard lock(stateMu);
  testTimeout = limit;
}

}  // namespace velmora::updater
