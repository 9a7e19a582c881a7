#include "app/session.h"

#include <fcntl.h>
extern "C" {
#include <libavutil/log.h>
}
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "decoder/control.h"
#include "demux/format.h"
#include "demux/records.h"
#include "framework/debug.h"
#include "framework/graph.h"
#include "framework/mediatype.h"
#include "framework/modload.h"
#include "io/sink.h"
#include "io/source.h"
#include "tools/common/files.h"
#include "tools/common/scan.h"

namespace fs = std::filesystem;

namespace urvo::app {

using urvo::tools::ToolError;

namespace {

std::string Hex(DWORD v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", unsigned(v));
  return text;
}

std::string HrText(HRESULT hr) { return Hex(DWORD(hr)); }

fs::path ExecutableDir() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path(ec) : self.parent_path();
}

std::string FindModule(const SessionConfig &c, const std::string &name) {
  std::vector<fs::path> dirs;
  if (!c.module_dir.empty()) {
    dirs.push_back(c.module_dir);
  } else {
    const fs::path bin = ExecutableDir();
    dirs = {bin, bin.parent_path() / "lib", bin.parent_path() / "lib" / "urvo"};
  }
  std::string looked;
  for (const fs::path &d : dirs) {
    std::error_code ec;
    const fs::path candidate = fs::weakly_canonical(fs::absolute(d / name, ec), ec);
    if (fs::is_regular_file(candidate, ec)) return candidate.string();
    looked += (looked.empty() ? "" : ", ") + d.string();
  }
  throw ToolError("cannot find the filter module " + name + " (looked in " + looked + "; see --modules)");
}

void RegisterModule(const std::string &path) {
  std::string reason;
  if (FAILED(CoRegisterModule(path, TRUE, &reason))) throw ToolError(reason);
}

// What the header says, checked before any filter sees it.
void CheckHeader(const std::string &path, const StreamFileHeader &h) {
  if (h.wStreamType < STREAM_VIDEO || h.wStreamType > STREAM_BOTH)
    throw ToolError(path + ": not a recording: its header gives stream type " + std::to_string(h.wStreamType) +
                    " (4097 video, 4098 audio or 4099 both expected)");
  if (h.wStreamType == STREAM_AUDIO) return;
  if (h.dwFileCode != FILECODE_MPEG4 && h.dwFileCode != FILECODE_H264)
    throw ToolError(path + ": video coding " + Hex(h.dwFileCode) + " is not one any decoder engine decodes (" +
                    Hex(FILECODE_MPEG4) + " MPEG-4 or " + Hex(FILECODE_H264) + " H.264 expected)");
  LONG width = 0, height = 0;
  DeriveDecodedPictureSize(h, &width, &height);
  if (width <= 0 || height <= 0 || width > 4096 || height > 4096 || width % 2 || height % 2)
    throw ToolError(path + ": not a recording: its header gives a picture size of " + std::to_string(width) + "x" +
                    std::to_string(height));
}

// What the session needs to know of the stream before it plays it.
struct Outline {
  int fps = 25;      // the first group's frame rate
  int pictures = 0;  // pictures in the whole recording; 0 when not counted
};

// Recordings up to this size are walked whole (when asked) so that the
// progress can count pictures: the reader runs ahead of playback by up to
// a few groups, which on a small recording is all of it. Beyond it only
// the first megabyte is walked, which keeps memory flat.
constexpr std::uintmax_t kCountedRecordingBytes = 16u << 20;

Outline OutlineOf(const std::string &path, const StreamFileHeader &h, bool count) {
  Outline outline;
  std::error_code ec;
  const std::uintmax_t bytes = fs::file_size(path, ec);
  const bool whole = count && !ec && bytes <= kCountedRecordingBytes;
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> head(whole ? size_t(bytes) : size_t(1) << 20);
  in.read(reinterpret_cast<char *>(head.data()), std::streamsize(head.size()));
  head.resize(size_t(in.gcount()));
  if (head.size() < StreamFileHeader::kSize) return outline;
  const auto scan = urvo::tools::ScanRecording(head, h, false);
  if (scan.frames_per_second > 0) outline.fps = scan.frames_per_second;
  if (whole) outline.pictures = scan.pictures;
  return outline;
}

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
  const int bits = BytesPerPixel(f) * 8;
  vih.bmiHeader.biSize = 40;
  vih.bmiHeader.biWidth = width;
  vih.bmiHeader.biHeight = bottom_up ? height : -height;
  vih.bmiHeader.biPlanes = 1;
  vih.bmiHeader.biBitCount = WORD(bits);
  vih.bmiHeader.biSizeImage = DWORD(((width * bits + 31) / 32) * 4 * height);
  mt.SetFormat(reinterpret_cast<const BYTE *>(&vih), sizeof vih);
  mt.SetSampleSize(vih.bmiHeader.biSizeImage);
  mt.SetTemporalCompression(FALSE);
  return mt;
}

