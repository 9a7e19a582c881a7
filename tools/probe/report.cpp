/*
 * Prints what a probe found, as aligned text or as one JSON object. Both forms take the same
 * inputs: the stream header, the scan of the groups in the file and the replay through the
 * splitter. The scan and the replay are joined by group offset, which is how a group is marked as
 * delivered or not. PrintText and PrintJson each list their fields by hand, so a new figure has to
 * be added to both. Text goes to standard output piece by piece, while the JSON is built
 * completely and written at the end.
 */
#include "tools/probe/report.h"

#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/common/files.h"
#include "tools/common/recording.h"
#include "tools/common/replay.h"
#include "tools/common/scan.h"

namespace urvo::probe {

using namespace urvo::tools;

namespace {

// Eight zero-padded digits after the prefix make ten characters, which fit the buffer with the
// terminator.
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

// Fixed notation with three decimals, so 1.5 reads 1.500. SecondsValue parses this text back into
// a JSON number, so it must stay a valid JSON number, with no unit or padding added.
std::string Seconds(double s) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(3) << s;
  return out.str();
}

// The binary search needs group_offsets in ascending order, and offsets counted from the same
// origin as the scan's.
bool Delivered(const SplitterReplay &d, size_t offset) {
  return std::binary_search(d.group_offsets.begin(), d.group_offsets.end(), offset);
}

// Intact groups the splitter does not deliver: held back until a group
// passes the first-group rule, or lost for want of room to hold them.
std::vector<size_t> Undelivered(const ScanReport &r, const SplitterReplay &d) {
  // Keeps the scan's order. If the scan found groups at 40, 1000 and 5000 and the splitter
  // delivered 1000 and 5000, the result is just 40.
  std::vector<size_t> out;
  for (const ScannedGroup &g : r.groups)
    if (!Delivered(d, g.offset)) out.push_back(g.offset);
  return out;
}

// Covers the replay's side of the text report. The scan is needed too, because only a comparison
// of the two shows which intact groups were not delivered.
void PrintSplitterText(const ScanReport &r, const SplitterReplay &d) {
  const DemuxStatistics &st = d.statistics;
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
            << "  dropped         " << st.cBadGroups << " bad group" << (st.cBadGroups == 1 ? "" : "s") << ", "
            << st.cOverflows << " overflow" << (st.cOverflows == 1 ? "" : "s") << ", " << st.cbSkipped
            << " bytes skipped; " << st.cGroupsHeldBack << " intact held back for a key group, " << st.cGroupsLost
            << " intact lost\n";
  // The demultiplexer's offsets do not count the stream header, so its size is added to give a
  // position in the file. The loop runs to cBadGroupsListed, a separate count from the cBadGroups
  // total printed above, and must not be run to that total instead.
  for (int i = 0; i < st.cBadGroupsListed; ++i)
    std::cout << "    bad group at " << st.badGroups[i].llOffset + LONGLONG(StreamFileHeader::kSize) << ": "
              << FaultText(st.badGroups[i].fault) << "\n";
  std::cout << "  pauses          " << d.pauses << " (" << d.paused_ms << " ms)\n";
}

}  // namespace

void PrintText(const std::string &file, const StreamFileHeader &h, const ScanReport &r, const SplitterReplay &d,
               bool groups) {
  // The splitter and the decoder each derive a picture size from the header by their own rule, so
  // both are shown.
  const PictureSize splitter = SplitterPictureSize(h), decoder = DecoderPictureSize(h);
  std::cout << file << "\n"
            << "  coding          " << CodingOf(h.dwFileCode) << " (" << Hex(h.dwFileCode) << ")\n"
            << "  version         " << Hex(h.dwVersion) << ", " << (h.IsNewerLayout() ? "newer" : "older") << " layout\n"
            << "  stream type     " << h.wStreamType << " (" << StreamTypeName(h.wStreamType) << ")\n";
  // The layout decides which header fields describe the picture: the newer one gives width and
  // height, the older one a video standard and a resolution code. The JSON form writes all of them
  // whatever the layout.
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
    // The index counts the scan's groups, including undelivered ones, so it is not a position in
    // the splitter's list.
    for (size_t i = 0; i < r.groups.size(); ++i) {
      const ScannedGroup &g = r.groups[i];
      // The cast makes the flag print as a number even if its type is a single byte, which a
      // stream would show as a character.
      std::cout << "  " << i << ": offset " << g.offset << ", " << g.length << " bytes, " << g.pictures
                << " pictures, " << g.audio_blocks << " audio, type " << g.group_type << ", flag " << int(g.group_flag)
                << (g.key ? ", key" : "") << (Delivered(d, g.offset) ? ", delivered" : ", not delivered")
                << "\n";
    }
  }
}

