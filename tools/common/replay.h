// What the splitter will make of a recording: the demultiplexer itself run
// over the file's stream in the buffers the splitter's input pin reads,
// with its outputs counted instead of passed on and no pauses taken. The
// structural walk (scan.h) says what the bytes hold; this says what comes
// out, and the demultiplexer's own statistics say what it met on the way.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "demux/records.h"
#include "demux/statistics.h"

namespace urvo::tools {

// The input pin's buffer size.
constexpr size_t kSplitterBufferSize = 16384;

struct SplitterReplay {
  bool net_play = false;  // the first buffer's fill-level word reads as net play
  size_t buffers = 0;
  std::vector<size_t> group_offsets;  // delivered groups, from the start of the file
  uint64_t pictures = 0;              // video samples
  uint64_t untimed_pictures = 0;      // of them, sent without times (audio-heavy groups)
  uint64_t audio_blocks = 0;          // audio samples carrying the stream's blocks
  uint64_t silent_audio = 0;          // the made-up block sent before the first group
  uint64_t pauses = 0, paused_ms = 0; // the pauses the splitter's pacing would take
  double video_clock = 0, audio_clock = 0;  // seconds: the latest stop time sent on each output
  // The demultiplexer's record; its offsets count from the stream's first
  // byte (file byte 40).
  DemuxStatistics statistics;

  uint64_t audio_samples() const { return audio_blocks + silent_audio; }
};

// The whole file, header included. The demultiplexer's debug lines are
// discarded; nothing process-wide is touched, so it may run beside a graph.
SplitterReplay ReplayThroughSplitter(std::span<const uint8_t> file, const StreamFileHeader &header);

// A bad group's reason in words ("packet 2 has type 4200").
std::string FaultText(const GroupFault &fault);

}  // namespace urvo::tools
