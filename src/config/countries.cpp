#include "config/countries.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/text.h"

namespace velmora::config {
namespace {

#include "config/country_table.inc"

constexpr char32_t kRegionalA = 0x1F1E6;
constexpr char32_t kRegionalZ = 0x1F1FF;
constexpr size_t kNoOrigin = static_cast<size_t>(-1);

using text::DecodeLastRune;
using text::DecodeRune;
using text::Rune;

bool isRegional(char32_t cp) {
  return cp >= kRegionalA && cp <= kRegionalZ;
}

// The lower-cased form of a text together with, for every byte offset of that
// form that starts a character (and its end), the matching offset in the
// original. Lower-casing may change a character's byte length (U+0130 is two
// bytes, its lower case one), so cuts found in the lower-cased form are made at
// the mapped offsets.
struct Lowered {
  std::string text;
  std::vector<size_t> origin;
};

Lowered lowerWithOrigin(std::string_view s) {
  Lowered out;
  out.text.reserve(s.size());
  out.origin.reserve(s.size() + 1);
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    const size_t at = out.text.size();
    if (r.cp < 0x80) {
      out.text += text::AsciiLower(s[i]);
    } else if (r.cp == text::kRuneError && r.size == 1) {
      out.text += s[i];
    } else {
      text::AppendRune(out.text, text::ToLowerRune(r.cp));
    }
    out.origin.resize(out.text.size(), kNoOrigin);
    out.origin[at] = i;
    i += r.size;
  }
  out.origin.push_back(s.size());
  return out;
}

// When the text begins with `word` (lower-cased, not empty) as a whole word,
// the offset in the original text where the word ends.
std::optional<size_t> boundaryPrefixEnd(const Lowered& text, std::string_view word) {
  if (!text::HasPrefix(text.text, word)) return std::nullopt;
  const size_t end = word.size();
  if (text.origin[end] == kNoOrigin) return std::nullopt;
  if (end < text.text.size() && text::IsLetterOrDigit(DecodeRune(text.text, end).cp)) {
    return std::nullopt;
  }
  return text.origin[end];
}

// When the text ends with `word` (lower-cased, not empty) as a whole word, the
// offset in the original text where the word starts.
std::optional<size_t> boundarySuffixStart(const Lowered& text, std::string_view word) {
  if (!text::HasSuffix(text.text, word)) return std::nullopt;
  const size_t start = text.text.size() - word.size();
  if (text.origin[start] == kNoOrigin) return std::nullopt;
  if (start > 0 && text::IsLetterOrDigit(DecodeLastRune(text.text, start).cp)) return std::nullopt;
  return text.origin[start];
}

bool isSeparator(char32_t cp) {
  switch (cp) {
    case U'-':
    case U'\u2013':
    case U'\u2014':
    case U'|':
    case U'\u00B7':
    case U',':
    case U':':
    case U'/':
    case U'[':
    case U']':
    case U'(':
    case U')':
      return true;
    default:
      return false;
  }
}

// Removes white space and separator characters from both ends.
std::string trimSeparators(std::string_view s) {
  std::string out = text::TrimSpace(s);
  for (;;) {
    std::string_view v = out;
    while (!v.empty()) {
      const Rune r = DecodeRune(v, 0);
      if (!isSeparator(r.cp)) break;
      v.remove_prefix(r.size);
    }
    while (!v.empty()) {
      const Rune r = DecodeLastRune(v, v.size());
      if (!isSeparator(r.cp)) break;
      v.remove_suffix(r.size);
    }
    std::string next = text::TrimSpace(v);
    if (next.size() == out.size()) return out;
    out = std::move(next);
  }
}

// The trimmed name without the regional-indicator symbols it begins with; a
// single symbol is no flag and stays.
std::string stripLeadingFlag(std::string_view name) {
  std::string trimmed = text::TrimSpace(name);
  size_t end = 0;
  size_t symbols = 0;
  while (end < trimmed.size()) {
    const Rune r = DecodeRune(trimmed, end);
    if (!isRegional(r.cp)) break;
    end += r.size;
    ++symbols;
  }
  if (symbols < 2) return trimmed;
  return text::TrimSpace(std::string_view(trimmed).substr(end));
}

// One name of the table, prepared for the whole-word search.
struct TableName {
  size_t length;      // UTF-8 bytes of the trimmed name
  std::string lower;  // the trimmed name, lower-cased
  std::string_view cc;
};

// The names' first two bytes as one key (a one-byte name has 0 as its second:
// no name holds NUL).
uint16_t headOf(std::string_view s) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[0]) << 8 |
                               (s.size() > 1 ? static_cast<unsigned char>(s[1]) : 0));
}

