/*
 * Plays one recording through a filter graph of source, splitter, decoder and two sinks, and
 * writes what arrives to the requested outputs. Play checks the recording and the outputs first,
 * then opens the registry, registers the modules, connects the graph, runs it and finally closes
 * the outputs. The sink callbacks hand samples to a Collector, whose lock they share with Play's
 * waiting loop. Failures are thrown as ToolError, except inside the callbacks, where the first one
 * is stored and Play throws it after stopping the graph.
 */
#include "tools/play/player.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "demux/records.h"
#include "framework/debug.h"
#include "framework/graph.h"
#include "framework/guid.h"
#include "framework/mediatype.h"
#include "framework/modload.h"
#include "framework/registry.h"
#include "io/sink.h"
#include "io/source.h"
#include "tools/common/files.h"
#include "tools/common/scan.h"
#include "tools/play/writers.h"

namespace fs = std::filesystem;

namespace urvo::play {

using urvo::tools::ToolError;

namespace {

constexpr DWORD kCodeMpeg4 = 0x5552564F;
constexpr DWORD kCodeH264 = 0x55525641;

std::string Hex(DWORD v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", unsigned(v));
  return text;
}

// HRESULT is signed, so the cast gives the familiar unsigned form: E_FAIL prints as 0x80004005.
std::string HrText(HRESULT hr) { return Hex(DWORD(hr)); }

// A registry file that lives as long as the run.
class PrivateRegistry {
 public:
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp creates the folder and replaces the X
  // characters in place, so after the call the pattern holds the real name.
  PrivateRegistry() {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/urvo-play-XXXXXX";
    if (!mkdtemp(pattern.data())) throw ToolError("cannot make a private registry folder in " + pattern);
    dir_ = pattern;
  }
  ~PrivateRegistry() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir_, ec);
  }
  std::string path() const { return (dir_ / "registry").string(); }

 private:
  fs::path dir_;
};

// The /proc link names the real binary even when it was started through PATH or a symbolic link.
// Only if it cannot be read is argv0 resolved against the current folder.
fs::path ExecutableDir(const std::string &argv0) {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) self = fs::absolute(argv0, ec);
  return self.parent_path();
}

// A given module folder is the only one searched. Otherwise a binary in /usr/bin leads to
// /usr/bin, /usr/lib and /usr/lib/urvo, in that order, and the first regular file wins. The
// folders tried are gathered for the error text.
fs::path FindModule(const PlayOptions &o, const std::string &argv0, const std::string &name) {
  std::vector<fs::path> dirs;
  if (!o.module_dir.empty()) {
    dirs.push_back(o.module_dir);
  } else {
    const fs::path bin = ExecutableDir(argv0);
    dirs = {bin, bin.parent_path() / "lib", bin.parent_path() / "lib" / "urvo"};
  }
  std::string looked;
  for (const fs::path &d : dirs) {
    const fs::path candidate = d / name;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return fs::absolute(candidate, ec);
    looked += (looked.empty() ? "" : ", ") + d.string();
  }
  throw ToolError("cannot find the filter module " + name + " (looked in " + looked + "; see --modules)");
}

// Loads the module just long enough to call its DllRegisterServer, and unloads it on each path
// once loading has succeeded. RTLD_NOW makes unresolved functions fail at dlopen, where they can
// be reported, instead of in the middle of registration. Play opens the registry before calling
// this.
void RegisterModule(const fs::path &path) {
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) throw ToolError(path.string() + ": cannot be loaded: " + dlerror());
  using RegisterFn = HRESULT (*)();
  auto fn = reinterpret_cast<RegisterFn>(dlsym(handle, "DllRegisterServer"));
  if (!fn) {
    dlclose(handle);
    throw ToolError(path.string() + ": is not a filter module (no DllRegisterServer)");
  }
  const HRESULT hr = fn();
  dlclose(handle);
  if (FAILED(hr)) throw ToolError(path.string() + ": registration failed (" + HrText(hr) + ")");
}

