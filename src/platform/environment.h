#pragma once

// The environment block of the running process, as Windows programs read it.

#include <string>
#include <string_view>

namespace velmora::platform {

// The value of an environment variable (matched ignoring case, as Windows
// does); empty when it is not set.
std::string EnvironmentValue(std::string_view name);

}  // namespace velmora::platform

namespace velmora::platform::sim {

// Test-only: EnvironmentValue answers `value` for `name` (an empty value: not
// set) until ClearEnvironmentForTest.
void SetEnvironmentValueForTest(std::string_view name, std::string value);
void ClearEnvironmentForTest();

}  // namespace velmora::platform::sim
