#include "common/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/text.h"

namespace velmora::http {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Answers above this size on a redirect hop are not read further: the hop is
// followed and its connection dropped.
constexpr int64_t kMaxRedirectBody = 64 * 1024;
constexpr int kDefaultMaxRequests = 10;
// The longest the loop driving a transfer sleeps between two looks at the stop
// request and our own limits.
constexpr milliseconds kLongestWait{1000};

std::once_flag curlInitOnce;

void ensureCurlInitialised() {
  std::call_once(curlInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Guards trustBundle.
std::mutex trustMu;
// The system's authorities followed by the test authority, as PEM; null while
// no test authority is set (libcurl then reads the system store itself).
std::shared_ptr<const std::string> trustBundle;

class HttpErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "http"; }
  std::string message(int value) const override {
    switch (static_cast<ErrorKind>(value)) {
      case ErrorKind::kInvalidRequest:
        return "invalid request";
      case ErrorKind::kTransport:
        return "no response";
      case ErrorKind::kTimeout:
        return "timed out";
      case ErrorKind::kCanceled:
        return "canceled";
      case ErrorKind::kRedirectRefused:
        return "redirect refused";
      case ErrorKind::kBody:
        return "reading the body failed";
    }
    return "http error";
  }
};

std::unexpected<Error> failKind(ErrorKind kind, std::string text) {
  return std::unexpected<Error>(Error(std::move(text), MakeErrorCode(kind)));
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// A duration the way the rest of the system writes limits: "300ms", "6s",
// "1.5s", "30m0s".
std::string formatDuration(clock::Duration d) {
  int64_t ms = std::chrono::duration_cast<milliseconds>(d).count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  const int64_t hours = ms / 3'600'000;
  ms %= 3'600'000;
  const int64_t minutes = ms / 60'000;
  ms %= 60'000;
  std::string out;
  if (hours > 0) out += fmt::format("{}h", hours);
  if (hours > 0 || minutes > 0) out += fmt::format("{}m", minutes);
  const int64_t seconds = ms / 1000;
  const int64_t fraction = ms % 1000;
  if (fraction == 0) return out + fmt::format("{}s", seconds);
  std::string digits = fmt::format("{:03}", fraction);
  while (digits.back() == '0') digits.pop_back();
  return out + fmt::format("{}.{}s", seconds, digits);
}

// A token as HTTP defines it (method and field names).
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Field values must not carry line breaks or NUL: they would end the field
// early and let the rest of the value pose as further fields.
bool isSafeFieldValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;
};

std::optional<ParsedUrl> parseUrl(const std::string& url) {
  if (url.empty() || !isSafeFieldValue(url)) return std::nullopt;
  CURLU* handle = curl_url();
  if (handle == nullptr) return std::nullopt;
  std::optional<ParsedUrl> out;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK && host[0] != '\0') {
      out = ParsedUrl{scheme, host};
      out->scheme = text::AsciiLower(out->scheme);
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(handle);
  return out;
}

// Checks an address against the schemes this call may use. `kind` is the kind
// of a refusal (a bad first address, or a refused redirect).
Result<ParsedUrl> checkUrl(const std::string& url, bool httpsOnly, ErrorKind kind) {
  std::optional<ParsedUrl> parsed = parseUrl(url);
  if (!parsed) return failKind(kind, "invalid URL");
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return failKind(kind, fmt::format("unsupported URL scheme \"{}\"", parsed->scheme));
  }
  if (httpsOnly && parsed->scheme != "https") {
    return failKind(kind, "only https addresses are allowed");
  }
  return *parsed;
}

