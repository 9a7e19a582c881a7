// urvo-write: makes a recorded file from a video elementary stream and,
// optionally, audio blocks.
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/elementary.h"
#include "tools/common/files.h"
#include "tools/common/recording.h"

using namespace urvo::tools;

namespace {

constexpr const char *kUsage = R"(usage: urvo-write [options] -o OUTPUT [VIDEO]

Writes a recorded file: the 40-byte stream header, then groups of packets.

  -o, --output FILE          the recording to write (replaced atomically)
  VIDEO                      H.264 Annex B or MPEG-4 Part 2 elementary stream
  --coding auto|h264|mpeg4   video coding (default: detected from the stream)
  --stream-type video|audio|both|4097|4098|4099
                             (default: both with audio, else video)
  --repeat N                 record the video N times over (default 1)

Header:
  --layout newer|older       header layout (default newer)
  --version HEX              dwVersion; overrides --layout
                             (newer: 0x20060101, older: 0x20020308)
  --width N --height N       newer layout picture size (default: from the stream)
  --video-standard N         older layout wVideoStandard (default 4097)
  --resolution N             older layout dwResolution (default 0)
  --audio-format NAME|CODE   adpcm, g722_16, g722_24, g722_32 or a stored code
                             (default adpcm)
  --channels N --bits N --rate N
                             audio channels, bits and samples per second
                             (default 1, 16, 8000; 16000 for G.722)

Groups:
  --pictures-per-group N     1 to 10 (default 5)
  --audio-blocks-per-group N (default: as many as pictures per group)
  --fps N                    pictures per second (dwFrameRateCode 4096 + N;
                             default 25)
  --key-group TYPE,FLAG      dwGroupType and bGroupFlag of groups that begin
                             with a key picture (default 4097,1)
  --other-group TYPE,FLAG    the same for all other groups (default 4099,0)
  --quant Q1,Q2,Q3           dwQuantValue1..3 (default 0,0,0)
  --key-picture-type N       packet type of key pictures (default 4099)
  --picture-type N           packet type of other pictures (default 4100)
  --audio-packet-type N      4097 or 4098 (default 4097)

Audio (one block of the format's size per 40 ms):
  --audio FILE               raw audio blocks, cut into 40 ms pieces
  --generate-audio           generated blocks (one per picture with video)
  --audio-blocks N           number of generated blocks (needed without video)
)";

struct Options {
  std::string output, video, audio_file;
  std::string coding = "auto", stream_type, layout = "newer";
  std::optional<DWORD> version, resolution, video_standard;
  std::optional<int> width, height, channels, bits, rate, audio_per_group, audio_blocks;
  std::string audio_format = "adpcm";
  bool generate_audio = false;
  int repeat = 1;
  RecordingPlan plan;
};

long long ParseNumber(const std::string &option, const std::string &text) {
  long long value = 0;
  int base = 10;
  std::string_view digits = text;
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    base = 16;
    digits.remove_prefix(2);
  }
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    throw ToolError(option + ": '" + text + "' is not a number");
  }
  return value;
}

long long ParseInRange(const std::string &option, const std::string &text, long long low, long long high) {
  const long long value = ParseNumber(option, text);
  if (value < low || value > high) {
    throw ToolError(option + ": " + text + " is outside " + std::to_string(low) + " to " + std::to_string(high));
  }
  return value;
}