// What the header says, checked before any filter sees it.
void CheckHeader(const std::string &path, const StreamFileHeader &h) {
  if (h.wStreamType < 4097 || h.wStreamType > 4099)
    throw ToolError(path + ": not a recording: its header gives stream type " + std::to_string(h.wStreamType) +
                    " (4097 video, 4098 audio or 4099 both expected)");
  // An audio recording has no video coding or picture size to check, so those fields are not
  // looked at.
  if (h.wStreamType == 4098) return;
  if (h.dwFileCode != kCodeMpeg4 && h.dwFileCode != kCodeH264)
    throw ToolError(path + ": video coding " + Hex(h.dwFileCode) + " is not one any decoder engine decodes (" +
                    Hex(kCodeMpeg4) + " MPEG-4 or " + Hex(kCodeH264) + " H.264 expected)");
  const urvo::tools::PictureSize size = urvo::tools::DecoderPictureSize(h);
  // Odd sizes are refused because the YUV layouts share chroma between neighbouring pixels, and
  // ToRgb halves widths and heights: 352x288 passes, 353x288 does not.
  if (size.width <= 0 || size.height <= 0 || size.width > 4096 || size.height > 4096 || size.width % 2 ||
      size.height % 2)
    throw ToolError(path + ": not a recording: its header gives a picture size of " + std::to_string(size.width) +
                    "x" + std::to_string(size.height));
}

// What the player needs to know of the stream before it plays it.
struct Outline {
  int fps = 25;      // the first group's frame rate, for the Y4M header
  int pictures = 0;  // pictures in the whole recording; 0 when not counted
};

// When the progress line is shown, recordings up to this size are walked
// whole so that it can count pictures: the reader runs ahead of playback
// by up to a few groups, which on a small recording is all of it. Beyond
// it (and without the line) the reader's position is close enough and
// only the first megabyte is walked, which keeps the player's memory flat.
constexpr std::uintmax_t kCountedRecordingBytes = 16u << 20;

// Reads the start of the file, or all of it when pictures are to be counted and it holds at most
// 16 MiB. A 10 MiB recording with the progress line is counted; a 17 MiB one leaves pictures at 0,
// and Play then measures progress by the graph's position.
Outline OutlineOf(const std::string &path, const StreamFileHeader &h, bool count) {
  Outline outline;
  std::error_code ec;
  const std::uintmax_t bytes = std::filesystem::file_size(path, ec);
  const bool whole = count && !ec && bytes <= kCountedRecordingBytes;
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> head(whole ? size_t(bytes) : size_t(1) << 20);
  in.read(reinterpret_cast<char *>(head.data()), std::streamsize(head.size()));
  // A file shorter than the buffer is normal, so the buffer is cut to what was really read before
  // scanning.
  head.resize(size_t(in.gcount()));
  if (head.size() < StreamFileHeader::kSize) return outline;
  const auto scan = urvo::tools::ScanRecording(head, h, false);
  if (scan.frames_per_second > 0) outline.fps = scan.frames_per_second;
  // The count is kept only if every byte was read; a partial read would give too low a total and
  // push the progress fraction too high.
  if (whole && head.size() == bytes) outline.pictures = scan.pictures;
  return outline;
}

// The statement after the switch only serves values outside the enum. FormatOf uses this mapping
// in reverse.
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

// Tries each format through SubtypeOf, so the two directions cannot disagree. A format missing
// from this list would be treated as not delivered, and none is returned for a subtype that
// matches nothing.
std::optional<PixelFormat> FormatOf(const GUID &sub) {
  for (PixelFormat f : {PixelFormat::kUyvy, PixelFormat::kYv12, PixelFormat::kRgb32, PixelFormat::kRgb24,
                        PixelFormat::kRgb565})
    if (SubtypeOf(f) == sub) return f;
  return std::nullopt;
}

// The type a renderer would propose for the RGB layouts the decoder
// accepts but does not offer: bottom-up, rows W pixels long.
CMediaType ProposedType(PixelFormat f, int width, int height) {
  CMediaType mt(&MEDIATYPE_Video);
  mt.SetSubtype(&SubtypeOf(f));
  mt.SetFormatType(&FORMAT_VideoInfo);
  VIDEOINFOHEADER vih{};
  const int bits = f == PixelFormat::kRgb24 ? 24 : f == PixelFormat::kRgb565 ? 16 : 32;
  vih.bmiHeader.biSize = 40;
  vih.bmiHeader.biWidth = width;
  // A positive height is what marks the rows as bottom-up in a bitmap header.
  vih.bmiHeader.biHeight = height;
  vih.bmiHeader.biPlanes = 1;
  vih.bmiHeader.biBitCount = WORD(bits);
  // Rows are rounded up to whole 32-bit words. For 352x288 at 24 bits that is (8448 + 31) / 32 =
  // 264 words, 1056 bytes a row and 304128 in all.
  vih.bmiHeader.biSizeImage = DWORD(((width * bits + 31) / 32) * 4 * height);
  mt.SetFormat(reinterpret_cast<const BYTE *>(&vih), sizeof vih);
  mt.SetSampleSize(vih.bmiHeader.biSizeImage);
  mt.SetTemporalCompression(FALSE);
  return mt;
}

