/*
 * Checks how loosely typed request values become C++ ones. Most cases send a JSON literal through
 * readBody and field, so the converters see values exactly as a parsed request delivers them; the
 * rest build a Body directly to cover lookup by key. A value that does not convert gives the
 * caller's default, or empty text for str.
 */
#include "api/helpers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::api {
namespace {

// The value of "v" as a request body carrying `literal` delivers it.
json::Value decoded(const std::string& literal) {
  // The literal is spliced in unescaped, so it must be valid JSON; a text case brings its own
  // quotes.
  const Body body =
      readBody({.method = "POST", .path = "/api/x", .body = "{\"v\":" + literal + "}"});
  // Without this check, a body that failed to parse could pass unnoticed in the cases that expect
  // the default.
  EXPECT_EQ(body.size(), 1u) << literal;
  return field(body, "v");
}

TEST(ApiValues, ToIntTakesNumbersAndDecimalTextsElseTheDefault) {
  struct Case {
    std::string literal;
    int want;
  };
  // Fractions drop toward zero, so -2.9 gives -2, while 2147483648, one past the largest 32-bit
  // int, gives the default instead of wrapping.
  const std::vector<Case> cases = {
      {"2", 2},
      {"2.9", 2},
      {"-2.9", -2},
      {"2e0", 2},
      {"-0.5", 0},
      {R"("2")", 2},
      {R"("+3")", 3},
      {R"("-1")", -1},
      {R"("007")", 7},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483648},
      {R"("-2147483648")", -2147483648},
      // Everything below gives the default.
      {R"("two")", -1},
      {R"("2.5")", -1},
      {R"(" 2")", -1},
      {R"("2 ")", -1},
      {R"("")", -1},
      {R"("+")", -1},
      {R"("0x10")", -1},
      {"true", -1},
      {"null", -1},
      {"[2]", -1},
      {R"({"n":2})", -1},
      {"1e300", -1},
      {"-1e300", -1},
      {"2147483648", -1},
      {"-2147483649", -1},
      {"18446744073709551615", -1},
      {"-99999999999999999999", -1},
      {R"("99999999999999999999")", -1},
      {R"("-99999999999999999999")", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toInt(decoded(c.literal), -1), c.want) << c.literal;
  }
  EXPECT_EQ(toInt(Body{}, "index", -1), -1);
  EXPECT_EQ(toInt(Body{{"index", 4}}, "index", -1), 4);
}

TEST(ApiValues, ToBoolAndStrTakeOnlyTheirOwnType) {
  EXPECT_TRUE(toBool(decoded("true"), false));
  EXPECT_FALSE(toBool(decoded("false"), true));
  // Each value runs with both defaults, since a single one could not tell a returned default from
  // a converted value.
  for (const char* other : {R"("true")", "1", "0", "null", "[]"}) {
    EXPECT_TRUE(toBool(decoded(other), true)) << other;
    EXPECT_FALSE(toBool(decoded(other), false)) << other;
  }
  EXPECT_TRUE(toBool(Body{}, "on", true));

  EXPECT_EQ(str(decoded(R"("Ёлка <1>")")), "Ёлка <1>");
  for (const char* other : {"1", "true", "null", R"(["a"])", R"({"a":"b"})"}) {
    EXPECT_EQ(str(decoded(other)), "") << other;
  }
  EXPECT_EQ(str(Body{}, "name"), "");
}

TEST(ApiValues, ErrStrIsTheWholeChainOrEmpty) {
  EXPECT_EQ(errStr(Status{}), "");
  EXPECT_EQ(errStr(Result<int>(3)), "");
  const Status failed = Fail("save", Error("disk full"));
  EXPECT_EQ(errStr(failed), "save: disk full");
  EXPECT_EQ(errStr(failed.error()), "save: disk full");
}

}  // namespace
}  // namespace velmora::api
