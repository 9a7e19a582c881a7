/*
 * Turns recordings and output patterns into a checked plan, plays it on several threads and
 * reports what became of each recording. GatherRecordings fixes the order that numbers the jobs,
 * PlanBatch expands the patterns and refuses collisions, and RunBatch sorts out what already
 * exists before it starts its workers. These take positions from an atomic counter, call RunJob
 * and post results on a Board, while the calling thread prints. Records are slots indexed as in
 * the plan, so outcome and report keep batch order whichever recording ends first.
 */
#include "app/batch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "app/cli.h"
#include "app/output_pattern.h"
#include "app/summary.h"
#include "tools/common/files.h"

#ifndef URVO_VERSION
#define URVO_VERSION "0.0.0"
#endif

namespace fs = std::filesystem;

namespace urvo::app {

using urvo::tools::ToolError;

namespace {

constexpr const char *kReportKind = "urvo-play batch report";

// Gives different spellings of a path one key, so that PlanBatch can compare them: links in the
// part that exists are followed and the rest is tidied as text, so ./a.ts and a.ts agree before
// the file exists. On an error the path comes back as given.
std::string Resolved(const std::string &path) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? path : p.string();
}

bool EndsWithUrvo(const std::string &name) {
  // Shorter names must leave here: size() - 5 would wrap around below and substr would throw.
  if (name.size() < 5) return false;
  std::string tail = name.substr(name.size() - 5);
  for (char &c : tail) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return tail == ".urvo";
}

// What stands at an output's final name: nothing (or a folder), a file of
// ours or the user's, or a FIFO or device that is written in place.
enum class Standing { kNothing, kFile, kInPlace };

Standing At(const std::string &path) {
  if (path == "-") return Standing::kInPlace;
  struct stat st {};
  // lstat looks at the name itself, so a link whose target is gone still counts as standing there:
  // stat then fails, target stays zeroed and the function falls through to kFile.
  if (::lstat(path.c_str(), &st) != 0) return Standing::kNothing;
  struct stat target {};
  // /dev/null is a character device and so kInPlace: in RunBatch such an output never counts as
  // existing, and cannot by itself cause a skip or a refusal under -n.
  if (::stat(path.c_str(), &target) == 0 && (S_ISFIFO(target.st_mode) || S_ISCHR(target.st_mode)))
    return Standing::kInPlace;
  // A folder of that name is no output of ours: the output's own check
  // names it.
  if (S_ISDIR(target.st_mode)) return Standing::kNothing;
  return Standing::kFile;
}

const char *SignalName(int s) { return s == SIGINT ? "SIGINT" : s == SIGTERM ? "SIGTERM" : "a cancel"; }

std::string Joined(const std::vector<std::string> &items) {
  std::string out;
  for (const std::string &i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

// The report's folder exists and nothing but an earlier report of ours is
// replaced without -y (also with -n, which is about the recordings'
// outputs: a batch run again rewrites its own bookkeeping).
void CheckReport(const std::string &report, Overwrite overwrite) {
  if (report.empty()) return;
  if (report == "-") return;
  const Standing at = At(report);
  if (at == Standing::kFile && overwrite != Overwrite::kYes) {
    // Stays false when the file is empty, is not JSON or has something other than a string under
    // "report": the parser or value() throws, and the catch leaves the verdict alone.
    bool ours = false;
    try {
      std::ifstream in(report);
      const nlohmann::json old = nlohmann::json::parse(in);
      ours = old.is_object() && old.value("report", "") == kReportKind;
    } catch (const std::exception &) {
    }
    if (!ours)
      throw ToolError(report + " (--report) exists and is no report of urvo-play's; -y replaces it");
  }
  // The folder, the way every output's is checked.
  OutputPlan plan(Overwrite::kYes);
  plan.AddOutput(report, "--report");
  plan.Check();
}

}  // namespace

std::vector<std::string> ReadBatchList(const std::string &list) {
  std::ifstream file;
  std::istream *in = &std::cin;
  if (list != "-") {
    file.open(list);
    if (!file) throw ToolError(list + " (--batch): cannot be read: " + std::strerror(errno));
    in = &file;
  }
  std::vector<std::string> out;
  std::string line;
  while (std::getline(*in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    out.push_back(line);
  }
  // getline ends the loop at the normal end of input as well as on a read error; only the latter
  // sets badbit, and without this test a half-read list would run as a shorter batch.
  if (in->bad()) throw ToolError(DisplayName(list) + " (--batch): reading failed");
  return out;
}

std::vector<std::string> FindRecordings(const std::string &folder) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end;
  if (ec) throw ToolError(folder + ": cannot be read: " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) throw ToolError(folder + ": cannot be read: " + ec.message());
    const std::string name = it->path().filename().string();
    if (name.starts_with(".")) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
      continue;
    }
    if (EndsWithUrvo(name) && it->is_regular_file(ec)) out.push_back(it->path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> GatherRecordings(const std::vector<std::string> &named, const std::string &list,
                                          bool recursive) {
  std::vector<std::string> out;
  for (const std::string &r : named) {
    std::error_code ec;
    // A name that does not exist is no folder either and passes through as a recording. Nothing
    // removes duplicates here: a recording both named and listed gets two places.
    if (!fs::is_directory(r, ec)) {
      out.push_back(r);
      continue;
    }
    if (!recursive) throw UsageError(r + " is a folder: --recursive plays the recordings below it");
    for (std::string &found : FindRecordings(r)) out.push_back(std::move(found));
  }
  if (!list.empty())
    for (std::string &listed : ReadBatchList(list)) out.push_back(std::move(listed));
  return out;
}

// On 8 CPUs, --workers 4 with --jobs 3 makes 12 threads and is refused, while the same 4 workers
// pass if the 3 jobs were not asked for. Without --workers, 8 / 3 gives 2 at once; 2 CPUs with 4
// jobs give 0, raised to 1.
unsigned BatchWorkers(std::optional<unsigned> asked, unsigned jobs, bool jobs_asked, unsigned cpus) {
  jobs = std::max(1u, jobs);
  if (asked) {
    // Multiplied in 64 bits, since two large unsigned values could wrap to a small product and
    // pass.
    if (jobs_asked && uint64_t(*asked) * jobs > cpus)
      throw UsageError("--workers " + std::to_string(*asked) + " with --jobs " + std::to_string(jobs) + " asks for " +
                       std::to_string(uint64_t(*asked) * jobs) + " threads of " + std::to_string(cpus) +
                       " CPUs: give fewer");
    return *asked;
  }
  return std::max(1u, cpus / jobs);
}

// The collision checks cover the whole batch even when item picks one recording, so items started
// separately refuse the same clashes and number their outputs alike; only the jobs kept and the
// folder check are cut down.
BatchPlan PlanBatch(const std::vector<std::string> &recordings, const std::vector<BatchOutputSpec> &outputs,
                    std::optional<size_t> item, const std::string &report) {
  BatchPlan plan;
  plan.size = recordings.size();
  if (item && (*item < 1 || *item > recordings.size()))
    throw UsageError("--item " + std::to_string(*item) + ": the batch has " + std::to_string(recordings.size()) +
                     (recordings.size() == 1 ? " recording" : " recordings"));
  for (const BatchOutputSpec &o : outputs) CheckPattern(o.what, o.pattern);

  struct Claim {
    std::string what, recording;
  };
  std::map<std::string, Claim> claimed;  // resolved path → who writes it
  std::map<std::string, std::string> inputs;
  // Device and inode catch what a path cannot: a hard link to a recording has a resolved path of
  // its own but is the same file.
  std::set<std::pair<dev_t, ino_t>> input_files;
  for (const std::string &r : recordings) {
    inputs.emplace(Resolved(r), r);
    struct stat st {};
    if (::stat(r.c_str(), &st) == 0) input_files.insert({st.st_dev, st.st_ino});
  }
  if (!report.empty() && report != "-") claimed[Resolved(report)] = {"--report", ""};
  for (size_t i = 0; i < recordings.size(); ++i) {
    BatchJob job{i + 1, recordings[i], {}};
    for (const BatchOutputSpec &o : outputs) {
      const std::string path = ExpandPattern(o.pattern, recordings[i], i + 1, recordings.size());
      if (path.empty()) throw UsageError(o.what + " '" + o.pattern + "' gives an empty name for " + recordings[i]);
      job.outputs.push_back({o.what, path});
      if (path == "-") {
        if (recordings.size() > 1 && !item)
          throw UsageError(o.what + ": standard output cannot take the outputs of " +
                           std::to_string(recordings.size()) + " recordings");
        continue;
      }
      const std::string key = Resolved(path);
      if (const auto in = inputs.find(key); in != inputs.end())
        throw UsageError(o.what + " '" + o.pattern + "' gives " + path + " for " + recordings[i] + ", which is the "
                         "recording " + in->second + ": it would be destroyed");
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && input_files.count({st.st_dev, st.st_ino}))
        throw UsageError(o.what + " '" + o.pattern + "' gives " + path + " for " + recordings[i] +
                         ", which is one of the recordings: it would be destroyed");
      // emplace leaves an earlier claim untouched and returns it, which is how the message can
      // name both sides. With the plain name out.ts and two recordings, the second one is refused
      // here.
      const auto [at, fresh] = claimed.emplace(key, Claim{o.what, recordings[i]});
      if (!fresh) {
        const Claim &c = at->second;
        if (c.what == "--report")
          throw UsageError(o.what + " '" + o.pattern + "' gives " + path + " for " + recordings[i] +
                           ", which is the report");
        throw UsageError(path + " would be written for both " + c.recording + " (" + c.what + ") and " +
                         recordings[i] + " (" + o.what + "): a pattern with {stem}, {name}, {dir} or {index} " +
                         "gives each recording its own");
      }
    }
    if (!item || *item == i + 1) plan.jobs.push_back(std::move(job));
  }
  // A missing folder would fail every recording that writes there: said
  // once, before anything runs.
  std::set<std::string> folders;
  for (const BatchJob &job : plan.jobs)
    for (const auto &[what, path] : job.outputs) {
      if (path == "-") continue;
      const fs::path parent = fs::path(path).parent_path();
      const std::string folder = parent.empty() ? "." : parent.string();
      if (!folders.insert(folder).second) continue;
      std::error_code ec;
      if (!fs::is_directory(folder, ec))
        throw ToolError(path + " (" + what + "): cannot be written: no folder " + folder);
    }
  return plan;
}

// Times are rounded to milliseconds: 12.34567 becomes 12345.67, then 12346, then 12.346. The
// ordered JSON type keeps the keys in the order written here instead of sorting them.
std::string BatchReportJson(const std::vector<BatchRecord> &records) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  size_t ok = 0, failed = 0, skipped = 0, cancelled = 0;
  for (const BatchRecord &r : records) {
    list.push_back({{"index", r.index},
                    {"input", r.input},
                    {"outputs", r.outputs},
                    {"written", r.written},
                    {"status", r.status},
                    {"pictures", r.pictures},
                    {"duration", std::round(r.duration * 1000) / 1000},
                    {"damaged_groups", r.damaged_groups},
                    {"seconds", std::round(r.seconds * 1000) / 1000},
                    {"error", r.error}});
    ok += r.status == "ok";
    failed += r.status == "failed";
    skipped += r.status == "skipped";
    cancelled += r.status == "cancelled";
  }
  const nlohmann::ordered_json report = {{"report", kReportKind},
                                 {"version", URVO_VERSION},
                                 {"ok", ok},
                                 {"failed", failed},
                                 {"skipped", skipped},
                                 {"cancelled", cancelled},
                                 {"recordings", list}};
  return report.dump(2) + "\n";
}

namespace {

// What the workers share with the thread that prints.
struct Board {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> lines;  // finished recordings' lines, to print
  size_t finished = 0, failed = 0;
  unsigned exited = 0;  // workers that have returned
  uint64_t pictures_done = 0;     // of finished recordings
  uint64_t bytes_total = 0, bytes_done = 0;
  struct Running {
    uint64_t bytes = 0;
    double fraction = 0;
    uint64_t pictures = 0;
  };
  std::map<size_t, Running> running;  // by job
};

uint64_t FileBytes(const std::string &path) {
  std::error_code ec;
  const auto n = fs::file_size(path, ec);
  return ec ? 0 : uint64_t(n);
}

// Call with the board locked. The time left is scaled from bytes, finished recordings whole and
// running ones by their fraction: 250 of 1000 bytes after 30 s gives 30 * 750 / 250 = 90 s. In the
// first half second, or before any byte is done, dashes stand in for an estimate.
std::string ProgressLine(Board &b, size_t jobs, double elapsed) {
  uint64_t pictures = b.pictures_done;
  double bytes = double(b.bytes_done);
  for (const auto &[_, r] : b.running) {
    pictures += r.pictures;
    bytes += r.fraction * double(r.bytes);
  }
  char text[200];
  std::string left = "--:--";
  if (bytes > 0 && elapsed > 0.5 && b.bytes_total > bytes)
    left = FormatDuration(elapsed * (double(b.bytes_total) - bytes) / bytes);
  else if (b.finished == jobs)
    left = FormatDuration(0);
  std::snprintf(text, sizeof text, "%zu/%zu done%s  %llu pictures  %.0f pictures/s  %s left", b.finished, jobs,
                b.failed ? (" (" + std::to_string(b.failed) + " failed)").c_str() : "",
                (unsigned long long)pictures, elapsed > 0 ? double(pictures) / elapsed : 0.0, left.c_str());
  return text;
}

// One recording, start to end; never throws.
BatchRecord RunJob(const BatchJob &job, const std::vector<std::string> &to_write, const BatchSessionMaker &make,
                   CancelToken *cancel, Board &board, bool progress, Overwrite overwrite, unsigned jobs) {
  BatchRecord r;
  r.index = job.index;
  r.input = job.recording;
  for (const auto &[_, path] : job.outputs) r.outputs.push_back(path);
  const auto started = std::chrono::steady_clock::now();
  // An output that is already there is still produced, into /dev/null:
  // what one output gets can depend on the others (the pictures format
  // they agree on, the point where the run may stop), so the missing ones
  // come out exactly as a whole run writes them.
  std::map<std::string, std::string> outputs, real;
  for (const auto &[what, path] : job.outputs) {
    // If -o exists and --audio does not, outputs maps -o to /dev/null and --audio to its path,
    // while real has --audio only. The session gets the first map; the check and the written list
    // use the second.
    const bool wanted = std::find(to_write.begin(), to_write.end(), path) != to_write.end();
    outputs[what] = wanted ? path : "/dev/null";
    if (wanted) real[what] = path;
  }
  try {
    // Again as it starts: a file that has appeared since is not replaced
    // without -y.
    OutputPlan check(overwrite);
    check.AddInput(job.recording);
    for (const auto &[what, path] : real) check.AddOutput(path, what);
    check.Check();
    ProgressFn show;
    if (progress)
      show = [&board, index = job.index](const SessionProgress &p) {
        std::lock_guard guard(board.lock);
        Board::Running &run = board.running[index];
        run.fraction = p.fraction;
        run.pictures = p.pictures;
      };
    // Each recording with its share of the CPUs (app/parallel_run.h).
    const SessionResult result = PlayWithJobs(
        [&] {
          std::unique_ptr<PlaybackSession> one = make(job.recording, outputs);
          // Asked for before the session is handed on to play, since a stopped recording must
          // leave nothing that the next run would take for complete and skip.
          one->DropOutputsOnCancel();
          return one;
        },
        jobs, cancel, show);
    r.pictures = result.pictures;
    r.duration = result.duration_seconds;
    r.damaged_groups = result.have_splitter_counts ? uint64_t(result.splitter.cBadGroups) : 0;
    if (result.cancelled_by >= 0) {
      r.status = "cancelled";
      r.error = std::string("stopped by ") + SignalName(result.cancelled_by) + "; no output of it kept";
    } else {
      r.status = "ok";
      for (const auto &[what, path] : job.outputs)
        if (real.count(what)) r.written.push_back(path);
    }
  } catch (const std::exception &e) {
    // A stop may surface as an exception too. Once one was asked for, an error is put down to it,
    // even if it had another cause, so the recording does not count as failed; the text keeps the
    // original message.
    if (cancel && cancel->cancelled()) {
      r.status = "cancelled";
      r.error = std::string("stopped by ") + SignalName(cancel->signal_number()) + " (" + e.what() + ")";
    } else {
      r.status = "failed";
      r.error = e.what();
    }
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return r;
}

std::string RecordLine(const BatchRecord &r, size_t size) {
  const std::string width = std::to_string(std::to_string(size).size());
  char head[64];
  // The index is padded to the digits of the batch size so that the lines align: size 120 gives
  // the format [%3zu/%zu], and recording 7 prints as [  7/120].
  std::snprintf(head, sizeof head, ("[%" + width + "zu/%zu] ").c_str(), r.index, size);
  std::string line = head;
  if (r.status == "ok") {
    line += "ok         " + r.input + " (" + Count(r.pictures, "picture", "pictures") + ", " +
            FormatDuration(r.duration) + ", damage: " + Count(r.damaged_groups, "bad group", "bad groups") + ")";
    if (!r.written.empty()) line += " -> " + Joined(r.written);
  } else if (r.status == "skipped") {
    line += "skipped    " + r.input + " (" + Joined(r.outputs) + (r.outputs.size() == 1 ? " exists)" : " exist)");
  } else {
    line += (r.status == "failed" ? "failed     " : "cancelled  ");
    line += r.error.starts_with(r.input + ":") ? r.error : r.input + ": " + r.error;
  }
  return line;
}

}  // namespace

BatchOutcome RunBatch(const BatchPlan &plan, const BatchSettings &settings, const BatchSessionMaker &make,
                      CancelToken *cancel) {
  CheckReport(settings.report, settings.overwrite);
  const size_t n = plan.jobs.size();
  BatchOutcome outcome;
  outcome.records.resize(n);

  // What each recording still needs, decided before anything runs.
  std::vector<std::vector<std::string>> to_write(n);
  std::vector<bool> run(n, false);
  Board board;
  for (size_t i = 0; i < n; ++i) {
    const BatchJob &job = plan.jobs[i];
    BatchRecord &r = outcome.records[i];
    r.index = job.index;
    r.input = job.recording;
    std::vector<std::string> existing;
    for (const auto &[what, path] : job.outputs) {
      r.outputs.push_back(path);
      if (At(path) == Standing::kFile && settings.overwrite != Overwrite::kYes) existing.push_back(path);
      else to_write[i].push_back(path);
    }
    // With -n one existing output fails the recording even when others are missing. Without -n and
    // -y the same recording runs for the missing ones and is skipped only when none is missing.
    // One with no outputs at all is played, not skipped.
    if (settings.overwrite == Overwrite::kNo && !existing.empty()) {
      r.status = "failed";
      r.error = Joined(existing) + (existing.size() == 1 ? " exists" : " exist") + " and -n keeps " +
                (existing.size() == 1 ? "it" : "them");
    } else if (!job.outputs.empty() && to_write[i].empty()) {
      r.status = "skipped";
    } else {
      run[i] = true;
      board.bytes_total += FileBytes(job.recording);
    }
  }

  const size_t jobs_to_run = size_t(std::count(run.begin(), run.end(), true));
  // Three recordings left for 8 workers start 3 threads. The lower bound of 1 matters only to the
  // closing line: with nothing to run, no thread is started.
  const unsigned workers = unsigned(std::max<size_t>(1, std::min<size_t>(settings.workers, jobs_to_run)));
  // The largest recordings first, so that the last ones to finish are
  // short and the workers run out of work together; the records stay in
  // batch order.
  std::vector<uint64_t> bytes(n);
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) {
    order[i] = i;
    bytes[i] = run[i] ? FileBytes(plan.jobs[i].recording) : 0;
  }
  // Stable, so recordings of equal size keep batch order. Those not run have 0 bytes and sink to
  // the end, where the workers pass over them.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return bytes[a] > bytes[b]; });
  // Each position is handed out once, so a slot of outcome.records belongs to one worker, and the
  // cancel branch may write it without the lock. Once threads run, the calling thread reads the
  // records only after the joins.
  std::atomic<size_t> next{0};
  const auto started = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
  auto print_line = [&](const std::string &line) { std::fprintf(stderr, "%s\n", line.c_str()); };

