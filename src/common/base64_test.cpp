#include "common/base64.h"
#include "testing/status_matchers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::base64 {
namespace {

using ::velmora::testing::ErrorIs;

struct Mode {
  Alphabet alphabet;
  Padding padding;
};
constexpr Mode kStd{Alphabet::kStandard, Padding::kWith};
constexpr Mode kRawStd{Alphabet::kStandard, Padding::kWithout};
constexpr Mode kUrl{Alphabet::kUrlSafe, Padding::kWith};
constexpr Mode kRawUrl{Alphabet::kUrlSafe, Padding::kWithout};

TEST(Base64Codec, EncodesAndDecodesInEveryMode) {
  struct Case {
    std::string bytes, std, rawStd, url, rawUrl;
  };
  const std::vector<Case> cases = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff", "+/8=", "+/8", "-_8=", "-_8"},
      {std::string("\x00\xfb\xef\xbe", 4), "APvvvg==", "APvvvg", "APvvvg==", "APvvvg"},
      {"\xff\xff\xfe", "///+", "///+", "___-", "___-"},
  };
  for (const auto& c : cases) {
    const std::pair<Mode, std::string> modes[] = {
        {kStd, c.std}, {kRawStd, c.rawStd}, {kUrl, c.url}, {kRawUrl, c.rawUrl}};
    for (const auto& [mode, text] : modes) {
      EXPECT_EQ(Encode(c.bytes, mode.alphabet, mode.padding), text);
      auto back = Decode(text, mode.alphabet, mode.padding);
      ASSERT_OK(back) << text;
      EXPECT_EQ(*back, c.bytes) << text;
    }
  }
}

TEST(Base64Codec, DecodingAcceptsLineBreaksAndLooseTrailingBits) {
  const struct {
    std::string text;
    Mode mode;
    std::string want;
  } cases[] = {
      {"Zm9v\r\nYmFy\n", kStd, "foobar"},
      {"\nZ\rm\n8\r=\n", kStd, "fo"},
      {"Zg=\n=", kStd, "f"},
      {"Zm9vYg\r\n", kRawUrl, "foob"},
      {"Zh==", kStd, "f"},  // non-zero bits after the last byte are ignored
      {"Zm9=", kStd, "fo"},
      {"Zh", kRawStd, "f"},
  };
  for (const auto& c : cases) {
    auto got = Decode(c.text, c.mode.alphabet, c.mode.padding);
    ASSERT_OK(got) << c.text;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Base64Codec, DecodingRefusesMalformedText) {
  const struct {
    std::string text;
    Mode mode;
  } cases[] = {
      {"Zm9v YmFy", kStd},                        // space
      {"Zm9v\tYmFy", kStd},                       // tab
      {"Zm9\xd0\xb6", kStd},                      // non-ASCII
      {"-_8=", kStd},                             // URL-safe letters in the standard alphabet
      {"+/8=", kUrl},                             // standard letters in the URL-safe alphabet
      {"Zg", kStd},                               // padding missing
      {"Zm8", kUrl},         {"Zg==", kRawStd},   // padding where none is expected
      {"Zm8=", kRawUrl},     {"Z", kRawStd},      // a lone sextet
      {"Zm9vY", kRawStd},    {"Zm9vY===", kStd},  // padding after one sextet
      {"====", kStd},        {"Zg=", kStd},       // half the padding
      {"Zg=x", kStd},        {"Zg==Zg==", kStd},  // data after padding
      {"Zm8=\nZ", kStd},     {"Zg===", kStd},    {std::string("Zg\0=", 4), kStd},
  };
  for (const auto& c : cases) {
    auto got = Decode(c.text, c.mode.alphabet, c.mode.padding);
    EXPECT_FALSE(got.has_value()) << c.text << " decoded as " << got.value_or("");
  }
  auto err = Decode("Zm9v*mFy");
  ASSERT_THAT(err, ErrorIs("illegal base64 data at input byte 4"));
}

TEST(Base64Codec, DecodingAnyFormTakesTheFirstThatReadsItAll) {
  const std::string bytes = "\xfb\xff\xfe sub?";  // "+" and "/" in the standard alphabet
  for (const Mode mode : {kStd, kRawStd, kUrl, kRawUrl}) {
    const std::string text = Encode(bytes, mode.alphabet, mode.padding);
    auto got = DecodeAnyForm(text);
    ASSERT_OK(got) << text;
    EXPECT_EQ(*got, bytes) << text;
  }
  // Standard padded is tried first, so loose trailing bits read as it reads them.
  EXPECT_EQ(DecodeAnyForm("Zh==").value_or("<refused>"), "f");
  EXPECT_EQ(DecodeAnyForm("Zm9v\r\nYmFy").value_or("<refused>"), "foobar");

  const struct {
    std::string text;
    std::string error;  // the last form's
  } refused[] = {
      {"ab+_", "illegal base64 data at input byte 2"},  // mixes the two alphabets
      {"not base64!", "illegal base64 data at input byte 3"},
      {"Z", "illegal base64 data at input byte 1"},
      {" Zm9v", "illegal base64 data at input byte 0"},  // trimming is the caller's
  };
  for (const auto& c : refused) {
    auto got = DecodeAnyForm(c.text);
    ASSERT_FALSE(got.has_value()) << c.text << " decoded as " << *got;
    EXPECT_THAT(got, ErrorIs(c.error)) << c.text;
  }
}

TEST(Base64Codec, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t len = 0; len <= all.size(); len += 37) {
    const std::string bytes = all.substr(all.size() - len);
    for (const Mode mode : {kStd, kRawStd, kUrl, kRawUrl}) {
      EXPECT_EQ(Decode(Encode(bytes, mode.alphabet, mode.padding), mode.alphabet, mode.padding),
                bytes);
    }
  }
}

}  // namespace
}  // namespace velmora::base64