// Gives a null pointer when p is null or the interface is refused, so the caller has to test the
// result.
template <class T>
CComPtr<T> Query(IUnknown *p, REFIID iid) {
  CComPtr<T> out;
  if (p) p->QueryInterface(iid, reinterpret_cast<void **>(&out));
  return out;
}

// Throws instead of returning null, which lets Play pass the result straight into the graph's
// connect calls.
CComPtr<IPin> FindPin(IBaseFilter *f, const wchar_t *name, const char *what) {
  CComPtr<IPin> pin;
  if (FAILED(f->FindPin(name, &pin)) || !pin) throw ToolError(std::string("the ") + what + " has no pin named as expected");
  return pin;
}

// Everything the sinks' callbacks touch, on the splitter's reader thread.
struct Collector {
  // Guards the writers, the snapshot, the times and the error. The counters are atomic as well
  // because Play's progress line reads the picture count without taking the lock.
  std::mutex lock;
  std::unique_ptr<PictureWriter> pictures;
  std::unique_ptr<OutputFile> audio;
  std::unique_ptr<TimestampWriter> timestamps;
  PictureLayout layout;
  // Stays -1 when no snapshot is wanted, since 0 is a valid choice, the first picture.
  long long snapshot_at = -1;
  std::vector<uint8_t> snapshot;
  bool have_snapshot = false;
  std::atomic<uint64_t> video_count{0}, audio_count{0};
  std::atomic<int64_t> last_video_stop{-1};
  int64_t first_time = -1, last_time = -1;
  std::optional<std::string> error;  // the first write failure; the run stops on it

  // Called with the lock held, for video and audio alike, so the range spans both. Samples at 0 to
  // 400000 and 200000 to 600000 give 0 and 600000; a sample without times changes nothing.
  void NoteTimes(const SampleTimes &t) {
    if (!t.has_times) return;
    if (first_time < 0 || t.start < first_time) first_time = t.start;
    if (t.stop > last_time) last_time = t.stop;
  }

  // Writes the timestamp line, then the picture, then keeps a copy if this is the snapshot
  // picture. The count goes up only after all of that succeeds, so a failed picture is not
  // counted. Indexes start at 0 with the first picture delivered, also after a seek.
  HRESULT OnVideo(const SINK_SAMPLE &s) {
    std::lock_guard guard(lock);
    // After a failure every later sample is refused, which leaves the first message in place and
    // the outputs untouched.
    if (error) return E_FAIL;
    const uint64_t index = video_count.load();
    const SampleTimes t{s.hrTime == S_OK, s.tStart, s.tStop};
    try {
      // A zero or negative length becomes an empty span instead of wrapping to a huge size.
      std::span<const uint8_t> data(s.pData, size_t(s.lActual > 0 ? s.lActual : 0));
      if (timestamps) timestamps->Write("video", index, t, s.lActual);
      if (pictures) pictures->Write(data);
      if (snapshot_at >= 0 && index == uint64_t(snapshot_at)) {
        snapshot.assign(data.begin(), data.end());
        have_snapshot = true;
      }
    } catch (const ToolError &e) {
      // Stored as text because this runs on the graph's thread; Play throws it from its own thread
      // once the graph has stopped.
      error = e.what();
      return E_FAIL;
    }
    NoteTimes(t);
    if (t.has_times) last_video_stop = t.stop;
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
      // Only the bytes after the sample header go to the audio file. The comparison also keeps the
      // subtraction from wrapping; a sample with nothing but a header writes no audio yet still
      // counts as a block.
      if (audio && s.lActual > LONG(AudioSampleHeader::kSize))
        audio->Write(std::span(s.pData + AudioSampleHeader::kSize, size_t(s.lActual) - AudioSampleHeader::kSize));
    } catch (const ToolError &e) {
      error = e.what();
      return E_FAIL;
    }
    NoteTimes(t);
    audio_count = index + 1;
    return S_OK;
  }
};

