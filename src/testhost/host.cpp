/*
 * Puts the program's own middleware and page files in front of a given API handler and serves the
 * result through LocalServer.
 */
#include "testhost/host.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "app/app.h"

namespace velmora::testhost {

bool IsApiPath(std::string_view path) {
  return app::IsControlApiPath(path);
}

api::RequestHandler HostHandler(const std::string& pageDir, api::RequestHandler handler) {
  return app::requestMiddleware(std::move(handler), app::PageFiles(pageDir));
}

// The base is built before pageDir_, so HostHandler reads the folder name before it is moved away.
Host::Host(std::string pageDir, api::RequestHandler handler)
    : app::LocalServer(HostHandler(pageDir, std::move(handler))), pageDir_(std::move(pageDir)) {}

Status Host::Start() {
  std::error_code ec;
  // The error_code form reports an unreadable path as false instead of throwing.
  if (!pageDir_.empty() && !std::filesystem::is_directory(pageDir_, ec)) {
    return Fail("the page folder " + pageDir_ + " does not exist");
  }
  return app::LocalServer::Start();
}

}  // namespace velmora::testhost
