#pragma once

// Announcing a change of the current user's Internet settings (the system
// proxy) to the running programs: WinINet's InternetSetOptionW with no handle
// and no buffer. Programs that use WinINet or read the system proxy through it
// pick up the new settings without a restart.

#include <cstdint>

#include "common/error.h"

namespace velmora::platform {

// The options that announce a change: the settings were changed (39), and the
// settings are to be read again (37).
inline constexpr uint32_t kInternetOptionSettingsChanged = 39;
inline constexpr uint32_t kInternetOptionRefresh = 37;

// Sets `option` with no handle and no buffer. A failure that gives no error
// code reads as the platform's "invalid argument" error.
[[nodiscard]] Status InternetSetOption(uint32_t option);

}  // namespace velmora::platform

namespace velmora::platform::sim {

// Test-only: how often InternetSetOption succeeded for `option` under the
// current sim root. Failures are injected with InjectFaultForTest under
// "InternetSetOption" (every option) or "InternetSetOption <option>" (that one
// alone, as "InternetSetOption 37").
uint64_t InternetOptionCountForTest(uint32_t option);

}  // namespace velmora::platform::sim
