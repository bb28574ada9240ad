#pragma once

// Version texts and digests as the update protocol writes them.

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::updater {

// The three numbers of a version text.
struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
};

// Parses `text` (trimmed first) as MAJOR.MINOR.PATCH with an optional
// pre-release part after "-" and an optional build part after "+", each made of
// letters, digits, dots and hyphens. The numbers have no leading zeros and at
// most 63 bits; anything else does not parse.
std::optional<Version> parseVersionStrict(std::string_view text);

// Whether `a` is newer than `b`. Both must parse, else `a` is not newer. The
// numbers decide; with equal numbers a release is newer than a pre-release (a
// text holding "-"), and two pre-releases are equal whatever their labels.
bool versionNewer(std::string_view a, std::string_view b);

// Exactly 64 lower-case hexadecimal characters.
bool validSHA256(std::string_view text);

}  // namespace velmora::updater
