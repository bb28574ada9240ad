/*
 * Checks the country table's shape and order, then the functions that rely on it. Lookup needs
 * ascending lower-case codes, inference needs clean names and a fixed row order for ties, and
 * display names build on both. The inference and display tests are tables of profile names, most
 * rows picking out one rule or one boundary between rules.
 */
#include "config/countries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "common/text.h"
#include "testing/status_matchers.h"

namespace velmora::config {
namespace {

// Copies the views into strings so that they can be compared with the expected lists. An unknown
// code gives an empty list instead of a null dereference.
std::vector<std::string> aliasesOf(std::string_view cc) {
  const CountryRow* row = FindCountry(cc);
  if (row == nullptr) return {};
  return {row->aliases.begin(), row->aliases.end()};
}

// The order is more than cosmetic: FindCountry uses a binary search, so a row out of place could
// become unfindable, and CCFromName breaks ties by row order.
TEST(CountriesTable, CodesInOrderWithKosovo) {
  const std::string want =
      "ad ae af ag ai al am ao aq ar as at au aw ax az ba bb bd be bf bg bh bi bj bl bm bn bo bq "
      "br bs bt bv bw by bz ca cc cd cf cg ch ci ck cl cm cn co cr cu cv cw cx cy cz de dj dk dm "
      "do dz ec ee eg eh er es et fi fj fk fm fo fr ga gb gd ge gf gg gh gi gl gm gn gp gq gr gs "
      "gt gu gw gy hk hm hn hr ht hu id ie il im in io iq ir is it je jm jo jp ke kg kh ki km kn "
      "kp kr kw ky kz la lb lc li lk lr ls lt lu lv ly ma mc md me mf mg mh mk ml mm mn mo mp mq "
      "mr ms mt mu mv mw mx my mz na nc ne nf ng ni nl no np nr nu nz om pa pe pf pg ph pk pl pm "
      "pn pr ps pt pw py qa re ro rs ru rw sa sb sc sd se sg sh si sj sk sl sm sn so sr ss st sv "
      "sx sy sz tc td tf tg th tj tk tl tm tn to tr tt tv tw tz ua ug um us uy uz va vc ve vg vi "
      "vn vu wf ws xk ye yt za zm zw";
  std::vector<std::string> codes;
  for (const CountryRow& row : CountryTable()) codes.emplace_back(row.cc);
  EXPECT_EQ(codes.size(), 250u);
  EXPECT_EQ(text::Join(codes, " "), want);
  EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end()));

  // Lookup trims and ignores case; anything else is no row.
  ASSERT_NE(FindCountry(" XK "), nullptr);
  EXPECT_EQ(FindCountry(" XK ")->en, "Kosovo");
  // The binary search for "eu" stops at "fi", the next code in order, and for "" at "ad". Null
  // comes from the equality check after the search, not from running off the end.
  EXPECT_EQ(FindCountry("eu"), nullptr);
  EXPECT_EQ(FindCountry(""), nullptr);
}

// Aliases are compared as ordered lists, so a reordering fails as well as a lost name. The "ci"
// row carries its English name with both the straight and the typographic apostrophe, because
// names are matched exactly apart from case.
TEST(CountriesTable, FixedRowsKeepTheirNamesAndOrder) {
  struct Case {
    std::string cc, ru, en;
    std::vector<std::string> aliases;
  };
  const std::vector<Case> cases = {
      {"gb",
       "Великобритания",
       "United Kingdom",
       {"United Kingdom", "United Kingdom of Great Britain and Northern Ireland", "Великобритания",
        "Соединённое Королевство Великобритании и Северной Ирландии", "UK", "U.K.", "Great Britain",
        "Britain", "Англия"}},
      {"ci",
       "Кот-д’Ивуар",
       "Côte d’Ivoire",
       {"Côte d'Ivoire", "Côte d’Ivoire", "Republic of Côte d'Ivoire", "Кот-д’Ивуар",
        "Республика Кот-д'Ивуар", "Ivory Coast"}},
      {"kr",
       "Южная Корея",
       "South Korea",
       {"Korea, Republic of", "South Korea", "Южная Корея", "Korea", "Republic of Korea", "Корея"}},
      {"ru", "Россия", "Russia", {"Russia", "Russian Federation", "Россия", "RF", "РФ"}},
      {"tr", "Турция", "Turkey", {"Republic of Türkiye", "Turkey", "Türkiye", "Турция"}},
      {"xk", "Косово", "Kosovo", {"Kosovo", "Косово"}},
      {"ge", "Грузия", "Georgia", {"Georgia", "Грузия"}},
  };
  for (const Case& c : cases) {
    const CountryRow* row = FindCountry(c.cc);
    ASSERT_NE(row, nullptr) << c.cc;
    EXPECT_EQ(row->ru, c.ru) << c.cc;
    EXPECT_EQ(row->en, c.en) << c.cc;
    EXPECT_EQ(aliasesOf(c.cc), c.aliases) << c.cc;
  }
}