namespace {

nlohmann::ordered_json Offsets(const std::vector<size_t> &offsets) {
  // Starting from an explicit array makes an empty list come out as [] rather than null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const size_t o : offsets) list.push_back(o);
  return list;
}

// Seconds with three decimals, as a JSON number.
nlohmann::ordered_json SecondsValue(double s) { return nlohmann::ordered_json::parse(Seconds(s)); }

// The sections ffprobe's readers look for: what a container reader would
// say of the file and its two streams.
void AddFfprobeSections(nlohmann::ordered_json &o, const std::string &file, size_t bytes, const StreamFileHeader &h,
                        const ScanReport &r) {
  // Each stream is ruled out only by the type that names the other one alone. A type that
  // StreamTypeName calls unknown therefore lists both streams.
  const bool video = h.wStreamType != STREAM_AUDIO, audio = h.wStreamType != STREAM_VIDEO;
  // The file's duration follows the video when there is any, and the audio's length is used only
  // for an audio-only type.
  const double duration = video ? r.video_seconds : r.audio_seconds;
  char text[32];
  // Calls share one buffer, but each returns its own string, so a later call does not alter an
  // earlier result. The values go out as strings with six decimals: 1.5 becomes "1.500000".
  auto fixed = [&](double v) {
    std::snprintf(text, sizeof text, "%.6f", v);
    return std::string(text);
  };
  nlohmann::ordered_json format;
  format["filename"] = file;
  format["nb_streams"] = int(video) + int(audio);
  format["format_name"] = "urvo";
  format["duration"] = fixed(duration);
  format["size"] = std::to_string(bytes);
  // An average over the whole file, header included: 1000000 bytes lasting 8 seconds give 1000000
  // bits per second. Without a duration it reads "N/A", which also avoids dividing by zero.
  format["bit_rate"] = duration > 0 ? std::to_string((unsigned long long)(double(bytes) * 8 / duration)) : "N/A";
  o["format"] = format;
  nlohmann::ordered_json streams = nlohmann::ordered_json::array();
  if (video) {
    const PictureSize size = DecoderPictureSize(h);
    // A scan that found no usable rate falls back to 25, so these fields never read 0/1. The scan
    // section keeps the value as it was found.
    const int fps = r.frames_per_second > 0 ? r.frames_per_second : 25;
    nlohmann::ordered_json s;
    s["index"] = 0;
    s["codec_name"] = CodingOf(h.dwFileCode);
    s["codec_type"] = "video";
    s["width"] = size.width;
    s["height"] = size.height;
    s["sample_aspect_ratio"] = "1:1";
    s["r_frame_rate"] = std::to_string(fps) + "/1";
    s["avg_frame_rate"] = std::to_string(fps) + "/1";
    s["duration"] = fixed(r.video_seconds);
    s["nb_frames"] = std::to_string(r.pictures);
    streams.push_back(s);
  }
  if (audio) {
    nlohmann::ordered_json s;
    // Taken from the list's length, so audio gets 1 after a video stream and 0 when it stands
    // alone.
    s["index"] = int(streams.size());
    s["codec_name"] = AudioFormatName(h.dwAudioFormat);
    s["codec_type"] = "audio";
    s["sample_rate"] = std::to_string(h.dwAudioSamplesPerSec);
    s["channels"] = h.wAudioChannels;
    s["bits_per_sample"] = h.wAudioBits;
    s["duration"] = fixed(r.audio_seconds);
    s["nb_frames"] = std::to_string(r.audio_blocks);
    streams.push_back(s);
  }
  o["streams"] = streams;
}

}  // namespace

