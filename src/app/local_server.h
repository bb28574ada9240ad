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
// trades it once for the token (POST kCodeExchangePath, the code in
// kCodeHeader), and the address opens nothing after that.
//
// Each request is judged by its head as it came, before any of its body is
// read and before the HTTP library parses it: a head that the library would
// read otherwise than it stands (a line ended by a bare LF, which the library
// drops; a repeated header, of which it would keep one) is refused. A request
// without Content-Length and Transfer-Encoding has no body. One request per
// connection; at most kMaxConnections are served at once (the next wait to be
// accepted), and a connection must send its whole head within kHeadTimeLimit.

#include <chrono>
#include <memory>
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
inline constexpr size_t kMaxHeadBytes = 64 * 1024;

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

// Why the server on 127.0.0.1:`port` refuses `head`; "" when it may pass. With
// `token` not empty, a control API path needs it in kTokenHeader.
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
  // fragment of a fresh one-time code, good for one trade. At most
  // kOpenCodes wait to be traded; a newer one makes the oldest void. Only for a
  // server with a token.
  Result<std::string> OneTimePageUrl();
  static constexpr size_t kOpenCodes = 8;

 private:
  class Guarded;  // the HTTP library's server, with the checks of the head
  std::unique_ptr<Guarded> server_;
  std::thread thread_;
  int port_ = 0;
  std::string token_;
};

}  // namespace velmora::app
