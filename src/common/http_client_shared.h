#pragma once

// What the HTTP client does the same way over every system's library
// (common/linux: libcurl, common/win: WinHTTP): request checks, the body cap
// and sink, redirect rules and error texts. Only the two implementations
// include this.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "common/http_client.h"

namespace velmora::http::shared {

// Answers above this size on a redirect hop are not read further: the hop is
// followed and its connection dropped.
inline constexpr int64_t kMaxRedirectBody = 64 * 1024;
inline constexpr int kDefaultMaxRequests = 10;

std::unexpected<Error> FailKind(ErrorKind kind, std::string text);
std::string_view TrimBlanks(std::string_view s);
// A duration the way the rest of the system writes limits: "300ms", "6s",
// "1.5s", "30m0s".
std::string FormatDuration(clock::Duration d);
// Field values must not carry line breaks or NUL.
bool IsSafeFieldValue(std::string_view s);
bool IsRedirectStatus(int status);
// The Content-Length field, -1 when absent or not a number.
int64_t ParseContentLength(const Headers& headers);

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;
};
// Implemented by each system: an absolute address taken apart, none when it is
// not one.
std::optional<ParsedUrl> ParseUrl(const std::string& url);
// Checks an address against the schemes this call may use. `kind` is the kind
// of a refusal (a bad first address, or a refused redirect).
Result<ParsedUrl> CheckUrl(const std::string& url, bool httpsOnly, ErrorKind kind);
// Method, fields and proxy address; nothing is sent when this fails.
Status CheckRequest(const Request& request);

// Why reading a hop's body stopped early.
enum class BodyStop {
  kNone,
  kCapReached,           // not a failure: the answer is kept, marked too large
  kRedirectBodyDropped,  // not a failure: the hop is followed
  kSinkFailed,
};

// The answer of one hop as it comes in.
struct HopReader {
  const Request* request = nullptr;
  Response response;
  bool headersDone = false;
  // The answer is a redirect that the loop will try to follow: its body is
  // not the caller's.
  bool followable = false;
  int64_t redirectBodyBytes = 0;
  BodyStop stopped = BodyStop::kNone;
  Error sinkError;

  // Once the final answer's status and fields are in: notes its length and
  // whether it is followed, and starts the caller's sink. False: the sink
  // refused (stopped and sinkError say so).
  bool FinishHead();
  // One piece of body. False: stop reading (stopped says why).
  bool TakeBody(std::string_view chunk);
};

// One request of a call: the first, or a redirect's.
struct Hop {
  std::string url;
  std::string method;
  const std::string* body = nullptr;
  const Headers* headers = nullptr;
};

// The requests of one call, from the first to the last redirect.
class RedirectChain {
 public:
  // `request` must have passed CheckRequest and its url CheckUrl.
  RedirectChain(const Request& request, std::string firstHost);
  const Hop& hop() const { return hop_; }
  int requestsMade() const { return requestsMade_; }
  // Counts a finished hop.
  void HopDone() { ++requestsMade_; }
  // Applies the policy and the scheme rules to `nextUrl` (absolute) after an
  // answer of `status`, and makes it the next hop: 301, 302 and 303 turn a
  // request with a body into a plain GET, credentials stay with their host.
  Status Follow(int status, const std::string& nextUrl);

 private:
  const Request& request_;
  std::string firstHost_;
  Hop hop_;
  std::string redirectBody_;
  Headers redirectHeaders_;
  int requestsMade_ = 0;
};

}  // namespace velmora::http::shared