template <class T>
CComPtr<T> Query(IUnknown *p, REFIID iid) {
  CComPtr<T> out;
  if (p) p->QueryInterface(iid, reinterpret_cast<void **>(&out));
  return out;
}

CComPtr<IPin> FindPin(IBaseFilter *f, const wchar_t *name, const char *what) {
  CComPtr<IPin> pin;
  if (FAILED(f->FindPin(name, &pin)) || !pin) throw ToolError(std::string("the ") + what + " has no pin named as expected");
  return pin;
}

CSinkFilter *MakeSink(CComPtr<IBaseFilter> &holder) {
  HRESULT hr = S_OK;
  CUnknown *obj = CSinkFilter::CreateInstance(nullptr, &hr);
  if (!obj || FAILED(hr)) throw ToolError("out of memory making a sink");
  obj->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void **>(&holder));
  return static_cast<CSinkFilter *>(obj);
}

// Everything the sinks' callbacks touch, on the splitter's reader thread.
struct Collector {
  std::mutex lock;
  std::vector<PictureOutput *> pictures;
  AudioOutput *audio = nullptr;
  TimestampOutput *timestamps = nullptr;
  std::atomic<uint64_t> video_count{0}, audio_count{0};
  uint64_t untimed = 0;
  int64_t last_timed_stop = -1;     // of the pictures
  uint64_t pictures_after_timed = 0;  // untimed pictures since the last timed one
  int64_t last_audio_stop = -1;
  std::optional<std::string> error;  // the first write failure; the run stops on it

  HRESULT OnVideo(const SINK_SAMPLE &s) {
    std::lock_guard guard(lock);
    if (error) return E_FAIL;
    const uint64_t index = video_count.load();
    const SampleTimes t{s.hrTime == S_OK, s.tStart, s.tStop};
    try {
      if (timestamps) timestamps->Write("video", index, t, s.lActual);
      const DeliveredPicture picture{index, std::span<const uint8_t>(s.pData, size_t(s.lActual > 0 ? s.lActual : 0)),
                                     t.has_times, t.start, t.stop};
      for (PictureOutput *o : pictures) o->Write(picture);
    } catch (const ToolError &e) {
      error = e.what();
      return E_FAIL;
    }
    if (t.has_times) {
      last_timed_stop = t.stop;
      pictures_after_timed = 0;
    } else {
      ++untimed;
      ++pictures_after_timed;
    }
    video_count = index + 1;
    return S_OK;
  }

