#include "common/text.h"

#include <algorithm>
#include <cstdint>

#include "common/unicode_data.h"

namespace velmora::text {
namespace {

// A byte that starts no well-formed sequence; it decodes on its own.
bool invalid(const Rune& r) {
  return r.cp == kRuneError && r.size == 1;
}

bool asciiSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

bool asciiVisible(char c) {
  return c > ' ' && c < 0x7F;
}

// Applies `map` to every well-formed code point; malformed bytes are copied
// unchanged so that nothing the caller passed in is lost.
template <class Map>
std::string mapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    if (invalid(r)) {
      out += s[i];
    } else {
      AppendRune(out, map(r.cp));
    }
    i += r.size;
  }
  return out;
}

bool isSpace(const Rune& r) {
  return !invalid(r) && unicode::IsWhiteSpace(r.cp);
}

// Simple folding; ASCII, most of what is compared, without the tables.
char32_t foldRune(char32_t c) {
  if (c < 0x80) return static_cast<char32_t>(AsciiLower(static_cast<char>(c)));
  return unicode::SimpleFold(c);
}

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrint(char32_t cp) {
  if (cp == U' ') return true;
  const unicode::Category c = unicode::CategoryOf(cp);
  return unicode::IsLetter(c) || unicode::IsMark(c) || unicode::IsNumber(c) ||
         unicode::IsPunctuation(c) || unicode::IsSymbol(c);
}

void appendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kLowerHexDigits[(value >> shift) & 0xF];
  }
}

}  // namespace

