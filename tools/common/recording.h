// Building recorded files: the 40-byte StreamFileHeader followed directly
// by the stream of groups. Used by urvo-write, by tests and by benchmarks
// that need recordings of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "demux/format.h"
#include "demux/records.h"
#include "tools/common/elementary.h"

namespace urvo::tools {

// Bytes in one 40 ms audio block, by the audio format code as stored in the
// header (stored 0 and 4099 are aliases of ADPCM and G.722 at 24 kbit/s);
// nullopt for a code with no defined block.
std::optional<size_t> AudioBlockSize(DWORD stored_format);
using ::MapAudioFormat;
std::string AudioFormatName(DWORD stored_format);  // "audio_adpcm", ..., or "unknown"

// The first-group rule: whether delivery may (re)start at this group.
using ::PassesFirstGroupRule;

// A generated audio block: its first four bytes hold the block's index
// (little-endian), the rest a pattern of that index, so tests can tell
// blocks apart and check their order.
std::vector<uint8_t> GeneratedAudioBlock(size_t index, size_t size);

struct GroupValues {
  DWORD group_type = 0;
  BYTE group_flag = 0;
};

struct RecordingPlan {
  StreamFileHeader header;
  int pictures_per_group = 5;      // 1..10; a key picture always starts a new group
  int audio_blocks_per_group = 5;  // in a group of pictures_per_group pictures
  int frames_per_second = 25;      // dwFrameRateCode = 4096 + this
  // Groups that begin with a key picture (and audio-only groups) must pass
  // the first-group rule; all other groups must fail it.
  GroupValues key_group{4097, 1};
  GroupValues other_group{4099, 0};
  DWORD quant[3] = {0, 0, 0};
  WORD key_picture_packet_type = 4099;
  WORD picture_packet_type = 4100;
  WORD audio_packet_type = 4097;
};

// Per-group facts the builder decided, for tests and for damaging copies.
struct GroupLayout {
  size_t offset = 0;  // from the start of the file
  size_t length = 0;
  int pictures = 0;
  int audio_blocks = 0;
  bool key = false;  // passes the first-group rule
};

struct Recording {
  std::vector<uint8_t> bytes;  // header + groups
  std::vector<GroupLayout> groups;
  int pictures = 0;
  int audio_blocks = 0;
};

// Builds the whole recording. `pictures` is ignored for an audio-only
// stream and `audio` for a video-only one. With video, audio blocks are
// spread over the groups by the per-group count until either runs out;
// audio-only streams put audio_blocks_per_group blocks in each group.
// Throws ToolError naming `source` when the plan cannot be honoured.
Recording BuildRecording(const RecordingPlan &plan, std::span<const Picture> pictures,
                         std::span<const std::vector<uint8_t>> audio, const std::string &source);

// Checks the plan on its own (ranges, packet limit, group values against
// the first-group rule); throws ToolError with the reason.
void ValidatePlan(const RecordingPlan &plan);

}  // namespace urvo::tools
