// Times and percentages as the player's trims take them on the command
// line, and times as its summary prints them.
#pragma once

#include <cstdint>
#include <string>

namespace urvo::app {

// Seconds with a fraction ("12", "12.25", ".5") or [[hh:]mm:]ss[.frac]
// ("1:02.5", "01:00:00"; minutes and seconds after a colon below 60), in
// 100 ns units. Fraction digits past the seventh are dropped. Throws
// UsageError naming the option for anything else, a negative time
// included.
int64_t ParseTimeValue(const std::string &option, const std::string &text);

// A decimal percentage from 0 to 100, a '%' after it allowed ("12.5%").
// Throws UsageError naming the option.
double ParsePercent(const std::string &option, const std::string &text);

// "m:ss.mmm" (h:mm:ss.mmm from an hour on), rounded to the millisecond.
std::string FormatTimeValue(int64_t time);

}  // namespace urvo::app
