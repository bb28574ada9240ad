#include "common/unicode_data.h"

#include <algorithm>
#include <cstdint>

namespace velmora::unicode {
namespace {

using namespace detail;

constexpr char32_t kMaxCodePoint = 0x10FFFF;

// The value of the run that holds `cp` in a table of range starts.
uint8_t rangeValue(const uint32_t* table, size_t size, char32_t cp) {
  const uint32_t key = static_cast<uint32_t>(cp) << 8 | 0xFF;
  const uint32_t* at = std::upper_bound(table, table + size, key);
  return static_cast<uint8_t>(at[-1] & 0xFF);
}

char32_t caseMap(const int32_t* small, const CaseRun* runs, size_t size, char32_t cp) {
  if (cp < kSmallLimit) return static_cast<char32_t>(static_cast<int32_t>(cp) + small[cp]);
  if (cp > kMaxCodePoint) return cp;
  const CaseRun* at = std::upper_bound(runs, runs + size, cp,
                                       [](char32_t c, const CaseRun& r) { return c < r.first; });
  if (at == runs) return cp;
  const CaseRun& run = at[-1];
  if (cp > run.last || (cp - run.first) % run.stride != 0) return cp;
  return static_cast<char32_t>(static_cast<int32_t>(cp) + run.delta);
}

// Hangul syllables compose and decompose by arithmetic.
constexpr char32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
constexpr char32_t kLCount = 19, kVCount = 21, kTCount = 28;
constexpr char32_t kNCount = kVCount * kTCount, kSCount = kLCount * kNCount;

void appendDecomposition(std::u32string& out, char32_t cp) {
  if (cp >= kSBase && cp < kSBase + kSCount) {
    const char32_t s = cp - kSBase;
    out += kLBase + s / kNCount;
    out += kVBase + (s % kNCount) / kTCount;
    if (s % kTCount != 0) out += kTBase + s % kTCount;
    return;
  }
  const Decomposition* end = kDecompositions + kDecompositionsSize;
  const Decomposition* at = std::lower_bound(
      kDecompositions, end, cp, [](const Decomposition& d, char32_t c) { return d.cp < c; });
  if (at == end || at->cp != cp) {
    out += cp;
    return;
  }
  out.append(kDecompositionPool + at->offset, at->length);
}

// The primary composite of two code points, 0 when there is none.
char32_t compose(char32_t first, char32_t second) {
  if (first >= kLBase && first < kLBase + kLCount && second >= kVBase && second < kVBase + kVCount) {
    return kSBase + ((first - kLBase) * kVCount + (second - kVBase)) * kTCount;
  }
  if (first >= kSBase && first < kSBase + kSCount && (first - kSBase) % kTCount == 0 &&
      second > kTBase && second < kTBase + kTCount) {
    return first + (second - kTBase);
  }
  const Composition* end = kCompositions + kCompositionsSize;
  const Composition* at = std::lower_bound(
      kCompositions, end, std::pair{first, second}, [](const Composition& c, const auto& key) {
        return c.first < key.first || (c.first == key.first && c.second < key.second);
      });
  if (at == end || at->first != first || at->second != second) return 0;
  return at->composite;
}

enum class QuickCheck { kYes, kNo, kMaybe };

QuickCheck quickCheck(std::u32string_view s) {
  uint8_t lastClass = 0;
  QuickCheck result = QuickCheck::kYes;
  for (const char32_t cp : s) {
    // Nothing below U+0300 combines or changes under composition.
    if (cp < 0x300) {
      lastClass = 0;
      continue;
    }
    const uint8_t cc = CombiningClass(cp);
    if (lastClass > cc && cc != 0) return QuickCheck::kNo;
    const uint8_t qc = rangeValue(kNfcQuickCheck, kNfcQuickCheckSize, cp);
    if (qc == 1) return QuickCheck::kNo;
    if (qc == 2) result = QuickCheck::kMaybe;
    lastClass = cc;
  }
  return result;
}

}  // namespace

Category CategoryOf(char32_t cp) {
  if (cp < kSmallLimit) return static_cast<Category>(kSmallCategories[cp]);
  if (cp > kMaxCodePoint) return Category::kCn;
  return static_cast<Category>(rangeValue(kCategories, kCategoriesSize, cp));
}

bool IsWhiteSpace(char32_t cp) {
  if (cp < 0x80) return cp == U' ' || (cp >= U'\t' && cp <= U'\r');
  const CodePointRange* end = kWhiteSpace + kWhiteSpaceSize;
  const CodePointRange* at = std::upper_bound(
      kWhiteSpace, end, cp, [](char32_t c, const CodePointRange& r) { return c < r.first; });
  return at != kWhiteSpace && cp <= at[-1].last;
}

char32_t SimpleLower(char32_t cp) {
  return caseMap(kSmallLower, kLowerRuns, kLowerRunsSize, cp);
}
char32_t SimpleUpper(char32_t cp) {
  return caseMap(kSmallUpper, kUpperRuns, kUpperRunsSize, cp);
}
char32_t SimpleFold(char32_t cp) {
  return caseMap(kSmallFold, kFoldRuns, kFoldRunsSize, cp);
}

uint8_t CombiningClass(char32_t cp) {
  if (cp < 0x300 || cp > kMaxCodePoint) return 0;
  return rangeValue(kCombiningClasses, kCombiningClassesSize, cp);
}

std::u32string ToNFC(std::u32string_view s) {
  if (quickCheck(s) == QuickCheck::kYes) return std::u32string(s);
  std::u32string d;
  d.reserve(s.size() + 4);
  for (const char32_t cp : s) appendDecomposition(d, cp);
  // Canonical order: each run of non-starters sorted by class, stably.
  for (size_t i = 0; i < d.size();) {
    if (CombiningClass(d[i]) == 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < d.size() && CombiningClass(d[j]) != 0) ++j;
    std::stable_sort(d.begin() + static_cast<ptrdiff_t>(i), d.begin() + static_cast<ptrdiff_t>(j),
                     [](char32_t a, char32_t b) { return CombiningClass(a) < CombiningClass(b); });
    i = j;
  }
  // Composition: a character joins the last starter unless something between
  // them is a starter or has a class at least its own.
  std::u32string out;
  out.reserve(d.size());
  size_t starter = std::u32string::npos;
  int lastClass = 0;
  for (const char32_t cp : d) {
    const int cc = CombiningClass(cp);
    if (starter != std::u32string::npos && (lastClass < cc || lastClass == 0)) {
      if (const char32_t composite = compose(out[starter], cp)) {
        out[starter] = composite;
        continue;
      }
    }
    if (cc == 0) {
      starter = out.size();
    } else if (starter == std::u32string::npos) {
      // Marks before any starter compose with nothing.
      lastClass = 256;
      out += cp;
      continue;
    }
    lastClass = cc;
    out += cp;
  }
  return out;
}

bool IsNFC(std::u32string_view s) {
  const QuickCheck qc = quickCheck(s);
  if (qc != QuickCheck::kMaybe) return qc == QuickCheck::kYes;
  return ToNFC(s) == s;
}

BidiClass BidiClassOf(char32_t cp) {
  if (cp > kMaxCodePoint) return BidiClass::kL;
  return static_cast<BidiClass>(rangeValue(kBidiClasses, kBidiClassesSize, cp));
}

JoiningType JoiningTypeOf(char32_t cp) {
  if (cp > kMaxCodePoint) return JoiningType::kU;
  return static_cast<JoiningType>(rangeValue(kJoiningTypes, kJoiningTypesSize, cp));
}

HostValidity HostValidityOf(char32_t cp) {
  if (cp > kMaxCodePoint) return HostValidity::kUnassigned;
  return static_cast<HostValidity>(rangeValue(kHostValidity, kHostValiditySize, cp));
}

MappingStatus HostMapping(char32_t cp, std::u32string* out) {
  if (cp > kMaxCodePoint) return MappingStatus::kDisallowed;
  const uint32_t key = static_cast<uint32_t>(cp) << 3 | 7;
  const IdnaRun* end = kIdnaRuns + kIdnaRunsSize;
  const IdnaRun* at = std::upper_bound(
      kIdnaRuns, end, key, [](uint32_t k, const IdnaRun& r) { return k < r.first_status; });
  const IdnaRun& run = at[-1];
  const auto status = static_cast<MappingStatus>(run.first_status & 7);
  if (out != nullptr &&
      (status == MappingStatus::kMapped || status == MappingStatus::kDisallowedStd3Mapped)) {
    if (run.data & 0x80000000u) {
      // A 31-bit delta, sign-extended.
      const auto delta = static_cast<int32_t>(run.data << 1) >> 1;
      *out += static_cast<char32_t>(static_cast<int32_t>(cp) + delta);
    } else {
      out->append(kIdnaPool + (run.data >> 5), run.data & 31);
    }
  }
  return status;
}

std::string_view TablesVersion() {
  return kTablesVersion;
}

}  // namespace velmora::unicode
