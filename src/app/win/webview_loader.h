#pragma once

// The WebView2 loader (WebView2Loader.dll of Microsoft's WebView2 SDK) is
// carried inside Velmora.exe, as the other carried files are, and written
// into the bin folder, from which the window loads it at run time: the
// executable itself imports only system DLLs. The test build carries the fake
// runtime of the tests under the loader's name in its place
// (src/app/win/fake_webview2/), a build without the SDK carries none.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velmora::app::win_shell {

// The carried loader's bytes; empty in a build without the SDK.
std::string_view CarriedWebView2Loader();

// The loader's path in the bin folder, where it is made an exact copy of the
// carried bytes (rewritten when missing or different).
Result<std::string> PlaceWebView2Loader();

namespace detail {
// Test-only: PlaceWebView2Loader answers `path` and writes nothing; nullopt
// brings the carried loader back.
void SetWebView2LoaderForTest(std::optional<std::string> path);
}  // namespace detail

}  // namespace velmora::app::win_shell
