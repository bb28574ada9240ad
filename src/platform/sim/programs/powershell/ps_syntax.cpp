#include "ps_syntax.h"

namespace velmora::standin::powershell {
namespace {

// Where the literal starting at `i` ends (just past its closing quote), with its
// value; nullopt when it is never closed.
std::optional<size_t> scanLiteral(std::string_view s, size_t i, std::string* value) {
  i += QuoteAt(s, i);
  while (i < s.size()) {
    if (size_t q = QuoteAt(s, i); q != 0) {
      if (size_t q2 = QuoteAt(s, i + q); q2 != 0) {
        if (value != nullptr) value->append(s.substr(i, q));
        i += q + q2;
        continue;
      }
      return i + q;
    }
    if (value != nullptr) *value += s[i];
    ++i;
  }
  return std::nullopt;
}

}  // namespace

size_t QuoteAt(std::string_view s, size_t i) {
  if (i < s.size() && s[i] == '\'') return 1;
  if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 &&
      static_cast<unsigned char>(s[i + 1]) == 0x80) {
    const unsigned char c = static_cast<unsigned char>(s[i + 2]);
    if (c >= 0x98 && c <= 0x9B) return 3;
  }
  return 0;
}

std::optional<std::string> LiteralValue(std::string_view text) {
  if (QuoteAt(text, 0) == 0) return std::nullopt;
  std::string value;
  auto end = scanLiteral(text, 0, &value);
  if (!end || *end != text.size()) return std::nullopt;
  return value;
}

std::optional<std::vector<std::string>> LiteralArray(std::string_view text) {
  if (!text.starts_with("@(") || !text.ends_with(")")) return std::nullopt;
  std::string_view inner = text.substr(2, text.size() - 3);
  std::vector<std::string> values;
  size_t i = 0;
  while (i < inner.size()) {
    if (!values.empty()) {
      if (inner[i] != ',') return std::nullopt;
      ++i;
    }
    if (QuoteAt(inner, i) == 0) return std::nullopt;
    std::string value;
    auto end = scanLiteral(inner, i, &value);
    if (!end) return std::nullopt;
    values.push_back(std::move(value));
    i = *end;
  }
  return values;
}

std::optional<std::vector<std::string_view>> CodeLines(std::string_view script) {
  std::vector<std::string_view> lines;
  size_t lineStart = 0;
  bool startsInCode = true;
  auto endLine = [&](size_t at) {
    if (startsInCode) {
      std::string_view line = script.substr(lineStart, at - lineStart);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines.push_back(line);
    }
    lineStart = at + 1;
  };
  for (size_t i = 0; i < script.size();) {
    if (script[i] == '\n') {
      endLine(i++);
      startsInCode = true;
      continue;
    }
    if (QuoteAt(script, i) == 0) {
      ++i;
      continue;
    }
    auto end = scanLiteral(script, i, nullptr);
    if (!end) return std::nullopt;
    // The lines a literal runs over begin inside it.
    for (size_t k = i; k < *end; ++k) {
      if (script[k] == '\n') {
        endLine(k);
        startsInCode = false;
      }
    }
    i = *end;
  }
  endLine(script.size());
  return lines;
}

std::optional<std::vector<std::string>> MatchLine(std::string_view line,
                                                  std::string_view pattern) {
  std::vector<std::string> values;
  size_t li = 0;
  size_t pi = 0;
  while (pi < pattern.size()) {
    if (pattern.substr(pi, 3) == "{L}") {
      if (QuoteAt(line, li) == 0) return std::nullopt;
      std::string value;
      auto end = scanLiteral(line, li, &value);
      if (!end) return std::nullopt;
      values.push_back(std::move(value));
      li = *end;
      pi += 3;
      continue;
    }
    if (pattern.substr(pi, 3) == "{N}") {
      const size_t start = li;
      while (li < line.size() && line[li] >= '0' && line[li] <= '9') ++li;
      if (li == start || li - start > 10) return std::nullopt;
      values.emplace_back(line.substr(start, li - start));
      pi += 3;
      continue;
    }
    if (li >= line.size() || line[li] != pattern[pi]) return std::nullopt;
    ++li;
    ++pi;
  }
  if (li != line.size()) return std::nullopt;
  return values;
}

}  // namespace velmora::standin::powershell
