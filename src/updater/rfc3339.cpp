/*
 * Reads a date and time text by fixed positions and turns it into Unix seconds and nanoseconds.
 * parseRFC3339 checks the separators, passes each field through number, then consumes the fraction
 * and the offset from the rest of the text. daysFromCivil relies on the month and day having been
 * range-checked first.
 */
#include "updater/rfc3339.h"

#include "common/text.h"

namespace velmora::updater {
namespace {

// The decimal number in `s` (digits only) when it lies in [low, high].
std::optional<int> number(std::string_view s, int low, int high) {
  // Empty text would count as 0 and a long one could overflow; the callers pass two or four
  // characters.
  int value = 0;
  for (char c : s) {
    if (!text::IsAsciiDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < low || value > high) return std::nullopt;
  return value;
}

bool leapYear(int year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int daysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && leapYear(year)) return 29;
  return kDays[month - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day last. For 1970-01-01, y becomes 1969,
  // era 4, yoe 369 and doy 306, so doe is 135080 and 4 * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<UnixTime> parseRFC3339(std::string_view s) {
  if (s.size() < 19) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  const auto year = number(s.substr(0, 4), 0, 9999);
  const auto month = number(s.substr(5, 2), 1, 12);
  // daysIn indexes its table by the month, so a bad month must stop here.
  if (!year || !month) return std::nullopt;
  const auto day = number(s.substr(8, 2), 1, daysIn(*month, *year));
  const auto hour = number(s.substr(11, 2), 0, 23);
  const auto minute = number(s.substr(14, 2), 0, 59);
  const auto second = number(s.substr(17, 2), 0, 59);
  if (!day || !hour || !minute || !second) return std::nullopt;
  s.remove_prefix(19);

  int32_t nanos = 0;
  // A "." without a digit after it stays in `s` and fails the offset check.
  if (s.size() >= 2 && s[0] == '.' && text::IsAsciiDigit(s[1])) {
    size_t n = 1;
    // The scale reaches 0 after nine digits, so later digits are consumed but add nothing.
    int32_t scale = 100000000;
    for (; n < s.size() && text::IsAsciiDigit(s[n]); ++n) {
      nanos += static_cast<int32_t>(s[n] - '0') * scale;
      scale /= 10;
    }
    s.remove_prefix(n);
  }

  int offsetSeconds = 0;
  if (s != "Z") {
    if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':') return std::nullopt;
    const auto offHour = number(s.substr(1, 2), 0, 23);
    const auto offMinute = number(s.substr(4, 2), 0, 59);
    if (!offHour || !offMinute) return std::nullopt;
    offsetSeconds = (*offHour * 60 + *offMinute) * 60;
    if (s[0] == '-') offsetSeconds = -offsetSeconds;
  }
  const int64_t days = daysFromCivil(*year, *month, *day);
  UnixTime t;
  // Local time minus the offset is UTC: 03:30 at +03:30 gives 12600 - 12600 = 0 seconds into the
  // day.
  t.seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second - offsetSeconds;
  t.nanos = nanos;
  return t;
}

}  // namespace velmora::updater
