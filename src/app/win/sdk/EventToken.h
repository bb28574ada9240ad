#pragma once

// The WebView2 SDK's WebView2.h includes "EventToken.h", the Windows SDK's
// spelling of the header that declares EventRegistrationToken; mingw-w64
// ships it as <eventtoken.h>, which a case-sensitive file system does not
// find under the other name. Only the WebView2 sources have this folder on
// their include path (cmake/windows_targets.cmake).

#include <eventtoken.h>
