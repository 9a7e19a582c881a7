/*
 * Builds the chain of connected filters that plays one recording and reports how its pictures are
 * laid out. Build registers the modules, loads the source, lets the graph find the splitter and
 * decoder among the registered filters, and ends the video in a sink, a renderer or a container's
 * mux filter. The steps depend on each other: registration comes before the searches, and the
 * picture layout is read only after the decoder's output is connected. A step that is checked and
 * fails throws ToolError with text meant for the user.
 */
#include "app/playback_graph.h"

#include <cstdio>
#include <filesystem>

#include "demux/format.h"
#include "framework/mediatype.h"
#include "framework/modload.h"
#include "io/source.h"
#include "tools/common/files.h"

namespace fs = std::filesystem;

namespace urvo::app {

using urvo::tools::ToolError;

std::string HrText(HRESULT hr) {
  // Ten characters and the terminator fit in 16, as in "0x80004005".
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", unsigned(hr));
  return text;
}

namespace {

fs::path ExecutableDir() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, the current directory stands in, so the module search still has
  // somewhere to start.
  return ec ? fs::current_path(ec) : self.parent_path();
}

// A given module_dir is the only place searched. Otherwise a program in /opt/x/bin looks in
// /opt/x/bin, /opt/x/lib and /opt/x/lib/urvo, in that order, and the first regular file wins.
std::string FindModule(const std::string &module_dir, const std::string &name) {
  std::vector<fs::path> dirs;
  if (!module_dir.empty()) {
    dirs.push_back(module_dir);
  } else {
    const fs::path bin = ExecutableDir();
    dirs = {bin, bin.parent_path() / "lib", bin.parent_path() / "lib" / "urvo"};
  }
  std::string looked;
  for (const fs::path &d : dirs) {
    std::error_code ec;
    // The error_code forms keep a missing directory from throwing, so the search moves on and the
    // final message can list every place tried.
    const fs::path candidate = fs::weakly_canonical(fs::absolute(d / name, ec), ec);
    if (fs::is_regular_file(candidate, ec)) return candidate.string();
    looked += (looked.empty() ? "" : ", ") + d.string();
  }
  throw ToolError("cannot find the filter module " + name + " (looked in " + looked + "; see --modules)");
}

// Through the framework's module loading, into the registry bound now.
void RegisterModule(const std::string &path) {
  std::string reason;
  if (FAILED(CoRegisterModule(path, TRUE, &reason))) throw ToolError(reason);
}

// Callers take the address of the result, so it must stay a reference to a lasting GUID and not
// become a value.
const GUID &SubtypeOf(PixelFormat f) {
  switch (f) {
    case PixelFormat::kUyvy: return MEDIASUBTYPE_UYVY;
    case PixelFormat::kYv12: return MEDIASUBTYPE_YV12;
    case PixelFormat::kRgb32: return MEDIASUBTYPE_RGB32;
    case PixelFormat::kRgb24: return MEDIASUBTYPE_RGB24;
    case PixelFormat::kRgb565: return MEDIASUBTYPE_RGB565;
  }
  return MEDIASUBTYPE_YV12;
}

std::optional<PixelFormat> FormatOf(const GUID &sub) {
  // The reverse lookup goes through SubtypeOf, so the two cannot disagree. A new format must also
  // join this list, or Build finds no layout for its pictures.
  for (PixelFormat f : {PixelFormat::kUyvy, PixelFormat::kYv12, PixelFormat::kRgb32, PixelFormat::kRgb24,
                        PixelFormat::kRgb565})
    if (SubtypeOf(f) == sub) return f;
  return std::nullopt;
}

// The type the sink proposes for RGB, as a renderer would: rows W pixels
// long, top-down (a negative biHeight) unless the bitmap order is asked for.
CMediaType ProposedType(PixelFormat f, int width, int height, bool bottom_up) {
  CMediaType mt(&MEDIATYPE_Video);
  mt.SetSubtype(&SubtypeOf(f));
  mt.SetFormatType(&FORMAT_VideoInfo);
  VIDEOINFOHEADER vih{};
  // This is 0 for YV12, which would make the image size 0 as well; Build proposes a type only for
  // RGB formats.
  const int bits = BytesPerPixel(f) * 8;
  vih.bmiHeader.biSize = 40;
  vih.bmiHeader.biWidth = width;
  vih.bmiHeader.biHeight = bottom_up ? height : -height;
  vih.bmiHeader.biPlanes = 1;
  vih.bmiHeader.biBitCount = WORD(bits);
  // Each row is rounded up to a multiple of 4 bytes: 5 pixels of 24 bits are 120 bits, (120 + 31)
  // / 32 = 4 words, so 16 bytes. The height used here is the positive one, whatever sign biHeight
  // has.
  vih.bmiHeader.biSizeImage = DWORD(((width * bits + 31) / 32) * 4 * height);
  mt.SetFormat(reinterpret_cast<const BYTE *>(&vih), sizeof vih);
  mt.SetSampleSize(vih.bmiHeader.biSizeImage);
  mt.SetTemporalCompression(FALSE);
  return mt;
}

CComPtr<IPin> FindPin(IBaseFilter *f, const wchar_t *name, const char *what) {
  CComPtr<IPin> pin;
  // A call that succeeds but leaves the pin null counts as a failure too, so callers can connect
  // the result without testing it.
  if (FAILED(f->FindPin(name, &pin)) || !pin) throw ToolError(std::string("the ") + what + " has no pin named as expected");
  return pin;
}

// The holder receives the counted reference that keeps the sink alive. The returned pointer is
// uncounted, serves for calls that IBaseFilter lacks, and is valid only while some reference
// remains.
CSinkFilter *MakeSink(CComPtr<IBaseFilter> &holder) {
  HRESULT hr = S_OK;
  CUnknown *obj = CSinkFilter::CreateInstance(nullptr, &hr);
  if (!obj || FAILED(hr)) throw ToolError("out of memory making a sink");
  obj->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void **>(&holder));
  return static_cast<CSinkFilter *>(obj);
}

