// The player's command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/play/picture.h"

namespace urvo::play {

struct PlayOptions {
  std::string recording;
  std::optional<PixelFormat> format;  // none: what the decoder offers first
  std::string output;                  // "" none, "-" standard output
  bool output_y4m = false;             // the output name ends in .y4m
  std::string audio;
  std::string timestamps;
  std::string snapshot;
  long long snapshot_at = 0;
  bool net = false;
  std::string net_level = "const:204800";  // neither slows nor hurries the stream
  std::optional<int> seek_percent;
  bool debug = false;
  bool quiet = false;
  std::string registry;        // "" a private one for this run
  bool user_registry = false;  // the user's own registry
  std::string module_dir;      // "" beside the binary
  bool help = false;
  bool version = false;
};

extern const char *const kUsage;

// Throws ToolError with the reason (the caller adds the usage hint).
PlayOptions ParseOptions(const std::vector<std::string> &args);

// The format the decoder is asked for: the one given, yv12 for a Y4M
// output, else none (the decoder's first offer).
std::optional<PixelFormat> RequestedFormat(const PlayOptions &options);

}  // namespace urvo::play
