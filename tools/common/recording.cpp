/*
 * Lays a video stream, an audio stream or both out as a recording in memory: one file header, then
 * groups of packets. BuildRecording checks the plan and the sizes of the inputs first, then
 * decides which pictures and audio blocks share a group. GroupWriter appends each group through
 * Begin, AddPacket and End, in that order, and keeps the group list and totals in step with the
 * bytes.
 */
#include "tools/common/recording.h"

#include "tools/common/files.h"

namespace urvo::tools {

std::optional<size_t> AudioBlockSize(DWORD stored) {
  const LONG size = ::AudioFormatBlockSize(::MapAudioFormat(stored));
  if (size <= 0) return std::nullopt;
  return size_t(size);
}

std::string AudioFormatName(DWORD stored) {
  const char *name = ::GetAudioFormatName(::MapAudioFormat(stored));
  return name ? name : "unknown";
}

std::vector<uint8_t> GeneratedAudioBlock(size_t index, size_t size) {
  std::vector<uint8_t> block(size);
  // Depends only on index and position, so the same call gives the same block: byte 5 of block 2
  // is 2 * 31 + 5 * 7 = 97. In blocks of four bytes or more, the index then overwrites the first
  // four.
  for (size_t i = 0; i < size; ++i) block[i] = uint8_t(index * 31 + i * 7);
  if (size >= 4) StoreLE32(block.data(), uint32_t(index));
  return block;
}

void ValidatePlan(const RecordingPlan &plan) {
  const WORD type = plan.header.wStreamType;
  if (type != STREAM_VIDEO && type != STREAM_AUDIO && type != STREAM_BOTH) {
    throw ToolError("stream type " + std::to_string(type) + " is not 4097, 4098 or 4099");
  }
  const bool video = type != STREAM_AUDIO, audio = type != STREAM_VIDEO;
  if (video && (plan.pictures_per_group < 1 || plan.pictures_per_group > int(MAX_PACKETS_PER_GROUP))) {
    throw ToolError("pictures per group must be 1 to 10, not " + std::to_string(plan.pictures_per_group));
  }
  // Beside video, zero audio blocks is allowed. An audio-only plan needs at least one, or the loop
  // in BuildRecording would write empty groups without ever advancing.
  if (audio && plan.audio_blocks_per_group < (video ? 0 : 1)) {
    throw ToolError("audio blocks per group must be at least " + std::string(video ? "0" : "1"));
  }
  // Pictures and audio share one limit, so 6 pictures with 5 audio blocks make 11 packets and are
  // refused although each count is in range alone.
  const int packets = (video ? plan.pictures_per_group : 0) + (audio ? plan.audio_blocks_per_group : 0);
  if (packets > int(MAX_PACKETS_PER_GROUP)) {
    throw ToolError("a group would hold " + std::to_string(packets) +
                    " packets; at most 10 (pictures and audio blocks together) are allowed");
  }
  if (plan.frames_per_second < 1 || plan.frames_per_second > 1000) {
    throw ToolError("frame rate must be 1 to 1000 pictures per second");
  }
  if (video) {
    if (!IsVideoPacketType(plan.key_picture_packet_type) || !IsVideoPacketType(plan.picture_packet_type)) {
      throw ToolError("video packet types must be 4099 to 4101");
    }
  }
  if (audio && !IsAudioPacketType(plan.audio_packet_type)) {
    throw ToolError("the audio packet type must be 4097 or 4098");
  }
  if (audio && !AudioBlockSize(plan.header.dwAudioFormat)) {
    throw ToolError("audio format " + std::to_string(plan.header.dwAudioFormat) + " has no defined block size");
  }
  if (!PassesFirstGroupRule(type, plan.key_group.group_flag, plan.key_group.group_type)) {
    throw ToolError("key group type " + std::to_string(plan.key_group.group_type) + " with flag " +
                    std::to_string(plan.key_group.group_flag) + " fails the first-group rule for stream type " +
                    std::to_string(type) + "; delivery could never start");
  }
  // The mirror of the check above: key groups must pass the rule and other groups must fail it, so
  // that delivery starts only at a key picture. Audio-only recordings skip this, as their groups
  // are all written as key groups.
  if (video && PassesFirstGroupRule(type, plan.other_group.group_flag, plan.other_group.group_type)) {
    throw ToolError("group type " + std::to_string(plan.other_group.group_type) + " with flag " +
                    std::to_string(plan.other_group.group_flag) + " passes the first-group rule for stream type " +
                    std::to_string(type) + "; delivery could resume without a key picture");
  }
}

namespace {

// Writes one group at a time to the end of the recording. It holds references to the recording and
// the plan, so both must outlive it.
class GroupWriter {
 public:
  GroupWriter(Recording &out, const RecordingPlan &plan) : out_(out), plan_(plan) {}