// Ownership is split as in MakeSink: the holder keeps the renderer alive and the returned pointer
// only borrows it.
CVideoRenderer *MakeRenderer(CComPtr<IBaseFilter> &holder) {
  HRESULT hr = S_OK;
  CUnknown *obj = CVideoRenderer::CreateInstance(nullptr, &hr);
  if (!obj || FAILED(hr)) throw ToolError("out of memory making the video renderer");
  obj->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void **>(&holder));
  return static_cast<CVideoRenderer *>(obj);
}

}  // namespace

void PlaybackGraph::SetVideoCallback(SinkSampleFn fn) const {
  // A graph has a renderer or a video sink, not both. One built for a container has neither, and
  // the callback is then dropped without an error.
  if (renderer) renderer->SetSampleCallback(std::move(fn));
  else if (video_sink) video_sink->SetSampleCallback(std::move(fn));
}

PlaybackGraph PlaybackGraph::Build(const GraphRequest &r, const StreamFileHeader &header) {
  // Both modules must be in the registry before the ConnectToRegistered calls below, which search
  // it for the splitter and the decoder.
  RegisterModule(FindModule(r.module_dir, "libOmbrix.so"));
  RegisterModule(FindModule(r.module_dir, "libTavelin.so"));
  const bool has_video = header.wStreamType != STREAM_AUDIO;
  LONG width = 0, height = 0;
  DeriveDecodedPictureSize(header, &width, &height);

  PlaybackGraph g;
  HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphControl,
                                reinterpret_cast<void **>(&g.graph));
  if (FAILED(hr)) throw ToolError("cannot make the filter graph (" + HrText(hr) + ")");

  {
    HRESULT hrMake = S_OK;
    CUnknown *obj = CUrvoSourceFilter::CreateInstance(nullptr, &hrMake);
    if (!obj || FAILED(hrMake)) throw ToolError("out of memory making the source");
    obj->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void **>(&g.source));
    auto *source = static_cast<CUrvoSourceFilter *>(obj);
    std::string reason;
    // This pointer is uncounted; g.source holds the reference that keeps the filter alive.
    g.source_filter = source;
    // Following is set before the file is loaded, and a net source skips it.
    if (r.follow_ms > 0 && !r.net && FAILED(source->SetFollow(r.follow_ms))) throw ToolError(r.recording + ": cannot follow it");
    hr = r.net ? source->LoadLive(r.recording, r.level, &reason) : source->LoadFile(r.recording, &reason);
    if (FAILED(hr)) throw ToolError(reason);
    // A negative end_byte means to the end. With start 0 and end -1 the range call is skipped
    // altogether, while start 0 with end 500 still sets a range.
    const LONGLONG end = r.end_byte >= 0 ? r.end_byte : CByteRange::OPEN_END;
    if ((r.start_byte > 0 || r.end_byte >= 0) && FAILED(source->SetByteRange(r.start_byte, end, &reason)))
      throw ToolError(reason);
  }
  g.graph->AddFilter(g.source, r.net ? L"Live source" : L"File source");

  hr = g.graph->ConnectToRegistered(FindPin(g.source, L"Output", "source"), &g.splitter);
  if (FAILED(hr) || !g.splitter)
    throw ToolError(r.recording + ": no registered filter takes the recording's stream (" + HrText(hr) + ")");
  CComPtr<IPin> video_out = FindPin(g.splitter, L"Video Out", "splitter");
  CComPtr<IPin> audio_out = FindPin(g.splitter, L"Audio Out", "splitter");
  g.audio_sink = MakeSink(g.audio_holder);
  g.graph->AddFilter(g.audio_holder, L"Audio sink");
  // The audio sink is made and connected in the container case as well as for decoded playback,
  // and takes nothing but audio types.
  g.audio_sink->SetAcceptedTypes({CMediaType(&MEDIATYPE_Audio)});
  if (r.container) {
    // The coded pictures as the splitter delivers them: nothing decodes.
    g.graph->AddFilter(r.container->Filter(), L"Mux sink");
    hr = g.graph->Connect(video_out, FindPin(r.container->Filter(), L"In", "mux sink"));
    if (FAILED(hr)) {
      // The mux sink's own explanation is preferred; the bare result code is used only when it
      // gives none.
      const std::string why = r.container->ConnectionRefusal();
      throw ToolError(r.recording + ": cannot be copied into " + DisplayName(r.container->path()) + ": " +
                      (why.empty() ? "the mux sink refuses its video (" + HrText(hr) + ")" : why));
    }
    hr = g.graph->Connect(audio_out, FindPin(g.audio_holder, L"In", "sink"));
    if (FAILED(hr)) throw ToolError(r.recording + ": the audio output does not connect (" + HrText(hr) + ")");
    // Returning here leaves the decoder, renderer, video sink and layout unset, so users of a
    // container graph must not count on them.
    return g;
  }
  hr = g.graph->ConnectToRegistered(video_out, &g.decoder);
  if (FAILED(hr) || !g.decoder)
    throw ToolError(r.recording + ": no registered decoder takes the recording's video (" + HrText(hr) + ")");

  // A presenter selects the renderer. Otherwise a plain sink takes the pictures, and its type
  // limits are set below only when there is video and a format was asked for.
  if (r.presenter) {
    g.renderer = MakeRenderer(g.video_holder);
    g.graph->AddFilter(g.video_holder, L"Video renderer");
    g.renderer->SetPresenter(r.presenter);
    // A code of 0 counts as not given and leaves the renderer's own setting alone.
    if (r.frame_rate_code) g.renderer->SetFrameRateCode(r.frame_rate_code);
    if (r.format) g.renderer->SetAcceptedSubtypes({SubtypeOf(*r.format)});
  } else {
    g.video_sink = MakeSink(g.video_holder);
    g.graph->AddFilter(g.video_holder, L"Video sink");
  }
  if (has_video && r.format && g.video_sink) {
    CMediaType accept(&MEDIATYPE_Video);
    accept.SetSubtype(&SubtypeOf(*r.format));
    g.video_sink->SetAcceptedTypes({accept});
    // For RGB the sink also proposes a full type, because the row order has to be stated through
    // the sign of biHeight; YUV needs only the subtype.
    if (IsRgb(*r.format))
      g.video_sink->SetPreferredTypes({ProposedType(*r.format, int(width), int(height), r.bottom_up)});
  }

  // The holder is whichever of sink or renderer was made above; both name their input pin "In", so
  // one call serves both.
  hr = g.graph->Connect(FindPin(g.decoder, L"XForm Out", "decoder"), FindPin(g.video_holder, L"In", "sink"));
  if (FAILED(hr)) {
    throw ToolError(r.recording + ": the decoder cannot deliver " +
                    (r.format ? std::string(PixelFormatName(*r.format)) : std::string("pictures")) + " (" +
                    HrText(hr) + ")");
  }
  hr = g.graph->Connect(audio_out, FindPin(g.audio_holder, L"In", "sink"));
  if (FAILED(hr)) throw ToolError(r.recording + ": the audio output does not connect (" + HrText(hr) + ")");

  // What was agreed decides how pictures are read.
  const CMediaType agreed = g.renderer ? g.renderer->ConnectedType() : g.video_sink->ConnectedType();
  // Without video, or with a subtype outside the known formats, the layout stays unset.
  if (const std::optional<PixelFormat> delivered = FormatOf(agreed.subtype); has_video && delivered) {
    PictureLayout layout;
    layout.format = *delivered;
    layout.width = int(width);
    layout.height = int(height);
    layout.stride = int(width);
    // The format block is read as a VIDEOINFOHEADER only when its type says so and it is long
    // enough; otherwise the stride stays equal to the width and the rows count as top-down.
    if (agreed.formattype == FORMAT_VideoInfo && agreed.cbFormat >= sizeof(VIDEOINFOHEADER)) {
      const auto *vih = reinterpret_cast<const VIDEOINFOHEADER *>(agreed.pbFormat);
      // The agreed type supplies only the stride and row order, while the picture size comes from
      // the recording's header. A biWidth of 736 on a picture 720 wide means 16 padding pixels per
      // row.
      layout.stride = std::abs(vih->bmiHeader.biWidth);
      layout.bottom_up = vih->bmiHeader.biHeight > 0;
    }
    // PackedPicture refuses a stride below the width, so a smaller or zero biWidth is raised to
    // the width here.
    if (layout.stride < layout.width) layout.stride = layout.width;
    g.layout = layout;
  }
  return g;
}

}  // namespace urvo::app
