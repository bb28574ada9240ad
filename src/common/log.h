#pragma once

// The process-wide logger: one line to standard error per call, prefixed with the
// local date and time as "2006/01/02 15:04:05 ". English texts, no levels.

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace velmora::log {

// Writes the prefix, `text` and a line feed (unless `text` already ends with
// one) in a single write, so lines from different threads never interleave.
// The time comes from the system clock (common/clock.h), so it follows the fake.
void Line(std::string_view text);

template <class... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Line(fmt::format(format, std::forward<Args>(args)...));
}

// Test-only: sends every line to `sink` instead of standard error, exactly as it
// would have been written (prefix and final line feed included). Calls to the
// sink never overlap; the sink must not log. An empty function restores standard
// error.
void SetSinkForTest(std::function<void(std::string_view)> sink);

}  // namespace velmora::log