Rune DecodeRune(std::string_view s, size_t i) {
  if (i >= s.size()) return {kRuneError, 0};
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  const size_t left = s.size() - i;
  const uint8_t b0 = b(0);
  if (b0 < 0x80) return {b0, 1};
  const Rune bad{kRuneError, 1};
  const auto cont = [](uint8_t c, uint8_t lo = 0x80, uint8_t hi = 0xBF) {
    return c >= lo && c <= hi;
  };
  // The narrower ranges of the second byte refuse overlong forms, surrogates and
  // values above U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !cont(b(1))) return bad;
    return {static_cast<char32_t>((b0 & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    uint8_t lo = 0x80, hi = 0xBF;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
    if (left < 3 || !cont(b(1), lo, hi) || !cont(b(2))) return bad;
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    uint8_t lo = 0x80, hi = 0xBF;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
    if (left < 4 || !cont(b(1), lo, hi) || !cont(b(2)) || !cont(b(3))) return bad;
    return {static_cast<char32_t>((b0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 |
                                  (b(3) & 0x3F)),
            4};
  }
  return bad;
}

Rune DecodeLastRune(std::string_view s, size_t end) {
  end = std::min(end, s.size());
  if (end == 0) return {kRuneError, 0};
  // The sequence can only start at the nearest byte that is no continuation
  // byte, at most four bytes back, and must end exactly at `end`.
  const size_t lowest = end >= 4 ? end - 4 : 0;
  for (size_t start = end; start-- > lowest;) {
    if ((static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) continue;
    const Rune r = DecodeRune(s.substr(0, end), start);
    if (r.size == end - start) return r;
    break;
  }
  return {kRuneError, 1};
}

void AppendRune(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kRuneError;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool IsLetterOrDigit(char32_t cp) {
  const unicode::Category c = unicode::CategoryOf(cp);
  return unicode::IsLetter(c) || c == unicode::Category::kNd;
}

char32_t ToLowerRune(char32_t cp) {
  return unicode::SimpleLower(cp);
}

std::string TrimSpace(std::string_view s) {
  while (!s.empty() && asciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && asciiSpace(s.back())) s.remove_suffix(1);
  // A visible ASCII character at each end is no white space, so nothing more
  // can go; only other ends need the Unicode scan below.
  if (s.empty() || (asciiVisible(s.front()) && asciiVisible(s.back()))) return std::string(s);

  size_t start = 0;
  while (start < s.size()) {
    const Rune r = DecodeRune(s, start);
    if (!isSpace(r)) break;
    start += r.size;
  }
  // Scanning forward from the first kept rune finds the end of the last one that
  // is not white space.
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    i += r.size;
    if (!isSpace(r)) end = i;
  }
  return std::string(s.substr(start, end - start));
}

std::string CollapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pendingBlank = false;
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    const std::string_view piece = s.substr(i, r.size);
    i += r.size;
    if (isSpace(r)) {
      pendingBlank = !out.empty();
      continue;
    }
    if (pendingBlank) out += ' ';
    pendingBlank = false;
    out.append(piece);
  }
  return out;
}

std::string FoldCase(std::string_view s) {
  return mapRunes(s, foldRune);
}

std::string ToLower(std::string_view s) {
  // Plain ASCII, which schemes, hosts and keys nearly always are, lowers the
  // same without the Unicode tables: only A to Z have a lower-case form there.
  if (std::all_of(s.begin(), s.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return AsciiLower(s);
  }
  return mapRunes(s, unicode::SimpleLower);
}

std::string ToUpper(std::string_view s) {
  return mapRunes(s, unicode::SimpleUpper);
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const Rune ra = DecodeRune(a, i);
    const Rune rb = DecodeRune(b, j);
    if (invalid(ra) || invalid(rb)) {
      // Malformed bytes match only the same byte.
      if (!(invalid(ra) && invalid(rb) && a[i] == b[j])) return false;
    } else if (ra.cp != rb.cp && foldRune(ra.cp) != foldRune(rb.cp)) {
      return false;
    }
    i += ra.size;
    j += rb.size;
  }
  return i == a.size() && j == b.size();
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    if (invalid(r)) {
      out += "\\x";
      appendHex(out, static_cast<uint8_t>(s[i]), 2);
      i += 1;
      continue;
    }
    const char32_t c = r.cp;
    if (c == U'"' || c == U'\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (isPrint(c)) {
      out.append(s.substr(i, r.size));
    } else {
      switch (c) {
        case U'\a':
          out += "\\a";
          break;
        case U'\b':
          out += "\\b";
          break;
        case U'\f':
          out += "\\f";
          break;
        case U'\n':
          out += "\\n";
          break;
        case U'\r':
          out += "\\r";
          break;
        case U'\t':
          out += "\\t";
          break;
        case U'\v':
          out += "\\v";
          break;
        default:
          if (c < 0x80) {
            out += "\\x";
            appendHex(out, c, 2);
          } else if (c < 0x10000) {
            out += "\\u";
            appendHex(out, c, 4);
          } else {
            out += "\\U";
            appendHex(out, c, 8);
          }
      }
    }
    i += r.size;
  }
  out += '"';
  return out;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    if (invalid(r)) return false;
    i += r.size;
  }
  return true;
}

std::string ReplaceInvalidUTF8(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    if (invalid(r)) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  const bool negative = !s.empty() && s.front() == '-';
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // Accumulated as a negative number, whose range is the larger one.
  int64_t value = 0;
  for (char c : s) {
    if (!IsAsciiDigit(c)) return std::nullopt;
    const int digit = c - '0';
    if (value < (INT64_MIN + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == INT64_MIN) return std::nullopt;
  return -value;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += DecodeRune(s, i).size;
  return n;
}

bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}

bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix);
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  if (sep.empty()) {
    // An empty separator splits after every code point (every malformed byte on
    // its own).
    for (size_t i = 0; i < s.size();) {
      const size_t w = DecodeRune(s, i).size;
      parts.emplace_back(s.substr(i, w));
      i += w;
    }
    return parts;
  }
  size_t start = 0;
  for (size_t pos; (pos = s.find(sep, start)) != std::string_view::npos; start = pos + sep.size()) {
    parts.emplace_back(s.substr(start, pos - start));
  }
  parts.emplace_back(s.substr(start));
  return parts;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out += parts[i];
  }
  return out;
}

}  // namespace velmora::text
