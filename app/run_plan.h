// Where a run starts and which pictures its outputs take, worked out
// before the graph is built from the recording's key groups: a start time
// (-ss), a percentage of the stream's bytes (--seek), a duration (-t), a
// number of pictures (--frames) and the pictures single outputs pick (a
// snapshot). The graph starts at the first byte of the key group at or
// before the earliest picture wanted, so the splitter delivers from there
// exactly what a whole run delivers, and the pictures before the one
// asked for are decoded (they are its references) but handed to no
// output.
//
// Pictures are numbered as a whole run delivers them, from 0. A picture
// is in the window [start, start + duration) when its start time lies in
// it, moved half a picture earlier: -ss 1 at 25 pictures a second gives
// the picture at 1.0 s even when the splitter's clock corrections put it
// at 0.99 s, and -t 1 gives 25 pictures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace urvo::app {

// One group of the recording as a whole run delivers it.
struct PlanGroup {
  int64_t offset = 0;          // in stream bytes (reader byte 0 is file byte 40)
  uint64_t first_picture = 0;  // pictures delivered before it
  int pictures = 0;
  int64_t time = 0;            // of its first picture in a whole run, 100 ns
  int64_t picture_duration = 400000;
  bool key = false;            // delivery can start here
};

struct TrimRequest {
  std::optional<int64_t> start{};        // -ss, 100 ns
  std::optional<double> seek_percent{};  // --seek, of the stream's bytes
  std::optional<int64_t> duration{};     // -t, 100 ns
  std::optional<uint64_t> frames{};      // --frames

  bool Any() const { return start || seek_percent || duration || frames; }
};

// Pictures [first, end) in a whole run's numbering; no end: to the last.
struct PictureRange {
  uint64_t first = 0;
  std::optional<uint64_t> end;
  bool Contains(uint64_t n) const { return n >= first && (!end || n < *end); }
};

struct RunPlan {
  int64_t start_byte = 0;       // where the source starts: a key group, or 0
  uint64_t start_picture = 0;   // the first picture delivered from there
  int64_t start_time = 0;       // its time in a whole run
  PictureRange window;          // what the stream outputs take
  int64_t first_time = 0;       // the window's first picture's time
  int64_t asked_time = 0;       // the time asked for (-ss; the key group's for --seek)
  bool trimmed = false;         // the window is not the whole recording
  uint64_t pictures = 0;        // the recording's, as a whole run delivers them
};

// The plan for `trim` and for the single pictures `picks` (snapshots)
// over `groups` (in stream order; `stream_bytes` is the stream's length).
// `window_wanted`: some output takes the window (not only snapshots).
// Throws ToolError naming the recording for a start past the end.
RunPlan PlanRun(const std::string &recording, const std::vector<PlanGroup> &groups, int64_t stream_bytes,
                const TrimRequest &trim, const std::vector<uint64_t> &picks, bool window_wanted);

// The picture's time in a whole run: its group's time and the pictures
// before it in the group at the group's picture duration.
int64_t PictureTime(const std::vector<PlanGroup> &groups, uint64_t picture);

}  // namespace urvo::app