Status checkRequest(const Request& request) {
  if (!isToken(request.method)) return failKind(ErrorKind::kInvalidRequest, "invalid method");
  for (const auto& [name, value] : request.headers) {
    if (!isToken(name) || !isSafeFieldValue(value)) {
      return failKind(ErrorKind::kInvalidRequest, "invalid header field");
    }
  }
  if (!request.proxy.empty()) {
    const std::string_view proxy = request.proxy;
    bool known = false;
    for (std::string_view prefix : {"socks5h://", "socks5://", "http://"}) {
      if (proxy.size() > prefix.size() &&
          text::AsciiEqualFold(proxy.substr(0, prefix.size()), prefix)) {
        known = true;
      }
    }
    if (!known || !isSafeFieldValue(proxy)) {
      return failKind(ErrorKind::kInvalidRequest, "unsupported proxy address");
    }
  }
  return Ok();
}

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Why a transfer was stopped by one of our callbacks rather than by libcurl.
enum class StopReason {
  kNone,
  kBodyCapReached,       // not a failure: the answer is kept, marked too large
  kRedirectBodyDropped,  // not a failure: the hop is followed
  kSinkFailed,
  kCanceled,
  kConnectTimeout,
  kHandshakeTimeout,
  kHeaderTimeout,
};

// The state of one hop while libcurl runs it.
struct Transfer {
  const Request* request = nullptr;
  Response response;
  bool headersDone = false;
  // The answer is a redirect that the loop will try to follow: its body is
  // not the caller's.
  bool followable = false;
  int64_t redirectBodyBytes = 0;
  StopReason stopped = StopReason::kNone;
  Error sinkError;
  // When this hop began; a new connection's first step is measured from here.
  SteadyClock::time_point startedAt;
  // When the TLS handshake of a new connection began (reached only once the
  // server, or the proxy's way to it, is reached).
  std::optional<SteadyClock::time_point> handshakeStartedAt;
  // When the connection, new or reused, was ready and the request began to go out.
  std::optional<SteadyClock::time_point> requestSentAt;
};

int64_t parseContentLength(const Headers& headers) {
  const std::string* value = FindHeader(headers, "Content-Length");
  if (value == nullptr || value->empty() || value->size() > 18) return -1;
  int64_t n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (t->headersDone) return length;  // trailers after the body are not kept
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // A new block of fields: an interim answer's fields are forgotten.
    t->response.headers.clear();
    t->response.status = 0;
    const size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      int status = 0;
      for (size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        status = status * 10 + (line[i] - '0');
        if (status > 999) break;
      }
      t->response.status = status;
    }
    return length;
  }
  if (line.empty()) {
    if (t->response.status >= 100 && t->response.status < 200) return length;  // interim
    t->headersDone = true;
    t->response.contentLength = parseContentLength(t->response.headers);
    t->followable = isRedirectStatus(t->response.status) &&
                    FindHeader(t->response.headers, "Location") != nullptr;
    if (!t->followable && t->request->sink.write && t->request->sink.begin) {
      Status begun = t->request->sink.begin(t->response);
      if (!begun) {
        t->sinkError = std::move(begun.error());
        t->stopped = StopReason::kSinkFailed;
        return 0;
      }
    }
    return length;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->response.headers.empty()) {
    // An old-style continuation line belongs to the previous field.
    std::string& value = t->response.headers.back().second;
    value += ' ';
    value += trimBlanks(line);
    return length;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  t->response.headers.emplace_back(std::string(trimBlanks(line.substr(0, colon))),
                                   std::string(trimBlanks(line.substr(colon + 1))));
  return length;
}

size_t onBodyData(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (t->followable) {
    t->redirectBodyBytes += static_cast<int64_t>(length);
    if (t->redirectBodyBytes > kMaxRedirectBody) {
      t->stopped = StopReason::kRedirectBodyDropped;
      return 0;
    }
    return length;
  }
  std::string_view chunk(data, length);
  bool overCap = false;
  const int64_t cap = t->request->maxBody;
  if (cap >= 0 && t->response.bodyBytes + static_cast<int64_t>(chunk.size()) > cap) {
    chunk = chunk.substr(0, static_cast<size_t>(cap - t->response.bodyBytes));
    overCap = true;
  }
  if (!chunk.empty()) {
    if (t->request->sink.write) {
      Status written = t->request->sink.write(chunk);
      if (!written) {
        t->sinkError = std::move(written.error());
        t->stopped = StopReason::kSinkFailed;
        return 0;
      }
    } else {
      t->response.body.append(chunk);
    }
    t->response.bodyBytes += static_cast<int64_t>(chunk.size());
  }
  if (overCap) {
    t->response.bodyTooLarge = true;
    t->stopped = StopReason::kBodyCapReached;
    return 0;
  }
  return length;
}

