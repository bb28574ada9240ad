#pragma once

// The page and the control API on 127.0.0.1 and a port the system chooses: the
// window of the headless mode (any browser shows the page) and the test host of
// the page's tests.
//
// Several endpoints change state whatever the method, so a request from anywhere
// but the server's own page is refused (403): its Host must be the server's own
// address, its Origin (when sent) the server's own origin, and its Sec-Fetch-Site
// (when sent) "same-origin" or "none". With a token, every /api/ request must
// also carry it in the header kTokenHeader; the page's own files are served
// without it. The token reaches the page in the fragment of the address
// (kTokenFragment), which no request carries: the page keeps it and sends the
// header itself. A cookie would not do: browsers send a host's cookies to
// every port of it, so any other local server the browser opens would see it.
//
// An address given to another program (the browser's command line, which other
// processes can read) carries a one-time code instead (kCodeFragment): the page
// trades it once, within kCodeLifetime, for the token (POST kCodeExchangePath,
// the code in kCodeHeader), and the address opens nothing after that.
//
// Each request is judged by its head as it came, before any of its body is
// read: a head that is not plain HTTP/1.x as this server reads it (a line
// ended by a bare LF, a repeated Host) is refused, and so is every method that
// has no handler of its own on its path (the page's files: GET and HEAD; the
// code's trade: POST; the control API: GET, HEAD, OPTIONS, POST, PUT, PATCH
// and DELETE) and every target longer than kMaxTargetBytes. Only the control
// API's POST, PUT, PATCH and DELETE that passed (with the token) have their
// bodies read, by Content-Length or chunked, kMaxBodyBytes kept and at most
// kMaxPayloadBytes in all; every other request's body is never read. A request
// without Content-Length and Transfer-Encoding has no body. The server routes
// by the path's prefix, without regular expressions.
//
// One request per connection, which must come whole (head and body) within
// kRequestTimeLimit of its acceptance, and its head within kHeadTimeLimit. At
// most kMaxConnections are held at once; when all are held, a new connection
// takes the place of the one that has waited longest (a quarter of a second
// at least) among those that are not the control API's (still sending their
// head, or being answered a page file or a refusal), so that requests without
// the token cannot keep the page's control API waiting.
//
// The page's files carried in the program are served as they were compressed
// at build time (Brotli) to a client that accepts it; nothing is compressed
// while serving.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "api/handler.h"
#include "common/error.h"

namespace velmora::app {

inline constexpr std::string_view kTokenHeader = "X-Velmora-Token";
// The page's address ends in "#token=" and the token.
inline constexpr std::string_view kTokenFragment = "#token=";
// Or in "#code=" and a one-time code, traded for the token at kCodeExchangePath.
inline constexpr std::string_view kCodeFragment = "#code=";
inline constexpr std::string_view kCodeHeader = "X-Velmora-Code";
inline constexpr std::string_view kCodeExchangePath = "/token";

inline constexpr int kMaxConnections = 32;
inline constexpr std::chrono::seconds kHeadTimeLimit{5};
inline constexpr std::chrono::seconds kRequestTimeLimit{10};
inline constexpr size_t kMaxHeadBytes = 64 * 1024;
// A longer target is refused at the head (414).
inline constexpr size_t kMaxTargetBytes = 4096;
// A control API body is read at most this far (the rest of a longer one is
// not read, and the connection closes); the first api::kMaxBodyBytes are kept.
inline constexpr size_t kMaxPayloadBytes = 64 * 1024 * 1024;
// A one-time code is good for one trade within this time of its issue.
inline constexpr std::chrono::seconds kCodeLifetime{60};

// A request head as it came.
struct RequestHead {
  std::string method;
  std::string target;  // as sent
  std::string path;    // the target's path, percent-decoded, as the server routes it
  // Each header line: its name as sent, its value without the blanks around it.
  std::vector<std::pair<std::string, std::string>> headers;
};

// The head `raw`, up to and including the empty line that ends it: the request
// line "METHOD target HTTP/1.x" (one blank between the three, the target a
// path from "/") and the header lines "name: value", each line ended by CR LF.
// An error says what is wrong: a bare LF or CR, a line that is not a header,
// a control character, a head that does not end.
Result<RequestHead> ParseRequestHead(std::string_view raw);

// Where a request that passes goes.
enum class Route {
  kPage,          // the page's files: every path that is not one of the others
  kCodeExchange,  // kCodeExchangePath
  kControlApi,    // IsControlApiPath
};

// What the server does with a head.
struct Verdict {
  // 0 when the request passes; else the status of the refusal (400, 403, 405,
  // 413, 414 or 501), written at once, and `reason` says why.
  int status = 0;
  std::string reason;
  Route route = Route::kPage;
  // The body is read (the control API's POST, PUT, PATCH and DELETE), by
  // `contentLength` or, when `chunked`, in chunks; neither: no body.
  bool readsBody = false;
  bool chunked = false;
  std::optional<uint64_t> contentLength;
};

// The judgement of `head` by the server on 127.0.0.1:`port`. With `token` not
// empty, a control API path needs it in kTokenHeader.
Verdict Judge(const RequestHead& head, int port, std::string_view token);

// Why the server on 127.0.0.1:`port` refuses `head` (Judge's reason); "" when
// it may pass.
std::string RefusalReason(const RequestHead& head, int port, std::string_view token);

// The page files: from the folder `pageDir`, or the page carried in the program
// when it is empty. "/" and every path ending in "/" mean index.html in that
// folder; only GET and HEAD; no ".." segments.
api::RequestHandler PageFiles(std::string pageDir);

// A fresh random token (48 hexadecimal digits).
Result<std::string> NewToken();

class LocalServer {
 public:
  // `token` empty: no token is asked for.
  explicit LocalServer(api::RequestHandler handler, std::string token = "");
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Binds 127.0.0.1 on a free port and serves on a thread of its own.
  Status Start();
  // Blocks until the server stops.
  void Wait();
  // Stops serving and waits for the requests being served; safe to call twice.
  void Stop();

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT".
  std::string BaseUrl() const;
  // The address that opens the page: "http://127.0.0.1:PORT/", with the
  // token's fragment when there is a token.
  std::string PageUrl() const;
  // An address that opens the page once: "http://127.0.0.1:PORT/" with the
  // fragment of a fresh one-time code, good for one trade within
  // kCodeLifetime (on clock::Now, which tests may fake). At most kOpenCodes
  // wait to be traded; a newer one makes the oldest void. A trade of a used,
  // void, expired or unknown code is refused (403) with a text that says
  // which. Only for a server with a token.
  //
  // The code keeps the address of a browser's command line from opening the
  // page later; it cannot keep another program of the same user from trading
  // it first: that program can read the browser's command line (and memory),
  // and its request to 127.0.0.1 looks like the browser's in every header.
  // The page whose trade is then refused says so.
  Result<std::string> OneTimePageUrl();
  static constexpr size_t kOpenCodes = 8;

 private:
  class Guarded;  // the HTTP library's accept loop, with the requests read and answered here
  std::unique_ptr<Guarded> server_;
  std::thread thread_;
  int port_ = 0;
  std::string token_;
};

}  // namespace velmora::app
