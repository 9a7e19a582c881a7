// The player's command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/picture.h"
#include "app/run_plan.h"
#include "app/safe_output.h"
#include "io/mux_container.h"

namespace urvo::play {

using urvo::app::PixelFormat;

struct PlayOptions {
  std::string recording;                // the first of them
  std::vector<std::string> recordings;  // one, up to 16 for a grid in the window, or a batch's
  std::optional<PixelFormat> format;  // none: what the outputs want, else the decoder's first offer
  std::string output;                  // "" none, "-" standard output
  bool output_y4m = false;             // --y4m, --container y4m, or the output name ends in .y4m
  MUX_CONTAINER container = MUX_NONE;  // --container mkv|mp4|mov, or the output name's extension
  bool bottom_up = false;              // raw RGB rows in the bitmap order
  std::string audio;
  std::string timestamps;
  std::string snapshot;
  long long snapshot_at = 0;
  bool net = false;
  std::string net_level = "const:204800";  // neither slows nor hurries the stream
  urvo::app::TrimRequest trim;  // -ss, --seek, -t, --frames
  bool realtime = false;        // keep the splitter's pacing for every output
  enum class Window { kAuto, kForce, kNone } window = Window::kAuto;
  bool follow = false;
  unsigned follow_timeout_ms = 3000;
  unsigned jobs = 0;  // --jobs: graphs at once for one recording's picture outputs; 0 not given
  bool debug = false;
  bool quiet = false;
  urvo::app::Overwrite overwrite = urvo::app::Overwrite::kRefuse;
  std::string registry;        // "" a private one for this run
  bool user_registry = false;  // the user's own registry
  std::string module_dir;      // "" beside the binary
  std::string print;           // --help or --version text: print it and exit 0
  // A batch (app/batch.h): several recordings with outputs, an output
  // pattern, a list, a folder, or any of the batch's own options.
  bool batch = false;
  std::string batch_list;           // --batch LIST, "-" standard input
  bool recursive = false;           // folders among the recordings
  std::optional<unsigned> workers;  // recordings at once; none: app/batch.h BatchWorkers
  std::string report;               // --report FILE (JSON)
  std::optional<size_t> item;       // --item N: only the N-th recording of the batch
};

// Throws urvo::app::UsageError with the reason (the caller adds the hint),
// and ToolError for an output named as a container the player does not
// write (clip.avi), which would otherwise get raw pictures under that name.
PlayOptions ParseOptions(const std::vector<std::string> &args);

}  // namespace urvo::play
