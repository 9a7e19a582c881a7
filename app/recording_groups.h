// The groups of a recording as a whole run delivers them, for planning a
// run (app/run_plan.h): a walk over the stream's bytes, read through a
// memory map so that a long recording costs no copy, and where the walk
// meets damage the splitter's own demultiplexer run over the stream to
// say which groups it delivers. Each group's time is counted on at its
// frame rate; the splitter's clock corrections are not followed (the
// key-group map of demux/index.h, once there, replaces this walk).
#pragma once

#include <string>
#include <vector>

#include "app/run_plan.h"
#include "demux/records.h"

namespace urvo::app {

struct RecordingGroups {
  std::vector<PlanGroup> groups;  // delivered ones only, in stream order
  int64_t stream_bytes = 0;       // after the 40-byte header
};

// Throws ToolError naming the recording when it cannot be read.
RecordingGroups ReadRecordingGroups(const std::string &recording, const StreamFileHeader &header);

}  // namespace urvo::app
