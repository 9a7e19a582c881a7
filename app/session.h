// One playback of one recording through its own filter graph: the
// session owns everything the run needs (a registry, the registered
// modules, the graph, the sinks, the outputs, a debug sink) and shares
// nothing process-wide with another session, so several can run at once
// on several threads. The tools only fill in a SessionConfig, add
// outputs, run it and report what it returns.
//
// Order of a run: the recording is checked (a FIFO, device or folder is
// refused before it is opened); a trim or a snapshot past the first
// picture is planned over the recording's groups (app/run_plan.h); the
// registry is set up; the modules are registered through the framework's
// module loading; the graph is built (source, the splitter and the
// decoder found through the mapper, two sinks; or the mux sink in place
// of the decoder for a container export) with the pictures format the
// outputs want; only then are the outputs opened, the graph run until
// every output has what it asked for, to its end or to a cancel, and the
// outputs finished. Any failure before the end leaves no output behind.
//
// The splitter's pacing (its pauses before untimed pictures) is off
// unless something plays in real time: net play, an output that says so,
// or SessionConfig::realtime.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/container_output.h"
#include "app/outputs.h"
#include "app/run_plan.h"
#include "demux/records.h"
#include "app/picture.h"
#include "app/recording_check.h"
#include "app/session_control.h"
#include "app/session_registry.h"
#include "app/signals.h"
#include "demux/statistics.h"

namespace urvo::app {

struct SessionConfig {
  std::string recording;
  bool net = false;
  std::string net_level = "const:204800";  // neither slows nor hurries the stream
  TrimRequest trim;                        // -ss, --seek, -t, --frames
  bool realtime = false;                   // keep the splitter's pacing whatever the outputs
  RegistryChoice registry = RegistryChoice::kPrivate;
  std::string registry_path;
  std::string module_dir;                  // "" beside the program, then ../lib
  std::optional<PixelFormat> format;       // none: what the outputs want, else the decoder's first offer
  bool bottom_up = false;                  // RGB rows in the bitmap order
  bool debug = false;                      // the filters' debug lines on stderr
  bool count_pictures = false;             // walk a small recording whole for the progress fraction
  bool follow = false;                     // read on as the file grows
  unsigned follow_timeout_ms = 3000;       // ...until it has not grown for this long

  // One segment of a recording played by several graphs at once
  // (app/parallel_run.h): the source serves stream bytes [start_byte,
  // end_byte), a key group's first byte to another's, whose first picture
  // is `first_picture` of a whole run; pictures from `end_picture` on go
  // nowhere and end the run. No trim applies, and a segment that decodes
  // nothing is no failure of its own: the whole run is judged.
  struct Segment {
    int64_t start_byte = 0;
    int64_t end_byte = -1;  // -1: to the end of the stream
    uint64_t first_picture = 0;
    std::optional<uint64_t> end_picture;
  };
  std::optional<Segment> segment;
};

struct SessionProgress {
  double fraction = 0;  // of the recording
  uint64_t pictures = 0;
  double wall_seconds = 0;
  double stream_seconds = 0;
};
using ProgressFn = std::function<void(const SessionProgress &)>;

struct SessionResult {
  std::string recording;
  bool net = false;
  double seek_percent = -1;  // as asked; -1 without --seek
  bool paced = true;         // the splitter took its pauses
  // Where a planned run (a trim, or a snapshot past the first picture)
  // started and what its outputs took, in a whole run's numbering and
  // times; `planned` false for a run from the start with no trim.
  bool planned = false;
  RunPlan plan;
  uint64_t covered_first = 0, covered_pictures = 0;  // pictures the outputs took
  int64_t covered_from = 0, covered_to = 0;          // their times in a whole run
  bool container = false;                            // a container export
  bool ended_early = false;  // stopped once every output had its pictures, before the stream's end
  std::string format;  // what the decoder delivered; "" without video
  int width = 0, height = 0;
  uint64_t pictures = 0;        // delivered to the outputs
  uint64_t untimed_pictures = 0;
  uint64_t audio_blocks = 0;   // the recording's own blocks
  uint64_t filler_blocks = 0;  // the block the splitter makes up before the first group
  double duration_seconds = 0;
  double wall_seconds = 0;
  // The splitter's own record (IUrvoSplitterControl): groups, damage,
  // bytes skipped, pauses; absent when the splitter offers none.
  bool have_splitter_counts = false;
  DemuxStatistics splitter;
  // The decoder's own counts (IUrvoDecoderControl); absent when the
  // decoder offers none.
  bool have_decoder_counts = false;
  int64_t groups_decoded = 0, groups_failed = 0, faults_caught = 0;
  int64_t pictures_decoded = 0, pictures_undecoded = 0;
  std::vector<std::string> outputs;  // "what: path" lines
  std::vector<std::string> notes;    // what was left undone, on a cancel
  int cancelled_by = -1;             // the signal that stopped the run (0: a cancel without one)
  // Several graphs at once (app/parallel_run.h): how many played how
  // many segments; or why the run took one graph after all.
  unsigned graphs = 1;
  size_t segments = 0;
  std::string one_graph_because;
  // A segment's first group failed in the engine (counted before its
  // first picture went out): a whole run would have had the pictures
  // before it in the engine.
  bool first_group_failed = false;
};

class PlaybackSession {
 public:
  explicit PlaybackSession(SessionConfig config);
  ~PlaybackSession();
  PlaybackSession(const PlaybackSession &) = delete;
  PlaybackSession &operator=(const PlaybackSession &) = delete;

