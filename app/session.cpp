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
#include "app/recording_groups.h"
#include "decoder/control.h"
#include "splitter/control.h"
#include "demux/format.h"
#include "demux/presentation.h"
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
  struct Target {
    PictureOutput *output;
    PictureRange range;
  };
  std::mutex lock;
  std::vector<Target> pictures;
  AudioOutput *audio = nullptr;
  TimestampOutput *timestamps = nullptr;
  uint64_t first_number = 0;  // a whole run's number of the first picture delivered
  PictureRange window;        // what the stream outputs, the times and the count take
  bool window_wanted = true;  // false when only snapshots take pictures
  std::atomic<uint64_t> video_count{0}, audio_count{0};
  std::atomic<bool> done{false};  // every output has what it asked for
  std::function<bool()> coded_done;  // the same for a container, which the sink tells
  // The pictures in the window, timed as they are presented
  // (demux/presentation.h): untimed ones go on from the previous one at
  // the picture duration.
  int64_t picture_duration = 400000;
  CPresentationClock clock;
  uint64_t covered = 0, covered_untimed = 0;
  int64_t covered_start = 0, covered_stop = 0;
  int64_t last_audio_stop = -1;
  std::optional<std::string> error;  // the first write failure; the run stops on it

  // Whether the outputs have what they asked for. Samples after that are
  // left out, so what a bounded run writes does not depend on how soon
  // the graph is stopped.
  bool Finished() const { return done || (coded_done && coded_done()); }

  HRESULT OnVideo(const SINK_SAMPLE &s) {
    std::lock_guard guard(lock);
    if (error) return E_FAIL;
    if (Finished()) return S_OK;
    const uint64_t index = video_count.load();
    const uint64_t number = first_number + index;
    const SampleTimes t{s.hrTime == S_OK, s.tStart, s.tStop};
    const PresentedPicture presented = clock.Place(t.has_times, t.start, t.stop, picture_duration);
    const int64_t start = presented.rtStart, stop = presented.Stop();
    try {
      if (timestamps && window.Contains(number)) timestamps->Write("video", number, t, s.lActual);
      const DeliveredPicture picture{number, std::span<const uint8_t>(s.pData, size_t(s.lActual > 0 ? s.lActual : 0)),
                                     t.has_times, t.start, t.stop};
      for (const Target &o : pictures)
        if (o.range.Contains(number)) o.output->Write(picture);
    } catch (const ToolError &e) {
      error = e.what();
      return E_FAIL;
    }
    if (window.Contains(number)) {
      if (covered == 0) covered_start = start;
      covered_stop = stop;
      ++covered;
      if (!t.has_times) ++covered_untimed;
    }
    video_count = index + 1;
    if (!done) {
      bool all = !window_wanted || (window.end && number + 1 >= *window.end);
      for (const Target &o : pictures) all = all && o.range.end && number + 1 >= *o.range.end;
      if (all) done = true;
    }
    return S_OK;
  }

  HRESULT OnAudio(const SINK_SAMPLE &s) {
    std::lock_guard guard(lock);
    if (error) return E_FAIL;
    if (Finished()) return S_OK;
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

std::string PlaybackSession::OneGraphOutputs() const {
  if (container_) return "a container export copies the coded video as the splitter times it";
  if (audio_) return "--audio takes the splitter's audio blocks of the whole recording";
  if (timestamps_) return "--timestamps takes the splitter's clock across the whole recording";
  if (presenter_ || control_) return "a window shows the pictures at the splitter's times";
  return "";
}

void SetLibraryLogging(bool debug) { av_log_set_level(debug ? AV_LOG_INFO : AV_LOG_QUIET); }

PlaybackSession::PlaybackSession(SessionConfig config) : config_(std::move(config)) {}
PlaybackSession::~PlaybackSession() = default;

void PlaybackSession::AddPictureOutput(std::unique_ptr<PictureOutput> output) { pictures_.push_back(std::move(output)); }
void PlaybackSession::SetContainerOutput(std::unique_ptr<ContainerOutput> output) { container_ = std::move(output); }
void PlaybackSession::SetAudioOutput(std::unique_ptr<AudioOutput> output) { audio_ = std::move(output); }
void PlaybackSession::SetTimestampOutput(std::unique_ptr<TimestampOutput> output) { timestamps_ = std::move(output); }
void PlaybackSession::SetProgress(ProgressFn fn) { progress_ = std::move(fn); }
void PlaybackSession::SetPresenter(IPicturePresenter *presenter) { presenter_ = presenter; }
void PlaybackSession::SetControl(SessionControl *control) { control_ = control; }

SessionResult PlaybackSession::Run(const CancelToken *cancel) {
  const SessionConfig &c = config_;
  SessionResult result;
  result.recording = c.recording;
  result.net = c.net;
  result.seek_percent = c.trim.seek_percent.value_or(-1);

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
  if (presenter_ && !wanted) wanted = PixelFormat::kYv12;
  if (presenter_ && *wanted != PixelFormat::kYv12 && *wanted != PixelFormat::kUyvy)
    throw ToolError("the window shows yv12 or uyvy pictures, not " + std::string(PixelFormatName(*wanted)));
  if (presenter_ && container_) throw ToolError("a container export takes the video the window would show");
  if (wanted)
    for (const auto &o : pictures_)
      if (auto refusal = o->Refuses(*wanted)) throw ToolError(*refusal);
  if (!has_video && !pictures_.empty())
    throw ToolError(c.recording + ": no pictures to write: the recording carries no video (stream type 4098)");
  if (container_) {
    if (!pictures_.empty())
      throw ToolError(DisplayName(container_->path()) + ": a container takes the recording's coded video, which "
                      "then reaches no decoder for the other picture outputs");
    if (auto refusal = container_->Refuses(c.recording, header)) throw ToolError(*refusal);
  }

  // A trim, or a snapshot past the first picture, starts at a key group.
  std::vector<uint64_t> picks;
  bool window_wanted = pictures_.empty() || container_ || audio_ || timestamps_;
  for (const auto &o : pictures_) {
    if (const auto range = o->Picks())
      picks.push_back(range->first);
    else
      window_wanted = true;
  }
  const bool plan_needed = !c.segment && (c.trim.start || c.trim.seek_percent || c.trim.duration ||
                                           std::any_of(picks.begin(), picks.end(), [](uint64_t p) { return p > 0; }));
  RunPlan plan;
  std::vector<PlanGroup> groups;
  if (c.segment) {
    plan.start_byte = c.segment->start_byte;
    plan.start_picture = c.segment->first_picture;
    plan.window = {c.segment->first_picture, c.segment->end_picture};
  } else if (plan_needed) {
    RecordingGroups read = ReadRecordingGroups(c.recording, header);
    groups = std::move(read.groups);
    plan = PlanRun(c.recording, groups, read.stream_bytes, c.trim, picks, window_wanted);
    result.planned = true;
  } else if (c.trim.frames) {
    plan.window.end = *c.trim.frames;
    plan.trimmed = true;
    result.planned = true;
  }
  result.plan = plan;

  SessionRegistry registry(c.registry, c.registry_path);
  CRegistry::CScope bound(&registry.store());
  CDebugSinkScope debug(DebugEcho(c.debug));
  GraphRequest request{c.recording, c.net, level, wanted, c.bottom_up, c.module_dir};
  request.container = container_.get();
  request.start_byte = plan.start_byte;
  if (c.segment) request.end_byte = c.segment->end_byte;
  request.presenter = presenter_;
  request.frame_rate_code = DWORD(4096 + outline.fps);
  request.follow_ms = c.follow ? std::max(1u, c.follow_timeout_ms) : 0;
  PlaybackGraph built = PlaybackGraph::Build(request, header);
  IGraphControl *graph = built.graph;
  const PictureLayout layout = built.layout.value_or(PictureLayout{});
  if (built.layout) {
    result.format = std::string(PixelFormatName(layout.format));
    result.width = layout.width;
    result.height = layout.height;
  }
  HRESULT hr = S_OK;

  // Pauses only where something plays in real time.
  bool pacing = c.realtime || c.net || presenter_;
  for (const auto &o : pictures_) pacing = pacing || o->RealTime();
  if (CComPtr<IUrvoSplitterControl> control = Query<IUrvoSplitterControl>(built.splitter, IID_IUrvoSplitterControl)) {
    control->SetPacing(pacing ? TRUE : FALSE);
    BOOL paced = TRUE;
    if (SUCCEEDED(control->GetPacing(&paced))) result.paced = paced != FALSE;
  }

  // Only now are the outputs opened (a FIFO's open waits for its reader).
  const StreamInfo stream{outline.fps};
  Collector collect;
  collect.first_number = plan.start_picture;
  collect.window = plan.window;
  collect.window_wanted = window_wanted;
  collect.picture_duration = NominalPictureDuration(DWORD(outline.fps > 0 ? outline.fps : 25));
  for (const auto &o : pictures_) {
    o->Begin(layout, stream);
    collect.pictures.push_back({o.get(), o->Picks().value_or(plan.window)});
  }
  if (container_) {
    // A copy starts at a key picture: the pictures from the key group to
    // the asked start go in too.
    if (plan.window.end) container_->Limit(*plan.window.end - plan.start_picture);
    container_->Begin();
  }
  if (audio_) audio_->Begin();
  if (timestamps_) timestamps_->Begin();
  collect.audio = audio_.get();
  collect.timestamps = timestamps_.get();
  // A segment notes whether its first group decoded: the decoder's
  // counts already hold that group when its first picture arrives.
  CComPtr<IUrvoDecoderControl> decoder_control = Query<IUrvoDecoderControl>(built.decoder, IID_IUrvoDecoderControl);
  std::atomic<bool> first_failed{false};
  if (c.segment && decoder_control) {
    built.SetVideoCallback([&collect, &first_failed, &decoder_control](const SINK_SAMPLE &s) {
      if (collect.video_count.load() == 0) {
        DecoderStatistics counts;
        if (SUCCEEDED(decoder_control->GetStatistics(&counts)) &&
            (counts.llGroupsFailed || counts.llFaultsCaught || counts.llPicturesUndecoded))
          first_failed = true;
      }
      return collect.OnVideo(s);
    });
  } else {
    built.SetVideoCallback([&collect](const SINK_SAMPLE &s) { return collect.OnVideo(s); });
  }
  built.audio_sink->SetSampleCallback([&collect](const SINK_SAMPLE &s) { return collect.OnAudio(s); });
  // Done: every output has what it asked for. A container with a limit
  // finishes itself there; the graph's completion also waits for the audio
  // sink, so the run watches for either.
  if (container_) collect.coded_done = [this] { return container_->Done(); };
  auto all_done = [&] {
    if (container_) return container_->Done();
    return collect.done.load();
  };
  const bool bounded = plan.window.end.has_value() || !window_wanted;

  CComPtr<IMediaSeeking> seeking = Query<IMediaSeeking>(graph, IID_IMediaSeeking);
  LONGLONG duration = 0;
  if (seeking) seeking->GetDuration(&duration);

  const auto started = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
  // Steered from outside, the graph waits paused on the shared clock for
  // its start.
  if (control_) {
    CComPtr<IMediaFilter> media = Query<IMediaFilter>(graph, IID_IMediaFilter);
    if (media && control_->clock()) media->SetSyncSource(control_->clock());
  }
  hr = control_ ? graph->Pause() : graph->Run();
  if (FAILED(hr)) {
    graph->Stop();
    throw ToolError(c.recording + ": the graph does not run (" + HrText(hr) + ")");
  }
  if (control_) control_->Attach(graph, built.renderer, built.source_filter, built.splitter);
  LONG event = 0;
  bool stopped_early = false, finished_early = false;
  double last_progress = 0;
  const auto stop_asked = [&] { return (cancel && cancel->cancelled()) || (control_ && control_->quit_asked()); };
  for (;;) {
    // A run that can end before the stream does looks often; most often a
    // container's, where nothing decodes and the splitter runs ahead fast.
    hr = graph->WaitForCompletion(container_ && bounded ? 1 : bounded ? 5 : control_ ? 20 : 200, &event);
    // Steered, an end waits for a seek back or a quit.
    if (control_ && hr == S_OK && event == EC_COMPLETE) {
      control_->MarkEnded();
      if (control_->WaitAfterEnd([&] { return cancel && cancel->cancelled(); })) continue;
      if (!stop_asked()) continue;
      break;
    }
    if (hr != E_ABORT) break;
    {
      std::lock_guard guard(collect.lock);
      if (collect.error) stopped_early = true;
    }
    if (stop_asked()) stopped_early = true;
    if (stopped_early) break;
    if (all_done()) {
      finished_early = true;
      break;
    }
    if (progress_ && elapsed() - last_progress >= 0.2) {
      last_progress = elapsed();
      const uint64_t pictures = container_ ? uint64_t(container_->Statistics().cPictures) : collect.video_count.load();
      double fraction = 0;
      const double total = result.planned && plan.pictures > 0 ? double(plan.pictures) : double(outline.pictures);
      if (total > 0) {
        // Pictures shown of those the recording holds, the part before
        // the start counted as shown.
        fraction = std::clamp(double(plan.start_picture + pictures) / total, 0.0, 1.0);
      } else if (LONGLONG current = 0; seeking && duration > 0 && SUCCEEDED(seeking->GetCurrentPosition(&current))) {
        fraction = std::clamp(double(current) / double(duration), 0.0, 1.0);
      }
      progress_({fraction, pictures, elapsed(), outline.fps > 0 ? double(pictures) / outline.fps : 0});
    }
  }
  // The graph may complete, or abort, just as the last output got its
  // pictures (a container's limit ends a stream without audio).
  if (!finished_early && !stopped_early && hr == S_OK && all_done()) finished_early = true;
  HRESULT hrError = S_OK;
  graph->GetErrorResult(&hrError);
  if (control_) control_->Detach();
  // A read waiting for a growing file would hold the stop back.
  if (built.source_filter) built.source_filter->StopFollowing();
  graph->Stop();
  built.SetVideoCallback(nullptr);
  built.audio_sink->SetSampleCallback(nullptr);
  result.wall_seconds = elapsed();
  if (CComPtr<IUrvoSplitterControl> control = Query<IUrvoSplitterControl>(built.splitter, IID_IUrvoSplitterControl))
    result.have_splitter_counts = SUCCEEDED(control->GetStatistics(&result.splitter));

  std::lock_guard guard(collect.lock);
  if (collect.error) throw ToolError(*collect.error);
  if (container_)
    if (auto failure = container_->Failure()) throw ToolError(c.recording + ": " + *failure);
  const bool signalled = cancel && cancel->cancelled() && !finished_early;
  const bool cancelled = signalled || (stopped_early && control_ && control_->quit_asked());
  if (cancelled) {
    result.cancelled_by = signalled ? cancel->signal_number() : 0;
  } else if (!finished_early && (FAILED(hr) || event != EC_COMPLETE)) {
    throw ToolError(c.recording + ": playing stopped with an error (event " + std::to_string(event) + ", " +
                    HrText(FAILED(hrError) ? hrError : hr) + ")");
  }
  if (container_) {
    const MUX_SINK_STATISTICS mux = container_->Statistics();
    result.pictures = uint64_t(mux.cPictures);
    result.covered_first = plan.start_picture;
    result.covered_pictures = result.pictures;
    result.duration_seconds = double(mux.rtEnd - mux.rtFirst) / 1e7;
  } else {
    result.pictures = collect.covered;
    result.untimed_pictures = collect.covered_untimed;
    result.covered_first = std::max(plan.window.first, plan.start_picture);
    result.covered_pictures = collect.covered;
    if (collect.covered > 0) result.duration_seconds = double(collect.covered_stop - collect.covered_start) / 1e7;
  }
  // The splitter's own count of its made-up block, where it keeps one;
  // else the one block it sends before the first group of a run.
  const uint64_t audio_samples = collect.audio_count.load();
  result.filler_blocks = result.have_splitter_counts ? std::min<uint64_t>(result.splitter.cFillerBlocks, audio_samples)
                                                     : (audio_samples > 0 ? 1 : 0);
  result.audio_blocks = audio_samples - result.filler_blocks;
  if (!has_video && collect.last_audio_stop >= 0) result.duration_seconds = double(collect.last_audio_stop) / 1e7;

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
  const uint64_t delivered = container_ ? result.pictures : collect.video_count.load();
  const bool nothing_decoded = result.have_decoder_counts ? result.pictures_decoded == 0 : delivered == 0;
  result.first_group_failed = first_failed.load();
  if (has_video && nothing_decoded && !cancelled && !c.segment) {
    std::string counts = std::to_string(delivered) + (delivered == 1 ? " picture" : " pictures") + " delivered";
    if (result.have_decoder_counts)
      counts += ", " + std::to_string(result.groups_failed) + (result.groups_failed == 1 ? " group" : " groups") +
                " the engine failed";
    throw ToolError(c.recording + ": no picture could be decoded from its video (" + counts + ")");
  }
  result.container = container_ != nullptr;
  result.ended_early = finished_early;
  if (result.covered_pictures > 0 && plan_needed) {
    result.covered_from = PictureTime(groups, result.covered_first);
    result.covered_to = PictureTime(groups, result.covered_first + result.covered_pictures);
  } else if (result.covered_pictures > 0 && !container_) {
    // A run from the start: its own times are a whole run's.
    result.covered_from = collect.covered_start;
    result.covered_to = collect.covered_stop;
  }
  if (cancelled && drop_on_cancel_) {
    result.notes.push_back("no output kept: the run was stopped");
    return result;  // the outputs go with the session, their temporaries with them
  }
  const uint64_t numbered = plan.start_picture + collect.video_count.load();
  for (const auto &o : pictures_) {
    if (auto missing = o->Missing(numbered)) {
      if (!cancelled) throw ToolError(*missing);
      result.notes.push_back(*missing);
    }
  }
  for (const auto &o : pictures_) {
    if (cancelled && o->Missing(numbered)) continue;
    o->Finish(numbered);
    for (const std::string &line : o->Describe()) result.outputs.push_back(line);
  }
  if (container_) {
    container_->Finish();
    for (const std::string &line : container_->Describe()) result.outputs.push_back(line);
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