  HRESULT OnAudio(const SINK_SAMPLE &s) {
    std::lock_guard guard(lock);
    if (error) return E_FAIL;
    const uint64_t index = audio_count.load();
    const SampleTimes t{s.hrTime == S_OK, s.tStart, s.tStop};
    try {
      if (timestamps) timestamps->Write("audio", index, t, s.lActual);
      if (audio && s.lActual > LONG(AudioSampleHeader::kSize))
        audio->Write(std::span(s.pData + AudioSampleHeader::kSize, size_t(s.lActual) - AudioSampleHeader::kSize));
    } catch (const ToolError &e) {
      error = e.what();
      return E_FAIL;
    }
    if (t.has_times) last_audio_stop = std::max(last_audio_stop, t.stop);
    audio_count = index + 1;
    return S_OK;
  }
};

// The session's own debug output: the damage count (and stderr with
// --debug), bound to the running thread and so to the graph's threads.
class DebugTap {
 public:
  explicit DebugTap(bool echo)
      : scope_([this, echo](const char *text) {
          {
            std::lock_guard guard(lock_);
            damage_.Take(text);
          }
          if (echo) {
            std::string line = text;
            if (line.empty() || line.back() != '\n') line += '\n';
            std::fputs(line.c_str(), stderr);
          }
        }) {}
  urvo::tools::DamageCounter Snapshot() {
    std::lock_guard guard(lock_);
    return damage_;
  }

 private:
  std::mutex lock_;
  urvo::tools::DamageCounter damage_;
  CDebugSinkScope scope_;  // last: bound once the counter exists
};

}  // namespace

void CheckRecordingPath(const std::string &path) {
  // Opened without waiting, so that a FIFO cannot hold us; what is open
  // is what is checked.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  struct stat st {};
  const bool known = fd >= 0 ? ::fstat(fd, &st) == 0 : ::stat(path.c_str(), &st) == 0;
  if (fd >= 0) ::close(fd);
  if (!known) return;  // the source says why it cannot open it
  const char *what = S_ISDIR(st.st_mode)    ? "a directory"
                     : S_ISFIFO(st.st_mode) ? "a FIFO"
                     : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                     : S_ISSOCK(st.st_mode) ? "a socket"
                     : S_ISREG(st.st_mode)  ? nullptr
                                            : "not a regular file";
  if (what)
    throw ToolError(path + ": not a recording: it is " + std::string(what) +
                    " (the splitter reads a recording's length and seeks in it)");
}

StreamFileHeader CheckRecording(const std::string &path) {
  CheckRecordingPath(path);
  CRecordingFile file;
  std::string reason;
  if (FAILED(file.Open(path, &reason))) throw ToolError(reason);
  CheckHeader(path, file.Header());
  return file.Header();
}

void SetLibraryLogging(bool debug) { av_log_set_level(debug ? AV_LOG_INFO : AV_LOG_QUIET); }

PlaybackSession::PlaybackSession(SessionConfig config) : config_(std::move(config)) {}
PlaybackSession::~PlaybackSession() = default;

void PlaybackSession::AddPictureOutput(std::unique_ptr<PictureOutput> output) { pictures_.push_back(std::move(output)); }
void PlaybackSession::SetAudioOutput(std::unique_ptr<AudioOutput> output) { audio_ = std::move(output); }
void PlaybackSession::SetTimestampOutput(std::unique_ptr<TimestampOutput> output) { timestamps_ = std::move(output); }
void PlaybackSession::SetProgress(ProgressFn fn) { progress_ = std::move(fn); }

