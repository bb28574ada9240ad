#pragma once

// The page and the control API on 127.0.0.1 and a port the system chooses, one
// thread per connection and at most kMaxConnections at once (the next wait to
// be accepted): the window of the headless mode (any browser shows the page)
// and the test host of the page's tests.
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
// A request is judged by its head, before any of its body is read.
//
// An address given to another program (the browser's command line, which other
// processes can read) carries a one-time code instead (kCodeFragment): the page
// trades it once for the token (POST kCodeExchangePath, the code in
// kCodeHeader), and the address opens nothing after that.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "api/handler.h"
#include "common/error.h"

namespace httplib {
class Server;
}

namespace velmora::app {

inline constexpr std::string_view kTokenHeader = "X-Velmora-Token";
// The page's address ends in "#token=" and the token.
inline constexpr std::string_view kTokenFragment = "#token=";
// Or in "#code=" and a one-time code, traded for the token at kCodeExchangePath.
inline constexpr std::string_view kCodeFragment = "#code=";
inline constexpr std::string_view kCodeHeader = "X-Velmora-Code";
inline constexpr std::string_view kCodeExchangePath = "/token";

inline constexpr int kMaxConnections = 32;

// The headers the filter judges; nullopt when the request lacks one.
struct RequestSource {
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<std::string> fetchSite;
  // One of the three came more than once: nothing can say which one counts.
  bool repeated = false;
};

// Why a request to the server on 127.0.0.1:`port` is refused; "" when it may pass.
std::string RefusalReason(const RequestSource& source, int port);

// One request as the server received it.
struct ServedRequest {
  RequestSource source;
  api::Request request;              // method, decoded path without the query, body
  std::optional<std::string> token;  // the kTokenHeader header
  bool tokenRepeated = false;        // that header came more than once
  std::optional<std::string> code;   // the kCodeHeader header
  bool codeRepeated = false;         // that header came more than once
};

// The page files: from the folder `pageDir`, or the page carried in the program
// when it is empty. "/" and every path ending in "/" mean index.html in that
// folder; only GET and HEAD; no ".." segments.
api::RequestHandler PageFiles(std::string pageDir);

// A fresh random token (48 hexadecimal digits).
Result<std::string> NewToken();

// What the server answers, without any transport: the refusal, or `handler`'s
// reply.
api::Reply Serve(const api::RequestHandler& handler, int port, const std::string& token,
                 const ServedRequest& request);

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
  // Stops serving and waits for the server thread; safe to call twice.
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
  // The answer at kCodeExchangePath: the token for a POST that brings a code
  // not traded before, else a refusal.
  api::Reply tradeCode(const ServedRequest& request);

  api::RequestHandler handler_;
  std::string token_;
  // Guards codes_: issued by OneTimePageUrl, traded by the connections.
  std::mutex codesMu_;
  std::deque<std::string> codes_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace velmora::app
