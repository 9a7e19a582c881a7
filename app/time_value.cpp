/*
 * Converts typed times and percentages to numbers, and times back to text; a time is a 64-bit
 * count of 100 ns units. The parsers check that the characters are digits before any arithmetic,
 * because Whole does not check them itself, and they report bad input as a UsageError naming the
 * option. FormatTimeValue rounds to milliseconds, so its text may not parse back to the same
 * value.
 */
#include "app/time_value.h"

#include <cstdio>
#include <string_view>
#include <vector>

#include "app/cli.h"

namespace urvo::app {

namespace {

constexpr int64_t kUnits = 10000000;  // 100 ns units in a second

// An empty view passes, so callers that need a digit test for that themselves.
bool AllDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Whole digits to a number no larger than `limit`; false past it.
bool Whole(std::string_view s, int64_t limit, int64_t *value) {
  int64_t v = 0;
  for (char c : s) {
    v = v * 10 + (c - '0');
    // Checking after each digit stops the loop long before v could overflow, given limits of at
    // most 2^36 here.
    if (v > limit) return false;
  }
  *value = v;
  return true;
}

}  // namespace

int64_t ParseTimeValue(const std::string &option, const std::string &text) {
  auto bad = [&]() -> UsageError {
    return UsageError(option + ": '" + text + "' is not a time (seconds such as 12.5, or [[hh:]mm:]ss[.frac])");
  };
  std::string_view rest = text;
  std::string_view fraction;
  if (const size_t dot = rest.find('.'); dot != std::string_view::npos) {
    fraction = rest.substr(dot + 1);
    rest = rest.substr(0, dot);
    if (fraction.empty() || !AllDigits(fraction)) throw bad();
  }
  std::vector<std::string_view> fields;
  for (size_t at = 0;;) {
    const size_t colon = rest.find(':', at);
    fields.push_back(rest.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
    if (colon == std::string_view::npos) break;
    at = colon + 1;
  }
  if (fields.size() > 3) throw bad();
  // "12" and ".5" are seconds; each field after a colon needs its digits.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!AllDigits(fields[i])) throw bad();
    // An empty field passes only alone and with a fraction: ".5" is accepted, while "", "1:" and
    // ":30" are refused.
    if (fields[i].empty() && !(fields.size() == 1 && !fraction.empty())) throw bad();
  }
  // About 29000 years in 100 ns units still fits 63 bits.
  constexpr int64_t kMaxSeconds = int64_t(1) << 36;
  int64_t seconds = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    int64_t v = 0;
    const bool later = i > 0;
    // Only the first field may exceed 59, so "90:00" is ninety minutes.
    if (!Whole(fields[i], later ? 59 : kMaxSeconds, &v)) {
      if (later) throw UsageError(option + ": '" + text + "': minutes and seconds after a colon run from 0 to 59");
      throw UsageError(option + ": '" + text + "' is too long a time");
    }
    // "1:02:03" runs through 1, 62 and 3723.
    seconds = seconds * 60 + v;
  }
  // Multiplying by 60 can carry the total past the limit that the first field met, so it is tested
  // again before the scaling to units.
  if (seconds > kMaxSeconds) throw UsageError(option + ": '" + text + "' is too long a time");
  int64_t units = seconds * kUnits;
  int64_t scale = kUnits / 10;
  // ".25" adds 2000000 and 500000 units. After seven digits scale reaches 0 and further digits are
  // dropped, not rounded.
  for (size_t i = 0; i < fraction.size() && scale > 0; ++i, scale /= 10) units += (fraction[i] - '0') * scale;
  return units;
}

double ParsePercent(const std::string &option, const std::string &text) {
  std::string_view s = text;
  if (s.ends_with('%')) s.remove_suffix(1);
  const size_t dot = s.find('.');
  const std::string_view whole = s.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  if (s.empty() || !AllDigits(whole) || !AllDigits(fraction) || (whole.empty() && fraction.empty()) ||
      (dot != std::string_view::npos && fraction.empty()))
    throw UsageError(option + ": '" + text + "' is not a number");
  int64_t w = 0;
  if (!Whole(whole, 100, &w)) throw UsageError(option + ": " + text + " is out of range (0 to 100)");
  double value = double(w);
  double scale = 0.1;
  bool nonzero_fraction = false;
  for (char c : fraction) {
    value += (c - '0') * scale;
    scale /= 10;
    nonzero_fraction = nonzero_fraction || c != '0';
  }
  // Whole lets 100 through, so 100.5 is caught here while 100.0 passes. The digits are tested
  // because a tiny fraction can vanish in the floating-point sum.
  if (w == 100 && nonzero_fraction) throw UsageError(option + ": " + text + " is out of range (0 to 100)");
  return value;
}

std::string FormatTimeValue(int64_t time) {
  const bool negative = time < 0;
  // Adding half a millisecond rounds the magnitude: -15000 units become 2 ms and print as
  // -0:00.002.
  const int64_t ms = ((negative ? -time : time) + 5000) / 10000;
  char text[48];
  const long long h = ms / 3600000, m = (ms / 60000) % 60, s = (ms / 1000) % 60, f = ms % 1000;
  if (h > 0)
    std::snprintf(text, sizeof text, "%s%lld:%02lld:%02lld.%03lld", negative ? "-" : "", h, m, s, f);
  else
    std::snprintf(text, sizeof text, "%s%lld:%02lld.%03lld", negative ? "-" : "", m, s, f);
  return text;
}

}  // namespace urvo::app
