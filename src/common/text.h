#pragma once

// Unicode text helpers over UTF-8 strings. Trimming uses the Unicode White_Space
// property; case-insensitive comparison uses simple case folding, as Go's
// strings.EqualFold does.

#include <string>
#include <string_view>
#include <vector>

namespace velmora::text {

// Removes leading and trailing Unicode white space (the White_Space property:
// ASCII blanks, U+0085, U+00A0, U+3000 and the other separators).
std::string TrimSpace(std::string_view s);
// Simple case folding of every code point (invalid bytes kept as they are).
std::string FoldCase(std::string_view s);
// Simple lower-case mapping of every code point (Go's strings.ToLower), one code
// point to one; invalid bytes kept as they are.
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
// Number of code points (invalid bytes count one each).
size_t RuneCount(std::string_view s);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
// Splits at every occurrence of `sep` (an empty `s` gives one empty piece). An
// empty `sep` splits after every code point (an empty `s` then gives none).
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace velmora::text
