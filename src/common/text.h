#pragma once

// Unicode text helpers over UTF-8 strings. Trimming uses the Unicode White_Space
// property; case-insensitive comparison uses simple case folding, as Go's
// strings.EqualFold does. The Ascii helpers at the end are for protocol texts
// whose rules speak of ASCII only (schemes, header names, hexadecimal digits);
// they are header-only so that the stand-in programs can use them too.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::text {

// What an invalid byte decodes as (U+FFFD, one byte wide).
inline constexpr char32_t kRuneError = 0xFFFD;

// One code point decoded from UTF-8 and the number of bytes it takes. A byte
// that does not start a well-formed sequence (overlong forms, surrogates, values
// above U+10FFFF, truncated sequences) decodes as {kRuneError, 1}, so every byte
// of a malformed sequence is looked at on its own; a well-formed U+FFFD has size
// 3.
struct Rune {
  char32_t cp;
  size_t size;
};

// The code point starting at byte `i` of `s`; {kRuneError, 0} when i is at or
// past the end.
Rune DecodeRune(std::string_view s, size_t i);
// The code point ending just before byte `end` of `s` (end is clamped to the
// size); {kRuneError, 0} when end is 0. The bytes before `end` that do not end a
// well-formed sequence give {kRuneError, 1}.
Rune DecodeLastRune(std::string_view s, size_t end);
// Appends the UTF-8 form of `cp`; a surrogate or a value above U+10FFFF is
// written as U+FFFD.
void AppendRune(std::string& out, char32_t cp);
// A Unicode letter (any L* category) or decimal digit (Nd).
bool IsLetterOrDigit(char32_t cp);
// The simple lower-case mapping of one code point, as ToLower applies it.
char32_t ToLowerRune(char32_t cp);

// Removes leading and trailing Unicode white space (the White_Space property:
// ASCII blanks, U+0085, U+00A0, U+3000 and the other separators). Ends that are
// plain ASCII are handled without the Unicode tables, which keeps trimming
// every line of a large paste cheap.
std::string TrimSpace(std::string_view s);
// Every run of Unicode white space (line breaks included) becomes one blank,
// and the ends are trimmed: a multi-line message as one line.
std::string CollapseSpace(std::string_view s);
// Simple case folding of every code point (invalid bytes kept as they are).
std::string FoldCase(std::string_view s);
// Simple lower-case mapping of every code point (Go's strings.ToLower), one code
// point to one; invalid bytes kept as they are. Plain ASCII text takes a fast
// path.
std::string ToLower(std::string_view s);
// Simple upper-case mapping of every code point (Go's strings.ToUpper), one code
// point to one; invalid bytes kept as they are.
std::string ToUpper(std::string_view s);
// Case-insensitive equality under simple folding (so "ß" never equals "ss"); an
// invalid byte matches only the same byte.
bool EqualFold(std::string_view a, std::string_view b);
// Go's %q: a double-quoted literal with Go's escapes (strconv.Quote). Printable
// characters (letters, marks, numbers, punctuation, symbols, the ASCII space)
// stay as they are; invalid bytes come out as \xHH.
std::string Quote(std::string_view s);
// True when `s` is well-formed UTF-8.
bool ValidUTF8(std::string_view s);
// `s` with every byte that does not belong to a well-formed sequence replaced by
// U+FFFD, as the JSON codec writes such a byte.
std::string ReplaceInvalidUTF8(std::string_view s);
// A decimal integer as Go's strconv.ParseInt reads it in base 10: at most one
// sign ("+" or "-") and then one or more digits, nothing else; nothing when the
// text is not one or the value does not fit.
std::optional<int64_t> ParseInt64(std::string_view s);
// Number of code points (invalid bytes count one each).
size_t RuneCount(std::string_view s);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
// Splits at every occurrence of `sep` (an empty `s` gives one empty piece). An
// empty `sep` splits after every code point (an empty `s` then gives none).
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// "A" to "Z" lowered; every other byte, UTF-8 included, unchanged.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}
// Equality with "A" to "Z" matching "a" to "z"; every other byte matches only
// itself.
constexpr bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

constexpr bool IsAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool IsAsciiAlnum(char c) {
  return IsAsciiLetter(c) || IsAsciiDigit(c);
}

// The value of one hexadecimal digit (either case), -1 for any other byte.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool IsHexDigit(char c) {
  return HexValue(c) >= 0;
}
// Whether `s` is not empty and holds only the digits 0-9 and a-f.
constexpr bool IsLowerHex(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsAsciiDigit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}
// The digits of the value 0 to 15, in each case.
inline constexpr std::string_view kLowerHexDigits = "0123456789abcdef";
inline constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";

}  // namespace velmora::text
