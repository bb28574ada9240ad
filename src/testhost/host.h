#pragma once

// The loopback test host: serves the page (the one carried in the program, or a
// folder of page files) and passes every request whose path begins with "/api/"
// to a control API handler, on 127.0.0.1 and a
// port the system chooses, one thread per connection. Not part of the product:
// the page's browser tests and our own tests run against it.
//
// Several endpoints change state whatever the method, so a request from anywhere
// but the host's own page is refused (403): its Host must be the host's own
// address, its Origin (when sent) the host's own origin, and its Sec-Fetch-Site
// (when sent) "same-origin" or "none".

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "api/handler.h"
#include "common/error.h"

namespace httplib {
class Server;
}

namespace velmora::testhost {

// The headers the filter judges; nullopt when the request lacks one.
struct RequestSource {
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<std::string> fetchSite;
  // One of the three came more than once: nothing can say which one counts.
  bool repeated = false;
};

// Why a request to the host on 127.0.0.1:`port` is refused; "" when it may pass.
std::string RefusalReason(const RequestSource& source, int port);

// The paths that go to the control API: "/api/" and everything below it, case
// sensitive ("/api" and "/API/x" are page files).
bool IsApiPath(std::string_view path);

// One request as the host received it.
struct HostRequest {
  RequestSource source;
  api::Request request;  // method, decoded path without the query, body
};

// What the host answers, without any transport: the refusal, the control API's
// reply, or a page file ("/" and every path ending in "/" mean index.html in
// that folder; only GET and HEAD; no ".." segments). The files come from the
// folder `pageDir`, or from the page carried in the program when it is empty.
api::Reply Serve(const std::string& pageDir, const api::RequestHandler& handler, int port,
                 const HostRequest& request);

class Host {
 public:
  // `pageDir` empty: the page carried in the program.
  Host(std::string pageDir, api::RequestHandler handler);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Binds 127.0.0.1 on a free port and serves on a thread of its own.
  Status Start();
  // Blocks until the host stops.
  void Wait();
  // Stops serving and waits for the server thread; safe to call twice.
  void Stop();

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT".
  std::string BaseUrl() const;

 private:
  std::string pageDir_;
  api::RequestHandler handler_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace velmora::testhost
