// The text helpers' Unicode tables against ICU, every code point: white space,
// the category checks, the simple lower, upper and folding mappings, and NFC.
// When ICU's Unicode version is not the one the tables come from, the code
// points assigned in a version only one of the two knows are left out (and
// counted in the output).

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/text.h"
#include "common/unicode_data.h"
#include "common/unicode_test_util.h"

namespace velmora::text {
namespace {

bool isSurrogate(char32_t cp) {
  return cp >= 0xD800 && cp <= 0xDFFF;
}

uint16_t encodeVersion(const UVersionInfo v) {
  return static_cast<uint16_t>(v[0] << 8 | v[1]);
}

uint16_t tablesVersion() {
  const std::string_view v = unicode::TablesVersion();
  const size_t dot = v.find('.');
  const size_t dot2 = v.find('.', dot + 1);
  return static_cast<uint16_t>(std::stoi(std::string(v.substr(0, dot))) << 8 |
                               std::stoi(std::string(v.substr(dot + 1, dot2 - dot - 1))));
}

// Code points that ICU and the tables both describe as of the same version.
class IcuVersions {
 public:
  IcuVersions() {
    UVersionInfo v;
    u_getUnicodeVersion(v);
    icu_ = encodeVersion(v);
    ours_ = tablesVersion();
  }
  bool comparable(char32_t cp) const {
    if (icu_ == ours_) return true;
    UVersionInfo age;
    u_charAge(static_cast<UChar32>(cp), age);
    const uint16_t theirs = encodeVersion(age);
    const uint16_t ours = unicode::testing::AgeOf(cp);
    // Assigned after the older of the two versions, on either side.
    const uint16_t older = std::min(icu_, ours_);
    return !(theirs > older || ours > older);
  }
  bool same() const { return icu_ == ours_; }

 private:
  uint16_t icu_ = 0, ours_ = 0;
};

std::string rune(char32_t cp) {
  std::string s;
  AppendRune(s, cp);
  return s;
}

// One plane of code points a test, so that each stays short.
class TextCodePoints : public ::testing::TestWithParam<int> {
 protected:
  char32_t first() const { return static_cast<char32_t>(GetParam()) << 16; }
  char32_t last() const { return first() | 0xFFFF; }
};

TEST_P(TextCodePoints, EveryCodePointAgreesWithIcu) {
  const IcuVersions versions;
  size_t skipped = 0;
  for (char32_t cp = first(); cp <= last(); ++cp) {
    if (!versions.comparable(cp)) {
      ++skipped;
      continue;
    }
    const auto c = static_cast<UChar32>(cp);
    SCOPED_TRACE(::testing::Message() << "U+" << std::hex << static_cast<uint32_t>(cp));
    ASSERT_EQ(unicode::IsWhiteSpace(cp), u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0);
    ASSERT_EQ(unicode::SimpleLower(cp), static_cast<char32_t>(u_tolower(c)));
    ASSERT_EQ(unicode::SimpleUpper(cp), static_cast<char32_t>(u_toupper(c)));
    ASSERT_EQ(unicode::SimpleFold(cp), static_cast<char32_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT)));
    ASSERT_EQ(static_cast<int>(unicode::CategoryOf(cp)) == static_cast<int>(unicode::Category::kCn),
              u_charType(c) == U_UNASSIGNED);
    const uint32_t mask = U_GET_GC_MASK(c);
    ASSERT_EQ(IsLetterOrDigit(cp), (mask & (U_GC_L_MASK | U_GC_ND_MASK)) != 0);
    ASSERT_EQ(ToLowerRune(cp), static_cast<char32_t>(u_tolower(c)));
    if (isSurrogate(cp)) continue;

    // The helpers over the code point as text.
    const std::string s = rune(cp);
    ASSERT_EQ(TrimSpace(s).empty(), u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0);
    ASSERT_EQ(ToLower(s), rune(static_cast<char32_t>(u_tolower(c))));
    ASSERT_EQ(ToUpper(s), rune(static_cast<char32_t>(u_toupper(c))));
    ASSERT_EQ(FoldCase(s), rune(static_cast<char32_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT))));
    const bool printable =
        cp == U' ' ||
        (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
    if (cp != U'"' && cp != U'\\') {
      ASSERT_EQ(Quote(s) == "\"" + s + "\"", printable);
    }
  }
  if (!versions.same()) {
    std::printf("ICU's Unicode version differs from the tables' (%s): %zu code points of the "
                "plane left out\n",
                std::string(unicode::TablesVersion()).c_str(), skipped);
  }
}

std::u32string nfcByIcu(std::u32string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString in;
  for (const char32_t cp : s) in.append(static_cast<UChar32>(cp));
  const icu::UnicodeString out = nfc->normalize(in, status);
  EXPECT_TRUE(U_SUCCESS(status));
  std::u32string result;
  for (int32_t i = 0; i < out.length(); i = out.moveIndex32(i, 1)) {
    result += static_cast<char32_t>(out.char32At(i));
  }
  return result;
}

// Every assigned code point alone, after a base letter, followed by marks of
// two classes in the wrong order, after a leading and before a trailing jamo,
// composes as ICU composes it.
TEST_P(TextCodePoints, NormalisationAgreesWithIcu) {
  const IcuVersions versions;
  for (char32_t cp = first(); cp <= last(); ++cp) {
    // Unassigned code points neither decompose nor combine, in either.
    if (isSurrogate(cp) || !versions.comparable(cp) || unicode::testing::AgeOf(cp) == 0) continue;
    SCOPED_TRACE(::testing::Message() << "U+" << std::hex << static_cast<uint32_t>(cp));
    for (const std::u32string& s :
         {std::u32string{cp}, std::u32string{U'a', cp}, std::u32string{cp, 0x0301, 0x0323},
          std::u32string{0x1100, cp}, std::u32string{cp, 0x11A8}}) {
      const std::u32string want = nfcByIcu(s);
      ASSERT_EQ(unicode::ToNFC(s), want);
      ASSERT_EQ(unicode::IsNFC(s), want == s);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Planes, TextCodePoints, ::testing::Range(0, 17));

}  // namespace
}  // namespace velmora::text
