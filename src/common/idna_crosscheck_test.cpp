// ToASCII against libidn2 with the flags the product used before it had tables
// of its own (NFC input, non-transitional mapping, then the check that only
// letters, digits, hyphens and dots remain): the same answer (success or
// failure, and the ASCII form) for a table of chosen names, every code point as
// a one-character label, and many short mixes of characters that the rules
// treat specially.
//
// libidn2 carries tables of older Unicode versions than ours, so the code
// points assigned after the newest version it knows completely are left out.
// That version is found from libidn2 itself: the newest version of which it
// accepts some letter that maps to itself in our tables.

#include <idn2.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/idna.h"
#include "common/text.h"
#include "common/unicode_data.h"
#include "common/unicode_test_util.h"

namespace velmora::idna {
namespace {

std::optional<std::string> byLibidn2(const std::string& host) {
  if (host.find('\0') != std::string::npos) return std::nullopt;
  char* raw = nullptr;
  const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(host.c_str()),
                                reinterpret_cast<uint8_t**>(&raw),
                                IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  std::string out = raw ? raw : "";
  idn2_free(raw);
  if (rc != IDN2_OK) return std::nullopt;
  for (const char c : out) {
    if (!text::IsAsciiAlnum(c) && c != '-' && c != '.') return std::nullopt;
  }
  return out;
}

std::optional<std::string> ours(const std::string& host) {
  auto got = ToASCII(host);
  if (!got) return std::nullopt;
  return *got;
}

std::string show(const std::optional<std::string>& r) {
  return r ? "\"" + *r + "\"" : "error";
}

std::string rune(char32_t cp) {
  std::string s;
  text::AppendRune(s, cp);
  return s;
}

// The newest Unicode version (major << 8 | minor) whose new letters libidn2
// accepts.
uint16_t libidn2Version() {
  std::map<uint16_t, bool> accepted;
  for (char32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    const uint16_t age = unicode::testing::AgeOf(cp);
    if (age == 0 || accepted[age]) continue;
    if (unicode::HostMapping(cp, nullptr) != unicode::MappingStatus::kValid ||
        unicode::HostValidityOf(cp) != unicode::HostValidity::kValid ||
        !unicode::IsLetter(unicode::CategoryOf(cp))) {
      continue;
    }
    if (byLibidn2(rune(cp))) accepted[age] = true;
  }
  uint16_t newest = 0;
  for (const auto& [age, yes] : accepted) {
    if (yes) newest = std::max(newest, age);
  }
  return newest;
}

uint16_t knownVersion() {
  static const uint16_t v = libidn2Version();
  return v;
}

bool comparable(char32_t cp) {
  return unicode::testing::AgeOf(cp) <= knownVersion();
}

TEST(IdnaCrossCheck, ChosenNamesAgreeWithLibidn2) {
  const std::string long63(63, 'a');
  const std::string cases[] = {
      "", ".", "..", "a..b", ".a", "a.", "example.com", "EXAMPLE.COM", "ExAmple.Com.",
      "пример.рф", "ПРИМЕР.РФ", "bücher.de", "BÜCHER.DE", "b\u0075\u0308cher.de",  // decomposed ü
      "faß.de", "FASS.de", "\u1E9E.de", "ς.gr", "Σ.gr", "σς", "xn--zca.de", "xn--3xa",
      "日本語。jp", "日本語．jp", "日本語｡jp", "ＥＸＡＭＰＬＥ．ｃｏｍ", "ﬁ.com", "①.com", "㎒",
      "\u2488.com", "a\u00adb", "a\u200bb", "a\u2060b", "a\ufeffb", "a\u034fb", "a\u180bb",
      // Joiners: after a virama, between joining letters, and out of context.
      "\u0915\u094D\u200C\u0937", "\u0915\u094D\u200D\u0937", "\u0628\u200C\u0628",
      "\u0628\u064B\u200C\u064B\u0628", "a\u200cb", "\u200c", "\u200d", "\u0628\u200d\u0628",
      "\u0628\u200C", "\u200C\u0628", "\u0644\u200C\u0627",
      // Combining marks, ordering and composition.
      "\u0301a", "a\u0301", "a\u0323\u0301", "a\u0301\u0323", "e\u0301\u0301", "\u0340.com",
      "\u1100\u1161", "\u1100\u1161\u11A8", "\uAC00\u11A8", "\u1100", "\u3131", "\uFFA0",
      "\u3164", "\u115F\u1161", "\u0B47\u0B3E", "\u0DD9\u0DCF\u0DCA",
      // Direction: Hebrew, Arabic, digits, mixed labels.
      "\u05D0", "\u05D0\u05D1", "\u05D0-\u05D1", "\u05D0\u0031", "1\u05D0", "a\u05D0",
      "\u05D0.com", "\u05D0\u05D1.example", "\u0627\u0661", "\u0627\u0031", "\u0661",
      "\u0627\u0661\u0031", "\u05D0\u0300", "\u05D0.", "\u0627\u06F1\u0661",
      "\u0627\u002D", "\u05D0\u00B7", "\u0660\u06F0", "a\u00B7b", "l\u00B7l", "\u0375\u03B1",
      "\u30FB", "\u30A2\u30FB",
      // Hyphens.
      "-a", "a-", "a--b", "ab--c", "ab-c", "xn--", "xn---", "xn--a", "xn--a-", "xn---a",
      "xn--ab-", "xn--ls8h", "xn--LS8H", "XN--ZCA", "xn--zca.xn--3xa", "xn--e1afmkfd.xn--p1ai",
      "xn--zz", "xn--99999999999", "xn--a-ecp.ru", "xn--bcher-kva", "xn--Bcher-kva",
      "xn--bcher_-kva", "xn--_-kva", "xn--a_b-kva", "xn--ma-ea", "xn--9", "xn--0", "xn--a1",
      "xn--1ch", "xn--ss-", "xn--ss-f", "xn--fa-hia", "xn--fss-qla",  // punycode of bad labels
      // STD3 characters and spaces.
      "a_b", "ä_b", "a b", "a\u00a0b", "host:80", "a/b", "a\u2260b", "\u2260", "a\u00a8b",
      "\uFF3F", "a\u3000b", "a\u2028b",
      // Lengths.
      long63 + ".com", long63 + "a.com", std::string(252, 'a'), std::string(253, 'a'),
      std::string(254, 'a'), long63 + "." + long63 + "." + long63 + "." + std::string(61, 'a'),
      long63 + "." + long63 + "." + long63 + "." + std::string(61, 'a') + ".",
      long63 + "." + long63 + "." + long63 + "." + std::string(62, 'a'),
      std::string(20, 'a') + "." + std::string(60, 'a') + "ü",
      std::string(56, 'a') + "ü", std::string(55, 'a') + "ü", std::string(200, 'a') + ".ü",
      std::string(120, 'a') + "." + "пример" + std::string(70, 'a'),
      [] {
        std::string s;
        for (int i = 0; i < 130; ++i) s += "ж";
        return s;
      }(),
      [] {
        std::string s;
        for (int i = 0; i < 127; ++i) s += "ж.";
        return s;
      }(),
      // Malformed text and controls.
      "\xff.com", "\xed\xa0\x80", "\xc0\xaf", "a\x7f", "a\tb", "\x01", std::string("a\0b", 3),
      "\uFFFD", "\uFFFC", "\U000E0001", "\U0010FFFD", "\uE000", "\uFDD0", "\u2FF0",
      "\u0640", "\u07FA", "\u3007", "\u06FD", "\u0F0B", "\u00B7", "\u0F0B\u0F40",
  };
  for (const std::string& host : cases) {
    EXPECT_EQ(show(ours(host)), show(byLibidn2(host))) << text::Quote(host);
  }
}

// One plane of code points a test, so that each stays short.
class IdnaCodePoints : public ::testing::TestWithParam<int> {};

TEST_P(IdnaCodePoints, EveryCodePointAsALabelAgreesWithLibidn2) {
  size_t skipped = 0;
  size_t failures = 0;
  const auto first = static_cast<char32_t>(GetParam()) << 16;
  for (char32_t cp = first; cp <= (first | 0xFFFF); ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    if (!comparable(cp)) {
      ++skipped;
      continue;
    }
    const std::string label = rune(cp);
    // Unassigned code points once; the others also in a name and after a letter.
    const bool assigned = unicode::testing::AgeOf(cp) != 0;
    for (const std::string& host : {label, label + ".com", "a" + label}) {
      if (!assigned && host != label) break;
      const auto want = byLibidn2(host);
      const auto got = ours(host);
      if (got != want && ++failures <= 20) {
        ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(cp) << " in "
                      << text::Quote(host) << ": " << show(got) << ", libidn2 " << show(want);
      }
    }
  }
  EXPECT_EQ(failures, 0u);
  std::printf("libidn2 knows Unicode %d.%d in full, the tables %s: %zu code points of the plane "
              "assigned later left out\n",
              knownVersion() >> 8, knownVersion() & 0xFF,
              std::string(unicode::TablesVersion()).c_str(), skipped);
}
INSTANTIATE_TEST_SUITE_P(Planes, IdnaCodePoints, ::testing::Range(0, 17));

// Short mixes of characters that mapping, normalisation, the joiner, hyphen
// and direction rules treat specially, drawn with a fixed seed.
TEST(IdnaCrossCheck, MixedLabelsAgreeWithLibidn2) {
  const std::vector<char32_t> pool = {
      U'a', U'B', U'1', U'-', U'.', U'_', 0x00DF, 0x03C2, 0x03A3, 0x1E9E, 0x0301, 0x0323,
      0x0308, 0x0915, 0x094D, 0x0937, 0x200C, 0x200D, 0x0628, 0x0627, 0x0644, 0x064B, 0x0661,
      0x06F1, 0x05D0, 0x05D1, 0x05B0, 0x1100, 0x1161, 0x11A8, 0xAC00, 0x3002, 0xFF0E, 0x00AD,
      0xFB01, 0x2460, 0x212B, 0x00C5, 0x0041, 0x00B7, 0x30FB, 0x30A2, 0x2260, 0x00A0, 0x0340,
      0x0F0B, 0x0F40, 0x0F71, 0x0F72, 0x0F80, 0x0DD9, 0x0DCF, 0x0DCA, 0x0B47, 0x0B3E, 0x1F80,
      0x0345, 0x03B9, 0x0586, 0x0587, 0x2126, 0x00E6, 0x0069, 0x0130, 0x0131,
  };
  std::mt19937 random(20261216);
  size_t failures = 0;
  for (int n = 0; n < 40000; ++n) {
    const size_t length = 1 + random() % 6;
    std::string host;
    for (size_t i = 0; i < length; ++i) text::AppendRune(host, pool[random() % pool.size()]);
    const auto want = byLibidn2(host);
    const auto got = ours(host);
    if (got != want && ++failures <= 20) {
      ADD_FAILURE() << text::Quote(host) << ": " << show(got) << ", libidn2 " << show(want);
    }
  }
  EXPECT_EQ(failures, 0u);
}

}  // namespace
}  // namespace velmora::idna
