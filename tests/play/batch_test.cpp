// Many recordings in one command: what a batch writes is what single runs
// write, its report says what happened to each recording, a re-run does
// only what is left, a stopped batch leaves nothing half-written, and the
// scripts that hand the same work to GNU parallel or a Slurm array give
// the same outputs and report.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "app/batch.h"
#include "app/cli.h"
#include "app/output_pattern.h"
#include "tests/tools/tool_runner.h"

// POSIX has the program declare this itself. Spawn copies it, so that a child inherits this
// process's environment and gets its additions on top.
extern char **environ;

namespace fs = std::filesystem;
using nlohmann::json;
using urvo::test::DataFile;
using urvo::test::ReadBytes;
using urvo::test::RunResult;
using urvo::test::RunTool;
using urvo::test::TempDir;

namespace {

// Reads the whole file. One that cannot be opened gives an empty string, so a missing file shows
// up as a failed comparison or a JSON parse error in the caller.
std::string Text(const fs::path &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces what the file held. The stream is a temporary, so it is closed, and the text written
// out, before the next statement runs; a tool started right after sees all of it.
void WriteText(const fs::path &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

// The fixtures as an archive: every recording of tests/data, one whose
// header names a coding no engine decodes, and a file that is no
// recording at all.
struct Archive {
  TempDir dir;
  // Full paths in sorted order. The tests hand them to the batch in this order, so recordings[i]
  // belongs to records[i], whose "index" is i + 1.
  std::vector<std::string> recordings;
  // Stems, not paths, to match what Stem() gives and the names of the outputs.
  std::set<std::string> bad;  // stems that must fail
  // Works on copies, so the damaged file and the notes sit among real recordings without touching
  // the fixtures.
  Archive() {
    fs::create_directory(dir / "rec");
    for (const auto &e : fs::directory_iterator(URVO_DATA_DIR))
      if (e.path().extension() == ".urvo") fs::copy_file(e.path(), dir / "rec" / e.path().filename());
    std::vector<uint8_t> broken = ReadBytes(DataFile("mpeg4_176x144.urvo"));
    // XOR with a mask that is not zero changes the byte whatever it held, so this recording can
    // never end up equal to its source.
    broken[0] ^= 0x5A;  // the video coding field
    urvo::test::WriteBytes(dir / "rec" / "broken_coding.urvo", broken);
    WriteText(dir / "rec" / "notes.urvo", "camera 3 was moved on Tuesday\n");
    for (const auto &e : fs::directory_iterator(dir / "rec")) recordings.push_back(e.path().string());
    // A directory is listed in no particular order; without the sort the indexes in reports and
    // file names would differ between machines.
    std::sort(recordings.begin(), recordings.end());
    // The last two are made above, audio_only comes from the fixtures. A new fixture that cannot
    // be exported has to be named here, or the comparisons will expect outputs from it.
    bad = {"audio_only", "broken_coding", "notes"};
  }
};

// What one recording gives on its own: the outputs' bytes, or the error.
struct Single {
  int exit_code = 0;
  std::string error;  // the message, without "urvo-play: "
  std::map<std::string, std::vector<uint8_t>> files;  // by extension
};

// Runs the tool on one recording in a folder of its own and reads everything back before
// returning, so the result does not depend on the files any more. The outputs are called x.*,
// whatever the recording's name; only their bytes are compared.
Single RunSingle(const std::string &recording, const std::vector<std::string> &extra = {}) {
  TempDir out;
  std::vector<std::string> args = {"-q", "-o", (out / "x.y4m").string(), "--timestamps", (out / "x.csv").string()};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(recording);
  const RunResult r = RunTool(URVO_PLAY, args);
  Single s;
  s.exit_code = r.exit_code;
  s.error = r.err;
  // rfind from position 0 can match only at the start, so this is a prefix test; 11 is the length
  // of the prefix. A batch report holds the bare message, so the prefix and the line ends have to
  // go before the two can be equal.
  if (s.error.rfind("urvo-play: ", 0) == 0) s.error = s.error.substr(11);
  while (!s.error.empty() && s.error.back() == '\n') s.error.pop_back();
  // An output that was not made gets no entry, so a later files.at(".csv") throws instead of
  // comparing with empty data.
  for (const char *ext : {".y4m", ".csv"})
    if (fs::exists(out / ("x" + std::string(ext)))) s.files[ext] = ReadBytes(out / ("x" + std::string(ext)));
  return s;
}

// Gives the list of records from a report. A wrong "report" mark is noted and the reading goes on;
// a report with no "recordings" throws, which ends the test as failed.
json Records(const fs::path &report) {
  const json r = json::parse(Text(report));
  EXPECT_EQ(r.value("report", ""), "urvo-play batch report");
  return r.at("recordings");
}

// Records as two runs must agree on them: everything but the time taken.
json Comparable(json records) {
  // The records came in by value, so the caller's copy keeps its times. Erasing a key that a
  // record does not have does nothing.
  for (json &r : records) r.erase("seconds");
  return records;
}

// Lists every entry below dir that looks temporary: ".part" anywhere in its name, or a leading
// dot. A test that calls this must not put such names there itself.
std::vector<std::string> Leftovers(const fs::path &dir) {
  std::vector<std::string> out;
  for (const auto &e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find(".part") != std::string::npos || name.rfind(".", 0) == 0) out.push_back(e.path().string());
  }
  return out;
}

// Drops the folder and the last extension only: "rec/a.b.urvo" gives "a.b". This is the key that
// ties together a recording, its single run, the bad list and its outputs, so stems must be unique
// within a test.
std::string Stem(const std::string &path) { return fs::path(path).stem().string(); }

// The outputs of a batch over the archive against single runs, recording
// by recording; checks the report's record of each.
void ExpectLikeSingleRuns(const Archive &a, const fs::path &out, const json &records,
                          const std::map<std::string, Single> &singles) {
  // Fatal, because the loop indexes records by the position of the recording. It leaves only this
  // function; the calling test goes on.
  ASSERT_EQ(records.size(), a.recordings.size());
  for (size_t i = 0; i < a.recordings.size(); ++i) {
    const json &r = records[i];
    const std::string stem = Stem(a.recordings[i]);
    SCOPED_TRACE(stem);
    const Single &s = singles.at(stem);
    EXPECT_EQ(r["index"], i + 1);
    EXPECT_EQ(r["input"], a.recordings[i]);
    // For a bad recording both ways must fail with the same message, and no video may stand under
    // the final name. The checks below are for good ones only.
    if (a.bad.count(stem)) {
      EXPECT_NE(s.exit_code, 0);
      EXPECT_EQ(r["status"], "failed");
      EXPECT_EQ(r["error"], s.error) << "the batch's message is the single run's";
      EXPECT_FALSE(fs::exists(out / (stem + ".y4m")));
      continue;
    }
    EXPECT_EQ(s.exit_code, 0) << s.error;
    // Goes by what the single run produced, so the batch is held to each of those files, byte for
    // byte.
    for (const auto &[ext, bytes] : s.files) EXPECT_EQ(ReadBytes(out / (stem + ext)), bytes) << ext;
    EXPECT_GT(r["pictures"].get<uint64_t>(), 0u);
    EXPECT_EQ(r["error"], "");
  }
}

// One process per recording, keyed by stem. The result is kept and used again for later batches
// over the same archive.
std::map<std::string, Single> SingleRuns(const Archive &a) {
  std::map<std::string, Single> out;
  for (const std::string &r : a.recordings) out[Stem(r)] = RunSingle(r);
  return out;
}

// Five runs with the same arguments over one output folder, each starting from what the run before
// left: a fresh export, a re-run with nothing left to do, one with a single file missing, one with
// -y and one with -n. The order of the steps matters.
TEST(Batch, ExportsAnArchiveLikeSingleRunsAndARerunSkipsWhatIsDone) {
  Archive a;
  const auto singles = SingleRuns(a);
  const fs::path out = a.dir / "out", report = a.dir / "report.json";
  // The tool does not make the folder of an output; with this missing the batch would stop before
  // playing anything.
  fs::create_directory(out);
  std::vector<std::string> args = {"-o", (out / "{stem}.y4m").string(), "--timestamps", (out / "{stem}.csv").string(),
                                   "--report", report.string(), "--workers", "4"};
  // With four workers recordings overlap and may finish in any order; the records are still
  // expected in the order given here.
  args.insert(args.end(), a.recordings.begin(), a.recordings.end());

  const RunResult first = RunTool(URVO_PLAY, args);
  EXPECT_EQ(first.exit_code, 1) << "a recording failed: " << first.err;
  const json records = Records(report);
  ExpectLikeSingleRuns(a, out, records, singles);
  // The damaged fixture plays, and its record counts the damage as the
  // summary of a single run does.
  const auto damaged = std::find_if(records.begin(), records.end(),
                                    [](const json &r) { return Stem(r["input"]) == "h264_704x576_damaged"; });
  // The iterator is read on the next lines, so a missing record has to end the test here.
  ASSERT_NE(damaged, records.end());
  EXPECT_EQ((*damaged)["status"], "ok");
  EXPECT_EQ((*damaged)["damaged_groups"], 1);
  const RunResult alone = RunTool(URVO_PLAY, {"--no-window", DataFile("h264_704x576_damaged.urvo").string()});
  // The count is taken from the batch's record and looked for in the single run's summary, so no
  // number of pictures is fixed in the test.
  EXPECT_NE(alone.err.find("pictures: " + std::to_string((*damaged)["pictures"].get<int>())), std::string::npos);
  EXPECT_NE(alone.err.find("damage:   1 bad group"), std::string::npos) << alone.err;
  for (const json &r : records) {
    if (r["status"] != "ok") continue;
    // In a fresh folder nothing can be skipped, so each output named, the video and the
    // timestamps, was also written by this run.
    EXPECT_EQ(r["written"], r["outputs"]);
    EXPECT_EQ(r["outputs"].size(), 2u);
  }
  // Each recording says how it went on standard error, and the batch
  // once at the end.
  EXPECT_NE(first.err.find("failed     " + a.dir.path().string() + "/rec/notes.urvo: "), std::string::npos)
      << first.err;
  // The counts are fixed: ten fixtures and the two files Archive makes are 12, less the three bad
  // ones is 9. Adding a .urvo file to the test data changes them, here and in the check of the
  // second run.
  EXPECT_NE(first.err.find("batch: 12 recordings: 9 ok, 0 skipped, 3 failed"), std::string::npos) << first.err;
  EXPECT_TRUE(Leftovers(a.dir.path()).empty());

  // Again: what is done is skipped, what failed fails again, nothing
  // written is touched, and the report (ours) is replaced.
  std::map<std::string, fs::file_time_type> times;
  // Taken before the second run. Comparing times also catches a file that was written anew with
  // the same bytes, which a comparison of contents would miss.
  for (const auto &e : fs::directory_iterator(out)) times[e.path().string()] = fs::last_write_time(e.path());
  const RunResult second = RunTool(URVO_PLAY, args);
  EXPECT_EQ(second.exit_code, 1) << second.err;
  const json again = Records(report);
  ASSERT_EQ(again.size(), records.size());
  for (size_t i = 0; i < again.size(); ++i) {
    SCOPED_TRACE(again[i]["input"].get<std::string>());
    EXPECT_EQ(again[i]["status"], records[i]["status"] == "ok" ? "skipped" : "failed");
    // "outputs" names what belongs to the recording, even when it is skipped; "written" holds only
    // what this run made, so it is empty for skipped and failed ones alike.
    EXPECT_EQ(again[i]["outputs"], records[i]["outputs"]);
    EXPECT_TRUE(again[i]["written"].empty());
    if (records[i]["status"] == "failed") {
      EXPECT_EQ(again[i]["error"], records[i]["error"]);
    }
  }
  for (const auto &[path, time] : times) EXPECT_EQ(fs::last_write_time(path), time) << path;
  EXPECT_NE(second.err.find("9 skipped, 3 failed"), std::string::npos) << second.err;

  // A recording with one of its outputs missing is played for that one.
  const std::string some = (out / "mpeg4_352x288.csv").string();
  // Only the timestamps go, the video stays. The record must then be "ok" and not "skipped", with
  // this one path in "written".
  fs::remove(some);
  const RunResult third = RunTool(URVO_PLAY, args);
  EXPECT_EQ(third.exit_code, 1);
  for (const json &r : Records(report)) {
    if (Stem(r["input"]) != "mpeg4_352x288") continue;
    EXPECT_EQ(r["status"], "ok");
    EXPECT_EQ(r["written"], json::array({some}));
  }
  // The timestamps made alone must equal those made together with the video.
  EXPECT_EQ(ReadBytes(some), singles.at("mpeg4_352x288").files.at(".csv"));

  // -y does it all again; -n fails every recording whose output exists.
  const auto y = [&] {
    // Built in a lambda that is called at once, so that args stays as it is for the -n run below.
    std::vector<std::string> v = args;
    v.insert(v.begin(), "-y");
    return v;
  }();
  EXPECT_EQ(RunTool(URVO_PLAY, y).exit_code, 1);
  for (const json &r : Records(report)) EXPECT_NE(r["status"], "skipped") << r["input"];
  // With -y the outputs are written over the old ones, so they are held to the single runs once
  // more.
  ExpectLikeSingleRuns(a, out, Records(report), singles);
  std::vector<std::string> n = args;
  n.insert(n.begin(), "-n");
  EXPECT_EQ(RunTool(URVO_PLAY, n).exit_code, 1);
  for (const json &r : Records(report))
    if (!a.bad.count(Stem(r["input"]))) {
      // Bad recordings are left out, as for them the test does not settle which reason is
      // reported. The exit code is 1 either way, so it is the message that shows what -n did.
      EXPECT_NE(r["error"].get<std::string>().find("-n keeps"), std::string::npos);
    }
}

// Goes through three things that can stand in the way: a foreign file at an output's path, a
// foreign file at the report's path, and a folder at an output's path. The first is skipped, the
// second stops the batch, the third fails one recording.
TEST(Batch, AFileTheUserMadeIsNeverReplaced) {
  TempDir dir;
  const std::string rec = DataFile("mpeg4_176x144.urvo").string(), other = DataFile("mpeg4_352x240.urvo").string();
  const fs::path mine = dir / "mpeg4_176x144.y4m", report = dir / "report.json";
  WriteText(mine, "my own notes, not a video\n");
  // Skipped as if complete: the batch cannot tell, and it never replaces
  // what it did not write without -y.
  const RunResult r = RunTool(URVO_PLAY, {"-o", (dir / "{stem}.y4m").string(), "--report", report.string(), rec, other});
  // A skipped recording is not a failure, so the exit code stays 0.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Text(mine), "my own notes, not a video\n");
  const json records = Records(report);
  EXPECT_EQ(records[0]["status"], "skipped");
  EXPECT_EQ(records[1]["status"], "ok");
  // A report file that is not one of ours is refused before anything runs.
  fs::remove(dir / "mpeg4_352x240.y4m");
  const fs::path notes = dir / "notes.json";
  // Valid JSON, but without the mark that Records() checks, so being parseable is not enough to be
  // replaced.
  WriteText(notes, "{\"mine\": true}\n");
  const RunResult refused = RunTool(URVO_PLAY, {"-o", (dir / "{stem}.y4m").string(), "--report", notes.string(), rec, other});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("is no report of urvo-play's; -y replaces it"), std::string::npos) << refused.err;
  EXPECT_EQ(Text(notes), "{\"mine\": true}\n");
  // This output was removed before the run; that it is still absent shows the refusal came before
  // any recording was played.
  EXPECT_FALSE(fs::exists(dir / "mpeg4_352x240.y4m"));
  // A folder where an output goes is not a finished output: that
  // recording fails, naming it, and the other is skipped as before.
  fs::create_directory(dir / "mpeg4_352x240.y4m");
  const RunResult folder = RunTool(URVO_PLAY, {"-o", (dir / "{stem}.y4m").string(), "--report", report.string(), rec, other});
  EXPECT_EQ(folder.exit_code, 1);
  const json again = Records(report);
  EXPECT_EQ(again[0]["status"], "skipped");
  EXPECT_EQ(again[1]["status"], "failed");
  EXPECT_NE(again[1]["error"].get<std::string>().find("is a directory"), std::string::npos) << again[1]["error"];
}

// A child with standard error to a file and standard input from one.
struct Child {
  // Stays -1 until Spawn fills it in.
  pid_t pid = -1;
  // Gives the exit code the way a shell does: a child ended by SIGTERM, number 15, gives 143, the
  // same as one that exits with 143 itself. Call it once, as it blocks until the child ends and
  // then reaps it.
  int Wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

// Starts the tool and returns at once, so the caller can signal it while it runs; RunTool gives
// back a finished run. The caller must call Wait() on the result.
Child Spawn(const std::vector<std::string> &args, const fs::path &in, const fs::path &err,
            const std::vector<std::string> &env_extra = {}) {
  std::vector<std::string> env;
  for (char **e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), env_extra.begin(), env_extra.end());
  std::vector<std::string> all = {URVO_PLAY};
  all.insert(all.end(), args.begin(), args.end());
  // These hold pointers into the strings of all and env, so both vectors must be complete before
  // this and stay unchanged until the child is started. Each array ends with a null pointer, as
  // the call requires.
  std::vector<char *> argv, envp;
  for (auto &s : all) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto &s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These are carried out in the child before the tool starts; this process keeps its own streams.
  // The error file is emptied first, so it holds the output of one child only.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Child c;
  // argv[0] is used as the path as it stands, with no search of PATH. A failure comes back as the
  // return value, hence the comparison with 0.
  EXPECT_EQ(posix_spawn(&c.pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  return c;
}

// For each signal: clear the outputs, start a slow batch, stop it once something is finished,
// check the report against the files, then run the same work without the pacing and check that it
// completes.
TEST(Batch, AStoppedBatchKeepsNoHalfOfARecordingAndARerunFinishesIt) {
  // Twelve copies of the bundled recording, whose pictures the splitter
  // delivers untimed: with --realtime each is paced to about a second.
  TempDir dir;
  fs::create_directories(dir / "rec");
  fs::create_directories(dir / "out");
  fs::create_directories(dir / "tmp");
  std::string list;
  for (int i = 0; i < 12; ++i) {
    const fs::path copy = dir / "rec" / ("cam" + std::to_string(i) + ".urvo");
    fs::copy_file(DataFile("h264_704x576.urvo"), copy);
    list += copy.string() + "\n";
  }
  WriteText(dir / "list", list);
  // The copies are identical, so one single run is the reference for all twelve.
  const Single single = RunSingle(DataFile("h264_704x576.urvo"));
  ASSERT_EQ(single.exit_code, 0);
  const fs::path report = dir / "report.json";
  // Shared by the stopped run and the re-run, which differ only in --realtime, so the second finds
  // the outputs of the first under the same names.
  const std::vector<std::string> args = {"--batch", (dir / "list").string(), "--workers", "2",
                                         "-o", (dir / "out" / "{stem}.y4m").string(),
                                         "--timestamps", (dir / "out" / "{stem}.csv").string(),
                                         "--report", report.string()};
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    // Outputs of the round before would be skipped as done, and the batch would be over before the
    // signal came.
    for (const auto &e : fs::directory_iterator(dir / "out")) fs::remove(e.path());
    std::vector<std::string> paced = args;
    paced.push_back("--realtime");
    // Temporary files go to a folder only this child uses, so whatever is still in it afterwards
    // was left by the child.
    Child child = Spawn(paced, "/dev/null", dir / "err", {"TMPDIR=" + (dir / "tmp").string()});
    // Once the first recording is in place, the others are under way.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Two workers start with the first two recordings, and either may finish first. The time limit
    // keeps a child that never produces anything from holding the test in this loop.
    while (!fs::exists(dir / "out" / "cam0.csv") && !fs::exists(dir / "out" / "cam1.csv") &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kill(child.pid, signal);
    // 143 for SIGTERM and 130 for SIGINT.
    EXPECT_EQ(child.Wait(), 128 + signal) << Text(dir / "err");
    EXPECT_TRUE(Leftovers(dir.path()).empty()) << "a temporary was left: " << ::testing::PrintToString(Leftovers(dir.path()));
    EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "a private registry was left";
    // A record must be either "ok" with a complete video, or "cancelled" with neither output in
    // place; the branches below leave no third case.
    size_t kept = 0, cancelled = 0;
    for (const json &r : Records(report)) {
      const std::string stem = Stem(r["input"]);
      if (r["status"] == "ok") {
        ++kept;
        EXPECT_EQ(ReadBytes(dir / "out" / (stem + ".y4m")), single.files.at(".y4m")) << stem;
      } else {
        EXPECT_EQ(r["status"], "cancelled") << stem;
        EXPECT_NE(r["error"].get<std::string>().find(signal == SIGTERM ? "SIGTERM" : "SIGINT"), std::string::npos);
        EXPECT_FALSE(fs::exists(dir / "out" / (stem + ".y4m"))) << stem << ": half a recording was kept";
        EXPECT_FALSE(fs::exists(dir / "out" / (stem + ".csv"))) << stem;
        ++cancelled;
      }
    }
    // Together the two bounds show that the signal came in the middle of the work. Without them
    // the loop above would also pass for a batch that did nothing or one that finished.
    EXPECT_GE(kept, 1u);
    EXPECT_GE(cancelled, 1u) << "the batch ended before the signal";

    // Started again, unpaced: the rest is done, and every output is a
    // single run's.
    const RunResult rerun = RunTool(URVO_PLAY, args);
    EXPECT_EQ(rerun.exit_code, 0) << rerun.err;
    size_t skipped = 0;
    for (const json &r : Records(report)) {
      // The comparison counts as 0 or 1.
      skipped += r["status"] == "skipped";
      EXPECT_NE(r["status"], "failed") << r["input"];
      const std::string stem = Stem(r["input"]);
      EXPECT_EQ(ReadBytes(dir / "out" / (stem + ".y4m")), single.files.at(".y4m")) << stem;
      EXPECT_EQ(ReadBytes(dir / "out" / (stem + ".csv")), single.files.at(".csv")) << stem;
    }
    // What was finished before the signal, and nothing else, is recognised as done.
    EXPECT_EQ(skipped, kept);
    EXPECT_TRUE(Leftovers(dir.path()).empty());
  }
}

// The same three recordings are found twice, by walking a folder and from a list on standard
// input, and the two reports must agree. The folder mixes in depth, an extension in capitals and a
// space in a name.
TEST(Batch, ListsFromAFileOrStandardInputAndFoldersWithRecursive) {
  TempDir dir;
  fs::create_directories(dir / "rec" / "2026-12-01");
  fs::create_directories(dir / "rec" / "2026-12-02" / "night");
  fs::create_directories(dir / "rec" / ".trash");
  fs::copy_file(DataFile("mpeg4_176x144.urvo"), dir / "rec" / "2026-12-02" / "night" / "cam2.urvo");
  fs::copy_file(DataFile("mpeg4_352x240.urvo"), dir / "rec" / "2026-12-01" / "cam1.URVO");
  fs::copy_file(DataFile("mpeg4_358x300.urvo"), dir / "rec" / "2026-12-01" / "cam 3.urvo");
  // Not recordings to the batch: other names, hidden files and folders.
  fs::copy_file(DataFile("mpeg4_176x144.urvo"), dir / "rec" / ".trash" / "old.urvo");
  fs::copy_file(DataFile("mpeg4_176x144.urvo"), dir / "rec" / "2026-12-01" / ".cam1.urvo");
  fs::copy_file(DataFile("mpeg4_176x144.m4v"), dir / "rec" / "2026-12-01" / "cam1.m4v");
  WriteText(dir / "rec" / "index.txt", "cam1 cam2\n");
  fs::create_directory(dir / "out");

  // By path, so {index} does not depend on the file system's order.
  const std::vector<std::string> expected = {(dir / "rec" / "2026-12-01" / "cam 3.urvo").string(),
                                             (dir / "rec" / "2026-12-01" / "cam1.URVO").string(),
                                             (dir / "rec" / "2026-12-02" / "night" / "cam2.urvo").string()};
  // Asked directly first, so that a wrong order shows here and not only in the numbers of the
  // outputs. "cam 3" comes before "cam1" because a space sorts before a digit.
  EXPECT_EQ(urvo::app::FindRecordings((dir / "rec").string()), expected);
  const fs::path report = dir / "report.json";
  const RunResult r = RunTool(URVO_PLAY, {"-r", (dir / "rec").string(), "-o", (dir / "out" / "{index}-{stem}.y4m").string(),
                                          "--report", report.string(), "-q"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "") << "-q says nothing when all went well";
  const json recursive = Records(report);
  ASSERT_EQ(recursive.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(recursive[i]["input"], expected[i]);
  // The index follows the sorted order, and with three recordings it has one digit.
  EXPECT_TRUE(fs::exists(dir / "out" / "1-cam 3.y4m"));
  EXPECT_TRUE(fs::exists(dir / "out" / "2-cam1.y4m"));
  EXPECT_TRUE(fs::exists(dir / "out" / "3-cam2.y4m"));
  // Without --recursive a folder is an error of usage, exit code 2, and the message names the
  // option that is needed.
  const RunResult folder = RunTool(URVO_PLAY, {(dir / "rec").string(), "-o", (dir / "out" / "{stem}.y4m").string()});
  EXPECT_EQ(folder.exit_code, 2);
  EXPECT_NE(folder.err.find("is a folder: --recursive plays the recordings below it"), std::string::npos) << folder.err;

  // The same three from a list on standard input, with comments, blank
  // lines and a CRLF line end; the records match the folder's.
  const fs::path list = dir / "list";
  // A carriage return left on the first path would name a file that does not exist, and the line
  // of blanks must not count as a recording. The path with a space in it has to come through
  // whole.
  WriteText(list, "# the cameras of December\n\n" + expected[0] + "\r\n   \n" + expected[1] + "\n  # cam2 at night\n" +
                      expected[2] + "\n");
  EXPECT_EQ(urvo::app::ReadBatchList(list.string()), expected);
  // With the outputs still there the second batch would report "skipped", and its records could
  // not equal the first ones.
  for (const auto &e : fs::directory_iterator(dir / "out")) fs::remove(e.path());
  Child child = Spawn({"--batch", "-", "-o", (dir / "out" / "{index}-{stem}.y4m").string(), "--report", report.string()},
                      list, dir / "err");
  EXPECT_EQ(child.Wait(), 0) << Text(dir / "err");
  EXPECT_EQ(Comparable(Records(report)), Comparable(recursive));
}

// Covers work that is refused from the names alone. Conflicts between arguments give exit code 2,
// a missing output folder gives 1.
TEST(Batch, APatternThatWouldWriteOneFileTwiceIsRefusedBeforeAnythingRuns) {
  TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  // Two recordings of the same name in different folders: {stem} is "cam" for both, while {dir}
  // differs.
  const std::string a = (dir / "a" / "cam.urvo").string(), b = (dir / "b" / "cam.urvo").string();
  fs::copy_file(DataFile("mpeg4_176x144.urvo"), a);
  fs::copy_file(DataFile("mpeg4_176x144.urvo"), b);
  const std::string out = (dir / "{stem}.y4m").string();
  // The arguments and a part of the message they must give. In the first case both recordings
  // expand to cam.y4m; in the third a video and its timestamps share one path; in the fourth
  // {dir}/{name} is the recording itself.
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"-o", out, a, b}, "would be written for both " + a + " (-o) and " + b + " (-o)"},
      {{"-o", (dir / "all.y4m").string(), a, b}, "would be written for both"},
      {{"-o", out, "--timestamps", out, a}, "(-o) and " + a + " (--timestamps)"},
      {{"-o", "{dir}/{name}", "--container", "raw", a}, "it would be destroyed"},
      {{"-o", out, "--report", (dir / "cam.y4m").string(), a}, "which is the report"},
      {{"-o", "-", "--container", "y4m", a, b}, "standard output cannot take the outputs of 2 recordings"},
      {{"-o", "{dir}.y4m", "--item", "3", a, b}, "--item 3: the batch has 2 recordings"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.says);
    const RunResult r = RunTool(URVO_PLAY, c.args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  // A folder that is not there is named once, before anything runs.
  const RunResult missing = RunTool(URVO_PLAY, {"-o", (dir / "out" / "{stem}.y4m").string(), a});
  EXPECT_EQ(missing.exit_code, 1);
  // The whole of standard error is compared, so a second line, for instance one per recording,
  // would fail this.
  EXPECT_EQ(missing.err, "urvo-play: " + (dir / "out" / "cam.y4m").string() + " (-o): cannot be written: no folder " +
                             (dir / "out").string() + "\n");
  // {dir} tells them apart; nothing else was written.
  const RunResult r = RunTool(URVO_PLAY, {"-q", "-o", "{dir}.y4m", a, b});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::set<std::string> names;
  for (const auto &e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"a", "a.y4m", "b", "b.y4m"}));
}

// Nothing is written but the report, so the records are the only sign that both recordings were
// played through.
TEST(Batch, SeveralRecordingsWithoutOutputsAreCountedWhenNoWindowOpens) {
  TempDir dir;
  const fs::path report = dir / "report.json";
  const RunResult r = RunTool(URVO_PLAY, {"--no-window", "--report", report.string(), DataFile("mpeg4_176x144.urvo").string(),
                                          DataFile("h264_704x576_damaged.urvo").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const json records = Records(report);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["pictures"], 25);
  EXPECT_EQ(records[1]["damaged_groups"], 1);
  EXPECT_TRUE(records[1]["outputs"].empty());
}

// Every option of a single run applies to each recording of a batch:
// trims, formats, containers, snapshots, and the outputs beside them.
TEST(Batch, PerRecordingOptionsApplyToEach) {
  TempDir dir;
  const std::vector<std::string> recs = {DataFile("mpeg4_352x288.urvo").string(), DataFile("h264_704x576.urvo").string()};
  struct Case {
    // A function of the base path, so one set of options serves both ways: "{stem}" gives
    // {stem}.csv for the batch to expand, "x" gives x.csv for a single run. A plain function
    // pointer will do because the lambdas capture nothing.
    const char *name;
    // The options, given where each output goes ("{stem}" in a batch).
    std::vector<std::string> (*options)(const std::string &base);
    std::vector<std::string> extensions;
  } cases[] = {
      {"a trim to raw RGB",
       [](const std::string &b) {
         return std::vector<std::string>{"-ss", "0.5", "--frames", "7", "-f", "rgb24", "-o", b + ".rgb", "--container", "raw",
                                         "--timestamps", b + ".csv"};
       },
       {".rgb", ".csv"}},
      {"a seek to Y4M",
       [](const std::string &b) { return std::vector<std::string>{"--seek", "40", "-o", b + ".y4m", "--audio", b + ".pcm"}; },
       {".y4m", ".pcm"}},
      {"a container",
       [](const std::string &b) { return std::vector<std::string>{"-t", "1.2", "-o", b + ".mkv", "--timestamps", b + ".csv"}; },
       {".mkv", ".csv"}},
      {"a snapshot",
       [](const std::string &b) { return std::vector<std::string>{"--snapshot", b + ".png", "--snapshot-at", "30"}; },
       {".png"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Cases share extensions. The .csv files of the first would still be there for the third, and
    // the batch would take them as done and leave them.
    for (const auto &e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
    std::vector<std::string> args = c.options((dir / "{stem}").string());
    args.insert(args.begin(), "-q");
    args.insert(args.end(), recs.begin(), recs.end());
    const RunResult r = RunTool(URVO_PLAY, args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const std::string &rec : recs) {
      TempDir single;
      std::vector<std::string> one = c.options((single / "x").string());
      one.insert(one.begin(), "-q");
      one.push_back(rec);
      const RunResult s = RunTool(URVO_PLAY, one);
      ASSERT_EQ(s.exit_code, 0) << s.err;
      for (const std::string &ext : c.extensions) {
        // Two empty files would also be equal, so the reference has to hold something.
        EXPECT_GT(ReadBytes(single / ("x" + ext)).size(), 0u) << ext;
        EXPECT_EQ(ReadBytes(dir / (Stem(rec) + ext)), ReadBytes(single / ("x" + ext))) << rec << " " << ext;
      }
    }
  }
}

// Runs the command through the shell, waits for it and gives its exit code, or -1 if it did not
// exit normally, which matches none of the codes expected here.
int RunScript(const std::string &command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Makes one shell word of any text. Within single quotes only the quote itself is special, so it
// closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string &s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Does the same work three ways, each into its own folder: one batch as the reference, the GNU
// parallel script, and the array script called once per task and then merged.
TEST(Batch, GnuParallelAndASlurmArrayGiveTheBatchsOutputsAndReport) {
  Archive a;
  // The comment and the blank lines do not count as recordings, so line numbers and task numbers
  // differ. A script that took line N for task N would be caught.
  std::string list = "# the archive\n";
  for (const std::string &r : a.recordings) list += r + "\n\n";
  WriteText(a.dir / "list", list);
  const std::string scripts = std::string(URVO_SOURCE_DIR) + "/scripts/";
  EXPECT_EQ(RunScript(Quote(scripts + "urvo-batch-count.sh") + " " + Quote((a.dir / "list").string()) + " > " +
                      Quote((a.dir / "count").string())),
            0);
  EXPECT_EQ(Text(a.dir / "count"), std::to_string(a.recordings.size()) + "\n");

  // {index} is padded to the width of the total, so with twelve recordings the second is 02. A
  // task that took its one recording for the whole batch would write 1 and the names would not
  // match.
  auto options = [&](const std::string &out) {
    return "-q -o " + Quote(out + "/{index}-{stem}.y4m") + " --timestamps " + Quote(out + "/{index}-{stem}.csv");
  };
  // A folder as a map from file name to bytes, so that one comparison covers missing files, extra
  // files and differing contents.
  auto outputs = [](const fs::path &dir) {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto &e : fs::directory_iterator(dir)) files[e.path().filename().string()] = ReadBytes(e.path());
    return files;
  };
  // Set in front of each script's command, for that command only, to tell it which program to run.
  const std::string play = "URVO_PLAY=" + Quote(URVO_PLAY) + " ";
  for (const char *name : {"batch", "parallel", "slurm"}) fs::create_directory(a.dir / name);
  EXPECT_EQ(RunScript(Quote(URVO_PLAY) + " --batch " + Quote((a.dir / "list").string()) + " --report " +
                      Quote((a.dir / "batch.json").string()) + " " + options((a.dir / "batch").string()) + " 2>/dev/null"),
            1);
  const json batch = Comparable(Records(a.dir / "batch.json"));
  ASSERT_EQ(batch.size(), a.recordings.size());

  // Three job slots on this machine.
  EXPECT_EQ(RunScript(play + Quote(scripts + "urvo-parallel.sh") + " -j 3 --report " +
                      Quote((a.dir / "parallel.json").string()) + " " + Quote((a.dir / "list").string()) + " -- " +
                      options((a.dir / "parallel").string()) + " 2>/dev/null"),
            1);
  // The tasks of an array, one after another as a scheduler might run them.
  for (size_t task = 1; task <= a.recordings.size(); ++task)
    EXPECT_EQ(RunScript("SLURM_ARRAY_TASK_ID=" + std::to_string(task) + " " + play + Quote(scripts + "urvo-slurm-array.sh") +
                        " " + Quote((a.dir / "list").string()) + " " + Quote((a.dir / "tasks").string()) + " -- " +
                        options((a.dir / "slurm").string()) + " 2>/dev/null"),
              a.bad.count(Stem(a.recordings[task - 1])) ? 1 : 0)
        << task;
  // Joins the reports of the tasks into one. It succeeds although some recordings failed; those
  // are counted in the merged report.
  EXPECT_EQ(RunScript(Quote(scripts + "urvo-slurm-array.sh") + " --merge " + Quote((a.dir / "tasks").string()) + " " +
                      Quote((a.dir / "slurm.json").string())),
            0);
  const auto expected = outputs(a.dir / "batch");
  // Two files for each good recording and none for a bad one, so that the comparisons below cannot
  // pass on empty folders.
  EXPECT_EQ(expected.size(), 2 * (a.recordings.size() - a.bad.size()));
  for (const char *name : {"parallel", "slurm"}) {
    SCOPED_TRACE(name);
    // The same records, but for the paths of the outputs.
    std::string text = Text(a.dir / (std::string(name) + ".json"));
    // The closing slash limits the match to paths inside the folder.
    const std::string from = (a.dir / name).string() + "/", to = (a.dir / "batch").string() + "/";
    // Goes on searching behind the text just put in, so a replacement is never searched again.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
    const json report = json::parse(text);
    EXPECT_EQ(Comparable(report["recordings"]), batch);
    // The totals stand beside the list of records, so they are checked apart from it.
    EXPECT_EQ(report["failed"], a.bad.size());
    EXPECT_EQ(report["ok"], a.recordings.size() - a.bad.size());
    EXPECT_EQ(outputs(a.dir / name), expected);
  }
  EXPECT_TRUE(Leftovers(a.dir.path()).empty());
  // Run again, the array's tasks skip what is done.
  const size_t good = size_t(std::find_if(a.recordings.begin(), a.recordings.end(),
                                          [&](const std::string &r) { return !a.bad.count(Stem(r)); }) -
                             a.recordings.begin()) + 1;
  // good is the number, counted from 1, of the first recording in the list that is not bad. Its
  // outputs are still in place, so the task has nothing to play and exits with 0.
  EXPECT_EQ(RunScript("SLURM_ARRAY_TASK_ID=" + std::to_string(good) + " " + play + Quote(scripts + "urvo-slurm-array.sh") + " " +
                      Quote((a.dir / "list").string()) + " " + Quote((a.dir / "tasks").string()) + " -- " +
                      options((a.dir / "slurm").string())),
            0);
  // A task's report is named after its number; the second run of the task has replaced the one
  // from the first.
  EXPECT_EQ(json::parse(Text(a.dir / "tasks" / (std::to_string(good) + ".json")))["recordings"][0]["status"], "skipped");
}

TEST(BatchParts, PatternsFillInEachRecordingsNames) {
  using urvo::app::ExpandPattern;
  // The rows cover the edges: only the last extension is cut from a stem, a recording without a
  // folder has "." as its {dir}, and doubled braces stand for one literal brace. In
  // "{{stem}}-{stem}}" the single brace left at the end is kept as it is.
  struct Case {
    std::string pattern, recording;
    // The index counts from 1 and is padded with zeros to the digits of count: 7 of 64 gives 07, 3
    // of 9 gives 3, 5 of 1000 gives 0005.
    size_t index, count;
    std::string expected;
  } cases[] = {
      {"out/{stem}.mkv", "rec/cam1.urvo", 1, 1, "out/cam1.mkv"},
      {"out/{stem}.mkv", "rec/a.b.urvo", 1, 1, "out/a.b.mkv"},
      {"{dir}/{stem}.mkv", "cam1.urvo", 1, 1, "./cam1.mkv"},
      {"{dir}/x/{name}.mkv", "/srv/rec/cam1.urvo", 1, 1, "/srv/rec/x/cam1.urvo.mkv"},
      {"{index}.mkv", "a.urvo", 7, 64, "07.mkv"},
      {"{index}.mkv", "a.urvo", 64, 64, "64.mkv"},
      {"{index}.mkv", "a.urvo", 3, 9, "3.mkv"},
      {"{index}.mkv", "a.urvo", 5, 1000, "0005.mkv"},
      {"{{stem}}-{stem}}.mkv", "a.urvo", 1, 1, "{stem}-a}.mkv"},
      {"plain.mkv", "a.urvo", 2, 2, "plain.mkv"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(ExpandPattern(c.pattern, c.recording, c.index, c.count), c.expected) << c.pattern << " " << c.recording;
  EXPECT_TRUE(urvo::app::HasPlaceholder("x/{index}"));
  // Doubled braces are text, so this pattern is the same for every recording.
  EXPECT_FALSE(urvo::app::HasPlaceholder("x/{{index}}"));
  // Names are case-sensitive, and an unknown one is an error instead of being kept as text.
  EXPECT_THROW(urvo::app::CheckPattern("-o", "{Stem}.mkv"), urvo::app::UsageError);
}

// The arguments are the workers asked for, if any, the jobs of each, whether --jobs was given, and
// the CPUs. Left open, the workers are the CPUs divided by the jobs, rounded down: 16 by 5 gives
// 3.
TEST(BatchParts, WorkersAndJobsShareTheCpus) {
  using urvo::app::BatchWorkers;
  EXPECT_EQ(BatchWorkers(std::nullopt, 1, false, 16), 16u);
  EXPECT_EQ(BatchWorkers(std::nullopt, 4, true, 16), 4u);
  EXPECT_EQ(BatchWorkers(std::nullopt, 5, true, 16), 3u);
  // 16 by 32 rounds down to 0, which is raised to 1 so that the batch can still run.
  EXPECT_EQ(BatchWorkers(std::nullopt, 32, true, 16), 1u);
  EXPECT_EQ(BatchWorkers(3u, 1, false, 2), 3u) << "asked for, without --jobs";
  EXPECT_EQ(BatchWorkers(4u, 4, true, 16), 4u);
  // 5 workers of 4 jobs would need 20 CPUs of 16. With both numbers given neither is lowered; the
  // request is refused. The line above, 4 by 4, just fits.
  EXPECT_THROW(BatchWorkers(5u, 4, true, 16), urvo::app::UsageError);
}

}  // namespace