std::vector<std::string> SplitCommas(const std::string &text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

GroupValues ParseGroupValues(const std::string &option, const std::string &text) {
  const auto parts = SplitCommas(text);
  if (parts.size() != 2) throw ToolError(option + ": expected TYPE,FLAG, not '" + text + "'");
  return {DWORD(ParseInRange(option, parts[0], 0, 0xFFFFFFFF)), BYTE(ParseInRange(option, parts[1], 0, 255))};
}

DWORD ParseAudioFormat(const std::string &text) {
  static const std::map<std::string, DWORD> names = {
      {"adpcm", audio_adpcm}, {"g722_16", audio_g722_16}, {"g722_24", audio_g722_24}, {"g722_32", audio_g722_32}};
  if (const auto it = names.find(text); it != names.end()) return it->second;
  return DWORD(ParseInRange("--audio-format", text, 0, 0xFFFFFFFF));
}

Options ParseOptions(int argc, char **argv) {
  Options o;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &arg = args[i];
    auto value = [&]() -> const std::string & {
      if (i + 1 >= args.size()) throw ToolError(arg + ": needs a value");
      return args[++i];
    };
    auto number = [&](long long low, long long high) { return ParseInRange(arg, value(), low, high); };
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      std::exit(0);
    } else if (arg == "-o" || arg == "--output") {
      o.output = value();
    } else if (arg == "--coding") {
      o.coding = value();
    } else if (arg == "--stream-type") {
      o.stream_type = value();
    } else if (arg == "--repeat") {
      o.repeat = int(number(1, 100000));
    } else if (arg == "--layout") {
      o.layout = value();
    } else if (arg == "--version") {
      o.version = DWORD(number(0, 0xFFFFFFFF));
    } else if (arg == "--width") {
      o.width = int(number(0, 0xFFFF));
    } else if (arg == "--height") {
      o.height = int(number(0, 0xFFFF));
    } else if (arg == "--video-standard") {
      o.video_standard = DWORD(number(0, 0xFFFF));
    } else if (arg == "--resolution") {
      o.resolution = DWORD(number(0, 0xFFFFFFFF));
    } else if (arg == "--audio-format") {
      o.audio_format = value();
    } else if (arg == "--channels") {
      o.channels = int(number(0, 0xFFFF));
    } else if (arg == "--bits") {
      o.bits = int(number(0, 0xFFFF));
    } else if (arg == "--rate") {
      o.rate = int(number(0, 0x7FFFFFFF));
    } else if (arg == "--pictures-per-group") {
      o.plan.pictures_per_group = int(number(-1000, 1000));
    } else if (arg == "--audio-blocks-per-group") {
      o.audio_per_group = int(number(-1000, 1000));
    } else if (arg == "--fps") {
      o.plan.frames_per_second = int(number(1, 1000));
    } else if (arg == "--key-group") {
      o.plan.key_group = ParseGroupValues(arg, value());
    } else if (arg == "--other-group") {
      o.plan.other_group = ParseGroupValues(arg, value());
    } else if (arg == "--quant") {
      const auto parts = SplitCommas(value());
      if (parts.size() != 3) throw ToolError("--quant: expected Q1,Q2,Q3");
      for (int q = 0; q < 3; ++q) o.plan.quant[q] = DWORD(ParseInRange(arg, parts[size_t(q)], 0, 0xFFFFFFFF));
    } else if (arg == "--key-picture-type") {
      o.plan.key_picture_packet_type = WORD(number(0, 0xFFFF));
    } else if (arg == "--picture-type") {
      o.plan.picture_packet_type = WORD(number(0, 0xFFFF));
    } else if (arg == "--audio-packet-type") {
      o.plan.audio_packet_type = WORD(number(0, 0xFFFF));
    } else if (arg == "--audio") {
      o.audio_file = value();
    } else if (arg == "--generate-audio") {
      o.generate_audio = true;
    } else if (arg == "--audio-blocks") {
      o.audio_blocks = int(number(1, 10000000));
    } else if (!arg.empty() && arg[0] == '-') {
      throw ToolError(arg + ": unknown option (see --help)");
    } else if (o.video.empty()) {
      o.video = arg;
    } else {
      throw ToolError(arg + ": only one video stream can be given");
    }
  }
  if (o.output.empty()) throw ToolError("no output file given (-o FILE)");
  return o;
}

WORD ParseStreamType(const Options &o) {
  const bool audio = !o.audio_file.empty() || o.generate_audio;
  const std::string &t = o.stream_type;
  if (t.empty()) return audio ? (o.video.empty() ? STREAM_AUDIO : STREAM_BOTH) : STREAM_VIDEO;
  if (t == "video" || t == "4097") return STREAM_VIDEO;
  if (t == "audio" || t == "4098") return STREAM_AUDIO;
  if (t == "both" || t == "4099") return STREAM_BOTH;
  throw ToolError("--stream-type: '" + t + "' is not video, audio, both, 4097, 4098 or 4099");
}

