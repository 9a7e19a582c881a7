#include "tools/play/options.h"

#include <charconv>

#include "tools/common/files.h"

namespace urvo::play {

using urvo::tools::ToolError;

const char *const kUsage = R"(usage: urvo-play [options] RECORDING

Plays a recording through the splitter and the video decoder and writes
what they deliver.

Output:
  -f, --format uyvy|yv12|rgb32|rgb24|rgb565
                          picture format asked of the decoder (default: the
                          decoder's first offer, uyvy; yv12 for a .y4m output)
  -o, --output PATH       every picture, raw, in delivery order; "-" is
                          standard output; a name ending in .y4m (or
                          "--y4m -") writes YUV4MPEG2 (yv12 or uyvy)
      --y4m               YUV4MPEG2 whatever the output name
      --audio PATH        every audio payload (after its 16-byte header)
      --timestamps PATH   CSV: pin,index,start,stop,length (100 ns units,
                          "-" for a sample without times)
      --snapshot PATH.png picture N (see --snapshot-at) as a PNG
      --snapshot-at N     which picture, counted from 0 (default 0)

Playing:
      --net               play through the live (net play) source
      --net-level LEVEL   its fill level: a number, const:V, rise:A:B or
                          fall:A:B (default const:204800, no correction)
      --seek PERCENT      start at this whole percent of the recording

Setup:
      --registry PATH     register the filters in this registry file
                          (default: a private one, removed afterwards)
      --user-registry     use the user's registry ($URVO_REGISTRY or
                          ~/.config/urvo/registry)
      --modules DIR       where libOmbrix.so and libTavelin.so are
                          (default: beside the binary, then ../lib)

  -d, --debug             the filters' debug output on standard error
  -q, --quiet             no progress and no summary
  -h, --help              this text
)";

namespace {

long long ParseNumber(const std::string &flag, const std::string &text, long long lo, long long hi) {
  long long value = 0;
  const char *end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty())
    throw ToolError(flag + ": '" + text + "' is not a number");
  if (value < lo || value > hi)
    throw ToolError(flag + ": " + text + " is out of range (" + std::to_string(lo) + " to " + std::to_string(hi) + ")");
  return value;
}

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

PlayOptions ParseOptions(const std::vector<std::string> &args) {
  PlayOptions o;
  bool force_y4m = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> inline_value;
    if (arg.starts_with("--") && arg.find('=') != std::string::npos) {
      inline_value = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
    }
    auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) throw ToolError(arg + " needs a value");
      return args[++i];
    };
    if (arg == "-h" || arg == "--help") {
      o.help = true;
    } else if (arg == "-f" || arg == "--format") {
      const std::string name = value();
      o.format = ParsePixelFormat(name);
      if (!o.format) throw ToolError(arg + ": unknown format '" + name + "' (uyvy, yv12, rgb32, rgb24 or rgb565)");
    } else if (arg == "-o" || arg == "--output") {
      o.output = value();
    } else if (arg == "--y4m") {
      force_y4m = true;
    } else if (arg == "--audio") {
      o.audio = value();
    } else if (arg == "--timestamps") {
      o.timestamps = value();
    } else if (arg == "--snapshot") {
      o.snapshot = value();
    } else if (arg == "--snapshot-at") {
      o.snapshot_at = ParseNumber(arg, value(), 0, 1LL << 40);
    } else if (arg == "--net") {
      o.net = true;
    } else if (arg == "--net-level") {
      std::string level = value();
      if (!level.empty() && level.find(':') == std::string::npos) {
        ParseNumber(arg, level, 0, 0xFFFFFFFFLL);
        level = "const:" + level;
      }
      o.net_level = level;
      o.net = true;
    } else if (arg == "--seek") {
      std::string text = value();
      if (text.ends_with('%')) text.pop_back();
      o.seek_percent = int(ParseNumber(arg, text, 0, 100));
    } else if (arg == "-d" || arg == "--debug") {
      o.debug = true;
    } else if (arg == "-q" || arg == "--quiet") {
      o.quiet = true;
    } else if (arg == "--registry") {
      o.registry = value();
    } else if (arg == "--user-registry") {
      o.user_registry = true;
    } else if (arg == "--modules") {
      o.module_dir = value();
    } else if (arg == "-") {
      if (!o.recording.empty()) throw ToolError("more than one recording given");
      o.recording = arg;
    } else if (arg.starts_with("-") && arg.size() > 1) {
      throw ToolError("unknown option " + arg);
    } else {
      if (!o.recording.empty()) throw ToolError("more than one recording given ('" + o.recording + "' and '" + arg + "')");
      o.recording = arg;
    }
  }
  if (o.help) return o;
  if (o.recording.empty()) throw ToolError("no recording given");
  if (o.recording == "-") throw ToolError("the recording must be a file (the splitter seeks in it)");
  if (!o.registry.empty() && o.user_registry) throw ToolError("--registry and --user-registry exclude each other");
  o.output_y4m = force_y4m || EndsWith(o.output, ".y4m");
  if (force_y4m && o.output.empty()) throw ToolError("--y4m needs an output (-o)");
  if (!o.snapshot.empty() && !EndsWith(o.snapshot, ".png")) throw ToolError("--snapshot: '" + o.snapshot + "' does not end in .png");
  int stdout_users = (o.output == "-") + (o.audio == "-") + (o.timestamps == "-");
  if (stdout_users > 1) throw ToolError("only one output can go to standard output");
  if (o.output_y4m && o.format) {
    if (o.format != PixelFormat::kYv12 && o.format != PixelFormat::kUyvy)
      throw ToolError("YUV4MPEG2 output takes yv12 or uyvy pictures, not " + std::string(PixelFormatName(*o.format)));
  }
  return o;
}

std::optional<PixelFormat> RequestedFormat(const PlayOptions &o) {
  if (o.format) return o.format;
  if (o.output_y4m) return PixelFormat::kYv12;
  return std::nullopt;
}

}  // namespace urvo::play
