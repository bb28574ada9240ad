#pragma once

// The system's HTTP(S) client. One request goes out as a Request record and
// comes back as a Response or an Error:
//
// - an Error means no usable answer: the address or request was refused before
//   sending, the server or proxy could not be reached, TLS failed, a time limit
//   ran out, the call was cancelled, a redirect was refused, or reading the body
//   of an answer broke off. ErrorKind tells these apart.
// - a Response is any answer the server gave, whatever its status: a 500 is a
//   Response, not an Error.
//
// Redirects are followed by the client itself, one hop at a time, so that the
// caller's policy sees every target before it is requested. Certificates are
// checked against the system's trust store; tests add their own authority with
// SetExtraCAForTest, and nothing else can change what is trusted.

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/error.h"

namespace velmora::http {

// Header fields in the order they were sent or received.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of the field `name` (compared without regard to ASCII case),
// or nullptr when there is none.
const std::string* FindHeader(const Headers& headers, std::string_view name);

struct Response {
  int status = 0;
  // The fields of the final answer (those of redirect hops are not kept).
  Headers headers;
  // The body, unless it went to Request::sink.
  std::string body;
  // Bytes of body kept in `body` or handed to the sink.
  int64_t bodyBytes = 0;
  // The server sent more than Request::maxBody bytes; only maxBody were kept
  // and the rest was not read.
  bool bodyTooLarge = false;
  // The announced Content-Length, -1 when none (or not a number) was given.
  int64_t contentLength = -1;
  // The address that gave this answer, after redirects.
  std::string finalUrl;

  // The first value of the field `name` (any ASCII case), empty when absent.
  std::string Header(std::string_view name) const;
};

// Consulted before each redirect is followed: `requestsMadeSoFar` counts the
// requests of this call already made (1 before the first redirect), `nextUrl` is
// the absolute target. An error refuses the hop and becomes the call's error.
using RedirectPolicy = std::function<Status(int requestsMadeSoFar, const std::string& nextUrl)>;

// Streams the body of the final answer somewhere other than memory (a file).
struct BodySink {
  // Optional: called once when the final answer's status and fields are in,
  // before any body; `head` has no body yet. An error stops the transfer.
  std::function<Status(const Response& head)> begin;
  // Each piece of the body, in order. An error stops the transfer.
  std::function<Status(std::string_view chunk)> write;
};

struct Request {
  std::string method = "GET";
  // An absolute http or https address.
  std::string url;
  Headers headers;
  std::string body;

  // The whole call: connecting, every redirect hop and reading the body. Zero
  // means no overall limit.
  clock::Duration timeout{};
  // Reaching the server (or the proxy) and completing the TLS handshake, per
  // connection. Zero: only the overall limit applies.
  clock::Duration connectTimeout{};
  // With it set, the two steps of a new connection have a limit each:
  // connectTimeout bounds reaching the server (through a proxy: reaching the
  // proxy and the proxy opening the way to the server), and this bounds the
  // TLS handshake that follows, measured from its start.
  clock::Duration tlsHandshakeTimeout{};
  // From the moment a request starts going out (the connection is ready) until
  // its answer's fields arrive, per hop. Zero: no limit of its own.
  clock::Duration headerTimeout{};
  // At most this many body bytes are kept; one byte more sets bodyTooLarge and
  // ends the transfer. Negative: no cap.
  int64_t maxBody = -1;

  // "socks5h://127.0.0.1:PORT" (names resolved by the proxy), "socks5://..."
  // (resolved here) or "http://127.0.0.1:PORT" (CONNECT for https targets).
  // Empty: a direct connection, whatever the environment says, unless
  // proxyFromEnvironment is set.
  std::string proxy;
  // With no `proxy`: honour the standard proxy environment variables of the
  // process (http_proxy, https_proxy, no_proxy).
  bool proxyFromEnvironment = false;

  // Off: every connection is closed after its request and none is reused.
  // Only reads (GET, HEAD) go out on a reused connection: should the server
  // close it just then, a read is sent again on a new one, while any other
  // request could not be told apart from one the server already took.
  bool keepAlive = true;
  // Refuse any address, first or redirect target, that is not https.
  bool httpsOnly = false;
  // Empty: redirects are followed up to 10 requests per call.
  RedirectPolicy redirectPolicy;
  // With `write` set, the body goes to the sink instead of Response::body.
  BodySink sink;
  // A stop request cancels the call (noticed within about a second).
  std::stop_token stop;
};

// What went wrong in a failed call; carried as the Error's code.
enum class ErrorKind {
  kInvalidRequest = 1,  // bad address, method, header or proxy; nothing was sent
  kTransport,           // no answer: name resolution, connection, TLS or proxy failure
  kTimeout,             // a time limit ran out before the answer's fields arrived
  kCanceled,            // Request::stop was requested
  kRedirectRefused,     // the policy, or the https-only rule, refused a hop
  kBody,                // an answer arrived, then reading its body failed or timed out
};

const std::error_category& ErrorCategory();
std::error_code MakeErrorCode(ErrorKind kind);
// True when `error` (or an error it wraps) is a failure of this kind.
bool IsKind(const Error& error, ErrorKind kind);
// True when the call failed before any answer arrived (every kind but kBody).
// Errors returned by a BodySink are passed through unchanged and are not ours.
bool FailedBeforeResponse(const Error& error);

// Keeps connections open between requests so that later ones reuse them.
//
// A Session is meant for one thread or caller at a time: concurrent calls on the
// same Session wait for each other rather than run together, so give each
// thread its own Session. Distinct Sessions share nothing.
class Session {
 public:
  struct Options {
    // Idle connections kept for reuse (at least 1).
    int maxIdleConnections = 2;
    // An idle connection older than this is closed instead of reused.
    clock::Duration idleTimeout = std::chrono::seconds(90);
  };

  Session();
  explicit Session(Options options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  [[nodiscard]] Result<Response> Fetch(const Request& request);
  // Closes every idle connection; the next request opens a new one.
  void CloseIdleConnections();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One call over connections of its own, closed when it returns.
[[nodiscard]] Result<Response> Fetch(const Request& request);

// Test-only: every client also trusts this authority (PEM text) in addition to
// the system's trust store. An empty text goes back to the system store alone.
void SetExtraCAForTest(std::string pem);

}  // namespace velmora::http