// States the rules a new row has to meet.
TEST(CountriesTable, EveryRowIsWellFormed) {
  for (const CountryRow& row : CountryTable()) {
    SCOPED_TRACE(std::string(row.cc));
    EXPECT_EQ(row.cc.size(), 2u);
    // FindCountry lower-cases its argument but not the table's codes, so a code with a capital
    // letter could never be matched.
    EXPECT_EQ(text::ToLower(row.cc), row.cc);
    // The set compares contents, so a smaller size than the list's means a repeated spelling.
    const std::set<std::string_view> aliases(row.aliases.begin(), row.aliases.end());
    EXPECT_EQ(aliases.size(), row.aliases.size()) << "duplicate alias";
    EXPECT_TRUE(aliases.contains(row.ru));
    EXPECT_TRUE(aliases.contains(row.en));
    for (std::string_view alias : row.aliases) {
      EXPECT_TRUE(text::ValidUTF8(alias));
      EXPECT_EQ(text::TrimSpace(alias), alias);
    }
  }
}

// The entry count follows the table, and the flags are computed from the codes.
TEST(CountriesList, OneEntryPerRowWithFlag) {
  const std::vector<Country> list = Countries();
  ASSERT_EQ(list.size(), 250u);
  EXPECT_EQ(list.front().cc, "ad");
  EXPECT_EQ(list.front().flag, "🇦🇩");
  EXPECT_EQ(list.back().cc, "zw");

  const auto de = std::find_if(list.begin(), list.end(), [](auto& c) { return c.cc == "de"; });
  ASSERT_NE(de, list.end());
  // Field order in the JSON follows the VELMORA_JSON list, and the expected text includes the line
  // feed the encoder ends with.
  auto encoded = json::EncodeCompact(*de);
  ASSERT_OK(encoded);
  EXPECT_EQ(*encoded, R"({"cc":"de","ru":"Германия","en":"Germany","flag":"🇩🇪"})"
                      "\n");
}

