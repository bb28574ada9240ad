/*
 * Checks parseRFC3339 against texts with known results and against malformed ones that must give
 * nothing.
 */
#include "updater/rfc3339.h"
#include "testing/status_matchers.h"

#include <gtest/gtest.h>

namespace velmora::updater {
namespace {

TEST(UpdateIssuedTime, ParsesRfc3339WithFractionsAndOffsets) {
  struct Case {
    const char* text;
    int64_t seconds;
    int32_t nanos;
  };
  // The second to fourth rows name the same moment: 03:30 less three and a half hours, and 23:00
  // the day before plus one hour. The last row has ten fraction digits, and the tenth is cut off.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"2026-01-01T00:00:00Z", 1767225600, 0},
      {"2026-01-01T03:30:00+03:30", 1767225600, 0},
      {"2025-12-31T23:00:00-01:00", 1767225600, 0},
      {"2024-02-29T12:00:00.5Z", 1709208000, 500000000},
      {"2024-02-29T12:00:00.1234567891Z", 1709208000, 123456789},
  };
  for (const Case& c : cases) {
    auto t = parseRFC3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(t->seconds, c.seconds) << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
  }
  // Among the refusals are a "." without digits, a leap second, and "+026", whose sign is not a
  // digit.
  for (const char* bad :
       {"2026-01-01 00:00:00Z", "2026-01-01t00:00:00Z", "2026-01-01T00:00:00", "2026-01-01T00:00Z",
        "2026-01-01T00:00:00z", "2026-01-01T00:00:00.Z", "2026-01-01T00:00:00+0300",
        "2026-01-01T00:00:00+24:00", "2026-01-01T24:00:00Z", "2026-01-01T00:00:60Z",
        "2025-02-29T00:00:00Z", "2026-13-01T00:00:00Z", "2026-1-01T00:00:00Z",
        "2026-01-01T00:00:00Z ", "+026-01-01T00:00:00Z", ""}) {
    EXPECT_FALSE(parseRFC3339(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace velmora::updater
