#include "app/win/webview_loader.h"

#include <mutex>
#include <utility>

#include "app/win/webview_window.h"
#include "config/store.h"
#include "platform/paths.h"
#include "xray/assets.h"

namespace velmora::app::win_shell {

namespace {

// Guards loaderOverride.
std::mutex overrideMu;
std::optional<std::string> loaderOverride;

}  // namespace

Result<std::string> PlaceWebView2Loader() {
  {
    std::lock_guard lock(overrideMu);
    if (loaderOverride) return *loaderOverride;
  }
  const std::string_view bytes = CarriedWebView2Loader();
  if (bytes.empty()) return Fail("this build carries no WebView2 loader");
  const std::string dir = config::BinDir();
  const xray::EmbeddedAsset loader{.name = kWebView2LoaderName, .minimumSize = 1, .mode = 0644,
                                   .bytes = bytes};
  if (!xray::extractAssetsInto({&loader, 1}, dir)) {
    return Fail("the WebView2 loader could not be written into " + dir);
  }
  return platform::JoinPath({dir, std::string(kWebView2LoaderName)});
}

namespace detail {

void SetWebView2LoaderForTest(std::optional<std::string> path) {
  std::lock_guard lock(overrideMu);
  loaderOverride = std::move(path);
}

}  // namespace detail

}  // namespace velmora::app::win_shell
