// Shared by the plugin's tests: fixture bytes and the feeding of a
// recording through the plugin's demux adapter.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gst/demux_adapter.h"

namespace gsttest {

using Bytes = std::vector<uint8_t>;

inline std::string DataPath(const std::string &name) { return std::string(URVO_DATA_DIR) + "/" + name; }

inline Bytes ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Everything the adapter hands out, kept.
struct Delivered : IDemuxOutput {
  struct Picture {
    Bytes payload;
    bool key = false;
    bool timed = false;
    REFERENCE_TIME start = 0, duration = 0;
    DWORD number = 0;
  };
  std::vector<DemuxGroupInfo> groups;
  std::vector<Picture> pictures;
  size_t audio = 0;

  HRESULT OnGroup(const DemuxGroupInfo &g) override {
    groups.push_back(g);
    return S_OK;
  }
  HRESULT OnPicture(const DemuxPicture &p) override {
    pictures.push_back({Bytes(p.pPayload, p.pPayload + p.cbPayload), p.bKey != FALSE, p.bTimed != FALSE, p.rtStart,
                        p.rtDuration, p.dwPictureNumber});
    return S_OK;
  }
  HRESULT OnAudio(const DemuxAudio &) override {
    ++audio;
    return S_OK;
  }
};

// Feeds a whole recording in buffers of `chunk` bytes.
inline Delivered Demultiplex(const Bytes &file, size_t chunk) {
  Delivered out;
  CGstDemuxCore core(&out);
  if (core.SetHeader(file.data()) != S_OK) return out;
  for (size_t at = StreamFileHeader::kSize; at < file.size(); at += chunk) {
    const size_t n = std::min(chunk, file.size() - at);
    core.Feed(file.data() + at, LONG(n), LONGLONG(at));
  }
  return out;
}

}  // namespace gsttest
