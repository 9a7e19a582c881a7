// What the player tells its user: the splitter's complaints counted into
// groups found bad, the progress line and the closing summary.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/common/damage.h"

namespace urvo::play {

using urvo::tools::DamageCounter;

struct Summary {
  std::string recording;
  std::string format;  // what the decoder delivered
  int width = 0, height = 0;
  uint64_t pictures = 0;
  uint64_t audio_blocks = 0;
  int64_t first_time = -1, last_time = -1;  // over both pins, 100 ns
  double wall_seconds = 0;
  DamageCounter damage;
  std::vector<std::string> outputs;  // "what: path"
  bool net = false;
  int seek_percent = -1;
};

std::string FormatSummary(const Summary &summary);

// "  42.0%  125 pictures  310 fps  12.4x" style, without line ending.
std::string FormatProgress(double fraction, uint64_t pictures, double wall_seconds, double stream_seconds);

std::string FormatDuration(double seconds);

}  // namespace urvo::play
