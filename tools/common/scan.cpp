/*
 * Walks a recording group by group and tallies what its bytes hold, leaving the format checks to
 * the demultiplexer's own parsing functions. ScanRecording searches for a start code, has
 * WalkGroup judge the group there, and then either counts its packets, notes it as bad and
 * searches on, or stops at a group cut off by the end of the file.
 */
#include "tools/common/scan.h"

#include "tools/common/recording.h"

namespace urvo::tools {

PictureSize SplitterPictureSize(const StreamFileHeader &h) {
  LONG width = 0, height = 0;
  DerivePictureSize(h, &width, &height);
  return {int(width), int(height)};
}

PictureSize DecoderPictureSize(const StreamFileHeader &h) {
  LONG width = 0, height = 0;
  DeriveDecodedPictureSize(h, &width, &height);
  return {int(width), int(height)};
}

namespace {

// Returns an offset from the start of the file; the walk takes an offset equal to the file's size
// to mean that no start code is left.
size_t FindStartCode(std::span<const uint8_t> file, size_t from) {
  const uint8_t *end = file.data() + file.size();
  return size_t(FindStartCodeIn(file.data() + from, end) - file.data());
}

enum class Walk { kComplete, kIncomplete, kBad };

struct GroupWalk {
  Walk result = Walk::kBad;
  size_t end = 0;
  std::string reason;
};

GroupWalk WalkGroup(std::span<const uint8_t> file, size_t at) {
  const GroupParse parse = ParseGroup(file.data() + at, file.data() + file.size());
  if (parse.nResult == PARSE_INCOMPLETE) return {Walk::kIncomplete, 0, {}};
  if (parse.nResult == PARSE_BAD) {
    char reason[96];
    DescribeGroupFault(parse.fault, reason, sizeof reason);
    return {Walk::kBad, 0, reason};
  }
  return {Walk::kComplete, size_t(parse.group.end - file.data()), {}};
}

}  // namespace

ScanReport ScanRecording(std::span<const uint8_t> file, const StreamFileHeader &header, bool keep_video) {
  ScanReport report;
  size_t cursor = std::min(file.size(), StreamFileHeader::kSize);
  // Adjacent groups leave nothing between them, and such empty ranges are not recorded.
  auto skip = [&](size_t from, size_t to) {
    if (to <= from) return;
    report.skipped.push_back({from, to - from});
    report.bytes_skipped += to - from;
  };
  while (cursor < file.size()) {
    const size_t start = FindStartCode(file, cursor);
    skip(cursor, start);
    if (start == file.size()) break;
    const GroupWalk walk = WalkGroup(file, start);
    if (walk.result == Walk::kIncomplete) {
      report.truncated = true;
      report.truncated_offset = start;
      report.truncated_length = file.size() - start;
      break;
    }
    if (walk.result == Walk::kBad) {
      report.bad_groups.push_back({start, walk.reason});
      // Moving one byte on keeps the search from finding the same start code again. With a bad
      // group at 1000 and the next start code at 1500, the skipped run is 1001 to 1500, 499 bytes.
      cursor = start + 1;  // the rest is resynchronised by the search
      continue;
    }
    const GroupHeader group = GroupHeader::Load(file.data() + start);
    ScannedGroup scanned;
    scanned.offset = start;
    scanned.length = walk.end - start;
    scanned.group_type = group.dwGroupType;
    scanned.group_flag = group.bGroupFlag;
    scanned.frame_rate_code = group.dwFrameRateCode;
    scanned.key = PassesFirstGroupRule(header.wStreamType, group.bGroupFlag, group.dwGroupType);
    const Extent extent{file.data() + start, file.data() + start + GroupHeader::kSize, file.data() + walk.end};
    // NextPacket moves this pointer forward through the group body; the file-level cursor stays
    // put until the group is done.
    const BYTE *cursor_in_group = extent.body;
    Extent packet;
    while (NextPacket(extent, &cursor_in_group, &packet)) {
      if (IsVideoPacketType(LoadLE16(packet.head + PacketHeader::kPacketType))) {
        ++scanned.pictures;
        if (keep_video) report.video.insert(report.video.end(), packet.body, packet.end);
      } else {
        ++scanned.audio_blocks;
      }
    }
    // Both sides are made signed first, so a code below the base gives a negative rate instead of
    // wrapping to a huge one.
    const int fps = int(group.dwFrameRateCode) - int(FRAME_RATE_BASE);
    // Relies on the group being appended only further down: the list is still empty for the first
    // valid group.
    if (report.groups.empty()) {
      report.frames_per_second = fps;
    } else if (fps != report.frames_per_second) {
      ++report.frame_rate_changes;
    }
    // A rate of zero or below adds no time, which also avoids a division by zero.
    if (fps > 0) report.video_seconds += double(scanned.pictures) / fps;
    report.pictures += scanned.pictures;
    report.audio_blocks += scanned.audio_blocks;
    report.groups.push_back(scanned);
    cursor = walk.end;
  }
  // Each audio block lasts 40 ms, so 25 blocks make one second.
  report.audio_seconds = report.audio_blocks * 0.04;
  return report;
}

}  // namespace urvo::tools
