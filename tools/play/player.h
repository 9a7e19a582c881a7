// One run of the player: registers the filter modules, builds the graph
// (source, splitter and decoder found through the mapper, two sinks),
// plays it to the end and fills in the summary.
#pragma once

#include <string>

#include "tools/play/options.h"
#include "tools/play/report.h"

namespace urvo::play {

// Throws ToolError with a message naming the file and the reason; a
// damaged recording is not an error.
Summary Play(const PlayOptions &options, const std::string &argv0);

}  // namespace urvo::play
