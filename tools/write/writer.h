// urvo-write's command line and what it makes of it: the recording's
// plan, its pictures and its audio blocks, checked against each other
// before anything is written.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/safe_output.h"
#include "tools/common/recording.h"

namespace urvo::write {

struct WriterOptions {
  std::string output, video, audio_file;
  std::string coding = "auto", stream_type, layout = "newer";
  std::optional<DWORD> header_version, resolution, video_standard;
  std::optional<int> width, height, channels, bits, rate, audio_per_group, audio_blocks, fps;
  std::string audio_format = "adpcm";
  bool generate_audio = false;
  bool quiet = false;
  int repeat = 1;
  urvo::app::Overwrite overwrite = urvo::app::Overwrite::kRefuse;
  urvo::tools::RecordingPlan plan;
  std::string print;  // --help or --version text
};

// Throws urvo::app::UsageError.
WriterOptions ParseWriterOptions(const std::vector<std::string> &args);

// Reads the inputs and builds the recording; throws ToolError naming the
// input and the reason (a size that differs from the header, B pictures,
// a frame rate no code holds, ...).
urvo::tools::Recording MakeRecording(WriterOptions &options);

}  // namespace urvo::write
