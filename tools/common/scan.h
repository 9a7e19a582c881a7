// Reading recordings back: what the header says, as the splitter and the
// decoder each derive it, and a walk over the groups that follows the
// splitter's own checks (start code, at most ten packets, packet types
// 4097 to 4101, blocks under 200000 bytes).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "demux/format.h"
#include "demux/records.h"
#include "tools/common/elementary.h"

namespace urvo::tools {

PictureSize SplitterPictureSize(const StreamFileHeader &header);
PictureSize DecoderPictureSize(const StreamFileHeader &header);
using ::IsFieldMode;

struct ScannedGroup {
  size_t offset = 0;  // from the start of the file
  size_t length = 0;
  int pictures = 0;
  int audio_blocks = 0;
  DWORD group_type = 0;
  BYTE group_flag = 0;
  DWORD frame_rate_code = 0;
  bool key = false;  // passes the first-group rule
};

struct BadGroup {
  size_t offset = 0;
  std::string reason;
};

struct SkippedBytes {
  size_t offset = 0;
  size_t length = 0;
};

struct ScanReport {
  std::vector<ScannedGroup> groups;  // complete, valid groups in file order
  std::vector<BadGroup> bad_groups;
  std::vector<SkippedBytes> skipped;  // bytes outside any group, bad groups' start codes excluded
  size_t bytes_skipped = 0;
  bool truncated = false;  // the last group runs past the end of the file
  size_t truncated_offset = 0;
  size_t truncated_length = 0;
  int pictures = 0;
  int audio_blocks = 0;
  // Frame rate of the first group; rates of later groups that differ are
  // counted in frame_rate_changes.
  int frames_per_second = 0;
  int frame_rate_changes = 0;
  double video_seconds = 0;
  double audio_seconds = 0;
  // Payloads of the video packets of all valid groups, in stream order.
  std::vector<uint8_t> video;
};

// Walks the groups after the 40-byte header. A bad group is reported and
// the walk resumes at the next start code after its own.
ScanReport ScanRecording(std::span<const uint8_t> file, const StreamFileHeader &header, bool keep_video);

}  // namespace urvo::tools
