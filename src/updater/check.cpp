/*
 * Asks the configured update server for the latest stable version and turns the answer into an
 * UpdateInfo. Check copies the shared settings under the lock, fetches without it, then puts the
 * answer through a fixed series of tests, where the first to fail ends the check with its reason.
 * An update is offered only when the version is newer and its digest and address pass too. The
 * setters write the same guarded state, so a change takes effect at the next check.
 */
#include "updater/check.h"

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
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

// Why a check found no answer it could believe; each follows "не удалось
// проверить обновления: ".
constexpr std::string_view kCheckFailed = "не удалось проверить обновления: ";
constexpr std::string_view kBadCurrentVersion = "текущая версия не распознана";
constexpr std::string_view kNoServer = "сервер обновлений не задан";
constexpr std::string_view kServerStatus = "сервер обновлений ответил HTTP ";
constexpr std::string_view kAnswerTooLarge = "ответ сервера обновлений слишком велик";
constexpr std::string_view kAnswerUnreadable = "ответ сервера обновлений не читается";
constexpr std::string_view kWrongChannel = "ответ сервера обновлений не для канала stable";
constexpr std::string_view kSignatureRefused = "подпись ответа сервера обновлений не подтверждена";
constexpr std::string_view kAnswerNotRecent =
    "ответ сервера обновлений устарел или выдан в будущем";
constexpr std::string_view kBadOfferedVersion = "сервер обновлений назвал неверную версию";
constexpr std::string_view kBadDigest = "сервер обновлений прислал неверную контрольную сумму";
constexpr std::string_view kBadInstallerURL = "сервер обновлений прислал неверную ссылку: ";

// `info` as a check that could not tell, with `why`.
UpdateInfo failed(UpdateInfo info, std::string_view why) {
  // Keeps the other fields as they are, so a caller that has already changed latest must put the
  // current version back first.
  info.error = std::string(kCheckFailed) + std::string(why);
  return info;
}

bool issuedRecently(const UnixTime& issued) {
  const __int128 nowMillis = clock::UnixMillisNow();
  // Counted in 128 bits because 64-bit nanoseconds since 1970 run out in the year 2262, and a date
  // in an answer may lie beyond that.
  const __int128 issuedNanos = static_cast<__int128>(issued.seconds) * 1000000000 + issued.nanos;
  // Both ends are inclusive. An answer signed 47 hours ago passes and one signed 49 hours ago does
  // not; 5 minutes ahead of our clock passes, 11 minutes does not.
  return issuedNanos >= (nowMillis - kMaxAgeMillis) * 1000000 &&
         issuedNanos <= (nowMillis + kMaxSkewMillis) * 1000000;
}

}  // namespace

void SetUpdateServer(std::string_view base) {
  // A base that cannot be normalised becomes empty and replaces the previous one, so the next
  // check reports that no server is set.
  std::string normalized = normalizeHTTPSBase(base).value_or("");
  std::lock_guard lock(stateMu);
  serverBase = std::move(normalized);
}

// Trailing slashes are dropped first, so "base" and "base//" both lead to "base/version".
std::string buildVersionURL(std::string_view base, std::string_view current) {
  std::string url(base);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/version?channel=stable&current=" + queryEscape(current);
}

UpdateInfo Check(std::string_view currentVersion, std::stop_token stop) {
  UpdateInfo info;
  // Starts as the current version, so a check that fails early never names another one as the
  // latest.
  info.latest = std::string(currentVersion);
  info.current = std::string(currentVersion);
  if (!parseVersionStrict(currentVersion)) return failed(info, kBadCurrentVersion);

  std::string base;
  KeyLookup lookup;
  clock::Duration timeout;
  {
    // Held only for the copies: the request may take seconds, and the setters would wait for all
    // of it.
    std::lock_guard lock(stateMu);
    base = serverBase;
    lookup = testLookup ? testLookup : KeyLookup(&trust::PublicKey);
    timeout = testTimeout > clock::Duration::zero() ? testTimeout : kCheckTimeout;
  }
  if (base.empty()) return failed(info, kNoServer);

  http::Request request = cloneUpdateHTTPClient(defaultUpdateHTTPClient(), timeout);
  request.url = buildVersionURL(base, currentVersion);
  request.maxBody = kMaxUpdateAnswer;
  request.stop = std::move(stop);
  Result<http::Response> response = http::Fetch(request);
  if (!response) return failed(info, response.error().message());
  if (response->status != 200)
    return failed(info, std::string(kServerStatus) + std::to_string(response->status));
  if (response->bodyTooLarge || response->body.size() > kMaxUpdateAnswer) {
    return failed(info, kAnswerTooLarge);
  }

  serverResp answer;
  if (!json::Decode(response->body, answer, json::DecodeOptions{.disallowUnknownFields = true})) {
    return failed(info, kAnswerUnreadable);
  }
  if (answer.channel != "stable") return failed(info, kWrongChannel);
  // Comes before the date, version, digest and address are looked at, so those are judged only in
  // an answer whose signature holds.
  if (!verifyUpdateSignature(answer, lookup)) return failed(info, kSignatureRefused);
  const std::optional<UnixTime> issued = parseRFC3339(answer.issued_at);
  // A signature does not expire by itself; this limit keeps an old, correctly signed answer from
  // being believed for good.
  if (!issued || !issuedRecently(*issued)) return failed(info, kAnswerNotRecent);
  if (!parseVersionStrict(answer.latest)) return failed(info, kBadOfferedVersion);

  info.latest = answer.latest;
  // Not newer is a normal result without an error, and the digest and address are then not
  // examined.
  if (!versionNewer(answer.latest, currentVersion)) return info;
  if (!validSHA256(answer.sha256)) {
    info.latest = std::string(currentVersion);
    return failed(info, kBadDigest);
  }
  Result<ParsedURL> url = validateUpdateResourceURL(answer.url);
  if (!url) {
    info.latest = std::string(currentVersion);
    return failed(info, std::string(kBadInstallerURL) + url.error().message());
  }
  // Set only here, after the last test, so no failure path can leave an update marked as
  // available.
  info.available = true;
  info.url = url->String();
  info.notes = answer.notes;
  info.mandatory = answer.mandatory;
  info.sha256 = text::ToLower(answer.sha256);
  return info;
}

void SetKeyLookupForTest(KeyLookup lookup) {
  std::lock_guard lock(stateMu);
  // An empty lookup brings back the built-in keys at the next check.
  testLookup = std::move(lookup);
}

void SetCheckTimeoutForTest(clock::Duration limit) {
  std::lock_guard lock(stateMu);
  // Zero or a negative limit restores the default timeout.
  testTimeout = limit;
}

}  // namespace velmora::updater