// Called by libcurl just before a new connection's TLS handshake begins.
CURLcode onHandshakeStart(CURL*, void*, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->handshakeStartedAt) t->handshakeStartedAt = SteadyClock::now();
  return CURLE_OK;
}

// Called by libcurl once the connection is ready, just before the request goes out.
int onRequestStart(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->requestSentAt) t->requestSentAt = SteadyClock::now();
  return CURL_PREREQFUNC_OK;
}

// Whether the stop request or one of the limits we keep ourselves ends the
// transfer now; otherwise `wait` is shortened to when the next limit runs out.
StopReason ownLimitReached(const Transfer& t, SteadyClock::time_point now, milliseconds& wait) {
  const Request& request = *t.request;
  if (request.stop.stop_requested()) return StopReason::kCanceled;
  auto passed = [&](SteadyClock::time_point deadline) {
    if (now >= deadline) return true;
    // Rounded up, so that the next look is never just before the deadline.
    wait = std::min(wait, std::chrono::ceil<milliseconds>(deadline - now));
    return false;
  };
  const clock::Duration zero = clock::Duration::zero();
  if (!t.requestSentAt && request.tlsHandshakeTimeout > zero) {
    if (t.handshakeStartedAt) {
      if (passed(*t.handshakeStartedAt + request.tlsHandshakeTimeout)) {
        return StopReason::kHandshakeTimeout;
      }
    } else if (request.connectTimeout > zero && passed(t.startedAt + request.connectTimeout)) {
      return StopReason::kConnectTimeout;
    }
  }
  if (t.requestSentAt && !t.headersDone && request.headerTimeout > zero &&
      passed(*t.requestSentAt + request.headerTimeout)) {
    return StopReason::kHeaderTimeout;
  }
  return StopReason::kNone;
}

// Runs the transfer set up on `easy` through `multi`, whose connection cache
// keeps connections between transfers, until it ends or the stop request or
// one of our own limits ends it first (then t.stopped tells which).
CURLcode driveTransfer(CURLM* multi, CURL* easy, Transfer& t) {
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode rc = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      rc = CURLE_OUT_OF_MEMORY;
      break;
    }
    if (running == 0) break;
    milliseconds wait = kLongestWait;
    if (StopReason reached = ownLimitReached(t, SteadyClock::now(), wait);
        reached != StopReason::kNone) {
      t.stopped = reached;
      break;
    }
    if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr) != CURLM_OK) {
      rc = CURLE_OUT_OF_MEMORY;
      break;
    }
  }
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) rc = message->data.result;
  }
  // Removing a transfer still under way ends it and closes its connection.
  curl_multi_remove_handle(multi, easy);
  return rc;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

long clampMillis(clock::Duration d) {
  const int64_t ms = std::chrono::duration_cast<milliseconds>(d).count();
  return static_cast<long>(std::clamp<int64_t>(ms, 1, 0x7fffffff));
}

struct Hop {
  std::string url;
  std::string method;
  const std::string* body = nullptr;
  const Headers* headers = nullptr;
};

struct Limits {
  std::optional<SteadyClock::time_point> deadline;
  clock::Duration timeout{};
  clock::Duration connectTimeout{};
};

// The handles of one session: `multi` keeps the open connections.
struct Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