// Points the debug output at the damage counter (and stderr with
// --debug) for the life of the run.
class DebugTap {
 public:
  // The installed function captures this object, which is why copying is disabled and the
  // destructor puts the previous sink back. The counter belongs to the caller and must outlive the
  // tap.
  DebugTap(DamageCounter *counter, bool echo) : counter_(counter), echo_(echo) {
    previous_ = SetDebugOutputSink([this](const char *text) {
      {
        // Held only while the counter takes the text, so a slow stderr does not block other
        // threads that want the counter.
        std::lock_guard guard(lock_);
        counter_->Take(text);
      }
      if (echo_) {
        std::string line = text;
        if (line.empty() || line.back() != '\n') line += '\n';
        std::fputs(line.c_str(), stderr);
      }
    });
  }
  ~DebugTap() { SetDebugOutputSink(previous_); }
  DebugTap(const DebugTap &) = delete;
  DebugTap &operator=(const DebugTap &) = delete;
  // Returns a copy made under the lock, so a message arriving on another thread cannot change it
  // halfway.
  DamageCounter Snapshot() {
    std::lock_guard guard(lock_);
    return *counter_;
  }

 private:
  std::mutex lock_;
  DamageCounter *counter_;
  bool echo_;
  DebugSinkFn previous_;
};

// The holder receives the owning reference. The returned pointer is borrowed, gives access to the
// sink's own methods and is valid only while the holder keeps the filter alive.
CSinkFilter *MakeSink(CComPtr<IBaseFilter> &holder) {
  HRESULT hr = S_OK;
  CUnknown *obj = CSinkFilter::CreateInstance(nullptr, &hr);
  if (!obj || FAILED(hr)) throw ToolError("out of memory making a sink");
  obj->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void **>(&holder));
  return static_cast<CSinkFilter *>(obj);
}

std::string Named(const std::string &path) { return path == "-" ? "standard output" : path; }

}  // namespace

