#include "app/session.h"

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "app/playback_graph.h"
#include "decoder/control.h"
#include "splitter/control.h"
#include "demux/format.h"
#include "demux/records.h"
#include "framework/debug.h"
#include "tools/common/files.h"
#include "tools/common/scan.h"

namespace fs = std::filesystem;

namespace urvo::app {

using urvo::tools::ToolError;

namespace {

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

// The filters' debug lines on stderr with --debug, and nowhere without:
// bound to the running thread and so to the graph's threads, where the
// process's sink would mix two sessions' lines.
DebugSinkFn DebugEcho(bool echo) {
  if (!echo) return nullptr;
  return [](const char *text) {
    std::string line = text;
    if (line.empty() || line.back() != '\n') line += '\n';
    std::fputs(line.c_str(), stderr);
  };
}

}  // namespace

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
  CDebugSinkScope debug(DebugEcho(c.debug));
  PlaybackGraph built = PlaybackGraph::Build({c.recording, c.net, level, wanted, c.bottom_up, c.module_dir}, header);
  IGraphControl *graph = built.graph;
  const PictureLayout layout = built.layout.value_or(PictureLayout{});
  if (built.layout) {
    result.format = std::string(PixelFormatName(layout.format));
    result.width = layout.width;
    result.height = layout.height;
  }
  HRESULT hr = S_OK;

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
  built.video_sink->SetSampleCallback([&collect](const SINK_SAMPLE &s) { return collect.OnVideo(s); });
  built.audio_sink->SetSampleCallback([&collect](const SINK_SAMPLE &s) { return collect.OnAudio(s); });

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
  built.video_sink->SetSampleCallback(nullptr);
  built.audio_sink->SetSampleCallback(nullptr);
  result.wall_seconds = elapsed();
  if (CComPtr<IUrvoSplitterControl> control = Query<IUrvoSplitterControl>(built.splitter, IID_IUrvoSplitterControl))
    result.have_splitter_counts = SUCCEEDED(control->GetStatistics(&result.splitter));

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
  // The splitter's own count of its made-up block, where it keeps one;
  // else the one block it sends before the first group of a run.
  const uint64_t audio_samples = collect.audio_count.load();
  result.filler_blocks = result.have_splitter_counts ? std::min<uint64_t>(result.splitter.cFillerBlocks, audio_samples)
                                                     : (audio_samples > 0 ? 1 : 0);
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

  if (CComPtr<IUrvoDecoderControl> control = Query<IUrvoDecoderControl>(built.decoder, IID_IUrvoDecoderControl)) {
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
