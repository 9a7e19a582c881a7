// urvo-play: plays a recording through the filter graph and writes what
// the splitter and the decoder deliver, or shows one or more recordings
// in a window.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app/batch.h"
#include "app/cli.h"
#include "app/parallel_run.h"
#include "app/session.h"
#include "app/summary.h"
#include "app/window_play.h"
#include "tools/common/files.h"
#include "tools/common/scan.h"
#include "tools/play/options.h"

using namespace urvo::app;
using urvo::play::PlayOptions;

namespace {

// Copies the options one recording's session needs. Output paths are left out, since AddOutputs
// attaches those, and the recording is passed separately because grids and batches call this once
// for each of theirs.
SessionConfig ConfigFor(const PlayOptions &o, const std::string &recording) {
  SessionConfig config;
  config.recording = recording;
  config.net = o.net;
  config.net_level = o.net_level;
  config.trim = o.trim;
  config.realtime = o.realtime;
  config.registry_path = o.registry;
  config.module_dir = o.module_dir;
  config.format = o.format;
  config.bottom_up = o.bottom_up;
  config.debug = o.debug;
  // With neither registry option the config keeps its default choice. The option parser refuses
  // both together, so the order of these two tests does not matter in practice.
  if (!o.registry.empty()) config.registry = RegistryChoice::kFile;
  if (o.user_registry) config.registry = RegistryChoice::kUser;
  config.follow = o.follow;
  config.follow_timeout_ms = o.follow_timeout_ms;
  return config;
}

void AddOutputs(const PlayOptions &o, PlaybackSession &session) {
  if (!o.output.empty()) {
    // The -o path gets exactly one writer: a container takes precedence, then YUV4MPEG2, and raw
    // pictures are what remains.
    if (o.container != MUX_NONE) session.SetContainerOutput(std::make_unique<ContainerOutput>(o.output, o.container));
    else if (o.output_y4m) session.AddPictureOutput(std::make_unique<Y4mOutput>(o.output, o.format));
    else session.AddPictureOutput(std::make_unique<RawOutput>(o.output));
  }
  if (!o.snapshot.empty()) session.AddPictureOutput(std::make_unique<SnapshotOutput>(o.snapshot, o.snapshot_at));
  if (!o.audio.empty()) session.SetAudioOutput(std::make_unique<AudioOutput>(o.audio));
  if (!o.timestamps.empty()) session.SetTimestampOutput(std::make_unique<TimestampOutput>(o.timestamps));
}

// Whether the environment names a display at all; SDL is asked only then,
// so that a run without one counts as it always has.
bool DisplayNamed() {
  // A variable that is set but empty counts as not naming a display.
  for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"})
    if (const char *v = std::getenv(name); v && *v) return true;
  return false;
}

// Decides between the window and a plain run. A forced window, or several recordings, must have a
// display or the run fails; a single recording in automatic mode falls back quietly to a run
// without one. Batches have already branched off in main, so several recordings here mean a
// side-by-side grid.
bool WantsWindow(const PlayOptions &o) {
  if (o.window == PlayOptions::Window::kForce || o.recordings.size() > 1) {
    std::string why;
    if (!WindowDisplayPresent(&why)) {
      // The reason may span lines; it is flattened so that the error stays on one line.
      for (char &c : why)
        if (c == '\n') c = ' ';
      throw urvo::tools::ToolError("no display for a window (" + why + ")");
    }
    return true;
  }
  const bool outputs = !o.output.empty() || !o.audio.empty() || !o.timestamps.empty() || !o.snapshot.empty();
  // The order of the tests matters: the display is probed only when no output was asked for and
  // the environment names one.
  return o.window == PlayOptions::Window::kAuto && !outputs && DisplayNamed() && WindowDisplayPresent(nullptr);
}

// Plays one recording, or a grid of them, in one window. It builds a session and a cell for each,
// hands the cells to PlayInWindow and reduces the outcomes to one exit code.
int PlayWindow(const PlayOptions &o) {
  const TrimRequest &t = o.trim;
  if (t.start || t.seek_percent || t.duration || t.frames)
    throw UsageError("-ss, -t, --frames and --seek choose what file outputs get; in the window the keys seek");
  if (o.container != MUX_NONE)
    throw UsageError("a container export takes the recording's coded video, which then reaches no window");
  // One recording is checked before the window opens; in a grid a bad one
  // is marked in its cell and the others play.
  if (o.recordings.size() == 1) CheckRecording(o.recording);
  // The sessions own what the cells merely point to, so this vector must live until PlayInWindow
  // returns. Holding them by unique_ptr keeps those pointers valid while the vector grows.
  std::vector<std::unique_ptr<PlaybackSession>> sessions;
  std::vector<WindowCell> cells;
  for (const std::string &recording : o.recordings) {
    sessions.push_back(std::make_unique<PlaybackSession>(ConfigFor(o, recording)));
    // Paths are used as given here, so only a lone recording may have outputs; two sessions would
    // write to the same file.
    if (o.recordings.size() == 1) AddOutputs(o, *sessions.back());
    WindowCell cell{recording, sessions.back().get(), 0, 0};
    try {
      // The size comes from the header as the decoder derives it. If the check throws, the cell
      // keeps 0 by 0 and is still added, so the other recordings play.
      const auto size = urvo::tools::DecoderPictureSize(CheckRecording(recording));
      cell.width = int(size.width);
      cell.height = int(size.height);
    } catch (const std::exception &) {
      // Its session says why.
    }
    cells.push_back(cell);
  }
  WindowPlayOptions options;
  if (const char *script = std::getenv("URVO_PLAY_SCRIPT"); script && *script) options.script = script;
  options.following = o.follow;

  if (o.jobs > 1)
    std::fprintf(stderr, "urvo-play: --jobs %u: one graph: a window shows the pictures at the splitter's times\n", o.jobs);
  CancelToken cancel;
  SignalGuard signals(&cancel);
  const std::vector<WindowCellOutcome> outcomes = PlayInWindow(cells, options, &cancel);
  bool failed = false;
  int signal = -1;
  for (const WindowCellOutcome &out : outcomes) {
    // A cell without a result counts as a failure but does not stop the summaries of the others.
    if (!out.result) {
      failed = true;
      continue;
    }
    if (!o.quiet) std::fputs(FormatSummary(*out.result).c_str(), stderr);
    if (out.result->cancelled_by > 0) signal = out.result->cancelled_by;
  }
  // A signal outranks a failed cell in the exit code.
  if (signal > 0) return ExitCodeForSignal(signal);
  return failed ? kExitFailure : kExitOk;
}

// Many recordings to outputs named by patterns, several at once.
int PlayBatch(const PlayOptions &o) {
  const std::vector<std::string> recordings = GatherRecordings(o.recordings, o.batch_list, o.recursive);
  std::vector<BatchOutputSpec> specs;
  // The option names double as keys: the session factory below looks up each expanded path under
  // the same text.
  for (const auto &[what, path] : {std::pair{"-o", o.output}, {"--audio", o.audio}, {"--timestamps", o.timestamps},
                                   {"--snapshot", o.snapshot}})
    if (!path.empty()) specs.push_back({what, path});
  const BatchPlan plan = PlanBatch(recordings, specs, o.item, o.report);
  BatchSettings settings;
  settings.overwrite = o.overwrite;
  // Recordings at once and graphs for each share the CPUs: --jobs,
  // when given, sets how many workers fit; without it each recording
  // gets what the workers leave (one graph when they take every CPU).
  settings.workers = BatchWorkers(o.workers, o.jobs ? o.jobs : 1, o.jobs != 0, CpuCount());
  settings.jobs = o.jobs ? o.jobs : DefaultJobs(settings.workers);
  settings.report = o.report;
  settings.quiet = o.quiet;
  // The progress line is rewritten in place, so it is shown only when standard error is a
  // terminal.
  settings.progress = !o.quiet && isatty(STDERR_FILENO);
  CancelToken cancel;
  SignalGuard signals(&cancel);
  // Builds the session for one recording from a copy of the options in which the output patterns
  // are replaced by that recording's own paths. An output missing from the map becomes an empty
  // path, which AddOutputs passes over.
  auto make = [&o](const std::string &recording, const std::map<std::string, std::string> &outputs) {
    PlayOptions one = o;
    auto path = [&](const char *what) { const auto at = outputs.find(what); return at == outputs.end() ? "" : at->second; };
    one.output = path("-o");
    one.audio = path("--audio");
    one.timestamps = path("--timestamps");
    one.snapshot = path("--snapshot");
    auto session = std::make_unique<PlaybackSession>(ConfigFor(o, recording));
    AddOutputs(one, *session);
    return session;
  };
  return RunBatch(plan, settings, make, &cancel).exit_code;
}

}  // namespace

