// urvo-probe: what a recorded file's header says and what its stream holds.
#include <iostream>

#include "app/cli.h"
#include "app/safe_output.h"
#include "app/session.h"
#include "tools/common/files.h"
#include "tools/probe/report.h"

namespace {

// Settles the arguments and the output plan before reading the recording, then examines the same
// bytes twice: a scan for the groups they hold and a replay for what the splitter delivers. The
// report sets the two results against each other.
int Run(const std::vector<std::string> &args) {
  bool json = false, groups = false, yes = false, no = false;
  std::string file, extract;
  CLI::App app(
      "Prints the stream header, what the splitter delivers from the stream (its own demultiplexer run over the "
      "file in the input pin's 16384-byte buffers) and a walk over the groups the stream holds.");
  urvo::app::SetUpCommandLine(app, "urvo-probe");
  app.add_option("RECORDING", file, "the recorded file to probe")->required();
  app.add_flag("--json", json, "print JSON instead of text (with ffprobe-shaped format and streams objects)");
  app.add_flag("--groups", groups, "list every intact group (offset, length, contents, whether the splitter delivers it)");
  app.add_option("--extract-video", extract, "write the video packets' payloads, in order, as an elementary stream");
  auto *y = app.add_flag("-y,--overwrite", yes, "replace an --extract-video file that exists");
  auto *n = app.add_flag("-n,--no-overwrite", no, "refuse an --extract-video file that exists (the default)");
  // The two flags cannot be given together, so the order in which the plan below tests them does
  // not matter.
  y->excludes(n);
  const std::string print = urvo::app::ParseCommandLine(app, args);
  // A non-empty result is text to show in place of a probe; it is printed and the run ends
  // successfully.
  if (!print.empty()) return std::cout << print, urvo::app::kExitOk;

  if (!extract.empty()) {
    // With neither flag given the plan gets kRefuse, a separate value from the explicit kNo.
    urvo::app::OutputPlan plan(yes ? urvo::app::Overwrite::kYes : no ? urvo::app::Overwrite::kNo : urvo::app::Overwrite::kRefuse);
    plan.AddInput(file);
    plan.AddOutput(extract, "--extract-video");
    plan.Check();
  }
  // The player's own refusals, word for word.
  const StreamFileHeader header = urvo::app::CheckRecording(file);
  const std::vector<uint8_t> bytes = urvo::tools::ReadWholeFile(file);
  // The last argument asks the scan for the video payloads, which are needed only when they are to
  // be extracted.
  const urvo::tools::ScanReport report = urvo::tools::ScanRecording(bytes, header, !extract.empty());
  const urvo::tools::SplitterReplay splitter = urvo::tools::ReplayThroughSplitter(bytes, header);
  // Written before any of the report is printed, so an exception here leaves standard output
  // empty.
  if (!extract.empty()) urvo::app::WriteWholeFile(extract, report.video);
  if (json) {
    urvo::probe::PrintJson(file, bytes.size(), header, report, splitter, groups);
  } else {
    urvo::probe::PrintText(file, header, report, splitter, groups);
  }
  return urvo::app::kExitOk;
}

}  // namespace

int main(int argc, char **argv) { return urvo::app::RunTool("urvo-probe", argc, argv, Run); }