  // Lines of what was decided up front, in batch order.
  for (size_t i = 0; i < n; ++i)
    if (!run[i] && (!settings.quiet || outcome.records[i].status == "failed"))
      print_line(RecordLine(outcome.records[i], plan.size));

  auto work = [&] {
    for (;;) {
      const size_t at = next.fetch_add(1);
      if (at >= n) {
        // Counted under the lock and announced, because the printing loop ends on this count
        // alone; a worker that left without it would keep the loop waiting.
        std::lock_guard guard(board.lock);
        ++board.exited;
        board.changed.notify_all();
        return;
      }
      const size_t i = order[at];
      if (!run[i]) continue;
      const BatchJob &job = plan.jobs[i];
      // A stop empties the queue quickly: what is left gets a record here, but no line of its own,
      // and does not count as finished.
      if (cancel && cancel->cancelled()) {
        BatchRecord &r = outcome.records[i];
        r.status = "cancelled";
        r.error = std::string("not started: the batch was stopped by ") + SignalName(cancel->signal_number());
        continue;
      }
      {
        std::lock_guard guard(board.lock);
        board.running[job.index].bytes = bytes[i];
      }
      BatchRecord r = RunJob(job, to_write[i], make, cancel, board, settings.progress, settings.overwrite, settings.jobs);
      std::lock_guard guard(board.lock);
      board.running.erase(job.index);
      ++board.finished;
      board.failed += r.status == "failed";
      board.pictures_done += r.pictures;
      // The whole size counts even for a failed recording: its work is over and must not stay in
      // the time left.
      board.bytes_done += bytes[i];
      if (!settings.quiet || r.status == "failed") board.lines.push_back(RecordLine(r, plan.size));
      outcome.records[i] = std::move(r);
      board.changed.notify_all();
    }
  };
  std::vector<std::thread> threads;
  if (jobs_to_run > 0)
    for (unsigned w = 0; w < workers; ++w) threads.emplace_back(work);

