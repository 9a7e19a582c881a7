// urvo-probe: what a recorded file's header says and what its stream holds.
#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/common/files.h"
#include "tools/common/recording.h"
#include "tools/common/replay.h"
#include "tools/common/scan.h"

using namespace urvo::tools;

namespace {

constexpr const char *kUsage = R"(usage: urvo-probe [--json] [--groups] [--extract-video FILE] RECORDING

Prints the stream header, what the splitter delivers from the stream (its
own demultiplexer run over the file in the input pin's 16384-byte buffers)
and a walk over the groups the stream holds.

  --json                 print JSON instead of text
  --groups               list every intact group (offset, length, contents,
                         whether the splitter delivers it)
  --extract-video FILE   write the video packets' payloads, in order, as an
                         elementary stream
)";

std::string Hex(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

std::string CodingOf(DWORD file_code) {
  if (file_code == FILECODE_H264) return "h264";
  if (file_code == FILECODE_MPEG4) return "mpeg4";
  return "unknown";
}

std::string StreamTypeName(WORD type) {
  switch (type) {
    case STREAM_VIDEO: return "video";
    case STREAM_AUDIO: return "audio";
    case STREAM_BOTH: return "video+audio";
    default: return "unknown";
  }
}

std::string JsonString(const std::string &text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string Seconds(double s) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(3) << s;
  return out.str();
}

bool Delivered(const SplitterReplay &d, size_t offset) {
  return std::binary_search(d.group_offsets.begin(), d.group_offsets.end(), offset);
}

// Intact groups the splitter does not deliver: held back until a group
// passes the first-group rule, or lost with the rest of a buffer in which
// it found damage.
std::vector<size_t> Undelivered(const ScanReport &r, const SplitterReplay &d) {
  std::vector<size_t> out;
  for (const ScannedGroup &g : r.groups)
    if (!Delivered(d, g.offset)) out.push_back(g.offset);
  return out;
}

const char *DropName(DamageLine kind) {
  switch (kind) {
    case DamageLine::kBadGroup: return "bad_group";
    case DamageLine::kOverflow: return "overflow";
    case DamageLine::kLostTail: return "lost_tail";
    default: return "other";
  }
}

void PrintSplitterText(const ScanReport &r, const SplitterReplay &d) {
  const DamageCounter &c = d.damage;
  const std::vector<size_t> missing = Undelivered(r, d);
  std::cout << "splitter (its demultiplexer over " << d.buffers << " buffers of " << kSplitterBufferSize
            << " bytes)\n"
            << "  play mode       " << (d.net_play ? "net (the first buffer's fill level reads 3)" : "file") << "\n"
            << "  groups          " << d.group_offsets.size() << " delivered";
  if (!missing.empty()) std::cout << ", " << missing.size() << " intact not delivered";
  std::cout << "\n";
  for (const size_t offset : missing) std::cout << "    not delivered: group at " << offset << "\n";
  std::cout << "  pictures        " << d.pictures;
  if (d.untimed_pictures) std::cout << " (" << d.untimed_pictures << " without times)";
  std::cout << "\n"
            << "  audio samples   " << d.audio_samples() << " (" << d.audio_blocks << " blocks of the stream, "
            << d.silent_audio << " silent)\n"
            << "  last stop time  video " << Seconds(d.video_clock) << " s, audio " << Seconds(d.audio_clock) << " s\n"
            << "  dropped         " << c.bad_groups() << " bad group" << (c.bad_groups() == 1 ? "" : "s") << " ("
            << c.bad_headers() << " bad header, " << c.bad_packets() << " bad packet, " << c.overflows()
            << " overflow), " << c.lost_tails() << " buffer tail" << (c.lost_tails() == 1 ? "" : "s")
            << " without a start code\n";
  for (const SplitterDrop &drop : d.drops) {
    std::cout << "    " << DropName(drop.kind) << " in buffer " << drop.buffer << " (file bytes " << drop.buffer_offset
              << " to " << drop.buffer_offset + drop.buffer_length << "): " << drop.line;
    if (!drop.why.empty()) std::cout << " after " << drop.why;
    std::cout << "\n";
  }
  std::cout << "  pauses          " << d.pauses << " (" << d.paused_ms << " ms)\n";
}

void PrintText(const std::string &file, const StreamFileHeader &h, const ScanReport &r, const SplitterReplay &d,
               bool groups) {
  const PictureSize splitter = SplitterPictureSize(h), decoder = DecoderPictureSize(h);
  std::cout << file << "\n"
            << "  coding          " << CodingOf(h.dwFileCode) << " (" << Hex(h.dwFileCode) << ")\n"
            << "  version         " << Hex(h.dwVersion) << ", " << (h.IsNewerLayout() ? "newer" : "older") << " layout\n"
            << "  stream type     " << h.wStreamType << " (" << StreamTypeName(h.wStreamType) << ")\n";
  if (h.IsNewerLayout()) {
    std::cout << "  size in header  " << h.wWidth() << "x" << h.wHeight() << "\n";
  } else {
    std::cout << "  video standard  " << h.wVideoStandard << ", resolution " << h.dwResolution << "\n";
  }
  std::cout << "  splitter size   " << splitter.width << "x" << splitter.height << "\n"
            << "  decoder size    " << decoder.width << "x" << decoder.height << "\n"
            << "  field mode      " << (IsFieldMode(h) ? "yes" : "no") << "\n"
            << "  audio format    " << h.dwAudioFormat << " (" << AudioFormatName(h.dwAudioFormat) << ")\n"
            << "  audio           " << h.wAudioChannels << " channels, " << h.wAudioBits << " bits, "
            << h.dwAudioSamplesPerSec << " Hz\n"
            ;
  PrintSplitterText(r, d);
  std::cout << "scan (the groups the stream holds)\n"
            << "  groups          " << r.groups.size() << "\n"
            << "  pictures        " << r.pictures << "\n"
            << "  audio blocks    " << r.audio_blocks << "\n"
            << "  frame rate      " << r.frames_per_second << " pictures/s";
  if (r.frame_rate_changes) std::cout << " (changes in " << r.frame_rate_changes << " groups)";
  std::cout << "\n"
            << "  video duration  " << Seconds(r.video_seconds) << " s\n"
            << "  audio duration  " << Seconds(r.audio_seconds) << " s\n"
            << "  bytes skipped   " << r.bytes_skipped << "\n";
  for (const SkippedBytes &s : r.skipped) std::cout << "    " << s.length << " bytes at " << s.offset << "\n";
  std::cout << "  bad groups      " << r.bad_groups.size() << "\n";
  for (const BadGroup &b : r.bad_groups) std::cout << "    at " << b.offset << ": " << b.reason << "\n";
  if (r.truncated) {
    std::cout << "  truncated group at " << r.truncated_offset << " (" << r.truncated_length << " bytes present)\n";
  }
  if (groups) {
    std::cout << "groups\n";
    for (size_t i = 0; i < r.groups.size(); ++i) {
      const ScannedGroup &g = r.groups[i];
      std::cout << "  " << i << ": offset " << g.offset << ", " << g.length << " bytes, " << g.pictures
                << " pictures, " << g.audio_blocks << " audio, type " << g.group_type << ", flag " << int(g.group_flag)
                << (g.key ? ", key" : "") << (Delivered(d, g.offset) ? ", delivered" : ", not delivered")
                << "\n";
    }
  }
}

void PrintJson(const std::string &file, const StreamFileHeader &h, const ScanReport &r, const SplitterReplay &d,
               bool groups) {
  const PictureSize splitter = SplitterPictureSize(h), decoder = DecoderPictureSize(h);
  std::ostringstream o;
  o << "{\n  \"file\": " << JsonString(file) << ",\n  \"header\": {\n"
    << "    \"coding\": \"" << CodingOf(h.dwFileCode) << "\",\n"
    << "    \"file_code\": " << h.dwFileCode << ",\n"
    << "    \"version\": " << h.dwVersion << ",\n"
    << "    \"layout\": \"" << (h.IsNewerLayout() ? "newer" : "older") << "\",\n"
    << "    \"stream_type\": " << h.wStreamType << ",\n"
    << "    \"video_standard\": " << h.wVideoStandard << ",\n"
    << "    \"resolution\": " << h.dwResolution << ",\n"
    << "    \"width\": " << h.wWidth() << ",\n"
    << "    \"height\": " << h.wHeight() << ",\n"
    << "    \"splitter_width\": " << splitter.width << ",\n"
    << "    \"splitter_height\": " << splitter.height << ",\n"
    << "    \"decoder_width\": " << decoder.width << ",\n"
    << "    \"decoder_height\": " << decoder.height << ",\n"
    << "    \"field_mode\": " << (IsFieldMode(h) ? "true" : "false") << ",\n"
    << "    \"audio_format\": " << h.dwAudioFormat << ",\n"
    << "    \"audio_format_code\": " << MapAudioFormat(h.dwAudioFormat) << ",\n"
    << "    \"audio_format_name\": \"" << AudioFormatName(h.dwAudioFormat) << "\",\n"
    << "    \"audio_channels\": " << h.wAudioChannels << ",\n"
    << "    \"audio_bits\": " << h.wAudioBits << ",\n"
    << "    \"audio_rate\": " << h.dwAudioSamplesPerSec << "\n  },\n  \"scan\": {\n"
    << "    \"groups\": " << r.groups.size() << ",\n"
    << "    \"pictures\": " << r.pictures << ",\n"
    << "    \"audio_blocks\": " << r.audio_blocks << ",\n"
    << "    \"frames_per_second\": " << r.frames_per_second << ",\n"
    << "    \"frame_rate_changes\": " << r.frame_rate_changes << ",\n"
    << "    \"video_seconds\": " << Seconds(r.video_seconds) << ",\n"
    << "    \"audio_seconds\": " << Seconds(r.audio_seconds) << ",\n"
    << "    \"bytes_skipped\": " << r.bytes_skipped << ",\n    \"skipped\": [";
  for (size_t i = 0; i < r.skipped.size(); ++i) {
    o << (i ? ", " : "") << "{\"offset\": " << r.skipped[i].offset << ", \"length\": " << r.skipped[i].length << "}";
  }
  o << "],\n    \"bad_groups\": [";
  for (size_t i = 0; i < r.bad_groups.size(); ++i) {
    o << (i ? ", " : "") << "{\"offset\": " << r.bad_groups[i].offset
      << ", \"reason\": " << JsonString(r.bad_groups[i].reason) << "}";
  }
  o << "],\n    \"truncated\": ";
  if (r.truncated) {
    o << "{\"offset\": " << r.truncated_offset << ", \"length\": " << r.truncated_length << "}";
  } else {
    o << "null";
  }
  if (groups) {
    o << ",\n    \"group_list\": [";
    for (size_t i = 0; i < r.groups.size(); ++i) {
      const ScannedGroup &g = r.groups[i];
      o << (i ? "," : "") << "\n      {\"offset\": " << g.offset << ", \"length\": " << g.length
        << ", \"pictures\": " << g.pictures << ", \"audio_blocks\": " << g.audio_blocks
        << ", \"group_type\": " << g.group_type << ", \"group_flag\": " << int(g.group_flag)
        << ", \"frame_rate_code\": " << g.frame_rate_code << ", \"key\": " << (g.key ? "true" : "false")
        << ", \"delivered\": " << (Delivered(d, g.offset) ? "true" : "false") << "}";
    }
    o << "\n    ]";
  }
  const DamageCounter &c = d.damage;
  o << "\n  },\n  \"splitter\": {\n"
    << "    \"buffer_size\": " << kSplitterBufferSize << ",\n"
    << "    \"buffers\": " << d.buffers << ",\n"
    << "    \"net_play\": " << (d.net_play ? "true" : "false") << ",\n"
    << "    \"groups\": " << d.group_offsets.size() << ",\n"
    << "    \"pictures\": " << d.pictures << ",\n"
    << "    \"untimed_pictures\": " << d.untimed_pictures << ",\n"
    << "    \"audio_blocks\": " << d.audio_blocks << ",\n"
    << "    \"silent_audio\": " << d.silent_audio << ",\n"
    << "    \"audio_samples\": " << d.audio_samples() << ",\n"
    << "    \"video_clock\": " << Seconds(d.video_clock) << ",\n"
    << "    \"audio_clock\": " << Seconds(d.audio_clock) << ",\n"
    << "    \"bad_groups\": " << c.bad_groups() << ",\n"
    << "    \"bad_headers\": " << c.bad_headers() << ",\n"
    << "    \"bad_packets\": " << c.bad_packets() << ",\n"
    << "    \"overflows\": " << c.overflows() << ",\n"
    << "    \"lost_tails\": " << c.lost_tails() << ",\n"
    << "    \"pauses\": " << d.pauses << ",\n"
    << "    \"paused_ms\": " << d.paused_ms << ",\n"
    << "    \"undelivered\": [";
  const std::vector<size_t> missing = Undelivered(r, d);
  for (size_t i = 0; i < missing.size(); ++i) o << (i ? ", " : "") << missing[i];
  o << "],\n    \"drops\": [";
  for (size_t i = 0; i < d.drops.size(); ++i) {
    const SplitterDrop &drop = d.drops[i];
    o << (i ? "," : "") << "\n      {\"kind\": \"" << DropName(drop.kind) << "\", \"buffer\": " << drop.buffer
      << ", \"buffer_offset\": " << drop.buffer_offset << ", \"buffer_length\": " << drop.buffer_length
      << ", \"line\": " << JsonString(drop.line) << ", \"why\": " << JsonString(drop.why) << "}";
  }
  o << (d.drops.empty() ? "]" : "\n    ]") << "\n  }\n}\n";
  std::cout << o.str();
}

int Run(int argc, char **argv) {
  bool json = false, groups = false;
  std::string file, extract;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--json") {
      json = true;
    } else if (arg == "--groups") {
      groups = true;
    } else if (arg == "--extract-video") {
      if (i + 1 >= argc) throw ToolError(arg + ": needs a file name");
      extract = argv[++i];
    } else if (!arg.empty() && arg[0] == '-') {
      throw ToolError(arg + ": unknown option (see --help)");
    } else if (file.empty()) {
      file = arg;
    } else {
      throw ToolError(arg + ": only one recording can be probed at a time");
    }
  }
  if (file.empty()) throw ToolError("no recording given (see --help)");

  const std::vector<uint8_t> bytes = ReadWholeFile(file);
  if (bytes.size() < StreamFileHeader::kSize) {
    throw ToolError(file + ": " + std::to_string(bytes.size()) + " bytes is too short for the 40-byte stream header");
  }
  const StreamFileHeader header = StreamFileHeader::Load(bytes.data());
  const ScanReport report = ScanRecording(bytes, header, !extract.empty());
  const SplitterReplay splitter = ReplayThroughSplitter(bytes, header);
  if (!extract.empty()) WriteFileAtomically(extract, report.video);
  if (json) {
    PrintJson(file, header, report, splitter, groups);
  } else {
    PrintText(file, header, report, splitter, groups);
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) { return urvo::tools::RunTool("urvo-probe", Run, argc, argv); }
