/*
 * Plays one recording with several graphs at once and makes the result look like one graph's.
 * PlayWithJobs plans the run, cuts it into segments at key groups and lets worker threads each
 * play one segment after another in a session of its own. Their pictures meet in SharedOutputs,
 * which sends each to the place its number gives. Only after all threads are joined are the
 * segments checked, their counts added up and the outputs finished. A run that cannot be cut is
 * played by one graph, and so is one whose segments do not add up.
 */
#include "app/parallel_run.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/recording_check.h"
#include "app/run_plan.h"
#include "tools/common/files.h"

namespace urvo::app {

using urvo::tools::ToolError;

// Counts the CPUs this process may run on, so a process bound to 2 of 16 gets 2. The hardware
// count is only the fallback, and since that may be 0, the result is at least 1.
unsigned CpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return unsigned(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

// Shares the CPUs between the decoder workers of each graph: 8 CPUs with 3 workers give 2 jobs, 2
// CPUs with 4 workers give 1. Zero workers count as one.
unsigned DefaultJobs(unsigned workers) { return std::max(1u, CpuCount() / std::max(1u, workers)); }

// Finds the places where the recording can be cut and picks up to count - 1 of them, near even
// shares of the pictures. The first segment starts at start_byte even when no cut is found, so the
// result is never empty.
std::vector<SegmentSpan> PlanSegments(const RecordingGroups &recording, int64_t start_byte,
                                      std::optional<uint64_t> end_picture, size_t count) {
  const auto &entries = recording.entries;
  uint64_t total = 0;
  if (!recording.groups.empty()) total = recording.groups.back().first_picture + uint64_t(recording.groups.back().pictures);
  const uint64_t end = end_picture ? std::min(*end_picture, total) : total;
  // The first picture from the start byte: the first delivered group there.
  uint64_t first = 0;
  for (const PlanGroup &g : recording.groups)
    if (g.offset >= start_byte) {
      first = g.first_picture;
      break;
    }
  struct Cut {
    int64_t offset;
    uint64_t picture;
  };
  std::vector<Cut> cuts;
  for (size_t i = 1; i < entries.size(); ++i) {
    const GroupIndexEntry &e = entries[i], &before = entries[i - 1];
    // A segment must be decodable from its first group and lose nothing at the seam: the group is
    // a key group, is delivered and has pictures, and the entry before it is delivered too.
    if (!e.bKey || !e.bDelivered || e.nPictures <= 0 || !before.bDelivered) continue;
    // Bytes between two groups belong to neither, so no cut is made where there is a gap.
    if (before.llOffset + before.lLength != e.llOffset) continue;
    const uint64_t picture = uint64_t(e.llFirstPicture);
    // A cut at or before the start would make an empty first segment.
    if (e.llOffset <= start_byte || picture <= first) continue;
    if (picture >= end) break;
    cuts.push_back({e.llOffset, picture});
  }
  std::vector<SegmentSpan> out;
  // An end_byte of -1 leaves the segment open; it is filled in when the next cut is taken, so only
  // the last one keeps it. The picture counts follow at the end.
  out.push_back({start_byte, -1, first, 0});
  const uint64_t span = end > first ? end - first : 0;
  size_t next = 1;
  for (const Cut &cut : cuts) {
    // With 800 pictures, count 4 and cuts at 150, 250, 500 and 650, the shares end at 200, 400 and
    // 600, so 150 is passed over and the segments start at 0, 250, 500 and 650. A cut that lies
    // past several shares uses them all up, which gives fewer segments instead of tiny ones.
    if (next >= count) break;
    // The next cut at or past its even share of the pictures.
    if (cut.picture - first < span * next / count) continue;
    out.back().end_byte = cut.offset;
    out.push_back({cut.offset, -1, cut.picture, 0});
    while (next < count && cut.picture - first >= span * next / count) ++next;
  }
  // The last segment is counted to the end of the recording, not of the run; PlayWithJobs applies
  // the run's end when it works out what to expect.
  for (size_t i = 0; i < out.size(); ++i)
    out[i].pictures = (i + 1 < out.size() ? out[i + 1].first_picture : total) - out[i].first_picture;
  return out;
}

// Returns why the run must stay in one graph, or "" when it can be split. A run without picture
// outputs can be split too.
std::string OneGraphReason(const PlaybackSession &session) {
  if (std::string why = session.OneGraphOutputs(); !why.empty()) return why;
  const SessionConfig &c = session.config();
  if (c.net) return "net play paces the stream as the live source fills";
  if (c.follow) return "--follow reads the file as it grows";
  if (c.realtime) return "--realtime paces the splitter";
  if (c.debug) return "--debug echoes the filters' lines of one graph in order";
  bool window = false;
  for (const auto &o : session.picture_outputs()) {
    // Outputs that pick their own picture need no place in a file, so only the others must be
    // Placed.
    if (o->Picks()) continue;
    window = true;
    if (!o->Placed()) {
      // Its first line names it ("pictures (y4m): out.y4m" comes only
      // after Finish), so say what it is by its kind.
      return "a pipe or standard output takes its pictures in order";
    }
  }
  if (!window && !session.picture_outputs().empty()) return "a snapshot is one picture, decoded from its key group";
  return "";
}

namespace {

// The outputs the segments share: begun once, with the first segment's
// layout; every picture to its place.
struct SharedOutputs {
  struct Target {
    PictureOutput *output;
    PictureRange range;
    bool placed;
  };
  std::vector<std::unique_ptr<PictureOutput>> owned;
  std::vector<Target> targets;
  std::mutex lock;  // Begin, and outputs that take pictures one at a time
  bool begun = false;
  // Kept so that segments starting after a failed Begin fail with the same message instead of
  // writing to outputs that are not open.
  std::optional<std::string> begin_error;
  PictureLayout layout;
  StreamInfo stream;
  std::atomic<bool> mismatch{false};  // a segment agreed another layout
  std::atomic<uint64_t> delivered{0};  // pictures from every segment so far, for the progress
  std::optional<PixelFormat> wants;

  // Called once by every segment's session, from its own thread. The first to arrive opens the
  // outputs; the others only compare their layout and rate with the first one's.
  void Begin(const PictureLayout &l, const StreamInfo &s) {
    std::lock_guard guard(lock);
    if (begun) {
      if (l.format != layout.format || l.width != layout.width || l.height != layout.height || l.stride != layout.stride ||
          l.bottom_up != layout.bottom_up || s.frames_per_second != stream.frames_per_second)
        mismatch = true;
      if (begin_error) throw ToolError(*begin_error);
      return;
    }
    // Set before the outputs are opened, so a failure part way is not followed by a second attempt
    // on outputs already begun.
    begun = true;
    layout = l;
    stream = s;
    try {
      for (Target &t : targets) {
        t.output->Begin(l, s);
        // Has to follow the output's Begin, which makes the file whose descriptor OpenPlaces
        // takes.
        if (t.placed) t.output->OpenPlaces();
      }
    } catch (const ToolError &e) {
      begin_error = e.what();
      throw;
    }
  }

  void Write(const DeliveredPicture &picture) {
    // Only the progress display reads this during the run, so no ordering with other memory is
    // needed.
    delivered.fetch_add(1, std::memory_order_relaxed);
    for (Target &t : targets) {
      if (!t.range.Contains(picture.index)) continue;
      if (t.placed) {
        // The index counts in the whole run's numbering, so the range's first picture goes to slot
        // 0: with a range from 100, picture 130 takes slot 30. No lock is held, as different
        // pictures never share a slot.
        t.output->WriteAt(picture.index - t.range.first, picture);
      } else {
        std::lock_guard guard(lock);
        t.output->Write(picture);
      }
    }
  }
};

// What one segment's session writes: its pictures, to the shared outputs.
class SegmentOutput : public PictureOutput {
 public:
  explicit SegmentOutput(SharedOutputs *shared) : shared_(shared) {}
  std::optional<PixelFormat> Wants() const override { return shared_->wants; }
  // The first refusal from any shared output stands for the whole segment.
  std::optional<std::string> Refuses(PixelFormat format) const override {
    for (const auto &t : shared_->targets)
      if (auto refusal = t.output->Refuses(format)) return refusal;
    return std::nullopt;
  }
  void Begin(const PictureLayout &layout, const StreamInfo &stream) override { shared_->Begin(layout, stream); }
  void Write(const DeliveredPicture &picture) override { shared_->Write(picture); }
  // A segment's end must not commit anything; PlayWithJobs finishes the shared outputs once all
  // segments have been checked.
  void Finish(uint64_t) override {}
  std::vector<std::string> Describe() const override { return {}; }

 private:
  SharedOutputs *shared_;
};

// Filled in by the one worker that claimed the segment and read by the others' caller only after
// the threads are joined, so it needs no lock.
struct SegmentRun {
  SegmentSpan span;
  bool ran = false;
  SessionResult result;
  std::optional<std::string> error;
};

// Adds one segment's counts to the total. A bad group's offset counts from the segment's start, so
// offset is added: 1200 in a segment starting at 5000000 is listed at 5001200. The list stops at
// its maximum while cBadGroups goes on counting. Filler blocks are left to the caller.
void AddStatistics(DemuxStatistics &into, const DemuxStatistics &s, int64_t offset) {
  into.cGroups += s.cGroups;
  into.cGroupsHeldBack += s.cGroupsHeldBack;
  into.cGroupsLost += s.cGroupsLost;
  into.cPictures += s.cPictures;
  into.cUntimedPictures += s.cUntimedPictures;
  into.cAudioBlocks += s.cAudioBlocks;
  into.cBadGroups += s.cBadGroups;
  into.cOverflows += s.cOverflows;
  into.cbGroups += s.cbGroups;
  into.cbSkipped += s.cbSkipped;
  into.cPauses += s.cPauses;
  into.msPaused += s.msPaused;
  for (int i = 0; i < s.cBadGroupsListed && into.cBadGroupsListed < DemuxStatistics::MAX_BAD_GROUPS_LISTED; ++i) {
    DemuxBadGroup bad = s.badGroups[i];
    bad.llOffset += offset;
    into.badGroups[into.cBadGroupsListed++] = bad;
  }
}

SessionResult OneGraph(const SessionMaker &make, const CancelToken *cancel, const ProgressFn &progress,
                       std::unique_ptr<PlaybackSession> session, const std::string &because) {
  // A null session means the first one can no longer be used, so a fresh one with its own outputs
  // is made.
  if (!session) session = make();
  if (progress) session->SetProgress(progress);
  SessionResult result = session->Run(cancel);
  result.one_graph_because = because;
  return result;
}

}  // namespace

// Runs the recording with up to jobs graphs, falling back to one with the reason in
// one_graph_because. Progress is reported from the calling thread, which waits for the workers
// here.
SessionResult PlayWithJobs(const SessionMaker &make, unsigned jobs, const CancelToken *cancel,
                           const ProgressFn &progress) {
  std::unique_ptr<PlaybackSession> whole = make();
  if (jobs <= 1) return OneGraph(make, cancel, progress, std::move(whole), "");
  if (std::string why = OneGraphReason(*whole); !why.empty())
    return OneGraph(make, cancel, progress, std::move(whole), why);
  const SessionConfig &c = whole->config();

  // The run as one graph would play it: where it starts, which pictures
  // each output takes, where it can stop.
  const StreamFileHeader header = CheckRecording(c.recording);
  if (header.wStreamType == STREAM_AUDIO) return OneGraph(make, cancel, progress, std::move(whole), "the recording has no video");
  const RecordingGroups recording = ReadRecordingGroups(c.recording, header);
  std::vector<uint64_t> picks;
  for (const auto &o : whole->picture_outputs())
    if (const auto range = o->Picks()) picks.push_back(range->first);
  bool window_wanted = whole->picture_outputs().empty();
  for (const auto &o : whole->picture_outputs()) window_wanted = window_wanted || !o->Picks();
  const RunPlan plan = PlanRun(c.recording, recording.groups, recording.stream_bytes, c.trim, picks, window_wanted);
  // The latest picture any output still needs: a window ending at 500 and a snapshot of picture
  // 700 give 701. One output without an end leaves the run without one.
  std::optional<uint64_t> run_end = plan.window.end;
  for (const auto &o : whole->picture_outputs()) {
    const PictureRange range = o->Picks().value_or(plan.window);
    if (!range.end) {
      run_end.reset();
      break;
    }
    if (run_end) run_end = std::max(*run_end, *range.end);
  }
  // Two segments for each job, so a worker that finishes early can take another one.
  const std::vector<SegmentSpan> spans = PlanSegments(recording, plan.start_byte, run_end, size_t(jobs) * 2);
  if (spans.size() < 2)
    return OneGraph(make, cancel, progress, std::move(whole), "the recording has no key group to cut it at");

  SharedOutputs shared;
  // The outputs leave the session, but the session itself must stay: c refers to its config, and
  // drops_outputs_on_cancel is asked at the end.
  shared.owned = whole->TakePictureOutputs();
  shared.wants = c.format;
  for (const auto &o : shared.owned) {
    // A format given in the config wins; otherwise the first output that names one decides for all
    // segments.
    if (!shared.wants) shared.wants = o->Wants();
    // Outputs without their own pick were found to be Placed by OneGraphReason. Snapshots are not,
    // so they take their pictures under the lock.
    shared.targets.push_back({o.get(), o->Picks().value_or(plan.window), !o->Picks().has_value()});
  }

  // Sized before the threads start and not resized after, so the workers' references into it stay
  // valid.
  std::vector<SegmentRun> runs(spans.size());
  for (size_t i = 0; i < spans.size(); ++i) runs[i].span = spans[i];
  CancelToken stop;  // the user's cancel, or a failed segment
  std::atomic<size_t> next{0};
  std::mutex done_lock;
  std::condition_variable done_signal;
  size_t running = std::min<size_t>(jobs, spans.size());
  const auto started = std::chrono::steady_clock::now();
  auto worker = [&](size_t) {
    for (;;) {
      // The counter hands each index to one worker only. Segments are taken in order, so the ones
      // not run after a stop lie towards the end.
      const size_t i = next.fetch_add(1);
      if (i >= runs.size() || stop.cancelled()) break;
      SegmentRun &run = runs[i];
      SessionConfig config = c;
      // The trim is already worked into the plan and the segment's bounds; applied again it would
      // cut every segment.
      config.trim = {};
      config.count_pictures = false;
      config.segment = SessionConfig::Segment{run.span.start_byte, run.span.end_byte, run.span.first_picture, run_end};
      // The registry asked for is the first segment's; the others need
      // only the filters, in registries of their own.
      if (i > 0) {
        config.registry = RegistryChoice::kPrivate;
        config.registry_path.clear();
      }
      try {
        PlaybackSession session(config);
        session.AddPictureOutput(std::make_unique<SegmentOutput>(&shared));
        run.result = session.Run(&stop);
        run.ran = true;
        if (run.result.cancelled_by >= 0) break;
      } catch (const std::exception &e) {
        run.error = e.what();
        // One failed segment spoils the whole run, so the others are told to stop early. Signal
        // number 0 marks this as no cancel by the user.
        stop.Cancel(0);
        break;
      }
    }
    // Changed under the lock the waiting thread holds while it tests running, so the last wake-up
    // cannot be missed.
    std::lock_guard guard(done_lock);
    --running;
    done_signal.notify_all();
  };
  std::vector<std::thread> threads;
  const size_t workers = running;
  for (size_t t = 0; t < workers; ++t) threads.emplace_back(worker, t);
  {
    std::unique_lock guard(done_lock);
    while (running > 0) {
      // Wakes at least every 200 ms even when no worker ends, to pass on the user's cancel and
      // report progress.
      done_signal.wait_for(guard, std::chrono::milliseconds(200));
      if (cancel && cancel->cancelled()) stop.Cancel(cancel->signal_number());
      if (progress) {
        const uint64_t done = shared.delivered.load(std::memory_order_relaxed);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const double total = double(plan.pictures);
        // Durations are in 100 ns units, so 400000 gives 25 pictures a second; without a usable
        // duration 25 is assumed.
        const int fps = recording.groups.empty() || recording.groups.front().picture_duration <= 0
                            ? 25
                            : int(10000000 / recording.groups.front().picture_duration);
        progress({total > 0 ? std::clamp(double(done) / total, 0.0, 1.0) : 0, done, wall, double(done) / fps});
      }
    }
  }
  // From here on the segments' results and the shared outputs belong to this thread alone.
  for (auto &t : threads) t.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  // Read once, after the join, so everything below judges the run by the same answer. Errors and
  // short segments matter only when the user did not stop the run.
  const bool signalled = cancel && cancel->cancelled();
  for (const SegmentRun &r : runs)
    if (r.error && !signalled) throw ToolError(*r.error);

  // What one graph would have delivered: each segment all its pictures
  // (to the end of the run), in one layout, its first group decoded.
  std::string differs;
  for (size_t i = 0; i < runs.size() && !signalled && differs.empty(); ++i) {
    const SegmentRun &r = runs[i];
    // A segment with pictures 500 to 749 in a run ending at 600 is expected to deliver 100, and
    // one wholly past the end none.
    const uint64_t last = run_end ? std::min(r.span.first_picture + r.span.pictures, *run_end) : r.span.first_picture + r.span.pictures;
    const uint64_t expected = last > r.span.first_picture ? last - r.span.first_picture : 0;
    if (!r.ran) differs = "a segment did not run";
    else if (r.result.pictures != expected)
      differs = "the segment at stream byte " + std::to_string(r.span.start_byte) + " delivered " +
                std::to_string(r.result.pictures) + " of its " + std::to_string(expected) + " pictures";
    else if (i > 0 && r.result.first_group_failed)
      differs = "the key group at stream byte " + std::to_string(r.span.start_byte) + " failed in the engine";
  }
  if (differs.empty() && shared.mismatch) differs = "a segment's pictures came in another layout";
  if (!differs.empty()) {
    // The targets point into owned, so they go first. The outputs must be gone before the replay
    // opens the same paths again.
    shared.targets.clear();
    shared.owned.clear();  // nothing committed: the temporaries go
    // Null, because the first session has given its outputs away.
    return OneGraph(make, cancel, progress, nullptr, differs + "; played again with one graph");
  }

  // The pictures delivered from the run's first on without a gap: all,
  // or those before the first segment a cancel cut short.
  uint64_t reached = spans.front().first_picture;
  bool cut_short = false;
  for (const SegmentRun &r : runs) {
    if (!r.ran) {
      cut_short = true;
      break;
    }
    reached = r.span.first_picture + r.result.pictures;
    if (r.result.cancelled_by >= 0) {
      cut_short = true;
      break;
    }
  }

  SessionResult result;
  result.recording = c.recording;
  result.seek_percent = c.trim.seek_percent.value_or(-1);
  result.paced = false;
  result.wall_seconds = wall;
  result.graphs = unsigned(workers);
  result.segments = runs.size();
  // A snapshot of picture 0 needs no plan, so only picks above 0 count as one.
  const bool planned = c.trim.start || c.trim.seek_percent || c.trim.duration || c.trim.frames ||
                       std::any_of(picks.begin(), picks.end(), [](uint64_t p) { return p > 0; });
  result.planned = planned;
  if (planned) {
    result.plan = plan;
    if (c.trim.frames) result.plan.trimmed = true;
  }
  if (shared.begun) {
    result.format = std::string(PixelFormatName(shared.layout.format));
    result.width = shared.layout.width;
    result.height = shared.layout.height;
  }
  // The window's pictures, numbered and timed as one graph's.
  const uint64_t from = std::max(plan.window.first, plan.start_picture);
  const uint64_t to = plan.window.end ? std::min(*plan.window.end, reached) : reached;
  result.covered_first = from;
  result.covered_pictures = to > from ? to - from : 0;
  result.pictures = result.covered_pictures;
  // Adds up each untimed group's overlap with the window. The untimed flags run parallel to the
  // groups and share their index.
  for (size_t g = 0; g < recording.groups.size(); ++g) {
    const PlanGroup &group = recording.groups[g];
    if (!recording.untimed[g]) continue;
    const uint64_t a = std::max(from, group.first_picture), b = std::min(to, group.first_picture + uint64_t(group.pictures));
    if (b > a) result.untimed_pictures += b - a;
  }
  if (result.covered_pictures > 0) {
    result.covered_from = PictureTime(recording.groups, from);
    result.covered_to = PictureTime(recording.groups, to);
    result.duration_seconds = double(result.covered_to - result.covered_from) / 1e7;
  }
  // Starts true and is cleared by any segment that ran without the counts, since a sum with a part
  // left out would mislead.
  result.have_splitter_counts = result.have_decoder_counts = true;
  uint64_t audio = 0;
  for (size_t i = 0; i < runs.size(); ++i) {
    const SessionResult &r = runs[i].result;
    if (!runs[i].ran) continue;
    result.have_splitter_counts = result.have_splitter_counts && r.have_splitter_counts;
    result.have_decoder_counts = result.have_decoder_counts && r.have_decoder_counts;
    AddStatistics(result.splitter, r.splitter, runs[i].span.start_byte);
    // One graph's splitter makes up one block before its first group.
    if (i == 0) {
      // Each segment's splitter starts afresh, so adding up the filler blocks would count more
      // than one graph makes.
      result.filler_blocks = r.filler_blocks;
      result.splitter.cFillerBlocks = r.splitter.cFillerBlocks;
    }
    audio += r.audio_blocks;
    result.groups_decoded += r.groups_decoded;
    result.groups_failed += r.groups_failed;
    result.faults_caught += r.faults_caught;
    result.pictures_decoded += r.pictures_decoded;
    result.pictures_undecoded += r.pictures_undecoded;
    result.ended_early = result.ended_early || r.ended_early;
  }
  result.audio_blocks = audio;
  // Replaces the sum made by AddStatistics, so both untimed counts describe the window.
  result.splitter.cUntimedPictures = result.untimed_pictures;
  if (!signalled && result.have_decoder_counts && result.pictures_decoded == 0)
    throw ToolError(c.recording + ": no picture could be decoded from its video (" + std::to_string(reached) +
                    " pictures delivered, " + std::to_string(result.groups_failed) + " groups the engine failed)");

  // A cancel that arrived after every segment had finished cut nothing short, so the run counts as
  // complete.
  const bool cancelled = signalled && cut_short;
  if (cancelled) result.cancelled_by = cancel->signal_number();
  if (cancelled && whole->drops_outputs_on_cancel()) {
    result.notes.push_back("no output kept: the run was stopped");
    return result;  // the outputs go with `shared`, their temporaries with them
  }
  // Placed outputs keep the pictures delivered without a gap.
  for (const auto &t : shared.targets)
    if (t.placed && cut_short) t.output->KeepPlaces(to > t.range.first ? to - t.range.first : 0);
  // Every output is asked before any is finished, so a missing snapshot fails the run while the
  // other targets are still untouched. After a cancel it only leaves a note.
  for (const auto &t : shared.targets) {
    if (auto missing = t.output->Missing(reached)) {
      if (!cancelled) throw ToolError(*missing);
      result.notes.push_back(*missing);
    }
  }
  if (!shared.begun && !shared.targets.empty()) throw ToolError(c.recording + ": no picture reached the outputs");
  for (const auto &t : shared.targets) {
    // Its note is already written, and Finish would throw for a picture that never came.
    if (cancelled && t.output->Missing(reached)) continue;
    t.output->Finish(reached);
    for (const std::string &line : t.output->Describe()) result.outputs.push_back(line);
  }
  return result;
}

}  // namespace urvo::app