  // This thread prints: the finished recordings' lines, and the progress
  // line below them, redrawn.
  bool drawn = false;
  {
    std::unique_lock guard(board.lock);
    for (;;) {
      // Read under the same hold of the lock as the lines, so the last worker's lines are printed
      // before the loop ends. With no threads, 0 >= 0 ends it in the first round.
      const bool all = board.exited >= threads.size();
      if (drawn && (!board.lines.empty() || all)) {
        // Returns to the first column and clears the row: the progress line has no newline, so a
        // record's line would otherwise land on its remains.
        std::fputs("\r\033[K", stderr);
        drawn = false;
      }
      for (const std::string &line : board.lines) print_line(line);
      board.lines.clear();
      if (all) break;
      if (settings.progress && !settings.quiet) {
        std::fprintf(stderr, "\r%s ", ProgressLine(board, jobs_to_run, elapsed()).c_str());
        std::fflush(stderr);
        drawn = true;
      }
      // Gives up the lock while waiting, which is when workers can post. Progress callbacks do not
      // notify, so the 200 ms limit is what redraws the line during a long recording; an early
      // wake-up only repeats the checks.
      board.changed.wait_for(guard, std::chrono::milliseconds(200));
    }
  }
  for (std::thread &t : threads) t.join();
  for (const std::string &line : board.lines) print_line(line);