// Builds the object section by section, and ordered_json keeps the keys in the order they are
// added. That type stores its members in a vector, so adding a key to o can move the existing
// ones. The references hd, sc and sp are therefore each used up before the next top-level key is
// created; a field added later must stay within its own section.
void PrintJson(const std::string &file, size_t bytes, const StreamFileHeader &h, const ScanReport &r,
               const SplitterReplay &d, bool groups) {
  const PictureSize splitter = SplitterPictureSize(h), decoder = DecoderPictureSize(h);
  nlohmann::ordered_json o;
  o["file"] = file;
  nlohmann::ordered_json &hd = o["header"];
  hd["coding"] = CodingOf(h.dwFileCode);
  // The file code and version are plain numbers here, where the text form shows them in
  // hexadecimal.
  hd["file_code"] = h.dwFileCode;
  hd["version"] = h.dwVersion;
  hd["layout"] = h.IsNewerLayout() ? "newer" : "older";
  hd["stream_type"] = h.wStreamType;
  hd["video_standard"] = h.wVideoStandard;
  hd["resolution"] = h.dwResolution;
  hd["width"] = h.wWidth();
  hd["height"] = h.wHeight();
  hd["splitter_width"] = splitter.width;
  hd["splitter_height"] = splitter.height;
  hd["decoder_width"] = decoder.width;
  hd["decoder_height"] = decoder.height;
  hd["field_mode"] = IsFieldMode(h);
  hd["audio_format"] = h.dwAudioFormat;
  hd["audio_format_code"] = MapAudioFormat(h.dwAudioFormat);
  hd["audio_format_name"] = AudioFormatName(h.dwAudioFormat);
  hd["audio_channels"] = h.wAudioChannels;
  hd["audio_bits"] = h.wAudioBits;
  hd["audio_rate"] = h.dwAudioSamplesPerSec;
  nlohmann::ordered_json &sc = o["scan"];
  sc["groups"] = r.groups.size();
  sc["pictures"] = r.pictures;
  sc["audio_blocks"] = r.audio_blocks;
  sc["frames_per_second"] = r.frames_per_second;
  sc["frame_rate_changes"] = r.frame_rate_changes;
  sc["video_seconds"] = SecondsValue(r.video_seconds);
  sc["audio_seconds"] = SecondsValue(r.audio_seconds);
  sc["bytes_skipped"] = r.bytes_skipped;
  // Created before the loop so that the key is present, as [], when nothing was skipped. The other
  // lists below are set up the same way.
  sc["skipped"] = nlohmann::ordered_json::array();
  for (const SkippedBytes &k : r.skipped) sc["skipped"].push_back({{"offset", k.offset}, {"length", k.length}});
  sc["bad_groups"] = nlohmann::ordered_json::array();
  for (const BadGroup &b : r.bad_groups) sc["bad_groups"].push_back({{"offset", b.offset}, {"reason", b.reason}});
  // The key is present either way, holding an object for a cut-off group and null when there is
  // none.
  sc["truncated"] = r.truncated ? nlohmann::ordered_json{{"offset", r.truncated_offset}, {"length", r.truncated_length}}
                                : nlohmann::ordered_json(nullptr);
  // Without the option the key is left out altogether, so a reader can tell a list that was not
  // asked for from an empty one.
  if (groups) {
    sc["group_list"] = nlohmann::ordered_json::array();
    for (const ScannedGroup &g : r.groups) {
      sc["group_list"].push_back({{"offset", g.offset},
                                  {"length", g.length},
                                  {"pictures", g.pictures},
                                  {"audio_blocks", g.audio_blocks},
                                  {"group_type", g.group_type},
                                  {"group_flag", int(g.group_flag)},
                                  {"frame_rate_code", g.frame_rate_code},
                                  {"key", g.key},
                                  {"delivered", Delivered(d, g.offset)}});
    }
  }
  const DemuxStatistics &st = d.statistics;
  nlohmann::ordered_json &sp = o["splitter"];
  sp["buffer_size"] = kSplitterBufferSize;
  sp["buffers"] = d.buffers;
  sp["net_play"] = d.net_play;
  // Counts the groups delivered, where the scan's field of the same name counts those found intact
  // in the file.
  sp["groups"] = d.group_offsets.size();
  sp["pictures"] = d.pictures;
  sp["untimed_pictures"] = d.untimed_pictures;
  sp["audio_blocks"] = d.audio_blocks;
  sp["silent_audio"] = d.silent_audio;
  sp["audio_samples"] = d.audio_samples();
  sp["video_clock"] = SecondsValue(d.video_clock);
  sp["audio_clock"] = SecondsValue(d.audio_clock);
  sp["bad_groups"] = st.cBadGroups;
  sp["overflows"] = st.cOverflows;
  sp["bytes_skipped"] = st.cbSkipped;
  sp["groups_held_back"] = st.cGroupsHeldBack;
  sp["intact_groups_lost"] = st.cGroupsLost;
  sp["pauses"] = d.pauses;
  sp["paused_ms"] = d.paused_ms;
  // The offsets are computed whether or not the group list was asked for, and they match the
  // offset fields in that list.
  sp["undelivered"] = Offsets(Undelivered(r, d));
  sp["bad_group_list"] = nlohmann::ordered_json::array();
  for (int i = 0; i < st.cBadGroupsListed; ++i) {
    // The header size is added as in the text form, which puts these offsets on the same footing
    // as the scan's.
    sp["bad_group_list"].push_back({{"offset", st.badGroups[i].llOffset + LONGLONG(StreamFileHeader::kSize)},
                                    {"reason", FaultText(st.badGroups[i].fault)}});
  }
  // Adds "format" and "streams" beside the sections above, at the top level. It comes last because
  // these insertions can invalidate sp.
  AddFfprobeSections(o, file, bytes, h, r);
  // Any byte that is not UTF-8 (a file name, say) is replaced rather than
  // making the whole text invalid.
  std::cout << o.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
}

}  // namespace urvo::probe
