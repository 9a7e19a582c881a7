// Many recordings in one command: an archive exported by a pattern per
// output (app/output_pattern.h), several recordings at once, one progress
// line, one record per recording, and a re-run that does only what is left.
//
// The contract, which is also what lets a scheduler spread the work:
//  - Outputs only ever appear under their final names once complete (they
//    are written to a hidden temporary and renamed, app/safe_output.h), so
//    an output that exists is complete. By default a batch skips every
//    output that exists, and a recording all of whose outputs exist is
//    "skipped"; one with some of them is played for the missing ones only.
//    An existing file is never replaced without -y, which re-exports
//    everything; -n refuses a recording whose output exists (it fails).
//  - A failed recording is reported and the others go on.
//  - A stopped batch (SIGINT, SIGTERM) keeps nothing of the recordings it
//    was playing; what was finished stays, and the next run skips it.
//  - The report has one record per recording; the exit code is 0 when
//    every recording succeeded or was skipped, 1 when any failed, 128 + N
//    when signal N stopped it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/safe_output.h"
#include "app/parallel_run.h"
#include "app/session.h"
#include "app/signals.h"

namespace urvo::app {

// The recordings of a list: one path a line, "-" reading standard input.
// Blank lines and lines whose first non-blank character is '#' are left
// out; otherwise a line is the path exactly as written (a trailing CR
// dropped), relative to the current folder. Throws ToolError when the
// list cannot be read.
std::vector<std::string> ReadBatchList(const std::string &list);

// Every recording below `folder`: regular files (or links to them) whose
// name ends in ".urvo" in any case and does not start with '.', in
// folders that do not start with '.' either, links to folders not
// followed; sorted by path, so a batch's order (and {index}) does not
// depend on the file system. Anything so named is a recording to the
// batch: one that is not fails with its reason in the report. Throws
// ToolError when the folder cannot be read.
std::vector<std::string> FindRecordings(const std::string &folder);

// How many recordings play at once. The one place where the batch's
// workers and the per-recording jobs share the machine: `asked` (--workers)
// wins; without it, the CPUs divided by the jobs each recording runs, at
// least 1. UsageError when both were asked for and their product exceeds
// the CPUs.
// The batch's recordings in order: those named (a folder, with
// `recursive`, as FindRecordings gives it; without, a UsageError), then
// those of the list.
std::vector<std::string> GatherRecordings(const std::vector<std::string> &named, const std::string &list,
                                          bool recursive);

unsigned BatchWorkers(std::optional<unsigned> asked, unsigned jobs, bool jobs_asked, unsigned cpus);
// CpuCount() is app/parallel_run.h's.

struct BatchOutputSpec {
  std::string what;     // "-o", "--audio", "--timestamps", "--snapshot"
  std::string pattern;  // or a plain name, for a batch of one
};

struct BatchJob {
  size_t index = 0;  // counted from 1 in the whole batch
  std::string recording;
  std::vector<std::pair<std::string, std::string>> outputs;  // what, path
};

struct BatchPlan {
  std::vector<BatchJob> jobs;
  size_t size = 0;  // of the whole batch, which --item may cut to one
};

// Fills in the patterns for every recording and refuses, before anything
// runs, a batch that would write one file twice (two recordings, or two
// outputs, or an output and the report on one path) or over one of its
// recordings. `item` (counted from 1) keeps only that recording, numbered
// as in the whole batch. Throws UsageError; ToolError when an output's
// folder does not exist.
BatchPlan PlanBatch(const std::vector<std::string> &recordings, const std::vector<BatchOutputSpec> &outputs,
                    std::optional<size_t> item, const std::string &report);

struct BatchRecord {
  size_t index = 0;
  std::string input;
  std::vector<std::string> outputs;  // every output of the recording
  std::vector<std::string> written;  // those this run wrote
  std::string status;                // ok, failed, skipped or cancelled
  uint64_t pictures = 0;
  double duration = 0;        // of what was written (or played), seconds
  uint64_t damaged_groups = 0;  // the splitter's bad groups
  double seconds = 0;         // wall time of the run
  std::string error;          // why it failed or was cancelled; "" else
};

struct BatchSettings {
  Overwrite overwrite = Overwrite::kRefuse;
  unsigned workers = 1;
  unsigned jobs = 1;  // graphs at once for each recording (app/parallel_run.h)
  std::string report;     // "" none
  bool quiet = false;     // no progress, no lines but failures, no closing line
  bool progress = false;  // the progress line (standard error is a terminal)
};

// The session for one recording with exactly these outputs (what → path).
using BatchSessionMaker =
    std::function<std::unique_ptr<PlaybackSession>(const std::string &recording,
                                                   const std::map<std::string, std::string> &outputs)>;

struct BatchOutcome {
  std::vector<BatchRecord> records;  // in batch order
  int exit_code = kExitOk;
};

// Runs the plan on `settings.workers` threads, writes the report (through
// a SafeFile; an existing report of urvo-play's is replaced, any other
// file only with -y), prints to standard error. Throws ToolError before
// anything runs when the report cannot be written.
BatchOutcome RunBatch(const BatchPlan &plan, const BatchSettings &settings, const BatchSessionMaker &make,
                      CancelToken *cancel);

std::string BatchReportJson(const std::vector<BatchRecord> &records);

}  // namespace urvo::app
