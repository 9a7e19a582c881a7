// The graph of one session: the recorded-file (or live) source, the
// splitter and the decoder found through the registry the caller has
// bound (CRegistry::CScope), and two sinks, connected so that the decoder
// delivers the pictures format asked for. A container export connects
// its own sink to the splitter's "Video Out" instead, with no decoder. A
// start past the stream's beginning is a byte range of the source, so the
// splitter's first read is the start's first byte. With a presenter, the
// video renderer (io/renderer.h) takes the decoder's pictures in place of
// the video sink. Internal to the session.
#pragma once

#include <optional>
#include <string>

#include "app/container_output.h"
#include "app/picture.h"
#include "demux/records.h"
#include "framework/graph.h"
#include "io/livelayout.h"
#include "io/presenter.h"
#include "io/renderer.h"
#include "io/sink.h"
#include "io/source.h"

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
  LONGLONG end_byte = -1;                // and the one it ends before; -1 the stream's end
  IPicturePresenter *presenter = nullptr;  // the renderer presents into it, in place of the video sink
  DWORD frame_rate_code = 0;               // the renderer's picture duration for untimed pictures
  DWORD follow_ms = 0;                     // follow a growing file until it stalls this long
};

struct PlaybackGraph {
  CComPtr<IGraphControl> graph;
  CComPtr<IBaseFilter> source, splitter, decoder, video_holder, audio_holder;
  CSinkFilter *video_sink = nullptr;  // owned through the holders; none for a container export
  CSinkFilter *audio_sink = nullptr;
  CVideoRenderer *renderer = nullptr;  // in place of video_sink when presenting
  CUrvoSourceFilter *source_filter = nullptr;
  std::optional<PictureLayout> layout;  // what the decoder agreed; none without video

  // Registers both modules into the bound registry and builds the graph;
  // throws ToolError naming the recording (or module) and the reason.
  static PlaybackGraph Build(const GraphRequest &request, const StreamFileHeader &header);
  // Whichever filter takes the pictures; set and cleared while stopped.
  void SetVideoCallback(SinkSampleFn fn) const;
};

std::string HrText(HRESULT hr);

template <class T>
CComPtr<T> Query(IUnknown *p, REFIID iid) {
  CComPtr<T> out;
  if (p) p->QueryInterface(iid, reinterpret_cast<void **>(&out));
  return out;
}

}  // namespace urvo::app
