// The recording's video copied into MKV, MP4 or MOV without decoding:
// the mux sink (io/mux_sink.h) connected to the splitter's "Video Out" in
// place of the decoder. It writes through a SafeFile like every output
// (a temporary beside the target, renamed at the end; standard output and
// FIFOs in place, where MP4 and MOV are written as fragments). Audio does
// not go in: its coding is not fixed by the recording; --audio writes it
// beside the file.
//
// Order: Refuses (before the graph), Filter (connected by the graph),
// Limit and Begin (after the graph is built, before it runs), then
// Finish when the run ended well or was interrupted; dropped without
// Finish it leaves nothing behind.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/safe_output.h"
#include "demux/records.h"
#include "framework/unknown.h"
#include "io/mux_sink.h"

namespace urvo::app {

class ContainerOutput {
 public:
  ContainerOutput(std::string path, MUX_CONTAINER container);
  ~ContainerOutput();
  ContainerOutput(const ContainerOutput &) = delete;
  ContainerOutput &operator=(const ContainerOutput &) = delete;

  // Why this recording cannot go into the container, before anything is
  // opened: no video, or a coding the container cannot hold.
  std::optional<std::string> Refuses(const std::string &recording, const StreamFileHeader &header) const;
  // The sink the session connects to "Video Out".
  IBaseFilter *Filter() const { return holder_; }
  // The reason the sink gave for refusing a connection, if any.
  std::string ConnectionRefusal() const;
  // At most `pictures` pictures (0: all), counted from the first picture
  // delivered. Before Begin.
  void Limit(uint64_t pictures);
  // Opens the output and hands it to the sink.
  void Begin();
  // The sink has written every picture Limit asked for.
  bool Done() const;
  // The sink's failure while the graph ran, naming the file.
  std::optional<std::string> Failure() const;
  // Writes the container's end and puts the file in place.
  void Finish();
  std::vector<std::string> Describe() const;

  MUX_SINK_STATISTICS Statistics() const { return sink_->GetStatistics(); }
  MUX_CONTAINER container() const { return container_; }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
  MUX_CONTAINER container_;
  CMuxSinkFilter *sink_ = nullptr;  // owned through holder_
  CComPtr<IBaseFilter> holder_;
  std::unique_ptr<SafeFile> file_;
  uint64_t limit_ = 0;
  bool fragmented_ = false;
};

}  // namespace urvo::app
