#pragma once

// RFC 3339 date and time texts, as the update server writes its issue times.

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::updater {

// A moment as Unix seconds and the nanoseconds within that second.
struct UnixTime {
  int64_t seconds = 0;
  int32_t nanos = 0;
};

// Parses "YYYY-MM-DDTHH:MM:SS", an optional fraction (a "." and digits; more than
// nine digits are cut), then "Z" or a numeric offset "+HH:MM"/"-HH:MM". Every
// field is range-checked (the day against its month, no leap second).
std::optional<UnixTime> parseRFC3339(std::string_view text);

}  // namespace velmora::updater