// Covers the three stages in their order of precedence: flag, whole-word table name, two-letter
// code.
TEST(CountriesInference, CCFromName) {
  struct Case {
    std::string name, want;
  };
  // Length is counted in UTF-8 bytes: "Чехия" has 5 letters but 10 bytes and beats the 7 bytes of
  // "Germany". In "Nigerian Niger" the first word matches neither Niger nor Nigeria, as a letter
  // follows each, so the second word decides. "UK" is found as an alias, there being no "uk" row,
  // while "in" inside a sentence does count as a code. "Germany1" gives nothing because a digit
  // continues the word.
  const std::vector<Case> cases = {
      // Flags win, in or out of the table, wherever the first symbol stands.
      {"🇩🇪 Frankfurt 1", "de"},
      {"🇪🇺 Europe", "eu"},
      {"Server 🇺🇸 New York", "us"},
      {"🇩🇪 Russia", "de"},
      // One symbol is no flag: the name search goes on, and no later flag counts.
      {"🇩x Germany", "de"},
      {"🇩 Tokyo 🇯🇵", ""},
      // Longest whole-word name; Cyrillic letters count two bytes each.
      {"North Korea 2", "kp"},
      {"Korea 2", "kr"},
      {"DR Congo", "cd"},
      {"Congo", "cg"},
      {"Nigeria", "ng"},
      {"Niger Niamey", "ne"},
      {"Nigerian Niger", "ne"},
      {"Guinea-Bissau", "gw"},
      {"Dominican Republic", "do"},
      {"Dominica", "dm"},
      {"Netherlands Нидерланды", "nl"},
      {"Чехия Germany", "cz"},
      {"Chad Peru", "pe"},  // equal length: the earlier row wins
      // Case, Cyrillic, aliases.
      {"ГЕРМАНИЯ, Франкфурт", "de"},
      {"Россия-Москва", "ru"},
      {"РФ 3", "ru"},
      {"UK London", "gb"},
      {"London U.K.", "gb"},
      {"Ivory Coast", "ci"},
      {"Côte d'Ivoire", "ci"},
      {"usa east", "us"},
      {"İSTANBUL TÜRKİYE", "tr"},
      // Two-letter codes at either end or inside.
      {"Server NL-3", "nl"},
      {"DE Frankfurt", "de"},
      {"Amsterdam nl", "nl"},
      {"Fast server in Europe", "in"},
      // Nothing.
      {"Server 01", ""},
      {"Moscow", ""},
      {"Germany1", ""},
      {"   ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CCFromName(c.name), c.want) << c.name;
}

TEST(CountriesFlags, CodeAndNameToFlag) {
  struct Case {
    std::string code, want;
  };
  // "zz" has no row but still gets a flag, since any two ASCII letters will do. "dé" looks like
  // two letters but is three bytes long, so it falls to the globe.
  const std::vector<Case> cases = {
      {" us ", "🇺🇸"}, {"DE", "🇩🇪"}, {"zz", "🇿🇿"}, {"USA", "🌐"},
      {"u1", "🌐"},    {"", "🌐"},    {"dé", "🌐"},  {"d", "🌐"},
  };
  for (const Case& c : cases) EXPECT_EQ(CountryCodeFlag(c.code), c.want) << c.code;

  EXPECT_EQ(FlagFromName("Amsterdam NL"), "🇳🇱");
  // "eu" is not in the table; the flag survives because its letters are read from the name and
  // turned back into symbols without a lookup.
  EXPECT_EQ(FlagFromName("🇪🇺 Europe"), "🇪🇺");
  EXPECT_EQ(FlagFromName("Moscow"), "🌐");
}

// Follows the removal loop, which restarts after each cut and ends when no word at either end can
// go.
TEST(CountriesDisplayName, RemovesFlagAndCountryWords) {
  struct Case {
    std::string name, code, want;
  };
  // For "Germany | Frankfurt | DE" the first pass cuts "Germany" and the bar, the second cuts "DE"
  // and the other bar. A lone flag leaves nothing to show, so the result is the English name when
  // the code has a row, and the original name when no code is known. "Nigeria Lagos" with "ne"
  // stays whole because "Niger" is followed by a letter.
  const std::vector<Case> cases = {
      {"🇳🇱 Netherlands | Amsterdam", "nl", "Amsterdam"},
      {"Amsterdam - NL", "nl", "Amsterdam"},
      {"  Amsterdam / NL  ", "NL ", "Amsterdam"},
      // A word is kept when removing it would leave nothing.
      {"🇳🇱 Netherlands", "nl", "Netherlands"},
      {"🇳🇱", "nl", "Netherlands"},
      {"🇳🇱", "", "🇳🇱"},
      {"   ", "", ""},
      // Codes outside the table are still removed in either case.
      {"XX Server", "xx", "Server"},
      // The code is inferred when none is given; words go from both ends, repeatedly.
      {"Germany | Frankfurt | DE", "", "Frankfurt"},
      {"🇩🇪 DE · Germany — Frankfurt 2", "", "Frankfurt 2"},
      {"Германия — Франкфурт", "de", "Франкфурт"},
      {"Франкфурт: Германия", "", "Франкфурт"},
      {"UK, London", "", "London"},
      // Only whole words at the ends go.
      {"Nigeria Lagos", "ne", "Nigeria Lagos"},
      {"Frankfurt Germany 2", "de", "Frankfurt Germany 2"},
      {"Moscow 1", "", "Moscow 1"},
      {"🇩 Frankfurt", "", "🇩 Frankfurt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DisplayServerName(c.name, c.code), c.want) << c.name << " / " << c.code;
  }
}

// "İ" is two bytes and its lower case "i" one, so a cut measured on the
// lower-cased word lands one byte off: inside "İ" or leaving a letter behind.
TEST(CountriesDisplayName, CutsByTheLengthMatchedInTheName) {
  struct Case {
    std::string name, code, want;
  };
  // In the Kelvin row the matched word "kenya" is 5 bytes long but covers 3 + 4 = 7 bytes of the
  // name.
  const std::vector<Case> cases = {
      {"İTALY Rome", "it", "Rome"},
      {"Rome İTALY", "it", "Rome"},
      {"TÜRKİYE | İstanbul", "tr", "İstanbul"},
      {"İstanbul — TÜRKİYE", "", "İstanbul"},
      // The Kelvin sign (three bytes) lower-cases to a one-byte "k".
      {"\u212Aenya Nairobi", "ke", "Nairobi"},
  };
  for (const Case& c : cases) {
    const std::string got = DisplayServerName(c.name, c.code);
    EXPECT_EQ(got, c.want) << c.name;
    // A cut inside a character would leave a stray byte, and this reports it as broken encoding
    // separately from a plain text mismatch.
    EXPECT_TRUE(text::ValidUTF8(got)) << c.name;
  }
}

}  // namespace
}  // namespace velmora::config
