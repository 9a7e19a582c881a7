/*
 * Turns the command line into a checked PlayOptions. CLI11 fills flags and plain strings directly,
 * while numbers, times and formats arrive as text and are converted afterwards, so that an empty
 * string means the option was not given. The later checks build on one another: the trim values
 * come first, then the choice between batch and window, then the kind of output, and last the
 * combinations that kind rules out. A bad value or combination ends in an exception, so a caller
 * that gets options back with no text to print can rely on those rules.
 */
#include "tools/play/options.h"

#include "app/cli.h"

#include <algorithm>
#include <cstdlib>
#include "app/output_pattern.h"
#include "app/time_value.h"
#include "tools/common/files.h"

namespace urvo::play {

using urvo::app::UsageError;

namespace {

// The limit applies to a window grid only; a batch may hold more.
constexpr int kMostRecordings = 16;

// Compares without regard to ASCII case, but lowers only the letters of s, so the tail must be
// given in lower case: "CLIP.Y4M" matches ".y4m", while a tail of ".Y4M" would match nothing.
bool EndsWith(const std::string &s, const std::string &tail) {
  if (s.size() < tail.size()) return false;
  for (size_t i = 0; i < tail.size(); ++i) {
    char c = s[s.size() - tail.size() + i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != tail[i]) return false;
  }
  return true;
}

}  // namespace

// Declares the options, parses, then validates in a fixed order. The declarations bind fields and
// locals by reference, so each bound local has to be declared before the parse and stay alive
// through it.
PlayOptions ParseOptions(const std::vector<std::string> &args) {
  PlayOptions o;
  CLI::App app("Plays a recording through the splitter and the video decoder and writes what they deliver.");
  urvo::app::SetUpCommandLine(app, "urvo-play");
  std::string format, snapshot_at, seek, net_level, container, start, duration, frames;
  bool force_y4m = false, yes = false, no = false;

  app.add_option("RECORDING", o.recordings,
                 "the recorded file to play; up to 16 play side by side in one window; more than one with "
                 "outputs, or folders with --recursive, are a batch");
  app.add_option("-f,--format", format,
                 "uyvy, yv12, rgb32, rgb24 or rgb565: the pictures asked of the decoder (default: its first "
                 "offer, uyvy; yv12 for a .y4m output)")
      ->group("Output");
  app.add_option("-o,--output", o.output,
                 "every picture in delivery order; \"-\" is standard output; a name ending in .mkv, .mp4 or .mov "
                 "gets the recording's video copied into that container (no decoding), .y4m YUV4MPEG2, any other "
                 "name raw pictures of exactly width x height pixels; in a batch every output is a pattern: {stem} "
                 "the file name without its extension, {name} with it, {dir} its folder, {index} its place from 1 "
                 "(zero-padded)")
      ->group("Output");
  app.add_option("--container", container,
                 "mkv, mp4, mov, y4m or raw: what -o writes, whatever its name (standard output needs one for a "
                 "container)")
      ->group("Output");
  app.add_flag("--y4m", force_y4m, "YUV4MPEG2 whatever the output name (--container y4m)")->group("Output");
  app.add_flag("--bottom-up", o.bottom_up, "raw RGB rows bottom row first, as in a bitmap (default: top row first)")
      ->group("Output");
  app.add_option("--audio", o.audio, "every audio payload (after its 16-byte header)")->group("Output");
  app.add_option("--timestamps", o.timestamps, "CSV: pin,index,start,stop,length (100 ns units, \"-\" without times)")
      ->group("Output");
  app.add_option("--snapshot", o.snapshot, "picture N (see --snapshot-at) as a PNG")->group("Output");
  app.add_option("--snapshot-at", snapshot_at, "which picture, counted from 0 as a whole run delivers them (default 0); decoding starts at the key group before it")->group("Output");
  auto *y = app.add_flag("-y,--overwrite", yes, "replace outputs that exist (default: refuse them)")->group("Output");
  auto *n = app.add_flag("-n,--no-overwrite", no, "refuse outputs that exist")->group("Output");
  // Only one of the two may be given, which lets the three-way choice further down test them in
  // either order.
  y->excludes(n);

  app.add_flag("--net", o.net, "play through the live (net play) source")->group("Playing");
  app.add_option("--net-level", net_level,
                 "the live source's fill level: a number, const:V, rise:A:B or fall:A:B (default const:204800, no "
                 "correction)")
      ->group("Playing");
  app.add_option("--start", start,
                 "also -ss: start at this time of the recording, seconds (12.5) or [[hh:]mm:]ss[.frac]; the first "
                 "picture out is the one at that time")
      ->group("Playing");
  app.add_option("-t,--duration", duration, "write this long a stretch (same forms as -ss), then stop")->group("Playing");
  app.add_option("--frames", frames, "write this many pictures, then stop")->group("Playing");
  app.add_option("--seek", seek, "start at the first key group from this percent of the recording's bytes (fractions allowed)")
      ->group("Playing");
  app.add_flag("--realtime", o.realtime,
               "keep the splitter's pauses (20 ms before each untimed picture), as in net play; files, pipes and "
               "counting run at full speed without it")
      ->group("Playing");
  bool window = false, no_window = false;
  auto *win = app.add_flag("--window", window,
                           "play in a window (default when no output is given and there is a display)")
                  ->group("Playing");
  auto *nowin = app.add_flag("--no-window", no_window, "never open a window: with no output, only count")->group("Playing");
  // As with the overwrite flags, the exclusion means the window mode is never asked to be both
  // forced and off.
  win->excludes(nowin);
  std::string jobs;
  app.add_option("--jobs", jobs,
                 "play the recording with this many graphs at once, cut at key groups, for picture files and "
                 "counting (default: the number of CPUs); outputs that need the splitter's clocks across the "
                 "recording, pipes and standard output use one")
      ->group("Playing");
  std::string follow_timeout;
  app.add_flag("--follow", o.follow, "keep reading as the file grows, until it stops growing (see --follow-timeout)")
      ->group("Playing");
  app.add_option("--follow-timeout", follow_timeout,
                 "with --follow, the seconds the file may stay the same size before the recording ends (default 3)")
      ->group("Playing");

  auto *reg = app.add_option("--registry", o.registry,
                             "register the filters in this registry file (default: a private one, removed afterwards)")
                  ->group("Setup");
  auto *user = app.add_flag("--user-registry", o.user_registry,
                            "use the user's registry ($URVO_REGISTRY, $XDG_CONFIG_HOME/urvo/registry or "
                            "~/.config/urvo/registry)")
                   ->group("Setup");
  // One names a registry file and the other selects the user's own, so giving both is refused.
  reg->excludes(user);
  app.add_option("--modules", o.module_dir, "where libOmbrix.so and libTavelin.so are (default: beside the program, then ../lib)")
      ->group("Setup");
  std::string workers, item;
  app.add_option("--batch", o.batch_list,
                 "also play the recordings listed in this file, one path a line (\"-\": standard input; blank lines "
                 "and lines starting with # are left out)")
      ->group("Batch");
  app.add_flag("-r,--recursive", o.recursive,
               "a folder among the recordings stands for every *.urvo file below it, in path order")
      ->group("Batch");
  app.add_option("--workers", workers,
                 "recordings played at once (default: one for each CPU)")
      ->group("Batch");
  app.add_option("--report", o.report,
                 "write one JSON record per recording here: input, outputs, status, pictures, duration, damaged "
                 "groups, seconds, error")
      ->group("Batch");
  app.add_option("--item", item,
                 "play only the N-th recording of the batch (from 1), named as in the whole batch: one task of a "
                 "scheduler's array")
      ->group("Batch");
  app.add_flag("-d,--debug", o.debug, "the filters', libavcodec's and libavformat's debug output on standard error");
  app.add_flag("-q,--quiet", o.quiet, "no progress line and no summary");

  // "-ss" as the usual tools spell it; CLI11 names take one letter after
  // a single dash.
  std::vector<std::string> spelled = args;
  for (std::string &a : spelled) {
    // After "--" the arguments are positional, so a file that is really called "-ss" keeps its
    // name.
    if (a == "--") break;
    // Both spellings are rewritten to the long option before CLI11 sees them: "-ss=12.5" becomes
    // "--start=12.5", the four characters of "-ss=" being cut off.
    if (a == "-ss") a = "--start";
    else if (a.rfind("-ss=", 0) == 0) a = "--start=" + a.substr(4);
  }
  o.print = urvo::app::ParseCommandLine(app, spelled);
  // Text to print ends the parse here, before a recording is required; main prints it and leaves.
  // The remaining fields are not validated in that case.
  if (!o.print.empty()) return o;

  if (o.recordings.empty() && o.batch_list.empty()) throw UsageError("RECORDING is required (or --batch LIST)");
  // With only a batch list there is no first recording, and the field stays empty; such a run goes
  // down the batch path, which works from the lists instead.
  o.recording = o.recordings.empty() ? std::string() : o.recordings.front();
  // The lower bound of 1 matters beyond the range: a worker count or item that was given is then
  // nonzero, and the batch test below relies on that.
  if (!workers.empty()) o.workers = unsigned(urvo::app::ParseWholeNumber("--workers", workers, 1, 64));
  if (!item.empty()) o.item = size_t(urvo::app::ParseWholeNumber("--item", item, 1, 1LL << 40));
  o.window = window ? PlayOptions::Window::kForce : no_window ? PlayOptions::Window::kNone : PlayOptions::Window::kAuto;
  if (!follow_timeout.empty()) {
    if (!o.follow) throw UsageError("--follow-timeout goes with --follow");
    char *end = nullptr;
    const double seconds = std::strtod(follow_timeout.c_str(), &end);
    // Rejects text with no number, trailing characters, and values out of range. Writing the test
    // as !(seconds > 0) also catches NaN, which a plain seconds <= 0 would let through.
    if (end == follow_timeout.c_str() || *end || !(seconds > 0) || seconds > 86400)
      throw UsageError("--follow-timeout: '" + follow_timeout + "' is not a number of seconds above 0 (at most 86400)");
    // Adding a half rounds to the nearest millisecond, so 2.5 becomes 2500. The floor of 1 keeps a
    // tiny positive value from turning into a timeout of zero.
    o.follow_timeout_ms = unsigned(std::max(1.0, seconds * 1000 + 0.5));
  }
  // Zero is refused here because main reads a jobs value of 0 as "not given" and picks the
  // default.
  if (!jobs.empty()) o.jobs = unsigned(urvo::app::ParseWholeNumber("--jobs", jobs, 1, 1024));
  if (!format.empty()) {
    o.format = urvo::app::ParsePixelFormat(format);
    // An empty result from the parser means the name is unknown; without -f the format stays
    // unset, which leaves the choice to the decoder.
    if (!o.format) throw UsageError("--format: unknown format '" + format + "' (uyvy, yv12, rgb32, rgb24 or rgb565)");
  }
  if (!snapshot_at.empty()) o.snapshot_at = urvo::app::ParseWholeNumber("--snapshot-at", snapshot_at, 0, 1LL << 40);
  if (!seek.empty()) {
    const double percent = urvo::app::ParsePercent("--seek", seek);
    // Zero percent is the beginning anyway, so it is left unset and does not clash with -ss.
    if (percent > 0) o.trim.seek_percent = percent;
  }
  if (!start.empty()) {
    // Works only because --seek has been converted already.
    if (o.trim.seek_percent) throw UsageError("-ss and --seek both say where to start: give one");
    o.trim.start = urvo::app::ParseTimeValue("-ss", start);
    // A start of zero is dropped so that the run counts as untrimmed; PlayWindow, for one, refuses
    // a trim that is set.
    if (*o.trim.start == 0) o.trim.start.reset();
  }
  if (!duration.empty()) {
    o.trim.duration = urvo::app::ParseTimeValue("-t", duration);
    // Unlike a start of zero, a duration of zero is an error, since nothing would be written.
    if (*o.trim.duration <= 0) throw UsageError("-t: a duration above 0 is needed");
  }
  if (!frames.empty()) o.trim.frames = uint64_t(urvo::app::ParseWholeNumber("--frames", frames, 1, 1LL << 40));
  if (!net_level.empty()) {
    if (net_level.find(':') == std::string::npos) {
      // Called only for its range check, and the number itself is discarded. A bare level such as
      // 204800 is then passed on as "const:204800"; a value with a colon is taken as it is here.
      urvo::app::ParseWholeNumber("--net-level", net_level, 0, 0xFFFFFFFFLL);
      net_level = "const:" + net_level;
    }
    o.net_level = net_level;
    // Giving a level implies net play, so this must come before the check that refuses --follow
    // together with it.
    o.net = true;
  }
  // Three states are kept apart: replace, an explicit no, and the default refusal when neither
  // flag was given.
  o.overwrite = yes ? urvo::app::Overwrite::kYes : no ? urvo::app::Overwrite::kNo : urvo::app::Overwrite::kRefuse;
  for (const std::string &r : o.recordings)
    if (r == "-") throw UsageError("the recording must be a file (the splitter seeks in it)");
  if (o.follow && o.net) throw UsageError("--follow reads a file as it grows; net play replays a whole file");
  const bool outputs = !o.output.empty() || !o.audio.empty() || !o.timestamps.empty() || !o.snapshot.empty();
  bool patterned = false;
  // A placeholder in a single output is enough to make the run a batch, even with one recording.
  for (const auto &[what, path] : {std::pair{"-o", o.output}, {"--audio", o.audio}, {"--timestamps", o.timestamps},
                                   {"--snapshot", o.snapshot}}) {
    urvo::app::CheckPattern(what, path);
    patterned = patterned || urvo::app::HasPlaceholder(path);
  }
  // Several recordings alone do not make a batch. Two with no outputs go to a window side by side;
  // the same two with -o or --no-window become a batch, as does a single one with --report.
  o.batch = !o.batch_list.empty() || o.recursive || o.workers || !o.report.empty() || o.item || patterned ||
            (o.recordings.size() > 1 && (outputs || o.window == PlayOptions::Window::kNone));
  if (o.batch && o.window == PlayOptions::Window::kForce)
    throw UsageError("--window shows recordings side by side; a batch plays them to outputs (or counts them)");
  // Checked after the batch decision, so 17 recordings are refused for a window but accepted with
  // a pattern or --no-window.
  if (!o.batch && o.recordings.size() > size_t(kMostRecordings))
    throw UsageError("at most 16 recordings play side by side in one window (" + std::to_string(o.recordings.size()) +
                     " given); outputs named by a pattern, or --no-window, make them a batch");
  if (!container.empty()) {
    std::string lower;
    for (char ch : container) lower += char(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    // "y4m" and "raw" are let through by name because they are picture outputs rather than
    // containers to export into.
    if (lower != "y4m" && lower != "raw" && ContainerFromName(lower) == MUX_NONE)
      throw UsageError("--container: unknown container '" + container + "' (mkv, mp4, mov, y4m or raw)");
    if (o.output.empty()) throw UsageError("--container needs an output (-o)");
    // --y4m beside --container y4m is merely redundant and is accepted.
    if (force_y4m && lower != "y4m") throw UsageError("--y4m and --container " + lower + " disagree");
    // An explicit --container decides alone: the extension of the output name is not looked at in
    // this branch.
    o.container = ContainerFromName(lower);
    o.output_y4m = lower == "y4m";
  } else {
    // Without --container the name decides, unless --y4m is given: "-o clip.mkv --y4m" writes
    // YUV4MPEG2, because the container lookup is then not made.
    o.output_y4m = force_y4m || EndsWith(o.output, ".y4m");
    if (!force_y4m) o.container = ContainerFromPath(o.output);
    if (!force_y4m && o.container == MUX_NONE) {
      // A name that says a container this tool does not write would get
      // raw pictures that no player reads as that container.
      const size_t dot = o.output.find_last_of('.'), slash = o.output.find_last_of('/');
      // The extension counts only if its dot comes after the last slash. In "runs.ts/clip" the dot
      // belongs to the folder, so the extension stays empty and the output is raw pictures.
      std::string ext;
      if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        for (char ch : o.output.substr(dot + 1)) ext += char(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
      for (const char *other : {"avi", "webm", "ts", "m2ts", "mts", "flv", "ogv", "wmv", "asf", "mpg", "mpeg", "3gp", "mxf", "vob"})
        if (ext == other)
          throw urvo::tools::ToolError(o.output + ": urvo-play writes no " + other +
                                       " files (-o takes .mkv, .mp4 or .mov for the video as recorded, .y4m for "
                                       "decoded pictures; --container raw writes raw pictures under any name)");
    }
  }
  if (force_y4m && o.output.empty()) throw UsageError("--y4m needs an output (-o)");
  // A container export copies coded video and decodes nothing, so options that need decoded
  // pictures are refused with it.
  if (o.container != MUX_NONE) {
    if (o.format) throw UsageError("-f chooses decoded pictures; a " + std::string(ContainerName(o.container)) +
                                   " export copies the coded video (use a .y4m or raw output for decoded pictures)");
    if (!o.snapshot.empty())
      throw UsageError("--snapshot needs decoded pictures and a " + std::string(ContainerName(o.container)) +
                       " export takes the coded video: run the snapshot on its own");
  }
  if (!o.snapshot.empty() && !EndsWith(o.snapshot, ".png"))
    throw UsageError("--snapshot: '" + o.snapshot + "' does not end in .png");
  if (o.snapshot == "-") throw UsageError("--snapshot: a snapshot is written to a file");
  // An unset format passes, since these limits concern only a format the user chose.
  if (o.output_y4m && o.format && *o.format != PixelFormat::kYv12 && *o.format != PixelFormat::kUyvy)
    throw UsageError("YUV4MPEG2 output takes yv12 or uyvy pictures, not " +
                     std::string(urvo::app::PixelFormatName(*o.format)));
  // Row order has a meaning only for raw pictures, so the flag is refused without an output, and
  // for YUV4MPEG2 or a container.
  if (o.bottom_up && (o.output.empty() || o.output_y4m || o.container != MUX_NONE))
    throw UsageError("--bottom-up orders the rows of a raw picture output (-o)");
  return o;
}

}  // namespace urvo::play
