// What the splitter will make of a recording: the demultiplexer itself run
// over the file's stream in the buffers the splitter's input pin reads,
// with its outputs counted instead of passed on and its pauses counted
// instead of slept. The structural walk (scan.h) says what the bytes hold;
// this says what comes out, and the two differ exactly where the
// splitter's recovery from damage costs more than the damage itself.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "demux/records.h"
#include "tools/common/damage.h"

namespace urvo::tools {

// The input pin's buffer size.
constexpr size_t kSplitterBufferSize = 16384;

// One of the splitter's drop lines, placed by the input buffer it was
// written in: the demultiplexer does not say where in the buffer.
struct SplitterDrop {
  DamageLine kind = DamageLine::kNone;
  std::string line;  // as written, bytes outside printable ASCII as \xNN
  std::string why;   // the header or packet complaint just before it, if any
  size_t buffer = 0;         // index of the input buffer
  size_t buffer_offset = 0;  // its first byte, from the start of the file
  size_t buffer_length = 0;
};

struct SplitterReplay {
  bool net_play = false;  // the first buffer's fill-level word reads as net play
  size_t buffers = 0;
  std::vector<size_t> group_offsets;  // delivered groups, from the start of the file
  uint64_t pictures = 0;              // video samples
  uint64_t untimed_pictures = 0;      // of them, sent without times (audio-heavy groups)
  uint64_t audio_blocks = 0;          // audio samples carrying the stream's blocks
  uint64_t silent_audio = 0;          // the made-up block sent before the first group
  DamageCounter damage;
  std::vector<SplitterDrop> drops;  // bad groups, overflows and lost tails, in order
  uint64_t pauses = 0, paused_ms = 0;
  double video_clock = 0, audio_clock = 0;  // seconds: the latest stop time sent on each output

  uint64_t audio_samples() const { return audio_blocks + silent_audio; }
};

// The whole file, header included. Uses the process-wide debug sink while
// it runs (restored afterwards), so it must not run beside a graph.
SplitterReplay ReplayThroughSplitter(std::span<const uint8_t> file, const StreamFileHeader &header);

// Printable form of a debug line: bytes outside ' '..'~' as \xNN.
std::string PrintableLine(std::string_view line);

}  // namespace urvo::tools