SessionResult PlaybackSession::Run(const CancelToken *cancel) {
  const SessionConfig &c = config_;
  SessionResult result;
  result.recording = c.recording;
  result.net = c.net;
  result.seek_percent = c.seek_percent.value_or(-1);

  // The recording first: every complaint about it comes before any setup.
  const StreamFileHeader header = CheckRecording(c.recording);
  std::string reason;
  const bool has_video = header.wStreamType != STREAM_AUDIO;
  LONG decoded_width = 0, decoded_height = 0;
  DeriveDecodedPictureSize(header, &decoded_width, &decoded_height);
  const struct {
    int width, height;
  } size{int(decoded_width), int(decoded_height)};
  const Outline outline = OutlineOf(c.recording, header, c.count_pictures && progress_);

  LiveLevelFn level;
  if (c.net && !ParseLiveLevelScript(c.net_level, &level, &reason)) throw ToolError("--net-level: " + reason);

  // The pictures format: the one asked for, else what an output needs.
  std::optional<PixelFormat> wanted = c.format;
  for (const auto &o : pictures_)
    if (!wanted) wanted = o->Wants();
  if (wanted)
    for (const auto &o : pictures_)
      if (auto refusal = o->Refuses(*wanted)) throw ToolError(*refusal);
  if (!has_video && !pictures_.empty())
    throw ToolError(c.recording + ": no pictures to write: the recording carries no video (stream type 4098)");

  SessionRegistry registry(c.registry, c.registry_path);
  CRegistry::CScope bound(&registry.store());
  DebugTap tap(c.debug);
  RegisterModule(FindModule(c, "libOmbrix.so"));
  RegisterModule(FindModule(c, "libTavelin.so"));

  CComPtr<IGraphControl> graph;
  HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphControl,
                                reinterpret_cast<void **>(&graph));
  if (FAILED(hr)) throw ToolError("cannot make the filter graph (" + HrText(hr) + ")");

  CComPtr<IBaseFilter> source_filter;
  {
    HRESULT hrMake = S_OK;
    CUnknown *obj = CUrvoSourceFilter::CreateInstance(nullptr, &hrMake);
    if (!obj || FAILED(hrMake)) throw ToolError("out of memory making the source");
    obj->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void **>(&source_filter));
    auto *source = static_cast<CUrvoSourceFilter *>(obj);
    hr = c.net ? source->LoadLive(c.recording, level, &reason) : source->LoadFile(c.recording, &reason);
    if (FAILED(hr)) throw ToolError(reason);
  }
  graph->AddFilter(source_filter, c.net ? L"Live source" : L"File source");

  CComPtr<IBaseFilter> splitter, decoder;
  hr = graph->ConnectToRegistered(FindPin(source_filter, L"Output", "source"), &splitter);
  if (FAILED(hr) || !splitter)
    throw ToolError(c.recording + ": no registered filter takes the recording's stream (" + HrText(hr) + ")");
  CComPtr<IPin> video_out = FindPin(splitter, L"Video Out", "splitter");
  CComPtr<IPin> audio_out = FindPin(splitter, L"Audio Out", "splitter");
  hr = graph->ConnectToRegistered(video_out, &decoder);
  if (FAILED(hr) || !decoder)
    throw ToolError(c.recording + ": no registered decoder takes the recording's video (" + HrText(hr) + ")");

  CComPtr<IBaseFilter> video_holder, audio_holder;
  CSinkFilter *video_sink = MakeSink(video_holder);
  CSinkFilter *audio_sink = MakeSink(audio_holder);
  graph->AddFilter(video_holder, L"Video sink");
  graph->AddFilter(audio_holder, L"Audio sink");

  if (has_video && wanted) {
    CMediaType accept(&MEDIATYPE_Video);
    accept.SetSubtype(&SubtypeOf(*wanted));
    video_sink->SetAcceptedTypes({accept});
    if (IsRgb(*wanted)) video_sink->SetPreferredTypes({ProposedType(*wanted, size.width, size.height, c.bottom_up)});
  }
  CMediaType audio_type(&MEDIATYPE_Audio);
  audio_sink->SetAcceptedTypes({audio_type});

  hr = graph->Connect(FindPin(decoder, L"XForm Out", "decoder"), FindPin(video_holder, L"In", "sink"));
  if (FAILED(hr)) {
    throw ToolError(c.recording + ": the decoder cannot deliver " +
                    (wanted ? std::string(PixelFormatName(*wanted)) : std::string("pictures")) + " (" + HrText(hr) + ")");
  }
  hr = graph->Connect(audio_out, FindPin(audio_holder, L"In", "sink"));
  if (FAILED(hr)) throw ToolError(c.recording + ": the audio output does not connect (" + HrText(hr) + ")");

  // What was agreed decides how pictures are written.
  PictureLayout layout;
  const CMediaType agreed = video_sink->ConnectedType();
  const std::optional<PixelFormat> delivered = FormatOf(agreed.subtype);
  if (has_video && delivered) {
    layout.format = *delivered;
    layout.width = size.width;
    layout.height = size.height;
    layout.stride = size.width;
    if (agreed.formattype == FORMAT_VideoInfo && agreed.cbFormat >= sizeof(VIDEOINFOHEADER)) {
      const auto *vih = reinterpret_cast<const VIDEOINFOHEADER *>(agreed.pbFormat);
      layout.stride = std::abs(vih->bmiHeader.biWidth);
      layout.bottom_up = vih->bmiHeader.biHeight > 0;
    }
    if (layout.stride < layout.width) layout.stride = layout.width;
    result.format = std::string(PixelFormatName(*delivered));
    result.width = size.width;
    result.height = size.height;
  }

  // Only now are the outputs opened (a FIFO's open waits for its reader).
  const StreamInfo stream{outline.fps};
  Collector collect;
  for (const auto &o : pictures_) {
    o->Begin(layout, stream);
    collect.pictures.push_back(o.get());
  }
  if (audio_) audio_->Begin();
  if (timestamps_) timestamps_->Begin();
  collect.audio = audio_.get();
  collect.timestamps = timestamps_.get();
  video_sink->SetSampleCallback([&collect](const SINK_SAMPLE &s) { return collect.OnVideo(s); });
  audio_sink->SetSampleCallback([&collect](const SINK_SAMPLE &s) { return collect.OnAudio(s); });

  CComPtr<IMediaSeeking> seeking = Query<IMediaSeeking>(graph, IID_IMediaSeeking);
  LONGLONG duration = 0;
  if (seeking) seeking->GetDuration(&duration);
  if (c.seek_percent && *c.seek_percent > 0) {
    if (!seeking || duration <= 0) throw ToolError(c.recording + ": the graph cannot seek");
    LONGLONG position = LONGLONG(__int128(duration) * *c.seek_percent / 100);
    LONGLONG stop = duration;
    hr = seeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning, &stop, AM_SEEKING_NoPositioning);
    if (FAILED(hr)) throw ToolError(c.recording + ": seek to " + std::to_string(*c.seek_percent) + "% failed (" + HrText(hr) + ")");
  }

  const auto started = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
  hr = graph->Run();
  if (FAILED(hr)) {
    graph->Stop();
    throw ToolError(c.recording + ": the graph does not run (" + HrText(hr) + ")");
  }
  LONG event = 0;
  bool stopped_early = false;
  for (;;) {
    hr = graph->WaitForCompletion(200, &event);
    if (hr != E_ABORT) break;
    {
      std::lock_guard guard(collect.lock);
      if (collect.error) stopped_early = true;
    }
    if (cancel && cancel->cancelled()) stopped_early = true;
    if (stopped_early) break;
    if (progress_) {
      const uint64_t pictures = collect.video_count.load();
      double fraction = 0;
      if (outline.pictures > 0) {
        // Pictures shown of those the recording holds, the skipped part of
        // a seek counted as shown.
        const double before = c.seek_percent ? *c.seek_percent / 100.0 : 0.0;
        fraction = std::clamp(before + double(pictures) / outline.pictures, 0.0, 1.0);
      } else if (LONGLONG current = 0; seeking && duration > 0 && SUCCEEDED(seeking->GetCurrentPosition(&current))) {
        fraction = std::clamp(double(current) / double(duration), 0.0, 1.0);
      }
      progress_({fraction, pictures, elapsed(), outline.fps > 0 ? double(pictures) / outline.fps : 0});
    }
  }
  HRESULT hrError = S_OK;
  graph->GetErrorResult(&hrError);
  graph->Stop();
  video_sink->SetSampleCallback(nullptr);
  audio_sink->SetSampleCallback(nullptr);
  result.wall_seconds = elapsed();
  result.damage = tap.Snapshot();

  std::lock_guard guard(collect.lock);
  if (collect.error) throw ToolError(*collect.error);
  const bool cancelled = cancel && cancel->cancelled();
  if (cancelled) {
    result.cancelled_by = cancel->signal_number();
  } else if (FAILED(hr) || event != EC_COMPLETE) {
    throw ToolError(c.recording + ": playing stopped with an error (event " + std::to_string(event) + ", " +
                    HrText(FAILED(hrError) ? hrError : hr) + ")");
  }
  result.pictures = collect.video_count.load();
  result.untimed_pictures = collect.untimed;
  // The splitter sends one made-up block before the stream's own after a
  // start (and after each seek); it carries none of the recording's sound.
  const uint64_t audio_samples = collect.audio_count.load();
  result.filler_blocks = audio_samples > 0 ? 1 : 0;
  result.audio_blocks = audio_samples - result.filler_blocks;
  // The last picture's stop: untimed pictures go on from the last timed
  // one at the frame rate's picture duration.
  const int64_t picture_duration = PictureDuration(DWORD(4096 + (outline.fps > 0 ? outline.fps : 25)));
  if (result.pictures > 0) {
    const int64_t base = collect.last_timed_stop >= 0 ? collect.last_timed_stop : 0;
    result.duration_seconds = double(base + int64_t(collect.pictures_after_timed) * picture_duration) / 1e7;
  } else if (collect.last_audio_stop >= 0) {
    result.duration_seconds = double(collect.last_audio_stop) / 1e7;
  }

  if (CComPtr<IUrvoDecoderControl> control = Query<IUrvoDecoderControl>(decoder, IID_IUrvoDecoderControl)) {
    DecoderStatistics counts;
    if (SUCCEEDED(control->GetStatistics(&counts))) {
      result.have_decoder_counts = true;
      result.groups_decoded = counts.llGroupsDecoded;
      result.groups_failed = counts.llGroupsFailed;
      result.faults_caught = counts.llFaultsCaught;
      result.pictures_decoded = counts.llPicturesDecoded;
      result.pictures_undecoded = counts.llPicturesUndecoded;
    }
  }
  // Pictures that were delivered but never decoded show black or an older
  // picture: a run that decoded none has failed, whatever it delivered.
  const bool nothing_decoded = result.have_decoder_counts ? result.pictures_decoded == 0 : result.pictures == 0;
  if (has_video && nothing_decoded && !cancelled) {
    std::string counts = std::to_string(result.pictures) + (result.pictures == 1 ? " picture" : " pictures") + " delivered";
    if (result.have_decoder_counts)
      counts += ", " + std::to_string(result.groups_failed) + (result.groups_failed == 1 ? " group" : " groups") +
                " the engine failed";
    throw ToolError(c.recording + ": no picture could be decoded from its video (" + counts + ")");
  }
  for (const auto &o : pictures_) {
    if (auto missing = o->Missing(result.pictures)) {
      if (!cancelled) throw ToolError(*missing);
      result.notes.push_back(*missing);
    }
  }
  for (const auto &o : pictures_) {
    if (cancelled && o->Missing(result.pictures)) continue;
    o->Finish(result.pictures);
    for (const std::string &line : o->Describe()) result.outputs.push_back(line);
  }
  if (audio_) {
    audio_->Finish();
    result.outputs.push_back(audio_->Describe());
  }
  if (timestamps_) {
    timestamps_->Finish();
    result.outputs.push_back(timestamps_->Describe());
  }
  return result;
}

}  // namespace urvo::app
