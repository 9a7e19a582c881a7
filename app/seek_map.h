// Where a seek of the window's keys lands in a recording. The splitter
// seeks to a whole percent of the stream (the byte there, on a 4-byte
// boundary) and starts at the first key group from that byte on; the map
// knows, for each percent, that group's time in the whole recording (the
// pictures before it at the frame rate), so the window can say where it
// went and cells of a grid can be put in step. Recordings up to
// kMappedBytes are walked whole; a larger one is mapped from its first
// megabyte, each percent that fraction of an estimated duration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "demux/records.h"

namespace urvo::app {

struct SeekLanding {
  int percent = 0;
  double seconds = 0;  // in the whole recording
};

class SeekMap {
 public:
  static constexpr uint64_t kMappedBytes = 64u << 20;

  static SeekMap Read(const std::string &path, const StreamFileHeader &header);
  // From the groups' stream offsets (file offset - 40), key flags and
  // picture counts, for tests and callers that have walked the file.
  struct Group {
    uint64_t stream_offset = 0;
    int pictures = 0;
    bool key = false;
  };
  static SeekMap FromGroups(const std::vector<Group> &groups, uint64_t stream_bytes, int fps);

  double duration() const { return duration_; }
  bool exact() const { return exact_; }
  // The landing nearest `target`; moving forward (direction > 0) it is
  // past `from` when any is, moving back before it. None when no percent
  // lands anywhere.
  std::optional<SeekLanding> Nearest(double target, double from, int direction) const;
  // The landing of one percent, if the stream has a key group from there.
  std::optional<double> Landing(int percent) const;

 private:
  std::vector<double> landing_ = std::vector<double>(101, -1.0);
  double duration_ = 0;
  bool exact_ = false;
};

}  // namespace urvo::app
