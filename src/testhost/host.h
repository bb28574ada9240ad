#pragma once

// The loopback test host: the program's local server (app/local_server.h)
// over the page (the one carried in the program, or a folder of page files)
// and a control API handler, behind the program's own request middleware, and
// without a token. Not part of the product: the page's browser tests and our
// own tests run against it.

#include <string>
#include <string_view>

#include "api/handler.h"
#include "app/local_server.h"
#include "common/error.h"

namespace velmora::testhost {

// The paths that go to the control API (the program's middleware rule).
bool IsApiPath(std::string_view path);

// The host's handler: the control API for its paths, the page files of
// `pageDir` (the carried page when empty) for the rest.
api::RequestHandler HostHandler(const std::string& pageDir, api::RequestHandler handler);

class Host : public app::LocalServer {
 public:
  // `pageDir` empty: the page carried in the program.
  Host(std::string pageDir, api::RequestHandler handler);
  // As LocalServer::Start, after checking that the page folder exists.
  Status Start();

 private:
  std::string pageDir_;
};

}  // namespace velmora::testhost
