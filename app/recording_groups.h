// The groups of a recording as a whole run delivers them, for planning a
// run (app/run_plan.h): the key-group map of demux/index.h (the splitter's
// own demultiplexer run over the stream, with its clocks) over a memory
// map of the file, so a long recording costs no copy. Times are those a
// whole run's pictures carry, untimed ones continued at the frame rate.
#pragma once

#include <string>
#include <vector>

#include "app/run_plan.h"
#include "demux/index.h"
#include "demux/records.h"

namespace urvo::app {

struct RecordingGroups {
  std::vector<PlanGroup> groups;  // delivered ones only, in stream order
  int64_t stream_bytes = 0;       // after the 40-byte header
  // Every complete group the splitter finds, delivered or held back, with
  // its length (where segments may be cut, app/parallel_run.h), and
  // whether each delivered group's pictures go out untimed.
  std::vector<GroupIndexEntry> entries;
  std::vector<bool> untimed;  // beside `groups`
};

// Throws ToolError naming the recording when it cannot be read.
RecordingGroups ReadRecordingGroups(const std::string &recording, const StreamFileHeader &header);
// The key-group map itself, over the file as it is now (a growing one up
// to its present length). Throws as ReadRecordingGroups does.
void IndexRecording(const std::string &recording, const StreamFileHeader &header, CGroupIndex *index);

}  // namespace urvo::app