// Runs one request on the session's handles (connections kept there are reused).
Status runHop(const Handles& handles, const Session::Options& options, const Request& request,
              const Hop& hop, const Limits& limits, Transfer& t) {
  CURL* easy = handles.easy;
  curl_easy_reset(easy);
  char errorText[CURL_ERROR_SIZE] = {};
  t.request = &request;
  t.startedAt = SteadyClock::now();

  curl_easy_setopt(easy, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, request.httpsOnly ? "https" : "http,https");
  // Redirects are followed by the loop in fetchOn, so each target is checked first.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);

  std::shared_ptr<const std::string> bundle;
  {
    std::lock_guard lock(trustMu);
    bundle = trustBundle;
  }
  if (bundle) {
    curl_blob blob{const_cast<char*>(bundle->data()), bundle->size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  }

  // With a handshake limit of its own, both steps of a connection are timed by
  // driveTransfer: libcurl's connection limit would span both.
  const bool libcurlTimesConnect = limits.connectTimeout > clock::Duration::zero() &&
                                   request.tlsHandshakeTimeout <= clock::Duration::zero();
  if (limits.deadline) {
    const auto remaining = *limits.deadline - SteadyClock::now();
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, clampMillis(remaining));
    if (libcurlTimesConnect) {
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                       clampMillis(std::min<clock::Duration>(limits.connectTimeout, remaining)));
    }
  } else if (libcurlTimesConnect) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, clampMillis(limits.connectTimeout));
  }
  if (request.tlsHandshakeTimeout > clock::Duration::zero()) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, onHandshakeStart);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &t);
  }

  if (!request.proxy.empty()) {
    curl_easy_setopt(easy, CURLOPT_PROXY, request.proxy.c_str());
    // An empty exception list: no_proxy in the environment cannot send this
    // request around the proxy the caller chose.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  } else if (!request.proxyFromEnvironment) {
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
  }

  const bool keepAlive = request.keepAlive && options.maxIdleConnections > 0;
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, keepAlive ? 0L : 1L);
  // A kept connection may have been closed by the server just as the request
  // went out on it, read or not; libcurl then sends the request again on a new
  // connection, whatever its method. Only a read may be repeated, so any other
  // request always goes out on a new connection, where nothing is repeated.
  const bool isRead = hop.method == "GET" || hop.method == "HEAD";
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, keepAlive && isRead ? 0L : 1L);
  curl_easy_setopt(easy, CURLOPT_MAXCONNECTS,
                   static_cast<long>(std::max(1, options.maxIdleConnections)));
  curl_easy_setopt(
      easy, CURLOPT_MAXAGE_CONN,
      static_cast<long>(std::max<int64_t>(
          1, std::chrono::duration_cast<std::chrono::seconds>(options.idleTimeout).count())));

  if (hop.method == "GET" && hop.body->empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (!hop.body->empty() || hop.method == "POST" || hop.method == "PUT" ||
        hop.method == "PATCH") {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, hop.body->data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(hop.body->size()));
    }
    if (hop.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }

  Slist fields;
  auto addField = [&fields](const std::string& line) {
    curl_slist* grown = curl_slist_append(fields.get(), line.c_str());
    if (grown != nullptr) {
      (void)fields.release();
      fields.reset(grown);
    }
    return grown != nullptr;
  };
  for (const auto& [name, value] : *hop.headers) {
    // "Name;" is libcurl's way to send a field with an empty value.
    if (!addField(value.empty() ? name + ";" : name + ": " + value)) {
      return failKind(ErrorKind::kInvalidRequest, "out of memory for header fields");
    }
  }
  // No "Expect: 100-continue" round trip before a body.
  if (FindHeader(*hop.headers, "Expect") == nullptr) addField("Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, fields.get());

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBodyData);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, onRequestStart);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);

  const CURLcode rc = driveTransfer(handles.multi, easy, t);
  // The field list and the error buffer die with this frame: unhook them.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);

  char* effective = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    t.response.finalUrl = effective;
  } else {
    t.response.finalUrl = hop.url;
  }

  switch (t.stopped) {
    case StopReason::kBodyCapReached:
    case StopReason::kRedirectBodyDropped:
      return Ok();
    case StopReason::kSinkFailed:
      return std::unexpected<Error>(std::move(t.sinkError));
    case StopReason::kCanceled:
      return failKind(ErrorKind::kCanceled, "request canceled");
    case StopReason::kConnectTimeout:
      return failKind(ErrorKind::kTimeout, fmt::format("connection timed out after {}",
                                                       formatDuration(request.connectTimeout)));
    case StopReason::kHandshakeTimeout:
      return failKind(ErrorKind::kTimeout,
                      fmt::format("TLS handshake timed out after {}",
                                  formatDuration(request.tlsHandshakeTimeout)));
    case StopReason::kHeaderTimeout:
      return failKind(ErrorKind::kTimeout,
                      fmt::format("timed out after {} awaiting response headers",
                                  formatDuration(request.headerTimeout)));
    case StopReason::kNone:
      break;
  }
  if (rc == CURLE_OK) return Ok();

  std::string detail = errorText[0] != '\0' ? std::string(errorText) : curl_easy_strerror(rc);
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    const bool overall =
        limits.deadline && SteadyClock::now() + milliseconds(5) >= *limits.deadline;
    if (overall) {
      detail = fmt::format("timed out after {}", formatDuration(limits.timeout));
    } else if (libcurlTimesConnect) {
      detail = fmt::format("connection timed out after {}", formatDuration(limits.connectTimeout));
    }
    if (t.headersDone) return failKind(ErrorKind::kBody, "reading the response body: " + detail);
    return failKind(ErrorKind::kTimeout, std::move(detail));
  }
  if (t.headersDone) return failKind(ErrorKind::kBody, "reading the response body: " + detail);
  if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
    return failKind(ErrorKind::kInvalidRequest, std::move(detail));
  }
  return failKind(ErrorKind::kTransport, std::move(detail));
}

