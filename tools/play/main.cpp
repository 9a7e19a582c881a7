// urvo-play: plays a recording through the filter graph and writes what
// the splitter and the decoder deliver.
#include <unistd.h>

#include <cstdio>

#include "app/cli.h"
#include "app/session.h"
#include "app/summary.h"
#include "tools/play/options.h"

using namespace urvo::app;

int main(int argc, char **argv) {
  return RunTool("urvo-play", argc, argv, [](const std::vector<std::string> &args) {
    const urvo::play::PlayOptions o = urvo::play::ParseOptions(args);
    if (!o.print.empty()) return std::fputs(o.print.c_str(), stdout), kExitOk;
    SetLibraryLogging(o.debug);

    // Every output is checked before anything is opened or loaded.
    OutputPlan plan(o.overwrite);
    plan.AddInput(o.recording);
    if (!o.output.empty()) plan.AddOutput(o.output, "-o");
    if (!o.audio.empty()) plan.AddOutput(o.audio, "--audio");
    if (!o.timestamps.empty()) plan.AddOutput(o.timestamps, "--timestamps");
    if (!o.snapshot.empty()) plan.AddOutput(o.snapshot, "--snapshot");
    plan.Check();

    SessionConfig config;
    config.recording = o.recording;
    config.net = o.net;
    config.net_level = o.net_level;
    config.trim = o.trim;
    config.realtime = o.realtime;
    config.registry_path = o.registry;
    config.module_dir = o.module_dir;
    config.format = o.format;
    config.bottom_up = o.bottom_up;
    config.debug = o.debug;
    if (!o.registry.empty()) config.registry = RegistryChoice::kFile;
    if (o.user_registry) config.registry = RegistryChoice::kUser;
    const bool progress = !o.quiet && isatty(STDERR_FILENO);
    config.count_pictures = progress;
    PlaybackSession session(config);
    if (!o.output.empty()) {
      if (o.container != MUX_NONE) session.SetContainerOutput(std::make_unique<ContainerOutput>(o.output, o.container));
      else if (o.output_y4m) session.AddPictureOutput(std::make_unique<Y4mOutput>(o.output, o.format));
      else session.AddPictureOutput(std::make_unique<RawOutput>(o.output));
    }
    if (!o.snapshot.empty()) session.AddPictureOutput(std::make_unique<SnapshotOutput>(o.snapshot, o.snapshot_at));
    if (!o.audio.empty()) session.SetAudioOutput(std::make_unique<AudioOutput>(o.audio));
    if (!o.timestamps.empty()) session.SetTimestampOutput(std::make_unique<TimestampOutput>(o.timestamps));
    if (progress)
      session.SetProgress([](const SessionProgress &p) {
        std::fprintf(stderr, "\r%s ", FormatProgress(p.fraction, p.pictures, p.wall_seconds, p.stream_seconds).c_str());
        std::fflush(stderr);
      });

    CancelToken cancel;
    SignalGuard signals(&cancel);
    SessionResult result;
    try {
      result = session.Run(&cancel);
    } catch (const std::exception &e) {
      if (progress) std::fputs("\r\033[K", stderr);
      if (!cancel.cancelled()) throw;
      // Stopped by a signal before the graph ran (a FIFO's open, say).
      std::fprintf(stderr, "urvo-play: %s\n", e.what());
      return ExitCodeForSignal(cancel.signal_number());
    }
    if (progress) std::fputs("\r\033[K", stderr);
    if (!o.quiet) std::fputs(FormatSummary(result).c_str(), stderr);
    return result.cancelled_by > 0 ? ExitCodeForSignal(result.cancelled_by) : kExitOk;
  });
}
