// urvo-write: makes a recorded file from a video elementary stream and,
// optionally, audio blocks.
#include <cstdio>

#include "app/cli.h"
#include "app/safe_output.h"
#include "tools/write/writer.h"

// Parses the arguments, registers the input and output names with an output plan, builds the whole
// recording in memory and only then writes it, so an error thrown by MakeRecording leaves the
// output untouched.
int main(int argc, char **argv) {
  return urvo::app::RunTool("urvo-write", argc, argv, [](const std::vector<std::string> &args) {
    urvo::write::WriterOptions o = urvo::write::ParseWriterOptions(args);
    if (!o.print.empty()) return std::fputs(o.print.c_str(), stdout), urvo::app::kExitOk;
    urvo::app::OutputPlan plan(o.overwrite);
    if (!o.video.empty()) plan.AddInput(o.video, "the video stream");
    if (!o.audio_file.empty()) plan.AddInput(o.audio_file, "the audio file");
    plan.AddOutput(o.output, "-o");
    plan.Check();
    const urvo::tools::Recording recording = urvo::write::MakeRecording(o);
    urvo::app::WriteWholeFile(o.output, recording.bytes);
    // The summary goes to stderr because "-o -" sends the recording itself to standard output.
    if (!o.quiet)
      std::fprintf(stderr, "urvo-write: %s: %zu groups, %d pictures, %d audio blocks\n",
                 urvo::app::DisplayName(o.output).c_str(), recording.groups.size(), recording.pictures,
                 recording.audio_blocks);
    return urvo::app::kExitOk;
  });
}
