#include "common/code_page.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/text.h"

namespace velmora::text {
namespace {

TEST(TextCodePage866, DecodesRussianConsoleOutput) {
  // "Команда успешно выполнена." as a Russian console writes it, with CR LF.
  const std::string bytes =
      "\x8A\xAE\xAC\xA0\xAD\xA4\xA0 \xE3\xE1\xAF\xA5\xE8\xAD\xAE "
      "\xA2\xEB\xAF\xAE\xAB\xAD\xA5\xAD\xA0.\r\n";
  EXPECT_EQ(DecodeCP866(bytes), "Команда успешно выполнена.\r\n");
  EXPECT_EQ(DecodeCP866("\xF0\xF1\xFC \xC9\xCD\xBB\xFF"), "Ёё№ ╔═╗\u00A0");
  EXPECT_EQ(DecodeCP866(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(TextCodePage866, EveryByteHasOneDistinctCharacter) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string decoded = DecodeCP866(all);
  EXPECT_TRUE(ValidUTF8(decoded));
  EXPECT_EQ(RuneCount(decoded), 256u);
  std::set<char32_t> seen;
  for (size_t i = 0; i < decoded.size();) {
    const Rune r = DecodeRune(decoded, i);
    seen.insert(r.cp);
    i += r.size;
  }
  EXPECT_EQ(seen.size(), 256u);
}

}  // namespace
}  // namespace velmora::text