// Every name of the table in search order (rows in table order, each row's
// ru, en, then its aliases), and the same indexes ordered by their first two
// bytes, so that a place in a profile name is compared only with the few
// names that can begin there. Built once; the table never changes.
struct NameIndex {
  std::vector<TableName> names;
  std::vector<uint32_t> byHead;  // indexes into names, by head, then in search order

  // The names that begin with the two bytes `head`, in search order.
  std::span<const uint32_t> Starting(uint16_t head) const {
    const auto [from, to] = std::equal_range(byHead.begin(), byHead.end(), head, Compare{&names});
    return {from, to};
  }

 private:
  struct Compare {
    const std::vector<TableName>* names;
    bool operator()(uint32_t a, uint16_t head) const { return headOf((*names)[a].lower) < head; }
    bool operator()(uint16_t head, uint32_t a) const { return head < headOf((*names)[a].lower); }
  };
};

const NameIndex& tableNames() {
  static const NameIndex index = [] {
    NameIndex out;
    const auto add = [&](std::string_view name, std::string_view cc) {
      std::string trimmed = text::TrimSpace(name);
      if (trimmed.empty()) return;
      out.names.push_back({trimmed.size(), text::ToLower(trimmed), cc});
    };
    for (const CountryRow& row : kCountryRows) {
      add(row.ru, row.cc);
      add(row.en, row.cc);
      for (std::string_view alias : row.aliases) add(alias, row.cc);
    }
    out.byHead.resize(out.names.size());
    for (uint32_t i = 0; i < out.byHead.size(); ++i) out.byHead[i] = i;
    std::stable_sort(out.byHead.begin(), out.byHead.end(), [&](uint32_t a, uint32_t b) {
      return headOf(out.names[a].lower) < headOf(out.names[b].lower);
    });
    return out;
  }();
  return index;
}

// The table name found in `lowered` as a whole word that is the longest, the
// earliest in search order among equally long ones; null when none is.
const TableName* longestWholeWord(std::string_view lowered) {
  const NameIndex& index = tableNames();
  const TableName* best = nullptr;
  size_t bestAt = 0;  // its place in search order
  for (size_t at = 0; at < lowered.size(); ++at) {
    if (at > 0 && text::IsLetterOrDigit(DecodeLastRune(lowered, at).cp)) continue;
    const std::string_view from = lowered.substr(at);
    // A name of one byte is filed under a second byte of 0.
    for (const uint16_t head : {headOf(from), static_cast<uint16_t>(headOf(from) & 0xFF00)}) {
      for (const uint32_t i : index.Starting(head)) {
        const TableName& name = index.names[i];
        if (best != nullptr &&
            (name.length < best->length || (name.length == best->length && i > bestAt))) {
          continue;
        }
        if (!from.starts_with(name.lower)) continue;
        const size_t end = name.lower.size();
        if (end < from.size() && text::IsLetterOrDigit(DecodeRune(from, end).cp)) continue;
        best = &name;
        bestAt = i;
      }
      if (from.size() < 2 || (headOf(from) & 0xFF) == 0) break;
    }
  }
  return best;
}

}  // namespace

std::span<const CountryRow> CountryTable() {
  return kCountryRows;
}

const CountryRow* FindCountry(std::string_view code) {
  const std::string cc = text::ToLower(text::TrimSpace(code));
  const auto* it =
      std::lower_bound(std::begin(kCountryRows), std::end(kCountryRows), cc,
                       [](const CountryRow& row, std::string_view c) { return row.cc < c; });
  if (it == std::end(kCountryRows) || it->cc != cc) return nullptr;
  return it;
}

