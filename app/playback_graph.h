// The graph of one session: the recorded-file (or live) source, the
// splitter and the decoder found through the registry the caller has
// bound (CRegistry::CScope), and two sinks, connected so that the decoder
// delivers the pictures format asked for. A container export connects
// its own sink to the splitter's "Video Out" instead, with no decoder. A
// start past the stream's beginning is a byte range of the source, so the
// splitter's first read is the start's first byte. Internal to the
// session.
#pragma once

#include <optional>
#include <string>

#include "app/container_output.h"
#include "app/picture.h"
#include "demux/records.h"
#include "framework/graph.h"
#include "io/livelayout.h"
#include "io/sink.h"

namespace urvo::app {

struct GraphRequest {
  std::string recording;
  bool net = false;
  LiveLevelFn level;
  std::optional<PixelFormat> format;  // none: the decoder's first offer
  bool bottom_up = false;
  std::string module_dir;
  ContainerOutput *container = nullptr;  // takes "Video Out" in place of the decoder
  LONGLONG start_byte = 0;               // stream byte the source starts at
};

struct PlaybackGraph {
  CComPtr<IGraphControl> graph;
  CComPtr<IBaseFilter> source, splitter, decoder, video_holder, audio_holder;
  CSinkFilter *video_sink = nullptr;  // owned through the holders; none for a container export
  CSinkFilter *audio_sink = nullptr;
  std::optional<PictureLayout> layout;  // what the decoder agreed; none without video

  // Registers both modules into the bound registry and builds the graph;
  // throws ToolError naming the recording (or module) and the reason.
  static PlaybackGraph Build(const GraphRequest &request, const StreamFileHeader &header);
};

std::string HrText(HRESULT hr);

template <class T>
CComPtr<T> Query(IUnknown *p, REFIID iid) {
  CComPtr<T> out;
  if (p) p->QueryInterface(iid, reinterpret_cast<void **>(&out));
  return out;
}

}  // namespace urvo::app
