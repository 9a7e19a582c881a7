/*
 * Turns urvo-write's arguments into a finished recording in two steps. ParseWriterOptions checks
 * each value by itself and keeps what was not given distinct from what was, without opening any
 * input. MakeRecording then settles the stream type, fills the header inside the plan, reads and
 * splits the video, compares the coded picture size with the one the header implies, prepares the
 * audio blocks and hands everything to BuildRecording. The order matters: defaults such as the
 * frame rate, the picture size and the number of generated blocks depend on values settled
 * earlier. Conflicts between options surface in the second step, as exceptions.
 */
#include "tools/write/writer.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "app/cli.h"
#include "demux/format.h"
#include "tools/common/elementary.h"
#include "tools/common/files.h"
#include "tools/common/scan.h"

namespace urvo::write {

using urvo::app::ParseWholeNumber;
using urvo::app::UsageError;
using urvo::tools::ToolError;
using namespace urvo::tools;

namespace {

// Shown below the option list as the footer of the help text. The codes are stored values, so a
// rate of 30 pictures per second appears as 4096 + 30 = 4126.
constexpr const char *kCodes = R"(
Picture sizes (what the header says, and so what the stream's pictures must be):
  newer layout  --width W --height H; 704x288 and 704x240 are field recordings
                (each picture one field, shown line-doubled at 704x576 / 704x480)
  older layout  --video-standard: 4097 PAL (288-line base), anything else NTSC (240)
                --resolution:     4098  176 x 144 / 120
                                  4099  704 x 576 / 480
                                  4100  704 x 576 / 480 as fields (pictures 704 x 288 / 240)
                                  4104  528 x 384 / 320
                                  other 352 x 288 / 240 (0 is the usual code)
Frame rate: dwFrameRateCode is 4096 + whole pictures per second (4121 for 25).
Audio formats: adpcm (4097), g722_16 (4113), g722_24 (4114), g722_32 (4115).
)";

// Keeps empty parts, so callers can check the count: "1,2," gives "1", "2" and "", and an empty
// text gives one empty part. For the last part comma is npos, and substr cuts the oversized length
// down to what is left.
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

// "4097,1" becomes type 4097 and flag 1. The type may use all 32 bits but the flag must fit a
// byte, and the option's name is passed along so that errors can say which option was wrong.
GroupValues ParseGroupValues(const std::string &option, const std::string &text) {
  const auto parts = SplitCommas(text);
  if (parts.size() != 2) throw UsageError(option + ": expected TYPE,FLAG, not '" + text + "'");
  return {DWORD(ParseWholeNumber(option, parts[0], 0, 0xFFFFFFFF)), BYTE(ParseWholeNumber(option, parts[1], 0, 255))};
}

// Accepts one of the four names, matched exactly and in lower case, or else a number. Any 32-bit
// number passes here, so a code outside the table can still reach the header.
DWORD ParseAudioFormat(const std::string &text) {
  static const std::map<std::string, DWORD> names = {
      {"adpcm", audio_adpcm}, {"g722_16", audio_g722_16}, {"g722_24", audio_g722_24}, {"g722_32", audio_g722_32}};
  if (const auto it = names.find(text); it != names.end()) return it->second;
  return DWORD(ParseWholeNumber("--audio-format", text, 0, 0xFFFFFFFF));
}

// Without --stream-type the inputs decide: audio alone gives an audio recording, audio with a
// video file gives both, and everything else gives video. That last case includes no input at all,
// which MakeRecording then refuses for want of a video stream. An explicit type is taken as it
// stands here and compared with the inputs there.
WORD ParseStreamType(const WriterOptions &o) {
  const bool audio = !o.audio_file.empty() || o.generate_audio;
  const std::string &t = o.stream_type;
  if (t.empty()) return audio ? (o.video.empty() ? STREAM_AUDIO : STREAM_BOTH) : STREAM_VIDEO;
  if (t == "video" || t == "4097") return STREAM_VIDEO;
  if (t == "audio" || t == "4098") return STREAM_AUDIO;
  if (t == "both" || t == "4099") return STREAM_BOTH;
  throw UsageError("--stream-type: '" + t + "' is not video, audio, both, 4097, 4098 or 4099");
}

// The stream's frame rate where it is whole; a fractional one is refused
// with the code nearest to it.
int FrameRateOf(const std::vector<uint8_t> &stream, Coding coding, const std::string &source) {
  const FrameRate rate = StreamFrameRate(stream, coding);
  if (rate.num <= 0 || rate.den <= 0) return 25;  // the stream does not say: the recorders' usual rate
  // The rate is a fraction, so 50/2 counts as a whole 25. A whole rate outside 1 to 1000 falls
  // through to the error below, since the result must stay in the range that --fps accepts.
  if (rate.num % rate.den == 0) {
    const int whole = rate.num / rate.den;
    if (whole >= 1 && whole <= 1000) return whole;
  }
  const double fps = double(rate.num) / rate.den;
  // For 30000/1001 the text is 29.970 and the nearest whole rate 30, so the message offers code
  // 4126 and --fps 30. The clamp keeps the suggestion usable: a very slow stream is offered 1, not
  // 0.
  const int nearest = std::clamp(int(std::lround(fps)), 1, 1000);
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", fps);
  throw ToolError(source + ": the stream runs at " + text + " pictures per second (" + std::to_string(rate.num) + "/" +
                  std::to_string(rate.den) + "), which no frame rate code holds: the nearest is " +
                  std::to_string(4096 + nearest) + " (" + std::to_string(nearest) +
                  " per second); --fps " + std::to_string(nearest) + " records it at that rate");
}

}  // namespace

// Numeric options are first collected as text, where empty means not given, and converted after
// the command line has been parsed. This lets MakeRecording tell an omitted value from an explicit
// 0 and choose a default that depends on the inputs.
WriterOptions ParseWriterOptions(const std::vector<std::string> &args) {
  WriterOptions o;
  CLI::App app("Writes a recorded file: the 40-byte stream header, then groups of packets.");
  urvo::app::SetUpCommandLine(app, "urvo-write");
  app.footer(kCodes);
  std::string repeat, header_version, width, height, video_standard, resolution, channels, bits, rate;
  std::string per_group, audio_per_group, fps, key_group, other_group, quant, key_type, picture_type, audio_type;
  std::string audio_blocks;
  bool yes = false, no = false;
  app.add_option("-o,--output", o.output, "the recording to write (\"-\" for standard output)")->required();
  app.add_option("VIDEO", o.video, "H.264 Annex B or MPEG-4 Part 2 elementary stream");
  app.add_option("--coding", o.coding, "auto, h264 or mpeg4 (default: detected from the stream)");
  app.add_option("--stream-type", o.stream_type, "video, audio, both, 4097, 4098 or 4099 (default: both with audio, else video)");
  app.add_option("--repeat", repeat, "record the video N times over (default 1)");
  app.add_flag("-q,--quiet", o.quiet, "no closing line");
  auto *y = app.add_flag("-y,--overwrite", yes, "replace an output that exists (default: refuse it)");
  auto *n = app.add_flag("-n,--no-overwrite", no, "refuse an output that exists");
  // With the two flags excluding each other, at most one of yes and no is true when the overwrite
  // mode is chosen at the end.
  y->excludes(n);
  app.add_option("--layout", o.layout, "header layout: newer or older (default newer)")->group("Header");
  app.add_option("--header-version", header_version,
                 "dwVersion; overrides --layout (newer: 0x20060101, older: 0x20020308)")
      ->group("Header");
  app.add_option("--width", width, "newer layout picture width (default: from the stream)")->group("Header");
  app.add_option("--height", height, "newer layout picture height (default: from the stream)")->group("Header");
  app.add_option("--video-standard", video_standard, "older layout wVideoStandard (default 4097)")->group("Header");
  app.add_option("--resolution", resolution, "older layout dwResolution (default 0)")->group("Header");
  app.add_option("--audio-format", o.audio_format, "adpcm, g722_16, g722_24, g722_32 or a stored code (default adpcm)")
      ->group("Header");
  app.add_option("--channels", channels, "audio channels (default 1)")->group("Header");
  app.add_option("--bits", bits, "audio bits (default 16)")->group("Header");
  app.add_option("--rate", rate, "audio samples per second (default 8000; 16000 for G.722)")->group("Header");
  app.add_option("--pictures-per-group", per_group, "1 to 10 (default 5)")->group("Groups");
  app.add_option("--audio-blocks-per-group", audio_per_group, "default: as many as pictures per group")->group("Groups");
  app.add_option("--fps", fps, "pictures per second, dwFrameRateCode 4096 + N (default: the stream's own, else 25)")
      ->group("Groups");
  app.add_option("--key-group", key_group, "TYPE,FLAG of groups that begin with a key picture (default 4097,1)")->group("Groups");
  app.add_option("--other-group", other_group, "TYPE,FLAG of all other groups (default 4099,0)")->group("Groups");
  app.add_option("--quant", quant, "Q1,Q2,Q3: dwQuantValue1..3 (default 0,0,0)")->group("Groups");
  app.add_option("--key-picture-type", key_type, "packet type of key pictures (default 4099)")->group("Groups");
  app.add_option("--picture-type", picture_type, "packet type of other pictures (default 4100)")->group("Groups");
  app.add_option("--audio-packet-type", audio_type, "4097 or 4098 (default 4097)")->group("Groups");
  app.add_option("--audio", o.audio_file, "raw audio blocks, cut into 40 ms pieces")->group("Audio");
  app.add_flag("--generate-audio", o.generate_audio, "generated blocks (one per 40 ms of video)")->group("Audio");
  app.add_option("--audio-blocks", audio_blocks, "number of generated blocks (needed without video)")->group("Audio");

  o.print = urvo::app::ParseCommandLine(app, args);
  // With help or version text to print, the remaining options stay unconverted, so the caller has
  // to look at print before using anything else in the result.
  if (!o.print.empty()) return o;
  // Returns nothing for an empty text, which leaves the field's default or unset state alone. The
  // bounds given below keep the later narrowing casts to int, WORD and DWORD from losing bits.
  auto number = [](const char *name, const std::string &text, long long lo, long long hi) -> std::optional<long long> {
    if (text.empty()) return std::nullopt;
    return ParseWholeNumber(name, text, lo, hi);
  };
  if (auto v = number("--repeat", repeat, 1, 100000)) o.repeat = int(*v);
  if (auto v = number("--header-version", header_version, 0, 0xFFFFFFFF)) o.header_version = DWORD(*v);
  if (auto v = number("--width", width, 0, 0xFFFF)) o.width = int(*v);
  if (auto v = number("--height", height, 0, 0xFFFF)) o.height = int(*v);
  if (auto v = number("--video-standard", video_standard, 0, 0xFFFF)) o.video_standard = DWORD(*v);
  if (auto v = number("--resolution", resolution, 0, 0xFFFFFFFF)) o.resolution = DWORD(*v);
  if (auto v = number("--channels", channels, 0, 0xFFFF)) o.channels = int(*v);
  if (auto v = number("--bits", bits, 0, 0xFFFF)) o.bits = int(*v);
  if (auto v = number("--rate", rate, 0, 0x7FFFFFFF)) o.rate = int(*v);
  // The bounds here are wider than the 1 to 10 named in the help. They only keep the number small
  // enough to convert, and the plan as a whole goes to ValidatePlan later.
  if (auto v = number("--pictures-per-group", per_group, -1000, 1000)) o.plan.pictures_per_group = int(*v);
  if (auto v = number("--audio-blocks-per-group", audio_per_group, -1000, 1000)) o.audio_per_group = int(*v);
  if (auto v = number("--fps", fps, 1, 1000)) o.fps = int(*v);
  if (!key_group.empty()) o.plan.key_group = ParseGroupValues("--key-group", key_group);
  if (!other_group.empty()) o.plan.other_group = ParseGroupValues("--other-group", other_group);
  // All three values must be given together; "--quant 5" is refused rather than filled up with
  // zeros.
  if (!quant.empty()) {
    const auto parts = SplitCommas(quant);
    if (parts.size() != 3) throw UsageError("--quant: expected Q1,Q2,Q3");
    for (int q = 0; q < 3; ++q) o.plan.quant[q] = DWORD(ParseWholeNumber("--quant", parts[size_t(q)], 0, 0xFFFFFFFF));
  }
  if (auto v = number("--key-picture-type", key_type, 0, 0xFFFF)) o.plan.key_picture_packet_type = WORD(*v);
  if (auto v = number("--picture-type", picture_type, 0, 0xFFFF)) o.plan.picture_packet_type = WORD(*v);
  if (auto v = number("--audio-packet-type", audio_type, 0, 0xFFFF)) o.plan.audio_packet_type = WORD(*v);
  if (auto v = number("--audio-blocks", audio_blocks, 1, 10000000)) o.audio_blocks = int(*v);
  o.overwrite = yes ? urvo::app::Overwrite::kYes : no ? urvo::app::Overwrite::kNo : urvo::app::Overwrite::kRefuse;
  return o;
}

// Completes o.plan in place, header included, which is why the options are not const. Option
// conflicts that need no file contents are refused first, before any input is read.
Recording MakeRecording(WriterOptions &o) {
  RecordingPlan &plan = o.plan;
  StreamFileHeader &h = plan.header;
  h.wStreamType = ParseStreamType(o);
  // ParseStreamType returns one of three types, so "not audio" covers both video and mixed
  // recordings, and "not video" covers both audio and mixed ones.
  const bool with_video = h.wStreamType != STREAM_AUDIO, with_audio = h.wStreamType != STREAM_VIDEO;
  if (with_video && o.video.empty()) throw ToolError("stream type " + std::to_string(h.wStreamType) + " needs a video stream");
  if (!with_video && !o.video.empty()) throw ToolError(o.video + ": an audio-only recording takes no video stream");
  if (with_audio && o.audio_file.empty() && !o.generate_audio) {
    throw ToolError("stream type " + std::to_string(h.wStreamType) + " needs audio (--audio FILE or --generate-audio)");
  }
  if (!o.audio_file.empty() && o.generate_audio) throw ToolError("--audio and --generate-audio exclude each other");
  if (!with_audio && (!o.audio_file.empty() || o.generate_audio)) throw ToolError("a video-only recording takes no audio");

  h.dwAudioFormat = ParseAudioFormat(o.audio_format);
  // Everything that does not map to ADPCM gets the G.722 default of 16000 samples per second. An
  // explicit --rate wins in either case.
  const bool g722 = MapAudioFormat(h.dwAudioFormat) != audio_adpcm;
  h.wAudioChannels = WORD(o.channels.value_or(1));
  h.wAudioBits = WORD(o.bits.value_or(16));
  h.dwAudioSamplesPerSec = DWORD(o.rate.value_or(g722 ? 16000 : 8000));
  if (o.layout != "newer" && o.layout != "older") throw ToolError("--layout: '" + o.layout + "' is not newer or older");
  // An explicit version replaces the one implied by --layout, though the layout name must still be
  // valid. It has to be set before IsNewerLayout is asked below, which decides the size fields to
  // fill.
  h.dwVersion = o.header_version.value_or(o.layout == "newer" ? 0x20060101u : HEADER_VERSION_NEWER_AFTER);
  // With video the default follows the pictures per group, so a plan of 8 pictures also gets 8
  // audio blocks. Without video it is 5.
  plan.audio_blocks_per_group = o.audio_per_group.value_or(with_video ? plan.pictures_per_group : 5);
  // Only a requested rate is known at this point. The stream's own rate is filled in after the
  // plan has been validated, and FrameRateOf itself keeps that within 1 to 1000.
  if (o.fps) plan.frames_per_second = *o.fps;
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
      // Naming a coding does not skip detection. An empty result also compares unequal to the
      // named coding, so a stream that cannot be recognised is refused along with one of the other
      // kind.
      if (detected != coding) {
        throw ToolError(o.video + ": not an " + std::string(coding == Coding::kH264 ? "H.264 (Annex B)" : "MPEG-4 Part 2") +
                        " elementary stream");
      }
    } else {
      throw ToolError("--coding: '" + o.coding + "' is not auto, h264 or mpeg4");
    }
    const std::vector<Picture> once = SplitPictures(stream, coding, o.video);
    // Decoding has to start at a key picture. This also makes --repeat work, because each further
    // copy begins with the same key picture and does not depend on the end of the copy before it.
    if (!once.front().key) throw ToolError(o.video + ": the stream does not begin with a key picture");
    // The recorders' engines decode every picture as it comes: a B picture
    // would need one that comes after it.
    const auto b = std::find_if(once.begin(), once.end(), [](const Picture &p) { return p.bidirectional; });
    // The picture number in the message counts from 0, so the third picture is reported as 2.
    if (b != once.end())
      throw ToolError(o.video + ": picture " + std::to_string(b - once.begin()) +
                      " is a B picture, which the recorders' decoders cannot play (encode without B pictures, "
                      "e.g. x264 --bframes 0)");
    // An explicit --fps skips FrameRateOf entirely, which is how a stream with a fractional rate
    // can be recorded at a whole one.
    if (!o.fps) plan.frames_per_second = FrameRateOf(stream, coding, o.video);
    for (int r = 0; r < o.repeat; ++r) pictures.insert(pictures.end(), once.begin(), once.end());
  }
  // An audio-only recording has no coding of its own and keeps the initial H.264 value, so its
  // header carries the H.264 file code.
  h.dwFileCode = coding == Coding::kH264 ? FILECODE_H264 : FILECODE_MPEG4;

  std::optional<PictureSize> coded;
  if (with_video) coded = CodedPictureSize(pictures, coding, o.video);
  // The two layouts describe the size differently, so options of the other layout are refused
  // rather than ignored. In the newer one each missing dimension comes from the stream separately,
  // or is 0 without video.
  if (h.IsNewerLayout()) {
    if (o.video_standard || o.resolution) throw ToolError("--video-standard and --resolution belong to the older layout");
    PictureSize size{o.width.value_or(coded ? coded->width : 0), o.height.value_or(coded ? coded->height : 0)};
    h.SetSize(WORD(size.width), WORD(size.height));
  } else {
    if (o.width || o.height) throw ToolError("--width and --height belong to the newer layout");
    h.wVideoStandard = WORD(o.video_standard.value_or(4097));
    h.dwResolution = o.resolution.value_or(0);
  }
  if (coded) {
    // The size the decoder will expect of each picture: a field recording
    // carries half the lines of the picture it shows.
    LONG width = 0, height = 0;
    // This needs the version and the size fields set above. A newer header of 704x288 is shown at
    // 704x576; as a field recording its height is halved again, so coded pictures of 704x288 match
    // and 704x576 ones are refused.
    DeriveDecodedPictureSize(h, &width, &height);
    const PictureSize expected{int(width), int(IsFieldMode(h) ? height / 2 : height)};
    if (expected.width != coded->width || expected.height != coded->height)
      throw ToolError(o.video + ": its pictures are " + std::to_string(coded->width) + "x" +
                      std::to_string(coded->height) + ", but the header asked for would make the decoder expect " +
                      std::to_string(expected.width) + "x" + std::to_string(expected.height) +
                      " (see --help for the size codes)");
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
      // An explicit --audio-blocks wins even when there is video, so the sound may be made shorter
      // or longer than the pictures.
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
  return BuildRecording(plan, pictures, audio, with_video ? o.video : o.audio_file);
}

}  // namespace urvo::write
