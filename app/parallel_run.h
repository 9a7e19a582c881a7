// One recording's picture outputs from several graphs at once, in one
// process: the recording is cut at key groups into segments, each played
// by its own session (source limited to its bytes, splitter, decoder,
// sink) on its own thread, and every picture goes to its place in the
// outputs: fixed-size pictures at their offsets in a file, a snapshot
// whichever graph decodes it. What they write is byte for byte what one
// graph writes.
//
// A segment starts only where one graph's splitter is in the state a
// fresh start is in: at a key group it delivers, right after a group it
// delivered that ends where the key group begins (nothing skipped, held
// or refused between them, so no damage search or first-group rule
// reaches across). Each segment then delivers exactly what one graph
// delivers over those bytes. What the map cannot promise is checked
// after the run: every segment delivered the pictures the map counts for
// it in the layout of the first, and no segment's first group failed in
// the engine (which one graph might have decoded with what came before);
// otherwise the run is played again by one graph and says why.
//
// Runs that need the splitter's clocks across the whole recording
// (--timestamps, --audio, net play, a container export, a window), read
// a growing file, echo the filters' debug lines, or write a pipe or
// standard output, which take pictures in order, use one graph.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/recording_groups.h"
#include "app/session.h"

namespace urvo::app {

// The CPUs this process may run on (at least 1).
unsigned CpuCount();
// --jobs when not given: the CPUs shared by `workers` recordings played
// at once, so that workers x jobs never exceeds them (at least 1 each).
unsigned DefaultJobs(unsigned workers = 1);

struct SegmentSpan {
  int64_t start_byte = 0;
  int64_t end_byte = -1;  // -1: to the end of the stream
  uint64_t first_picture = 0;
  uint64_t pictures = 0;  // what one graph delivers over its bytes
};

// At most `count` segments from `start_byte` (0, or a key group's first
// byte) covering the pictures before `end_picture` (none: to the end),
// cut where a segment may start (above) with about as many pictures in
// each. One segment when there is nowhere to cut.
std::vector<SegmentSpan> PlanSegments(const RecordingGroups &recording, int64_t start_byte,
                                      std::optional<uint64_t> end_picture, size_t count);

// Why the session's run takes one graph; "" when it can take several.
std::string OneGraphReason(const PlaybackSession &session);

using SessionMaker = std::function<std::unique_ptr<PlaybackSession>()>;

// Plays what `make` sets up with up to `jobs` graphs at once; `make`
// is called again for a run that falls back to one graph. `progress`
// as PlaybackSession::SetProgress, from the calling thread. The result
// adds up the segments' counts as one graph would report them;
// `one_graph_because` says why the run took one graph when jobs > 1.
SessionResult PlayWithJobs(const SessionMaker &make, unsigned jobs, const CancelToken *cancel,
                           const ProgressFn &progress);

}  // namespace urvo::app
