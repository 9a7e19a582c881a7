// What a run tells its user: the progress line and the closing summary.
#pragma once

#include <cstdint>
#include <string>

#include "app/session.h"

namespace urvo::app {

// "1 picture", "2 pictures".
std::string Count(uint64_t n, const std::string &one, const std::string &many);

std::string FormatSummary(const SessionResult &result);

// "  42.0%  125 pictures  310 fps  12.4x" style, without line ending.
std::string FormatProgress(double fraction, uint64_t pictures, double wall_seconds, double stream_seconds);

std::string FormatDuration(double seconds);

}  // namespace urvo::app