Result<Response> fetchOn(const Handles& handles, const Session::Options& options,
                         const Request& request) {
  if (Status valid = checkRequest(request); !valid) return std::unexpected(valid.error());
  Result<ParsedUrl> first = checkUrl(request.url, request.httpsOnly, ErrorKind::kInvalidRequest);
  if (!first) return std::unexpected(first.error());

  Limits limits;
  limits.timeout = request.timeout;
  limits.connectTimeout = request.connectTimeout;
  // libcurl enforces its limits in real time, so the budget shared by the hops
  // is measured on the real monotonic clock too, whatever clock tests use.
  if (request.timeout > clock::Duration::zero()) {
    limits.deadline = SteadyClock::now() + request.timeout;
  }

  const std::string firstHost = first->host;
  Hop hop{request.url, request.method, &request.body, &request.headers};
  std::string redirectBody;
  Headers redirectHeaders;
  for (int requestsMade = 0;;) {
    if (request.stop.stop_requested()) return failKind(ErrorKind::kCanceled, "request canceled");
    if (limits.deadline && SteadyClock::now() >= *limits.deadline) {
      return failKind(ErrorKind::kTimeout,
                      fmt::format("timed out after {}", formatDuration(limits.timeout)));
    }
    Transfer t;
    if (Status done = runHop(handles, options, request, hop, limits, t); !done) {
      return std::unexpected(done.error());
    }
    ++requestsMade;
    if (!t.followable) return std::move(t.response);

    char* target = nullptr;
    if (curl_easy_getinfo(handles.easy, CURLINFO_REDIRECT_URL, &target) != CURLE_OK ||
        target == nullptr) {
      return failKind(ErrorKind::kRedirectRefused, "invalid redirect location");
    }
    const std::string nextUrl = target;
    if (request.redirectPolicy) {
      if (Status allowed = request.redirectPolicy(requestsMade, nextUrl); !allowed) {
        return failKind(ErrorKind::kRedirectRefused, allowed.error().message());
      }
    } else if (requestsMade >= kDefaultMaxRequests) {
      return failKind(ErrorKind::kRedirectRefused,
                      fmt::format("stopped after {} redirects", kDefaultMaxRequests));
    }
    Result<ParsedUrl> next = checkUrl(nextUrl, request.httpsOnly, ErrorKind::kRedirectRefused);
    if (!next) return std::unexpected(next.error());

    // 301, 302 and 303 turn a request with a body into a plain GET; 307 and 308
    // repeat it as it was.
    const int status = t.response.status;
    const bool becomesGet = (status == 301 || status == 302 || status == 303) &&
                            hop.method != "GET" && hop.method != "HEAD";
    redirectHeaders.clear();
    for (const auto& field : request.headers) {
      // Credentials are not handed to another host.
      if (!text::AsciiEqualFold(next->host, firstHost) &&
          (text::AsciiEqualFold(field.first, "Authorization") ||
           text::AsciiEqualFold(field.first, "Cookie"))) {
        continue;
      }
      if (becomesGet && text::AsciiEqualFold(field.first, "Content-Type")) continue;
      redirectHeaders.push_back(field);
    }
    if (becomesGet) {
      hop.method = "GET";
      redirectBody.clear();
      hop.body = &redirectBody;
    }
    hop.headers = &redirectHeaders;
    hop.url = nextUrl;
  }
}

}  // namespace

