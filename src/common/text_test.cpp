#include "common/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::text {
namespace {

TEST(TextTrimSpace, RemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\u00a0x\u00a0", "x"},              // no-break space
      {"\u3000сервер\u3000", "сервер"},    // ideographic space around Cyrillic
      {"\u0085x\u2028\u2029", "x"},        // next line, line and paragraph separators
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not white space
      {" \xff ", "\xff"},                  // a malformed byte is kept, never a space
      {" \xe2\x80", "\xe2\x80"},           // a truncated separator is not one
      {" \x1f\x7f\t", "\x1f\x7f"},         // ASCII controls that are not white space
      {"\t a \u00a0", "a"},                // ASCII front, Unicode space at the back
      {"\u2003 b\n", "b"},                 // Unicode space at the front, ASCII back
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

TEST(TextCollapseSpace, OneBlankPerRunOfWhiteSpace) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \r\n\t ", ""},
      {"  Access is\r\n   denied. \n", "Access is denied."},
      {"a\u00a0\u2028b", "a b"},        // Unicode separators count as white space
      {"a\xff \xff", "a\xff \xff"},  // a malformed byte is kept as it is
  };
  for (const auto& c : cases) EXPECT_EQ(CollapseSpace(c.in), c.want) << Quote(c.in);
}