  void Begin(bool key) {
    start_ = out_.bytes.size();
    key_ = key;
    packets_ = pictures_ = audio_ = 0;
    // Leaves room for the group header, which End fills in once the packet count is known.
    out_.bytes.resize(start_ + GroupHeader::kSize);
  }
  void AddPacket(WORD type, std::span<const uint8_t> payload) {
    PacketHeader header;
    header.wPacketType = type;
    header.dwBlockSize = DWORD(payload.size());
    // Positions are kept as offsets, since growing the vector can move its storage and leave a
    // pointer dangling.
    const size_t at = out_.bytes.size();
    out_.bytes.resize(at + PacketHeader::kSize);
    header.Store(out_.bytes.data() + at);
    out_.bytes.insert(out_.bytes.end(), payload.begin(), payload.end());
    ++packets_;
    (IsVideoPacketType(type) ? pictures_ : audio_)++;
  }
  void End() {
    GroupHeader header;
    const GroupValues &values = key_ ? plan_.key_group : plan_.other_group;
    header.bGroupFlag = values.group_flag;
    header.dwGroupType = values.group_type;
    header.dwPacketCount = DWORD(packets_);
    header.dwFrameRateCode = FRAME_RATE_BASE + DWORD(plan_.frames_per_second);
    header.dwQuantValue1 = plan_.quant[0];
    header.dwQuantValue2 = plan_.quant[1];
    header.dwQuantValue3 = plan_.quant[2];
    header.Store(out_.bytes.data() + start_);
    // The size recorded here covers the group header as well as its packets.
    out_.groups.push_back({start_, out_.bytes.size() - start_, pictures_, audio_, key_});
    out_.pictures += pictures_;
    out_.audio_blocks += audio_;
  }

 private:
  Recording &out_;
  const RecordingPlan &plan_;
  size_t start_ = 0;
  bool key_ = false;
  int packets_ = 0, pictures_ = 0, audio_ = 0;
};

}  // namespace

Recording BuildRecording(const RecordingPlan &plan, std::span<const Picture> pictures,
                         std::span<const std::vector<uint8_t>> audio, const std::string &source) {
  ValidatePlan(plan);
  const WORD type = plan.header.wStreamType;
  const bool with_video = type != STREAM_AUDIO, with_audio = type != STREAM_VIDEO;
  // For a stream with both kinds, only the pictures are required; with no audio blocks the groups
  // simply hold pictures.
  if (with_video && pictures.empty()) throw ToolError(source + ": no pictures to record");
  if (type == STREAM_AUDIO && audio.empty()) throw ToolError(source + ": no audio blocks to record");

  for (size_t i = 0; i < (with_video ? pictures.size() : 0); ++i) {
    // The limit itself is already too large, hence >= here and for audio below.
    if (pictures[i].bytes.size() >= MAX_BLOCK_SIZE) {
      throw ToolError(source + ": picture " + std::to_string(i) + " is " + std::to_string(pictures[i].bytes.size()) +
                      " bytes; a packet must be under " + std::to_string(MAX_BLOCK_SIZE) + " bytes");
    }
  }
  for (size_t i = 0; i < (with_audio ? audio.size() : 0); ++i) {
    if (audio[i].size() >= MAX_BLOCK_SIZE) {
      throw ToolError(source + ": audio block " + std::to_string(i) + " is too large for a packet");
    }
  }

  Recording out;
  out.bytes.resize(StreamFileHeader::kSize);
  plan.header.Store(out.bytes.data());
  GroupWriter group(out, plan);
  size_t next_audio = 0;
  const size_t audio_count = with_audio ? audio.size() : 0;

  if (!with_video) {
    while (next_audio < audio_count) {
      group.Begin(true);
      // The last group may be short when the blocks do not divide evenly.
      for (int i = 0; i < plan.audio_blocks_per_group && next_audio < audio_count; ++i) {
        group.AddPacket(plan.audio_packet_type, audio[next_audio++]);
      }
      group.End();
    }
    return out;
  }

  const int per_group = plan.pictures_per_group;
  size_t next = 0;
  while (next < pictures.size()) {
    // A group runs until it is full or the next picture is a key picture.
    size_t count = 1;
    while (count < size_t(per_group) && next + count < pictures.size() && !pictures[next + count].key) ++count;
    // A short group carries its share of audio, rounded up, so the audio
    // keeps pace with the pictures.
    const size_t share = (count * size_t(plan.audio_blocks_per_group) + size_t(per_group) - 1) / size_t(per_group);
    // With 10 pictures and 5 audio blocks to a full group, a group of 3 pictures gets (3 * 5 + 9)
    // / 10 = 2 blocks, or fewer if the audio is running out.
    const size_t blocks = std::min(share, audio_count - next_audio);

    // Only the first picture of a group can be a key picture, because the count above stops before
    // the next one, so it decides the kind of the whole group.
    group.Begin(pictures[next].key);
    // Interleaved as a recorder captures them: each picture followed by the
    // audio that falls in its time, the rest of the audio at the end.
    size_t written_audio = 0;
    for (size_t k = 0; k < count; ++k) {
      const Picture &picture = pictures[next + k];
      group.AddPacket(picture.key ? plan.key_picture_packet_type : plan.picture_packet_type, picture.bytes);
      // The audio due by the end of picture k, rounded up. For 3 pictures and 2 blocks it is 1, 2,
      // 2, giving picture, audio, picture, audio, picture. At the last picture it equals blocks,
      // so the group's full share is written.
      const size_t due = ((k + 1) * blocks + count - 1) / count;
      while (written_audio < due) {
        group.AddPacket(plan.audio_packet_type, audio[next_audio++]);
        ++written_audio;
      }
    }
    group.End();
    next += count;
  }
  // The pictures set the length: audio blocks still unused when they run out are not recorded.
  return out;
}

}  // namespace urvo::tools