const std::string* FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (text::AsciiEqualFold(key, name)) return &value;
  }
  return nullptr;
}

std::string Response::Header(std::string_view name) const {
  const std::string* value = FindHeader(headers, name);
  return value != nullptr ? *value : std::string();
}

const std::error_category& ErrorCategory() {
  static const HttpErrorCategory category;
  return category;
}

std::error_code MakeErrorCode(ErrorKind kind) {
  return std::error_code(static_cast<int>(kind), ErrorCategory());
}

bool IsKind(const Error& error, ErrorKind kind) {
  return error.code() == MakeErrorCode(kind);
}

bool FailedBeforeResponse(const Error& error) {
  const std::error_code code = error.code();
  return code.category() == ErrorCategory() && code.value() != static_cast<int>(ErrorKind::kBody);
}

struct Session::Impl {
  Options options;
  // Guards easy: one request at a time runs on a session.
  std::mutex mu;
  // The request handle and the transfer driver holding the open connections
  // between requests; made on first use.
  Handles handles;

  ~Impl() { close(); }
  void close() {
    if (handles.easy != nullptr) curl_easy_cleanup(handles.easy);
    if (handles.multi != nullptr) curl_multi_cleanup(handles.multi);
    handles = Handles{};
  }
};

Session::Session() : Session(Options{}) {}

Session::Session(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
}

Session::~Session() = default;

Result<Response> Session::Fetch(const Request& request) {
  ensureCurlInitialised();
  std::lock_guard lock(impl_->mu);
  Handles& handles = impl_->handles;
  if (handles.easy == nullptr) {
    handles.easy = curl_easy_init();
    handles.multi = curl_multi_init();
    if (handles.easy == nullptr || handles.multi == nullptr) {
      impl_->close();
      return failKind(ErrorKind::kTransport, "could not create an HTTP handle");
    }
    curl_multi_setopt(handles.multi, CURLMOPT_MAXCONNECTS,
                      static_cast<long>(std::max(1, impl_->options.maxIdleConnections)));
  }
  return fetchOn(handles, impl_->options, request);
}

void Session::CloseIdleConnections() {
  std::lock_guard lock(impl_->mu);
  impl_->close();
}

Result<Response> Fetch(const Request& request) {
  Session session(Session::Options{.maxIdleConnections = 1});
  return session.Fetch(request);
}

void SetExtraCAForTest(std::string pem) {
  ensureCurlInitialised();
  std::shared_ptr<const std::string> bundle;
  if (!pem.empty()) {
    // The system store first, so that ordinary servers stay trusted.
    std::string path = "/etc/ssl/certs/ca-certificates.crt";
    if (CURL* probe = curl_easy_init()) {
      char* cainfo = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &cainfo) == CURLE_OK && cainfo != nullptr) {
        path = cainfo;
      }
      curl_easy_cleanup(probe);
    }
    std::string text;
    std::ifstream in(path, std::ios::binary);
    if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += pem;
    bundle = std::make_shared<const std::string>(std::move(text));
  }
  std::lock_guard lock(trustMu);
  trustBundle = std::move(bundle);
}

}  // namespace velmora::http
