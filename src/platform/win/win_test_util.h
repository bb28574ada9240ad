#pragma once

// Tests of the win backend: whether they run under wine, which does not act as
// Windows for some calls (such a test says so by name and skips).

#include "common/win/wine_test_util.h"

namespace velmora::platform::win {

using velmora::win::RunningUnderWine;

}  // namespace velmora::platform::win