Summary Play(const PlayOptions &o, const std::string &argv0) {
  Summary summary;
  summary.recording = o.recording;
  summary.net = o.net;
  summary.seek_percent = o.seek_percent.value_or(-1);

  // The recording first: every complaint about it comes before any setup.
  CRecordingFile probe;
  std::string reason;
  if (FAILED(probe.Open(o.recording, &reason))) throw ToolError(reason);
  const StreamFileHeader header = probe.Header();
  CheckHeader(o.recording, header);
  const bool has_video = header.wStreamType != 4098;
  const urvo::tools::PictureSize size = urvo::tools::DecoderPictureSize(header);
  // The line rewrites itself with control characters, so it is shown only on a terminal. This also
  // decides whether OutlineOf counts the pictures.
  const bool progress = !o.quiet && isatty(STDERR_FILENO);
  const Outline outline = OutlineOf(o.recording, header, progress);
  const int fps = outline.fps;

  LiveLevelFn level;
  if (o.net && !ParseLiveLevelScript(o.net_level, &level, &reason))
    throw ToolError("--net-level: " + reason);

  // Outputs next, so that one that cannot be written stops us before playing.
  Collector collect;
  if (!o.audio.empty()) collect.audio = std::make_unique<OutputFile>(o.audio);
  if (!o.timestamps.empty()) collect.timestamps = std::make_unique<TimestampWriter>(o.timestamps);
  if (!o.snapshot.empty()) {
    collect.snapshot_at = o.snapshot_at;
    std::error_code ec;
    const fs::path parent = fs::absolute(o.snapshot, ec).parent_path();
    // The image is written only after playing ends, so its folder is checked now to avoid a whole
    // run that could not be saved.
    if (!fs::is_directory(parent, ec)) throw ToolError(o.snapshot + ": cannot be written: no folder " + parent.string());
    if (access(parent.c_str(), W_OK) != 0) throw ToolError(o.snapshot + ": cannot be written: folder not writable");
  }
  std::unique_ptr<OutputFile> picture_file_check;
  if (!o.output.empty() && o.output != "-") {
    // Opened here for the error; the writer reopens it once the layout is known.
    picture_file_check = std::make_unique<OutputFile>(o.output);
  }

  std::unique_ptr<PrivateRegistry> private_registry;
  // The user's own registry takes precedence over a named one. If the path is still empty, a
  // private folder is made, and it is removed when Play returns or throws.
  std::string registry_path = o.registry;
  if (o.user_registry) registry_path = CRegistry::DefaultPath();
  if (registry_path.empty()) {
    private_registry = std::make_unique<PrivateRegistry>();
    registry_path = private_registry->path();
  }
  if (FAILED(CRegistry::Instance().Open(registry_path)))
    throw ToolError(registry_path + ": registry cannot be used: " + CRegistry::Instance().LastError());

  // Declared before the graph, so it is destroyed after it: debug text from registration, playing
  // and teardown all passes through the tap.
  DebugTap tap(&summary.damage, o.debug);
  // Registration has to come before the graph is built, since ConnectToRegistered finds the
  // splitter and the decoder among the registered filters.
  RegisterModule(FindModule(o, argv0, "libOmbrix.so"));
  RegisterModule(FindModule(o, argv0, "libTavelin.so"));

  CComPtr<IGraphControl> graph;
  HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphControl,
                                reinterpret_cast<void **>(&graph));
  if (FAILED(hr)) throw ToolError("cannot make the filter graph (" + HrText(hr) + ")");

  CComPtr<IBaseFilter> source_filter;
  {
    HRESULT hrMake = S_OK;
    CUnknown *obj = CUrvoSourceFilter::CreateInstance(nullptr, &hrMake);
    if (!obj || FAILED(hrMake)) throw ToolError("out of memory making the source");
    // Takes the owning reference into source_filter; the typed pointer below is only borrowed to
    // load the recording.
    obj->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void **>(&source_filter));
    auto *source = static_cast<CUrvoSourceFilter *>(obj);
    hr = o.net ? source->LoadLive(o.recording, level, &reason) : source->LoadFile(o.recording, &reason);
    if (FAILED(hr)) throw ToolError(reason);
  }
  graph->AddFilter(source_filter, o.net ? L"Live source" : L"File source");

  CComPtr<IBaseFilter> splitter, decoder;
  // Both the result and the returned filter are checked, because the splitter's pins are looked up
  // on it next.
  hr = graph->ConnectToRegistered(FindPin(source_filter, L"Output", "source"), &splitter);
  if (FAILED(hr) || !splitter)
    throw ToolError(o.recording + ": no registered filter takes the recording's stream (" + HrText(hr) + ")");
  CComPtr<IPin> video_out = FindPin(splitter, L"Video Out", "splitter");
  CComPtr<IPin> audio_out = FindPin(splitter, L"Audio Out", "splitter");
  // This connection and the video sink's are made for audio recordings too; for those only the
  // format choice and the picture layout are skipped.
  hr = graph->ConnectToRegistered(video_out, &decoder);
  if (FAILED(hr) || !decoder)
    throw ToolError(o.recording + ": no registered decoder takes the recording's video (" + HrText(hr) + ")");

  CComPtr<IBaseFilter> video_holder, audio_holder;
  CSinkFilter *video_sink = MakeSink(video_holder);
  CSinkFilter *audio_sink = MakeSink(audio_holder);
  graph->AddFilter(video_holder, L"Video sink");
  graph->AddFilter(audio_holder, L"Audio sink");

  const std::optional<PixelFormat> wanted = RequestedFormat(o);
  if (has_video && wanted) {
    CMediaType accept(&MEDIATYPE_Video);
    accept.SetSubtype(&SubtypeOf(*wanted));
    // With a single accepted subtype the connection either delivers the wanted format or fails,
    // and the failure is reported below by the format's name.
    video_sink->SetAcceptedTypes({accept});
    // The decoder accepts these two but does not offer them, so the sink has to propose a complete
    // type itself.
    if (*wanted == PixelFormat::kRgb24 || *wanted == PixelFormat::kRgb565)
      video_sink->SetPreferredTypes({ProposedType(*wanted, size.width, size.height)});
  }
  CMediaType audio_type(&MEDIATYPE_Audio);
  audio_sink->SetAcceptedTypes({audio_type});

  hr = graph->Connect(FindPin(decoder, L"XForm Out", "decoder"), FindPin(video_holder, L"In", "sink"));
  if (FAILED(hr)) {
    throw ToolError(o.recording + ": the decoder cannot deliver " +
                    (wanted ? std::string(PixelFormatName(*wanted)) : std::string("pictures")) + " (" + HrText(hr) + ")");
  }
  hr = graph->Connect(audio_out, FindPin(audio_holder, L"In", "sink"));
  if (FAILED(hr)) throw ToolError(o.recording + ": the audio output does not connect (" + HrText(hr) + ")");

  // What was agreed decides how pictures are written.
  const CMediaType agreed = video_sink->ConnectedType();
  const std::optional<PixelFormat> delivered = FormatOf(agreed.subtype);
  if (has_video && delivered) {
    PictureLayout layout;
    layout.format = *delivered;
    layout.width = size.width;
    layout.height = size.height;
    layout.stride = size.width;
    // The cast is valid only if the format block is of this kind and large enough; otherwise the
    // layout keeps a stride equal to the width and top-down rows.
    if (agreed.formattype == FORMAT_VideoInfo && agreed.cbFormat >= sizeof(VIDEOINFOHEADER)) {
      const auto *vih = reinterpret_cast<const VIDEOINFOHEADER *>(agreed.pbFormat);
      // The agreed row may be longer than the picture: a biWidth of 384 for a 352-pixel picture
      // gives a stride of 384.
      layout.stride = std::abs(vih->bmiHeader.biWidth);
      layout.bottom_up = vih->bmiHeader.biHeight > 0;
    }
    // ToRgb returns nothing for a stride below the width, so a smaller value is raised here.
    if (layout.stride < layout.width) layout.stride = layout.width;
    collect.layout = layout;
    summary.format = std::string(PixelFormatName(*delivered));
    summary.width = size.width;
    summary.height = size.height;
  }
  if (!o.output.empty()) {
    if (o.output_y4m && !delivered)
      throw ToolError(Named(o.output) + ": no pictures to write as YUV4MPEG2 (the recording carries no video)");
    // Releases the file opened for the early check before the writer opens the same path.
    picture_file_check.reset();
    collect.pictures = std::make_unique<PictureWriter>(o.output, o.output_y4m, collect.layout, fps);
  }

  // The callbacks refer to collect, which is declared before the graph and so outlives it. They
  // are set once the layout and the writers are ready, and before Run, so that no sample is
  // missed.
  video_sink->SetSampleCallback([&collect](const SINK_SAMPLE &s) { return collect.OnVideo(s); });
  audio_sink->SetSampleCallback([&collect](const SINK_SAMPLE &s) { return collect.OnAudio(s); });

  CComPtr<IMediaSeeking> seeking = Query<IMediaSeeking>(graph, IID_IMediaSeeking);
  LONGLONG duration = 0;
  if (seeking) seeking->GetDuration(&duration);
  // Zero percent is simply the start, so it needs no seek and works even when the graph cannot
  // seek.
  if (o.seek_percent && *o.seek_percent > 0) {
    if (!seeking || duration <= 0) throw ToolError(o.recording + ": the graph cannot seek");
    // The 128-bit product cannot overflow for long durations. A duration of 600000000 at 25
    // percent gives 150000000.
    LONGLONG position = LONGLONG(__int128(duration) * *o.seek_percent / 100);
    LONGLONG stop = duration;
    // The stop flag leaves the stop position unchanged, so only the start moves.
    hr = seeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning, &stop, AM_SEEKING_NoPositioning);
    if (FAILED(hr)) throw ToolError(o.recording + ": seek to " + std::to_string(*o.seek_percent) + "% failed (" + HrText(hr) + ")");
  }

  const auto started = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
  hr = graph->Run();
  // Some filters may already have started when Run fails, so the graph is stopped before the error
  // is thrown.
  if (FAILED(hr)) {
    graph->Stop();
    throw ToolError(o.recording + ": the graph does not run (" + HrText(hr) + ")");
  }
  LONG event = 0;
  bool write_failed = false;
  for (;;) {
    // E_ABORT means that the 200 ms ran out with the graph still playing. Any other result ends
    // the loop; a timeout leads to a look for write failures and a redraw of the progress line,
    // about five times a second.
    hr = graph->WaitForCompletion(200, &event);
    if (hr != E_ABORT) break;
    {
      std::lock_guard guard(collect.lock);
      if (collect.error) write_failed = true;
    }
    if (write_failed) break;
    if (progress) {
      const uint64_t pictures = collect.video_count.load();
      double fraction = 0;
      if (outline.pictures > 0) {
        // Pictures shown of those the recording holds, the skipped part of
        // a seek counted as shown.
        const double before = o.seek_percent ? *o.seek_percent / 100.0 : 0.0;
        // After a seek to 25 percent, 500 pictures of 1000 give 0.25 + 0.5 = 0.75. The clamp keeps
        // a rough estimate from passing 1.
        fraction = std::clamp(before + double(pictures) / outline.pictures, 0.0, 1.0);
      } else if (LONGLONG current = 0; seeking && duration > 0 && SUCCEEDED(seeking->GetCurrentPosition(&current))) {
        fraction = std::clamp(double(current) / double(duration), 0.0, 1.0);
      }
      // Seconds of video delivered so far: 50 pictures at 25 a second are 2 seconds, which is
      // shown beside the elapsed time.
      const double stream = fps > 0 ? double(pictures) / fps : 0;
      std::fprintf(stderr, "\r%s ", FormatProgress(fraction, pictures, elapsed(), stream).c_str());
      std::fflush(stderr);
    }
  }
  // Erases the progress line, so that later messages start on an empty one.
  if (progress) std::fputs("\r\033[K", stderr);
  HRESULT hrError = S_OK;
  graph->GetErrorResult(&hrError);
  // Stop comes before the callbacks are removed and before the lock is taken below. Holding the
  // lock here could leave a callback waiting for it while Stop waits for that callback's thread.
  graph->Stop();
  video_sink->SetSampleCallback(nullptr);
  audio_sink->SetSampleCallback(nullptr);
  summary.wall_seconds = elapsed();
  summary.damage = tap.Snapshot();

  std::lock_guard guard(collect.lock);
  // Tested first, because a write failure also ends playing early and its own message says more
  // than the general one below.
  if (collect.error) throw ToolError(*collect.error);
  // Success needs both a finished wait and the completion event; any other event counts as an
  // error. The graph's own error code is preferred in the text when it has one.
  if (FAILED(hr) || event != EC_COMPLETE)
    throw ToolError(o.recording + ": playing stopped with an error (event " + std::to_string(event) + ", " +
                    HrText(FAILED(hrError) ? hrError : hr) + ")");
  summary.pictures = collect.video_count.load();
  summary.audio_blocks = collect.audio_count.load();
  summary.first_time = collect.first_time;
  summary.last_time = collect.last_time;

  if (collect.pictures) {
    // Each output is closed before it is listed, so the summary names only files whose closing did
    // not throw.
    collect.pictures->Close();
    summary.outputs.push_back("pictures (" + std::string(o.output_y4m ? "y4m" : "raw") + "): " + Named(o.output));
  }
  if (collect.audio) {
    collect.audio->Close();
    summary.outputs.push_back("audio: " + Named(o.audio));
  }
  if (collect.timestamps) {
    collect.timestamps->Close();
    summary.outputs.push_back("timestamps: " + Named(o.timestamps));
  }
  if (!o.snapshot.empty()) {
    // A recording, or the part left after a seek, may end before the requested index; the picture
    // count in the message shows how far it got.
    if (!collect.have_snapshot)
      throw ToolError(o.snapshot + ": not written: picture " + std::to_string(o.snapshot_at) +
                      " was never delivered (" + std::to_string(summary.pictures) + " pictures)");
    // An empty result means the stored sample was shorter than its layout needs, so no image file
    // is written.
    std::vector<uint8_t> rgb = ToRgb(collect.layout, collect.snapshot);
    if (rgb.empty()) throw ToolError(o.snapshot + ": not written: picture " + std::to_string(o.snapshot_at) + " is shorter than its format needs");
    WritePng(o.snapshot, collect.layout.width, collect.layout.height, rgb);
    summary.outputs.push_back("snapshot of picture " + std::to_string(o.snapshot_at) + ": " + o.snapshot);
  }
  return summary;
}

}  // namespace urvo::play
