#include "app/win/webview_loader.h"

#include "common/embed.h"

// The carried loader, put into this object by the assembler from the file the
// build names in VELMORA_ASSET_WEBVIEW2_LOADER (cmake/windows_targets.cmake);
// a build without the WebView2 SDK names none.

#if defined(VELMORA_ASSET_WEBVIEW2_LOADER)
VELMORA_EMBED(velmora_asset_webview2_loader, VELMORA_ASSET_WEBVIEW2_LOADER)
#endif

namespace velmora::app::win_shell {

std::string_view CarriedWebView2Loader() {
#if defined(VELMORA_ASSET_WEBVIEW2_LOADER)
  return VELMORA_EMBEDDED_BYTES(velmora_asset_webview2_loader);
#else
  return {};
#endif
}

}  // namespace velmora::app::win_shell
