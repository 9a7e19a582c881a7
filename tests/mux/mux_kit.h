// Graphs for the mux sink's tests: the recorded-file source, the
// splitter and the decoder from their modules' own registration, and
// sinks that keep what they receive; ffprobe and ffmpeg run on what the
// mux sink wrote.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/graph.h"
#include "io/mux_sink.h"
#include "io/sink.h"
#include "io/source.h"

namespace muxkit {

using Bytes = std::vector<uint8_t>;

std::string DataPath(const std::string &name);
// A path in this test process's scratch folder (not created).
std::string ScratchPath(const std::string &name);
Bytes FileBytes(const std::string &path);

// What a sink saw of one sample.
struct Seen {
  Bytes data;
  HRESULT hrTime = E_FAIL;
  REFERENCE_TIME start = 0, stop = 0;
};

// A sink that keeps a copy of every sample, taking the types given.
class Recorder {
 public:
  explicit Recorder(std::vector<CMediaType> accepted = {});
  std::vector<Seen> Samples();
  CSinkFilter *sink = nullptr;
  CComPtr<IBaseFilter> filter;

 private:
  std::mutex lock_;
  std::vector<Seen> samples_;
};

// One graph over one recording (or a byte range of its stream).
class Graph {
 public:
  explicit Graph(const std::string &recording, LONGLONG rangeBegin = 0, LONGLONG rangeEnd = CByteRange::OPEN_END);
  ~Graph();

  // The source connected to a splitter from the registry; its audio goes
  // to a recorder.
  void ConnectSplitter();
  // "Video Out" to this pin; the HRESULT of the connection.
  HRESULT ConnectVideo(IPin *pin);
  // "Video Out" through a decoder to a recorder of YV12 pictures.
  void ConnectDecoder(Recorder *pictures);
  // Runs to completion; the event code that ended the wait.
  LONG Run(HRESULT *pError = nullptr);

  CComPtr<IGraphControl> graph;
  CUrvoSourceFilter *source = nullptr;
  CComPtr<IBaseFilter> sourceFilter, splitter, decoder;
  Recorder audio;
};

// A mux sink made for a graph.
struct MuxSink {
  MuxSink();
  CMuxSinkFilter *sink = nullptr;
  CComPtr<IBaseFilter> filter;
};

// The splitter's own video samples of a recording.
std::vector<Seen> SplitterPictures(const std::string &recording, LONGLONG rangeBegin = 0,
                                   LONGLONG rangeEnd = CByteRange::OPEN_END);
// The decoder's YV12 pictures of a recording.
std::vector<Bytes> DecodedPictures(const std::string &recording);
// The recording exported through source, splitter and mux sink to path;
// the sink's result, with its reason in *pReason.
HRESULT Export(const std::string &recording, const std::string &path, MUX_CONTAINER container,
               std::string *pReason = nullptr, LONGLONG rangeBegin = 0, LONGLONG rangeEnd = CByteRange::OPEN_END);

// The picture a splitter video sample stands for: its packet type.
WORD PacketTypeOf(const Seen &sample);

// Offsets in the stream (after the 40-byte header) of the groups of an
// intact recording, with whether each starts on a key picture.
struct GroupAt {
  LONGLONG offset;
  DWORD pictures;
  bool key;
};
std::vector<GroupAt> Groups(const std::string &recording);

// The standard output of a command; the test fails if it does not exit 0.
std::string Run(const std::string &command);
// ffprobe's JSON for the video stream of a file.
nlohmann::json Probe(const std::string &path, const std::string &entries);
// ffmpeg's decode of a file's video as raw yuv420p pictures of the size.
std::vector<Bytes> FfmpegPictures(const std::string &path, int width, int height, const std::string &before = "");

}  // namespace muxkit
