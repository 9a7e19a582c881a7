#include "tools/common/scan.h"

#include "tools/common/recording.h"

namespace urvo::tools {

PictureSize SplitterPictureSize(const StreamFileHeader &h) {
  if (h.IsNewerLayout()) return {h.wWidth(), h.wHeight()};
  const bool tall = h.wVideoStandard == 4097;
  const int base = tall ? 288 : 240;
  switch (h.dwResolution) {
    case 4098: return {176, base / 2};
    case 4099:
    case 4100: return {704, base * 2};
    case 4104: return {528, tall ? 384 : 320};
    default: return {352, base};
  }
}

PictureSize DecoderPictureSize(const StreamFileHeader &h) {
  PictureSize size = SplitterPictureSize(h);
  if (h.IsNewerLayout() && size.width == 704 && (size.height == 288 || size.height == 240)) size.height *= 2;
  return size;
}

bool IsFieldMode(const StreamFileHeader &h) {
  if (h.IsNewerLayout()) return h.wWidth() == 704 && (h.wHeight() == 288 || h.wHeight() == 240);
  return h.dwResolution == 4100;
}

namespace {

bool IsStartCode(std::span<const uint8_t> file, size_t at) {
  return at + 4 <= file.size() && LoadLE32(file.data() + at) == GROUP_START_CODE;
}

size_t FindStartCode(std::span<const uint8_t> file, size_t from) {
  while (from + 4 <= file.size() && !IsStartCode(file, from)) ++from;
  return from + 4 <= file.size() ? from : file.size();
}

enum class Walk { kComplete, kIncomplete, kBad };

struct GroupWalk {
  Walk result = Walk::kBad;
  size_t end = 0;
  std::string reason;
};

// The same checks, in the same order, as the splitter's group scan.
GroupWalk WalkGroup(std::span<const uint8_t> file, size_t at) {
  if (file.size() - at < GroupHeader::kSize) return {Walk::kIncomplete, 0, {}};
  const GroupHeader header = GroupHeader::Load(file.data() + at);
  if (header.PacketCount() > MAX_PACKETS_PER_GROUP) {
    return {Walk::kBad, 0, std::to_string(header.PacketCount()) + " packets (at most 10)"};
  }
  size_t p = at + GroupHeader::kSize;
  for (DWORD i = 0; i < header.PacketCount(); ++i) {
    if (file.size() - p < PacketHeader::kSize) return {Walk::kIncomplete, 0, {}};
    const PacketHeader packet = PacketHeader::Load(file.data() + p);
    if (!IsVideoPacketType(packet.wPacketType) && !IsAudioPacketType(packet.wPacketType)) {
      return {Walk::kBad, 0, "packet " + std::to_string(i) + " has type " + std::to_string(packet.wPacketType)};
    }
    if (packet.dwBlockSize >= MAX_BLOCK_SIZE) {
      return {Walk::kBad, 0, "packet " + std::to_string(i) + " has block size " + std::to_string(packet.dwBlockSize)};
    }
    if (file.size() - p - PacketHeader::kSize < packet.dwBlockSize) return {Walk::kIncomplete, 0, {}};
    p += PacketHeader::kSize + packet.dwBlockSize;
  }
  return {Walk::kComplete, p, {}};
}

}  // namespace

ScanReport ScanRecording(std::span<const uint8_t> file, const StreamFileHeader &header, bool keep_video) {
  ScanReport report;
  size_t cursor = std::min(file.size(), StreamFileHeader::kSize);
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
    size_t p = start + GroupHeader::kSize;
    for (DWORD i = 0; i < group.PacketCount(); ++i) {
      const PacketHeader packet = PacketHeader::Load(file.data() + p);
      const uint8_t *payload = file.data() + p + PacketHeader::kSize;
      if (IsVideoPacketType(packet.wPacketType)) {
        ++scanned.pictures;
        if (keep_video) report.video.insert(report.video.end(), payload, payload + packet.dwBlockSize);
      } else {
        ++scanned.audio_blocks;
      }
      p += PacketHeader::kSize + packet.dwBlockSize;
    }
    const int fps = int(group.dwFrameRateCode) - int(FRAME_RATE_BASE);
    if (report.groups.empty()) {
      report.frames_per_second = fps;
    } else if (fps != report.frames_per_second) {
      ++report.frame_rate_changes;
    }
    if (fps > 0) report.video_seconds += double(scanned.pictures) / fps;
    report.pictures += scanned.pictures;
    report.audio_blocks += scanned.audio_blocks;
    report.groups.push_back(scanned);
    cursor = walk.end;
  }
  report.audio_seconds = report.audio_blocks * 0.04;
  return report;
}

}  // namespace urvo::tools