// Parses the options and picks one of three ways to run: a batch, a window, or a single recording
// played to outputs or just counted. The batch branches off before the output check because its
// output names may still be patterns.
int main(int argc, char **argv) {
  return RunTool("urvo-play", argc, argv, [](const std::vector<std::string> &args) {
    const PlayOptions o = urvo::play::ParseOptions(args);
    // The comma operator prints the text first and then yields kExitOk as the result.
    if (!o.print.empty()) return std::fputs(o.print.c_str(), stdout), kExitOk;
    SetLibraryLogging(o.debug);
    if (o.batch) return PlayBatch(o);

    // Every output is checked before anything is opened or loaded.
    OutputPlan plan(o.overwrite);
    for (const std::string &recording : o.recordings) plan.AddInput(recording);
    if (!o.output.empty()) plan.AddOutput(o.output, "-o");
    if (!o.audio.empty()) plan.AddOutput(o.audio, "--audio");
    if (!o.timestamps.empty()) plan.AddOutput(o.timestamps, "--timestamps");
    if (!o.snapshot.empty()) plan.AddOutput(o.snapshot, "--snapshot");
    plan.Check();

    if (WantsWindow(o)) return PlayWindow(o);

    SessionConfig config = ConfigFor(o, o.recording);
    const bool progress = !o.quiet && isatty(STDERR_FILENO);
    // Pictures are counted during the run only for the progress line.
    config.count_pictures = progress;
    // A factory rather than a single session, because PlayWithJobs may run several graphs and each
    // needs its own session and outputs.
    const auto make = [&] {
      auto session = std::make_unique<PlaybackSession>(config);
      AddOutputs(o, *session);
      return session;
    };
    // Stays empty when there is no progress line to draw.
    ProgressFn show;
    if (progress)
      show = [](const SessionProgress &p) {
        std::fprintf(stderr, "\r%s ", FormatProgress(p.fraction, p.pictures, p.wall_seconds, p.stream_seconds).c_str());
        std::fflush(stderr);
      };

    CancelToken cancel;
    SignalGuard signals(&cancel);
    SessionResult result;
    try {
      result = PlayWithJobs(make, o.jobs ? o.jobs : DefaultJobs(), &cancel, show);
    } catch (const std::exception &e) {
      // Returns to the start of the line and erases it, so the message does not land on leftover
      // progress text.
      if (progress) std::fputs("\r\033[K", stderr);
      // Without a signal this is a real error and goes on to the caller; with one, the exit code
      // reports the signal.
      if (!cancel.cancelled()) throw;
      // Stopped by a signal before the graph ran (a FIFO's open, say).
      std::fprintf(stderr, "urvo-play: %s\n", e.what());
      return ExitCodeForSignal(cancel.signal_number());
    }
    if (progress) std::fputs("\r\033[K", stderr);
    // Only someone who asked for more than one graph is told why one was used; the default stays
    // silent.
    if (o.jobs > 1 && !result.one_graph_because.empty())
      std::fprintf(stderr, "urvo-play: --jobs %u: one graph: %s\n", o.jobs, result.one_graph_because.c_str());
    if (!o.quiet) std::fputs(FormatSummary(result).c_str(), stderr);
    return result.cancelled_by > 0 ? ExitCodeForSignal(result.cancelled_by) : kExitOk;
  });
}