int Run(int argc, char **argv) {
  Options o = ParseOptions(argc, argv);
  RecordingPlan &plan = o.plan;
  StreamFileHeader &h = plan.header;
  h.wStreamType = ParseStreamType(o);
  const bool with_video = h.wStreamType != STREAM_AUDIO, with_audio = h.wStreamType != STREAM_VIDEO;
  if (with_video && o.video.empty()) throw ToolError("stream type " + std::to_string(h.wStreamType) + " needs a video stream");
  if (!with_video && !o.video.empty()) throw ToolError(o.video + ": an audio-only recording takes no video stream");
  if (with_audio && o.audio_file.empty() && !o.generate_audio) {
    throw ToolError("stream type " + std::to_string(h.wStreamType) + " needs audio (--audio FILE or --generate-audio)");
  }
  if (!o.audio_file.empty() && o.generate_audio) throw ToolError("--audio and --generate-audio exclude each other");
  if (!with_audio && (!o.audio_file.empty() || o.generate_audio)) {
    throw ToolError("a video-only recording takes no audio");
  }

  h.dwAudioFormat = ParseAudioFormat(o.audio_format);
  const bool g722 = MapAudioFormat(h.dwAudioFormat) != audio_adpcm;
  h.wAudioChannels = WORD(o.channels.value_or(1));
  h.wAudioBits = WORD(o.bits.value_or(16));
  h.dwAudioSamplesPerSec = DWORD(o.rate.value_or(g722 ? 16000 : 8000));
  if (o.layout != "newer" && o.layout != "older") throw ToolError("--layout: '" + o.layout + "' is not newer or older");
  h.dwVersion = o.version.value_or(o.layout == "newer" ? 0x20060101u : HEADER_VERSION_NEWER_AFTER);
  plan.audio_blocks_per_group = o.audio_per_group.value_or(with_video ? plan.pictures_per_group : 5);
  ValidatePlan(plan);

  std::vector<Picture> pictures;
  Coding coding = Coding::kH264;
  if (with_video) {
    const std::vector<uint8_t> stream = ReadWholeFile(o.video);
    if (o.coding == "auto") {
      const auto detected = DetectCoding(stream);
      if (!detected) throw ToolError(o.video + ": neither an H.264 (Annex B) nor an MPEG-4 Part 2 elementary stream");
      coding = *detected;
    } else if (const auto named = ParseCodingName(o.coding)) {
      coding = *named;
      const auto detected = DetectCoding(stream);
      if (detected != coding) {
        throw ToolError(o.video + ": not an " + std::string(coding == Coding::kH264 ? "H.264 (Annex B)" : "MPEG-4 Part 2") +
                        " elementary stream");
      }
    } else {
      throw ToolError("--coding: '" + o.coding + "' is not auto, h264 or mpeg4");
    }
    const std::vector<Picture> once = SplitPictures(stream, coding, o.video);
    if (!once.front().key) throw ToolError(o.video + ": the stream does not begin with a key picture");
    for (int r = 0; r < o.repeat; ++r) pictures.insert(pictures.end(), once.begin(), once.end());
  }
  h.dwFileCode = coding == Coding::kH264 ? FILECODE_H264 : FILECODE_MPEG4;

  if (h.IsNewerLayout()) {
    if (o.video_standard || o.resolution) throw ToolError("--video-standard and --resolution belong to the older layout");
    PictureSize size{o.width.value_or(0), o.height.value_or(0)};
    if (with_video && (!o.width || !o.height)) {
      const PictureSize found = CodedPictureSize(pictures, coding, o.video);
      if (!o.width) size.width = found.width;
      if (!o.height) size.height = found.height;
    }
    h.SetSize(WORD(size.width), WORD(size.height));
  } else {
    if (o.width || o.height) throw ToolError("--width and --height belong to the newer layout");
    h.wVideoStandard = WORD(o.video_standard.value_or(4097));
    h.dwResolution = o.resolution.value_or(0);
  }

  std::vector<std::vector<uint8_t>> audio;
  if (with_audio) {
    const size_t block = *AudioBlockSize(h.dwAudioFormat);
    if (!o.audio_file.empty()) {
      const std::vector<uint8_t> raw = ReadWholeFile(o.audio_file);
      if (raw.empty()) throw ToolError(o.audio_file + ": the audio file is empty");
      // A short last piece is padded with silence-coded zeros rather than
      // dropped, so every byte given is recorded.
      for (size_t at = 0; at < raw.size(); at += block) {
        std::vector<uint8_t> piece(raw.begin() + long(at), raw.begin() + long(std::min(raw.size(), at + block)));
        piece.resize(block, 0);
        audio.push_back(std::move(piece));
      }
    } else {
      size_t count = 0;
      if (o.audio_blocks) {
        count = size_t(*o.audio_blocks);
      } else if (with_video) {
        // One block per 40 ms of video.
        count = (pictures.size() * 25 + size_t(plan.frames_per_second) - 1) / size_t(plan.frames_per_second);
      } else {
        throw ToolError("--generate-audio without video needs --audio-blocks N");
      }
      for (size_t i = 0; i < count; ++i) audio.push_back(GeneratedAudioBlock(i, block));
    }
  }

  const Recording recording = BuildRecording(plan, pictures, audio, with_video ? o.video : o.audio_file);
  WriteFileAtomically(o.output, recording.bytes);
  std::cerr << "urvo-write: " << o.output << ": " << recording.groups.size() << " groups, " << recording.pictures
            << " pictures, " << recording.audio_blocks << " audio blocks\n";
  return 0;
}

}  // namespace

int main(int argc, char **argv) { return urvo::tools::RunTool("urvo-write", Run, argc, argv); }