  void AddPictureOutput(std::unique_ptr<PictureOutput> output);
  // The coded video into a container, in place of decoded pictures: no
  // picture output can run beside it.
  void SetContainerOutput(std::unique_ptr<ContainerOutput> output);
  void SetAudioOutput(std::unique_ptr<AudioOutput> output);
  void SetTimestampOutput(std::unique_ptr<TimestampOutput> output);
  // Called about every 200 ms on the thread that runs the session.
  void SetProgress(ProgressFn fn);
  // The pictures go to the video renderer, which presents them into
  // `presenter` at their times (the picture outputs still get each one as
  // it arrives); YV12 unless the format asked for is UYVY.
  void SetPresenter(IPicturePresenter *presenter);
  // Another thread starts and steers the graph (app/session_control.h);
  // the control outlives the run.
  void SetControl(SessionControl *control);
  // A cancelled run keeps none of its outputs (every temporary goes), as
  // a batch wants: a re-run then redoes the recording whole. By default
  // a cancelled run keeps what was delivered.
  void DropOutputsOnCancel() { drop_on_cancel_ = true; }
  bool drops_outputs_on_cancel() const { return drop_on_cancel_; }

  // Plays the recording to its end or until `cancel` (may be null) is
  // set. Throws ToolError naming the file and the reason; a damaged
  // recording is not an error, a recording with video of which nothing
  // could be decoded is.
  SessionResult Run(const CancelToken *cancel);

  // What the run writes besides pictures, for a caller that splits it
  // between several graphs (app/parallel_run.h): "" when it takes only
  // picture outputs, else what needs one graph's clocks.
  std::string OneGraphOutputs() const;
  const SessionConfig &config() const { return config_; }
  // Hands the picture outputs over (before Run).
  std::vector<std::unique_ptr<PictureOutput>> TakePictureOutputs() { return std::move(pictures_); }
  const std::vector<std::unique_ptr<PictureOutput>> &picture_outputs() const { return pictures_; }

 private:
  SessionConfig config_;
  std::vector<std::unique_ptr<PictureOutput>> pictures_;
  std::unique_ptr<ContainerOutput> container_;
  std::unique_ptr<AudioOutput> audio_;
  std::unique_ptr<TimestampOutput> timestamps_;
  ProgressFn progress_;
  IPicturePresenter *presenter_ = nullptr;
  SessionControl *control_ = nullptr;
  bool drop_on_cancel_ = false;
};

// libavcodec's own log lines reach stderr only when `debug`; process-wide.
void SetLibraryLogging(bool debug);

}  // namespace urvo::app
