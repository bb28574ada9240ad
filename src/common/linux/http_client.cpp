#include "common/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/http_client_shared.h"
#include "common/text.h"

namespace velmora::http {

namespace shared {

std::optional<ParsedUrl> ParseUrl(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return std::nullopt;
  std::optional<ParsedUrl> out;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK && host[0] != '\0') {
      out = ParsedUrl{text::AsciiLower(scheme), host};
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(handle);
  return out;
}

}  // namespace shared

namespace {

using shared::FailKind;
using shared::FormatDuration;

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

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

// Why a transfer was stopped by one of our limits rather than by libcurl or
// the reading of the answer (HopReader::stopped).
enum class StopReason {
  kNone,
  kCanceled,
  kConnectTimeout,
  kHandshakeTimeout,
  kHeaderTimeout,
};

// The state of one hop while libcurl runs it.
struct Transfer {
  const Request* request = nullptr;
  shared::HopReader reader;
  StopReason stopped = StopReason::kNone;
  // When this hop began; a new connection's first step is measured from here.
  SteadyClock::time_point startedAt;
  // When the TLS handshake of a new connection began (reached only once the
  // server, or the proxy's way to it, is reached).
  std::optional<SteadyClock::time_point> handshakeStartedAt;
  // When the connection, new or reused, was ready and the request began to go out.
  std::optional<SteadyClock::time_point> requestSentAt;
};

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  shared::HopReader& r = static_cast<Transfer*>(user)->reader;
  const size_t length = size * count;
  if (r.headersDone) return length;  // trailers after the body are not kept
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // A new block of fields: an interim answer's fields are forgotten.
    r.response.headers.clear();
    r.response.status = 0;
    const size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      int status = 0;
      for (size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        status = status * 10 + (line[i] - '0');
        if (status > 999) break;
      }
      r.response.status = status;
    }
    return length;
  }
  if (line.empty()) {
    if (r.response.status >= 100 && r.response.status < 200) return length;  // interim
    return r.FinishHead() ? length : 0;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !r.response.headers.empty()) {
    // An old-style continuation line belongs to the previous field.
    std::string& value = r.response.headers.back().second;
    value += ' ';
    value += shared::TrimBlanks(line);
    return length;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  r.response.headers.emplace_back(std::string(shared::TrimBlanks(line.substr(0, colon))),
                                  std::string(shared::TrimBlanks(line.substr(colon + 1))));
  return length;
}

size_t onBodyData(char* data, size_t size, size_t count, void* user) {
  const size_t length = size * count;
  return static_cast<Transfer*>(user)->reader.TakeBody(std::string_view(data, length)) ? length
                                                                                        : 0;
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
  if (t.requestSentAt && !t.reader.headersDone && request.headerTimeout > zero &&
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
              const shared::Hop& hop, const Limits& limits, Transfer& t) {
  CURL* easy = handles.easy;
  curl_easy_reset(easy);
  char errorText[CURL_ERROR_SIZE] = {};
  t.request = &request;
  t.reader.request = &request;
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
      return FailKind(ErrorKind::kInvalidRequest, "out of memory for header fields");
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
    t.reader.response.finalUrl = effective;
  } else {
    t.reader.response.finalUrl = hop.url;
  }

  switch (t.reader.stopped) {
    case shared::BodyStop::kCapReached:
    case shared::BodyStop::kRedirectBodyDropped:
      return Ok();
    case shared::BodyStop::kSinkFailed:
      return std::unexpected<Error>(std::move(t.reader.sinkError));
    case shared::BodyStop::kNone:
      break;
  }
  switch (t.stopped) {
    case StopReason::kCanceled:
      return FailKind(ErrorKind::kCanceled, "request canceled");
    case StopReason::kConnectTimeout:
      return FailKind(ErrorKind::kTimeout, fmt::format("connection timed out after {}",
                                                       FormatDuration(request.connectTimeout)));
    case StopReason::kHandshakeTimeout:
      return FailKind(ErrorKind::kTimeout,
                      fmt::format("TLS handshake timed out after {}",
                                  FormatDuration(request.tlsHandshakeTimeout)));
    case StopReason::kHeaderTimeout:
      return FailKind(ErrorKind::kTimeout,
                      fmt::format("timed out after {} awaiting response headers",
                                  FormatDuration(request.headerTimeout)));
    case StopReason::kNone:
      break;
  }
  if (rc == CURLE_OK) return Ok();

  std::string detail = errorText[0] != '\0' ? std::string(errorText) : curl_easy_strerror(rc);
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    const bool overall =
        limits.deadline && SteadyClock::now() + milliseconds(5) >= *limits.deadline;
    if (overall) {
      detail = fmt::format("timed out after {}", FormatDuration(limits.timeout));
    } else if (libcurlTimesConnect) {
      detail = fmt::format("connection timed out after {}", FormatDuration(limits.connectTimeout));
    }
    if (t.reader.headersDone) return FailKind(ErrorKind::kBody, "reading the response body: " + detail);
    return FailKind(ErrorKind::kTimeout, std::move(detail));
  }
  if (t.reader.headersDone) return FailKind(ErrorKind::kBody, "reading the response body: " + detail);
  if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
    return FailKind(ErrorKind::kInvalidRequest, std::move(detail));
  }
  return FailKind(ErrorKind::kTransport, std::move(detail));
}

Result<Response> fetchOn(const Handles& handles, const Session::Options& options,
                         const Request& request) {
  if (Status valid = shared::CheckRequest(request); !valid) return std::unexpected(valid.error());
  Result<shared::ParsedUrl> first =
      shared::CheckUrl(request.url, request.httpsOnly, ErrorKind::kInvalidRequest);
  if (!first) return std::unexpected(first.error());

  Limits limits;
  limits.timeout = request.timeout;
  limits.connectTimeout = request.connectTimeout;
  // libcurl enforces its limits in real time, so the budget shared by the hops
  // is measured on the real monotonic clock too, whatever clock tests use.
  if (request.timeout > clock::Duration::zero()) {
    limits.deadline = SteadyClock::now() + request.timeout;
  }

  shared::RedirectChain chain(request, first->host);
  for (;;) {
    if (request.stop.stop_requested()) return FailKind(ErrorKind::kCanceled, "request canceled");
    if (limits.deadline && SteadyClock::now() >= *limits.deadline) {
      return FailKind(ErrorKind::kTimeout,
                      fmt::format("timed out after {}", FormatDuration(limits.timeout)));
    }
    Transfer t;
    if (Status done = runHop(handles, options, request, chain.hop(), limits, t); !done) {
      return std::unexpected(done.error());
    }
    chain.HopDone();
    if (!t.reader.followable) return std::move(t.reader.response);

    char* target = nullptr;
    if (curl_easy_getinfo(handles.easy, CURLINFO_REDIRECT_URL, &target) != CURLE_OK ||
        target == nullptr) {
      return FailKind(ErrorKind::kRedirectRefused, "invalid redirect location");
    }
    if (Status next = chain.Follow(t.reader.response.status, target); !next) {
      return std::unexpected(next.error());
    }
  }
}

}  // namespace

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
      return FailKind(ErrorKind::kTransport, "could not create an HTTP handle");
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
