#include "winutil/powershell_quote.h"

#include <string>

#include <gtest/gtest.h>

#include "common/base64.h"

namespace velmora::winutil {
namespace {

TEST(PowerShellQuote, DoublesEveryCharacterThatEndsASingleQuotedLiteral) {
  struct Case {
    const char* value;
    const char* quoted;
  };
  const Case cases[] = {
      {"", "''"},
      {R"(C:\Program Files\Velmora\Velmora.exe)", R"('C:\Program Files\Velmora\Velmora.exe')"},
      {"O'Brien", "'O''Brien'"},
      {"''", "''''''"},
      // The typographic quotes U+2018 to U+201B end the literal just as well.
      {"a\u2018b\u2019c\u201Ad\u201Be", "'a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201Be'"},
      // Neighbours of that range and the double quotes are ordinary characters.
      {"\u2017\u201C\u201D\"", "'\u2017\u201C\u201D\"'"},
      // Nothing else is special inside single quotes.
      {"$env:x `n $(calc) ;", "'$env:x `n $(calc) ;'"},
  };
  for (const Case& c : cases) EXPECT_EQ(QuotePowerShellLiteral(c.value), c.quoted) << c.value;
}

TEST(PowerShellQuote, KeepsInvalidBytesAndDoesNotMistakeThemForQuotes) {
  // A truncated U+2019 (E2 80) followed by a plain apostrophe: only the
  // apostrophe is doubled.
  const std::string value = "x\xE2\x80'y";
  EXPECT_EQ(QuotePowerShellLiteral(value), "'x\xE2\x80''y'");
}

TEST(PowerShellQuote, EncodesCommandsAsUtf16LittleEndianBase64) {
  struct Case {
    std::string script;
    std::string utf16;
  };
  const Case cases[] = {
      {"", ""},
      {"ab", std::string("a\0b\0", 4)},
      {"\u00E9\u2019", std::string("\xE9\x00\x19\x20", 4)},
      // Above U+FFFF: a surrogate pair.
      {"\U0001F600", std::string("\x3D\xD8\x00\xDE", 4)},
      // An invalid byte becomes U+FFFD.
      {"\xFF", std::string("\xFD\xFF", 2)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodePowerShellCommand(c.script), base64::Encode(c.utf16)) << c.script;
  }
}

}  // namespace
}  // namespace velmora::winutil
