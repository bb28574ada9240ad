#include "updater/version.h"

#include <string>

#include "common/text.h"

namespace velmora::updater {
namespace {

bool isLabelChar(char c) {
  return text::IsAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
         c == '-';
}

// Reads one number at `pos`: "0" or a non-zero digit followed by digits, at most
// 2^63-1. Leaves `pos` after it.
std::optional<uint64_t> readNumber(std::string_view s, size_t& pos) {
  const size_t start = pos;
  while (pos < s.size() && text::IsAsciiDigit(s[pos])) ++pos;
  const std::string_view digits = s.substr(start, pos - start);
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  constexpr uint64_t kMax = (uint64_t{1} << 63) - 1;
  uint64_t value = 0;
  for (char c : digits) {
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Reads a non-empty pre-release or build label introduced by `mark`, when one
// starts at `pos`.
bool readLabel(std::string_view s, size_t& pos, char mark) {
  if (pos >= s.size() || s[pos] != mark) return true;
  const size_t start = ++pos;
  // "+" is no label character, so a pre-release label ends where a build part
  // begins.
  while (pos < s.size() && isLabelChar(s[pos])) ++pos;
  return pos > start;
}

}  // namespace

std::optional<Version> parseVersionStrict(std::string_view raw) {
  const std::string trimmed = text::TrimSpace(raw);
  const std::string_view s = trimmed;
  size_t pos = 0;
  auto major = readNumber(s, pos);
  if (!major || pos >= s.size() || s[pos++] != '.') return std::nullopt;
  auto minor = readNumber(s, pos);
  if (!minor || pos >= s.size() || s[pos++] != '.') return std::nullopt;
  auto patch = readNumber(s, pos);
  if (!patch) return std::nullopt;
  if (!readLabel(s, pos, '-') || !readLabel(s, pos, '+')) return std::nullopt;
  if (pos != s.size()) return std::nullopt;
  return Version{*major, *minor, *patch};
}

bool versionNewer(std::string_view a, std::string_view b) {
  const auto va = parseVersionStrict(a);
  const auto vb = parseVersionStrict(b);
  if (!va || !vb) return false;
  if (va->major != vb->major) return va->major > vb->major;
  if (va->minor != vb->minor) return va->minor > vb->minor;
  if (va->patch != vb->patch) return va->patch > vb->patch;
  return b.find('-') != std::string_view::npos && a.find('-') == std::string_view::npos;
}

bool validSHA256(std::string_view digest) {
  return digest.size() == 64 && text::IsLowerHex(digest);
}

}  // namespace velmora::updater