std::vector<Country> Countries() {
  std::vector<Country> out;
  out.reserve(std::size(kCountryRows));
  for (const CountryRow& row : kCountryRows) {
    out.push_back(
        {std::string(row.cc), std::string(row.ru), std::string(row.en), CountryCodeFlag(row.cc)});
  }
  return out;
}

std::string CCFromName(std::string_view name) {
  const std::string trimmed = text::TrimSpace(name);

  // A flag anywhere before the first regional-indicator symbol wins, in or out
  // of the table; a lone symbol ends the look for one.
  char32_t first = 0;
  for (size_t i = 0; i < trimmed.size();) {
    const Rune r = DecodeRune(trimmed, i);
    if (isRegional(r.cp)) {
      if (first == 0) {
        first = r.cp;
      } else {
        return {static_cast<char>('a' + (first - kRegionalA)),
                static_cast<char>('a' + (r.cp - kRegionalA))};
      }
    } else if (first != 0) {
      break;
    }
    i += r.size;
  }

  // The longest table name present as a whole word; earlier rows win ties.
  const std::string lowered = text::ToLower(trimmed);
  if (const TableName* best = longestWholeWord(lowered)) return std::string(best->cc);

  // Else the first two-letter word that is a table code.
  size_t fieldStart = 0;
  for (size_t i = 0; i <= lowered.size();) {
    const Rune r = i < lowered.size() ? DecodeRune(lowered, i) : Rune{0, 1};
    if (i == lowered.size() || !text::IsLetterOrDigit(r.cp)) {
      if (i - fieldStart == 2) {
        if (const CountryRow* row = FindCountry(std::string_view(lowered).substr(fieldStart, 2))) {
          return std::string(row->cc);
        }
      }
      fieldStart = i + r.size;
    }
    i += r.size;
  }
  return {};
}

std::string CountryCodeFlag(std::string_view code) {
  const std::string upper = text::ToUpper(text::TrimSpace(code));
  const auto letter = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (upper.size() != 2 || !letter(upper[0]) || !letter(upper[1])) return "\U0001F310";
  std::string flag;
  text::AppendRune(flag, kRegionalA + static_cast<char32_t>(upper[0] - 'A'));
  text::AppendRune(flag, kRegionalA + static_cast<char32_t>(upper[1] - 'A'));
  return flag;
}

std::string FlagFromName(std::string_view name) {
  return CountryCodeFlag(CCFromName(name));
}

std::string DisplayServerName(std::string_view name, std::string_view code) {
  const std::string fallback = text::TrimSpace(name);
  std::string working = stripLeadingFlag(fallback);

  std::string cc = text::ToLower(text::TrimSpace(code));
  if (cc.empty()) cc = CCFromName(working);
  const CountryRow* row = FindCountry(cc);

  // The words to remove, lower-cased for the comparison; cuts are made in the
  // working text itself, by the length each word covers there.
  std::vector<std::string> words;
  const auto add = [&](std::string_view word) {
    std::string lower = text::ToLower(text::TrimSpace(word));
    if (!lower.empty()) words.push_back(std::move(lower));
  };
  if (row != nullptr) {
    add(row->ru);
    add(row->en);
    for (std::string_view alias : row->aliases) add(alias);
  }
  add(text::ToUpper(cc));
  add(cc);

  // Each change shortens the text, so this ends.
  for (bool changed = true; changed;) {
    changed = false;
    const Lowered lowered = lowerWithOrigin(working);
    for (const std::string& word : words) {
      if (const auto end = boundaryPrefixEnd(lowered, word)) {
        std::string rest = trimSeparators(std::string_view(working).substr(*end));
        if (!rest.empty()) {
          working = std::move(rest);
          changed = true;
          break;
        }
      }
      if (const auto start = boundarySuffixStart(lowered, word)) {
        std::string rest = trimSeparators(std::string_view(working).substr(0, *start));
        if (!rest.empty()) {
          working = std::move(rest);
          changed = true;
          break;
        }
      }
    }
  }

  std::string result = trimSeparators(working);
  if (!result.empty()) return result;
  if (row != nullptr) return std::string(row->en);
  return fallback;
}

}  // namespace velmora::config