TEST(TextCase, SimpleFoldingAndMappings) {
  struct Case {
    std::string in, fold, lower, upper;
  };
  const std::vector<Case> cases = {
      {"MiXeD", "mixed", "mixed", "MIXED"},
      {"ПрИвЕт Ёж", "привет ёж", "привет ёж", "ПРИВЕТ ЁЖ"},
      {"ǅ", "ǆ", "ǆ", "Ǆ"},  // titlecase digraph
      {"ß", "ß", "ß", "ß"},  // no one-to-many mapping
      {"ẞ", "ß", "ß", "ẞ"},  // capital sharp s folds to ß
      {"ΣΑΣ ς", "σασ σ", "σασ ς", "ΣΑΣ Σ"},
      {"\u212a", "k", "k", "\u212a"},  // Kelvin sign
      {"A\xffZ\xc0", "a\xffz\xc0", "a\xffz\xc0", "A\xffZ\xc0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FoldCase(c.in), c.fold) << Quote(c.in);
    EXPECT_EQ(ToLower(c.in), c.lower) << Quote(c.in);
    EXPECT_EQ(ToUpper(c.in), c.upper) << Quote(c.in);
  }
}

TEST(TextCase, EqualFold) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const std::vector<Case> cases = {
      {"", "", true},
      {"ServerName", "servername", true},
      {"ПРОФИЛЬ", "профиль", true},
      {"ǅ", "Ǆ", true},
      {"ǅ", "ǆ", true},
      {"ς", "Σ", true},
      {"\u212a", "K", true},
      {"ß", "ss", false},
      {"ẞ", "ß", true},
      {"abc", "abcd", false},
      {"abc", "abd", false},
      {"a\xff", "A\xff", true},
      {"a\xff", "a\xfe", false},  // malformed bytes match only themselves
      {"a\xff", "a\ufffd", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << Quote(c.a) << " vs " << Quote(c.b);
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << Quote(c.b) << " vs " << Quote(c.a);
  }
}

TEST(TextQuote, GoldenOutputs) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"Сервер №1 — ok", R"("Сервер №1 — ok")"},  // Cyrillic, symbols, dash kept
      {"e\u0301", "\"e\u0301\""},                 // combining mark kept
      {"\u00a0\u2028\u200b\u0085", R"("\u00a0\u2028\u200b\u0085")"},
      {"\U0001f600", "\"\U0001f600\""},   // emoji is a symbol
      {"\U000e0001", R"("\U000e0001")"},  // language tag, a format character
      {"\U0010fffd", R"("\U0010fffd")"},  // private use
      {"\xff", R"("\xff")"},
      {"a\xe2\x82z", R"("a\xe2\x82z")"},              // truncated sequence, byte by byte
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong slash
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\ufffd", "\"\ufffd\""},                       // a real replacement character is kept
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(TextUtf8, ValidityAndRuneCount) {
  struct Case {
    std::string in;
    bool valid;
    size_t runes;
  };
  const std::vector<Case> cases = {
      {"", true, 0},
      {"abc", true, 3},
      {"привет", true, 6},
      {"\U0001f600x", true, 2},
      {"a\xff", false, 2},
      {"\xe2\x82", false, 2},
      {"\xed\xa0\x80", false, 3},
      {"\xf0\x9f\x98", false, 3},
      {"\xc1\xbf", false, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << Quote(c.in);
    EXPECT_EQ(RuneCount(c.in), c.runes) << Quote(c.in);
  }
}

TEST(TextUtf8, InvalidBytesReplacedOneByOne) {
  EXPECT_EQ(ReplaceInvalidUTF8("привет \U0001f600"), "привет \U0001f600");
  EXPECT_EQ(ReplaceInvalidUTF8("a\xff"), "a\uFFFD");
  // A cut emoji: each of its three bytes reads as one replacement.
  EXPECT_EQ(ReplaceInvalidUTF8("\xf0\x9f\x98x"), "\uFFFD\uFFFD\uFFFDx");
  EXPECT_EQ(ReplaceInvalidUTF8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");
}

TEST(TextParseInt64, OneSignThenDigitsOnly) {
  struct Case {
    std::string in;
    std::optional<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"+-5", std::nullopt},
      {"-+5", std::nullopt},
      {"++5", std::nullopt},
      {"--5", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE is not a decimal digit here
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt64(c.in), c.want) << Quote(c.in);
}

TEST(TextRunes, DecodeFromEitherEnd) {
  struct Case {
    std::string in;
    Rune first, last;
  };
  const Rune bad{kRuneError, 1};
  const std::vector<Case> cases = {
      {"", {kRuneError, 0}, {kRuneError, 0}},
      {"a", {U'a', 1}, {U'a', 1}},
      {"жa", {U'ж', 2}, {U'a', 1}},
      {"aж", {U'a', 1}, {U'ж', 2}},
      {"\U0001F1E9\u20ac", {0x1F1E9, 4}, {0x20AC, 3}},
      {"\ufffd", {kRuneError, 3}, {kRuneError, 3}},  // a real U+FFFD is no invalid byte
      {"\xff", bad, bad},
      {"\xe2\x82", bad, bad},                 // truncated
      {"\xed\xa0\x80", bad, bad},             // surrogate
      {"\xc0\xaf", bad, bad},                 // overlong
      {"\xf4\x90\x80\x80", bad, bad},         // above U+10FFFF
      {"\U0001F600\x80", {0x1F600, 4}, bad},  // a stray continuation byte after a rune
      {"a\x80\x80\x80\x80", {U'a', 1}, bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    const Rune first = DecodeRune(c.in, 0);
    const Rune last = DecodeLastRune(c.in, c.in.size());
    EXPECT_EQ(first.cp, c.first.cp);
    EXPECT_EQ(first.size, c.first.size);
    EXPECT_EQ(last.cp, c.last.cp);
    EXPECT_EQ(last.size, c.last.size);
  }
  // Inside a text, a rune ending at `end` is read without looking past it.
  const std::string s = "ж\u20acz";
  EXPECT_EQ(DecodeLastRune(s, 2).cp, U'ж');
  EXPECT_EQ(DecodeLastRune(s, 5).cp, 0x20ACu);
  EXPECT_EQ(DecodeLastRune(s, 4).size, 1u);  // ends inside the euro sign
  EXPECT_EQ(DecodeRune(s, 2).cp, 0x20ACu);
  EXPECT_EQ(DecodeRune(s, 3).size, 1u);
  EXPECT_EQ(DecodeRune(s, 99).size, 0u);
}

TEST(TextRunes, AppendRoundTripsAndReplacesNonScalars) {
  for (char32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string out;
    AppendRune(out, cp);
    const Rune r = DecodeRune(out, 0);
    EXPECT_EQ(r.cp, cp);
    EXPECT_EQ(r.size, out.size());
  }
  for (char32_t cp : {0xD800u, 0xDFFFu, 0x110000u}) {
    std::string out;
    AppendRune(out, cp);
    EXPECT_EQ(out, "\ufffd") << static_cast<uint32_t>(cp);
  }
}

TEST(TextRunes, LettersDigitsAndLowerCase) {
  // Latin, Cyrillic, Han and modifier letters; ASCII and Arabic-Indic digits.
  for (char32_t cp : {U'a', U'Ж', U'中', U'ʰ', U'7', U'\u0663'}) {
    EXPECT_TRUE(IsLetterOrDigit(cp)) << static_cast<uint32_t>(cp);
  }
  // Punctuation, a blank, other and letter numbers, a combining mark, U+FFFD and
  // a value past the last code point.
  for (char32_t cp : {U'-', U'_', U' ', U'²', U'Ⅻ', U'\u0301', kRuneError, char32_t{0x110000}}) {
    EXPECT_FALSE(IsLetterOrDigit(cp)) << static_cast<uint32_t>(cp);
  }
  EXPECT_EQ(ToLowerRune(U'Q'), U'q');
  EXPECT_EQ(ToLowerRune(U'\u0130'), U'i');  // one code point to one
  EXPECT_EQ(ToLowerRune(U'ẞ'), U'ß');
  EXPECT_EQ(ToLowerRune(0x110000), 0x110000u);
}

TEST(TextSplitJoin, PiecesAndRoundTrip) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Split("", ","), V{""});
  EXPECT_EQ(Split("a,b,,c,", ","), (V{"a", "b", "", "c", ""}));
  EXPECT_EQ(Split("a::b", "::"), (V{"a", "b"}));
  EXPECT_EQ(Split("no sep", ","), V{"no sep"});
  EXPECT_EQ(Split("жa\xff", ""), (V{"ж", "a", "\xff"}));
  EXPECT_EQ(Join({}, ","), "");
  EXPECT_EQ(Join({"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(Join(Split("x|y||z", "|"), "|"), "x|y||z");
  EXPECT_TRUE(HasPrefix("vless://x", "vless://"));
  EXPECT_FALSE(HasPrefix("vle", "vless"));
  EXPECT_TRUE(HasSuffix("file.json", ".json"));
  EXPECT_TRUE(HasSuffix("x", ""));
}

// Protocol texts: only A to Z fold, every other byte (UTF-8 included) matches
// only itself.
TEST(TextAscii, CaseFoldingLeavesAllButLettersAlone) {
  EXPECT_EQ(AsciiLower("Content-TYPE: ПрИвЕт \xff[@`{]"), "content-type: ПрИвЕт \xff[@`{]");
  EXPECT_EQ(AsciiLower('Z'), 'z');
  EXPECT_EQ(AsciiLower('@'), '@');
  struct Case {
    std::string a, b;
    bool want;
  };
  const std::vector<Case> cases = {
      {"Authorization", "AUTHORIZATION", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"[", "{", false},  // 0x5B and 0x7B differ by the case bit but are no letters
      {"@", "`", false},
      {"Ж", "ж", false},  // not ASCII
      {"\u212a", "K", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AsciiEqualFold(c.a, c.b), c.want) << Quote(c.a) << " vs " << Quote(c.b);
    EXPECT_EQ(AsciiEqualFold(c.b, c.a), c.want) << Quote(c.b) << " vs " << Quote(c.a);
  }
  // The ASCII fast path of ToLower gives what the Unicode mapping gives.
  std::string ascii;
  for (int c = 1; c < 0x80; ++c) ascii += static_cast<char>(c);
  EXPECT_EQ(ToLower(ascii), AsciiLower(ascii));
  EXPECT_EQ(ToLower(ascii + "Ж"), AsciiLower(ascii) + "ж");
}

TEST(TextAscii, HexadecimalDigits) {
  const std::string_view digits = "0123456789abcdef";
  for (int i = 0; i < 0x80; ++i) {
    const char c = static_cast<char>(i);
    const size_t at = digits.find(AsciiLower(c));
    const int want = at == std::string_view::npos ? -1 : static_cast<int>(at);
    EXPECT_EQ(HexValue(c), want) << i;
    EXPECT_EQ(IsHexDigit(c), want >= 0) << i;
  }
  EXPECT_EQ(HexValue('\xff'), -1);
  EXPECT_EQ(kLowerHexDigits[HexValue('B')], 'b');
  EXPECT_EQ(kUpperHexDigits[HexValue('b')], 'B');
  EXPECT_TRUE(IsLowerHex("0123456789abcdef"));
  EXPECT_FALSE(IsLowerHex("0123456789ABCDEF"));
  EXPECT_FALSE(IsLowerHex("12g4"));
  EXPECT_FALSE(IsLowerHex(""));
}

}  // namespace
}  // namespace velmora::text
