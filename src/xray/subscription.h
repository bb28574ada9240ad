#pragma once

// Subscriptions: one HTTPS address that serves a list of share links, with the
// subscription's usage, expiry and title in its response headers or in comment
// lines of the body. There is one stored subscription record at a time.

#include <string>
#include <string_view>

#include "common/error.h"
#include "config/subscription.h"

namespace velmora::xray {

// Bodies longer than this are refused.
inline constexpr size_t kMaxSubscriptionBody = 10 * 1024 * 1024;

struct FetchedSubscription {
  std::string body;
  config::SubInfo info;
};

// Downloads one subscription (https only, 15 seconds per attempt, at most four
// redirects, each to https). When no answer comes directly, the download is
// tried once more through the primary core instance's local HTTP proxy. The
// error texts are Russian, or the first attempt's transport error; none of them
// repeats the address.
[[nodiscard]] Result<FetchedSubscription> FetchSubscription(std::string_view address);

struct RefreshResult {
  // The new record, or the stored one when there is nothing to refresh or the
  // refresh failed.
  config::SubInfo sub;
  Status status;
};

// Downloads the stored subscription again and stores only its new metadata; the
// profile list is left as it is. Without a stored address the stored record comes
// back with no error.
RefreshResult RefreshSubscription();

// True when `text` is one http or https address with a host and nothing else (no
// line break anywhere).
bool isSingleSubscriptionURL(std::string_view text);

// Test-only: the proxy of the second attempt ("http://127.0.0.1:PORT"); empty
// restores the primary instance's HTTP inbound.
void SetSubscriptionProxyForTest(std::string proxy);

}  // namespace velmora::xray