  size_t ok = 0, failed = 0, skipped = 0, cancelled = 0;
  uint64_t pictures = 0;
  for (const BatchRecord &r : outcome.records) {
    ok += r.status == "ok";
    failed += r.status == "failed";
    skipped += r.status == "skipped";
    cancelled += r.status == "cancelled";
    pictures += r.pictures;
  }
  const double wall = elapsed();
  if (!settings.quiet) {
    std::string closing = "batch: " + Count(n, "recording", "recordings") + ": " + std::to_string(ok) + " ok, " +
                          std::to_string(skipped) + " skipped, " + std::to_string(failed) + " failed";
    if (cancelled) closing += ", " + std::to_string(cancelled) + " cancelled";
    char rate[96];
    std::snprintf(rate, sizeof rate, "; %s in %s (%.0f pictures/s, %u at once)",
                  Count(pictures, "picture", "pictures").c_str(), FormatDuration(wall).c_str(),
                  wall > 0 ? double(pictures) / wall : 0.0, workers);
    print_line(closing + rate);
  }
  if (!settings.report.empty()) {
    const std::string text = BatchReportJson(outcome.records);
    try {
      WriteWholeFile(settings.report, std::span(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
    } catch (const std::exception &e) {
      // The closing line may already be out, so this failure has its own message and shows in the
      // exit code, not in the printed counts. It is caught so that the records still reach the
      // caller.
      print_line(std::string("urvo-play: ") + e.what());
      failed += 1;
    }
  }
  // A stop outranks failures: SIGINT, signal 2, gives 130 even when some recordings failed. A
  // cancel without a signal number ends as a plain failure.
  if (cancel && cancel->cancelled())
    outcome.exit_code = cancel->signal_number() > 0 ? ExitCodeForSignal(cancel->signal_number()) : kExitFailure;
  else outcome.exit_code = failed ? kExitFailure : kExitOk;
  return outcome;
}

}  // namespace urvo::app
