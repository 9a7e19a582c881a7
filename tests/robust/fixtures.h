// Fixture files for the robustness tests: a recording is its 40-byte
// stream header followed by the multiplexed stream.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "demux/records.h"
#include "framework/mediatype.h"

namespace robust {

using Bytes = std::vector<BYTE>;

inline Bytes ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Recording {
  std::string name;
  Bytes header;  // 40 bytes
  Bytes stream;
};

inline Recording LoadRecording(const std::string &name) {
  Bytes all = ReadFile(std::string(URVO_DATA_DIR) + "/" + name);
  Recording r{name, {}, {}};
  if (all.size() >= StreamFileHeader::kSize) {
    r.header.assign(all.begin(), all.begin() + StreamFileHeader::kSize);
    r.stream.assign(all.begin() + StreamFileHeader::kSize, all.end());
  }
  return r;
}

// The input type a source offers for a recording with this header.
inline void MakeInputType(const Bytes &header, CMediaType *mt) {
  mt->majortype = MEDIATYPE_Stream;
  mt->subtype = MEDIASUBTYPE_Urvo;
  mt->formattype = FORMAT_UrvoHeader;
  mt->SetFormat(header.data(), ULONG(header.size()));
}

// Every fixture recording with a multiplexed stream.
inline const std::vector<std::string> &RecordingNames() {
  static const std::vector<std::string> names = {
      "mpeg4_176x144.urvo", "mpeg4_352x240.urvo",      "mpeg4_352x288.urvo", "mpeg4_358x300.urvo",
      "mpeg4_704x288_field.urvo", "h264_704x576.urvo", "h264_704x570.urvo",  "h264_704x288_field.urvo",
      "audio_only.urvo",    "h264_704x576_damaged.urvo"};
  return names;
}

}  // namespace robust
