#pragma once

// Unicode character properties from tables generated at build time
// (scripts/gen_unicode_tables.mjs) out of the Unicode character database that
// the build machine carries, the same tables on every platform: general
// categories, white space, simple case mappings, canonical normalisation (NFC),
// bidi classes, joining types, and the validity and mapping of characters in
// host names. Used by the text helpers and IDNA; not meant for other
// components.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::unicode {

// General categories, in the order of the database's abbreviations.
enum class Category : uint8_t {
  kLu, kLl, kLt, kLm, kLo, kMn, kMc, kMe, kNd, kNl, kNo, kPc, kPd, kPs, kPe, kPi, kPf, kPo,
  kSm, kSc, kSk, kSo, kZs, kZl, kZp, kCc, kCf, kCs, kCo, kCn,
};
// Cn for values past U+10FFFF.
Category CategoryOf(char32_t cp);
constexpr bool IsLetter(Category c) {
  return c <= Category::kLo;
}
constexpr bool IsMark(Category c) {
  return c >= Category::kMn && c <= Category::kMe;
}
constexpr bool IsNumber(Category c) {
  return c >= Category::kNd && c <= Category::kNo;
}
constexpr bool IsPunctuation(Category c) {
  return c >= Category::kPc && c <= Category::kPo;
}
constexpr bool IsSymbol(Category c) {
  return c >= Category::kSm && c <= Category::kSo;
}

// The White_Space property.
bool IsWhiteSpace(char32_t cp);
// Simple (one code point to one) mappings; a code point without one, or past
// U+10FFFF, maps to itself. Folding is the default folding (no Turkic rules).
char32_t SimpleLower(char32_t cp);
char32_t SimpleUpper(char32_t cp);
char32_t SimpleFold(char32_t cp);

uint8_t CombiningClass(char32_t cp);
// The canonical composition (NFC) of a sequence of code points, and whether it
// is in that form already.
std::u32string ToNFC(std::u32string_view s);
bool IsNFC(std::u32string_view s);

enum class BidiClass : uint8_t {
  kL, kR, kAL, kEN, kES, kET, kAN, kCS, kNSM, kBN, kB, kS, kWS, kON, kLRE, kLRO, kRLE, kRLO,
  kPDF, kLRI, kRLI, kFSI, kPDI,
};
BidiClass BidiClassOf(char32_t cp);

enum class JoiningType : uint8_t { kU, kC, kD, kL, kR, kT };
JoiningType JoiningTypeOf(char32_t cp);

// Whether a code point may stand in a host-name label once mapped: letters and
// digits that normalisation and case folding leave alone, joiners with a
// context rule, a few characters with other context rules, and the rest
// refused or not assigned yet.
enum class HostValidity : uint8_t { kValid, kContextJ, kContextO, kDisallowed, kUnassigned };
HostValidity HostValidityOf(char32_t cp);

// What host-name mapping does with a code point: keep it, drop it, replace it,
// keep it as a deviation (ß, ς and the joiners, kept in non-transitional
// processing), refuse it, or, for characters outside letters, digits and
// hyphens, keep or replace it when the ASCII host-name rules are not applied.
enum class MappingStatus : uint8_t {
  kValid, kIgnored, kMapped, kDeviation, kDisallowed, kDisallowedStd3Valid, kDisallowedStd3Mapped,
};
// The status of `cp`; for the two mapped statuses the replacement is appended
// to `out` unless it is null (nothing else is appended).
MappingStatus HostMapping(char32_t cp, std::u32string* out);

// The version of the character database the tables come from ("15.0.0").
std::string_view TablesVersion();

namespace detail {

// The generated tables (see the generator for their forms).
struct CodePointRange {
  char32_t first, last;
};
struct CaseRun {
  char32_t first, last;
  int32_t delta;
  uint32_t stride;
};
struct Decomposition {
  char32_t cp;
  uint32_t offset, length;
};
struct Composition {
  char32_t first, second, composite;
};
struct IdnaRun {
  uint32_t first_status;  // first code point << 3 | MappingStatus
  uint32_t data;  // 1 << 31 | delta (31 bits), or pool offset << 5 | length
};

// Direct tables of the code points below kSmallLimit: categories and the
// deltas of the three case mappings.
inline constexpr char32_t kSmallLimit = 0x800;
extern const uint8_t kSmallCategories[];
extern const int32_t kSmallLower[], kSmallUpper[], kSmallFold[];

extern const char kTablesVersion[];
extern const uint32_t kCategories[];
extern const size_t kCategoriesSize;
extern const CodePointRange kWhiteSpace[];
extern const size_t kWhiteSpaceSize;
extern const CaseRun kLowerRuns[], kUpperRuns[], kFoldRuns[];
extern const size_t kLowerRunsSize, kUpperRunsSize, kFoldRunsSize;
extern const uint32_t kCombiningClasses[], kNfcQuickCheck[];
extern const size_t kCombiningClassesSize, kNfcQuickCheckSize;
extern const Decomposition kDecompositions[];
extern const size_t kDecompositionsSize;
extern const char32_t kDecompositionPool[];
extern const Composition kCompositions[];
extern const size_t kCompositionsSize;
extern const uint32_t kBidiClasses[], kJoiningTypes[], kHostValidity[];
extern const size_t kBidiClassesSize, kJoiningTypesSize, kHostValiditySize;
extern const IdnaRun kIdnaRuns[];
extern const size_t kIdnaRunsSize;
extern const char32_t kIdnaPool[];

}  // namespace detail
}  // namespace velmora::unicode
