// Nothing is lost: every way an output could destroy data that used to be
// open to the player is run here, and each must end with the exit code
// and message it should, and every file that was there before byte for
// byte as it was.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "tests/tools/tool_runner.h"

extern char **environ;

namespace fs = std::filesystem;
using urvo::test::DataFile;
using urvo::test::ReadBytes;
using urvo::test::RunResult;
using urvo::test::RunTool;
using urvo::test::TempDir;
using urvo::test::WriteBytes;

namespace {

// Every regular file below `dir` (symlinks as their target text), so a
// case can check that nothing that was there changed.
std::map<std::string, std::vector<uint8_t>> Contents(const fs::path &dir) {
  std::map<std::string, std::vector<uint8_t>> out;
  for (const auto &e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().lexically_relative(dir).string();  // not relative(): it follows links
    if (e.is_symlink()) {
      const std::string target = fs::read_symlink(e.path()).string();
      out[name + " ->"] = std::vector<uint8_t>(target.begin(), target.end());
    } else if (e.is_regular_file()) {
      out[name] = ReadBytes(e.path());
    }
  }
  return out;
}

std::vector<std::string> Names(const fs::path &dir) {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct Case {
  std::string name;
  // Lays out the folder and gives the command line (the player's
  // arguments; "env" cases give the whole command).
  std::function<std::vector<std::string>(const fs::path &dir, const std::string &rec)> setup;
  int exit_code;
  std::string said;  // in stderr; "" when it must succeed quietly
  // Files the run is allowed to create or replace; everything else must
  // be as it was.
  std::vector<std::string> may_change;
};

TEST(Safety, UnsafeOutputsAreRefusedAndLoseNothing) {
  const std::string player = URVO_PLAY;
  const Case cases[] = {
      {"output is the recording",
       [](const fs::path &, const std::string &rec) { return std::vector<std::string>{"-y", "-o", rec, rec}; }, 1,
       "is the recording", {}},
      {"audio output is the recording through a symlink",
       [](const fs::path &d, const std::string &rec) {
         fs::create_symlink(rec, d / "alias.raw");
         return std::vector<std::string>{"-y", "--audio", (d / "alias.raw").string(), rec};
       },
       1, "is the recording", {}},
      {"two outputs in one file",
       [](const fs::path &d, const std::string &rec) {
         return std::vector<std::string>{"--audio", (d / "x").string(), "--timestamps", (d / "x").string(), rec};
       },
       1, "is given as both --audio and --timestamps", {}},
      {"existing target without -y",
       [](const fs::path &d, const std::string &rec) {
         WriteBytes(d / "old.y4m", {'o', 'l', 'd'});
         return std::vector<std::string>{"-o", (d / "old.y4m").string(), rec};
       },
       1, "exists; -y replaces it", {}},
      {"existing target with -n",
       [](const fs::path &d, const std::string &rec) {
         WriteBytes(d / "old.y4m", {'o', 'l', 'd'});
         return std::vector<std::string>{"-n", "-o", (d / "old.y4m").string(), rec};
       },
       1, "-n keeps it", {}},
      {"existing targets with a later setup failure",
       [](const fs::path &d, const std::string &rec) {
         WriteBytes(d / "old.y4m", {'o', 'l', 'd'});
         WriteBytes(d / "old.csv", {'c', 's', 'v'});
         return std::vector<std::string>{"-y",        "-o", (d / "old.y4m").string(), "--timestamps",
                                         (d / "old.csv").string(), "--modules", (d / "nowhere").string(), rec};
       },
       1, "libOmbrix.so", {}},
      {"existing target and a recording without video",
       [](const fs::path &d, const std::string &) {
         WriteBytes(d / "old.y4m", {'o', 'l', 'd'});
         return std::vector<std::string>{"-y", "-o", (d / "old.y4m").string(), DataFile("audio_only.urvo").string()};
       },
       1, "carries no video", {}},
      {"existing snapshot of a picture never delivered",
       [](const fs::path &d, const std::string &rec) {
         WriteBytes(d / "old.png", {'p', 'n', 'g'});
         WriteBytes(d / "old.y4m", {'o', 'l', 'd'});
         return std::vector<std::string>{"-y", "-o", (d / "old.y4m").string(), "--snapshot", (d / "old.png").string(),
                                         "--snapshot-at", "100000", rec};
       },
       1, "never delivered", {}},
      {"symlinked target is replaced, not written through",
       [](const fs::path &d, const std::string &rec) {
         WriteBytes(d / "victim", {'v'});
         fs::create_symlink(d / "victim", d / "out.y4m");
         return std::vector<std::string>{"-q", "-y", "-o", (d / "out.y4m").string(), rec};
       },
       0, "", {"out.y4m ->", "out.y4m"}},
      {"planted temporaries of the old predictable names",
       [](const fs::path &d, const std::string &rec) {
         WriteBytes(d / "victim", {'v'});
         // The pids the next processes will most likely get.
         std::ifstream last("/proc/sys/kernel/ns_last_pid");
         int pid = 0;
         last >> pid;
         for (int p = pid + 1; p < pid + 200; ++p) {
           fs::create_symlink(d / "victim", d / ("s.png.tmp." + std::to_string(p)));
           fs::create_symlink(d / "victim", d / ("reg.tmp." + std::to_string(p)));
         }
         return std::vector<std::string>{"-q", "--snapshot", (d / "s.png").string(), "--registry", (d / "reg").string(), rec};
       },
       0, "", {"s.png", "reg"}},
      {"missing registry folder",
       [](const fs::path &d, const std::string &rec) {
         return std::vector<std::string>{"--registry", (d / "nowhere" / "reg").string(), rec};
       },
       1, "no folder", {}},
      {"no HOME for the user registry",
       [player](const fs::path &d, const std::string &rec) {
         return std::vector<std::string>{"-u",   "HOME", "-u", "XDG_CONFIG_HOME", "-u", "URVO_REGISTRY", "-C",
                                         d.string(), player, "--user-registry", rec};
       },
       1, "no user registry", {}},
      {"FIFO as the recording",
       [](const fs::path &d, const std::string &) {
         EXPECT_EQ(mkfifo((d / "rec.fifo").c_str(), 0600), 0);
         return std::vector<std::string>{(d / "rec.fifo").string()};
       },
       1, "it is a FIFO", {}},
  };
  const std::string rec_bytes_name = "rec.urvo";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path d = fs::canonical(dir.path());
    fs::copy_file(DataFile("mpeg4_176x144.urvo"), d / rec_bytes_name);
    const std::vector<std::string> args = c.setup(d, (d / rec_bytes_name).string());
    const auto before = Contents(d);
    const bool env = args.size() > 1 && args[0] == "-u";
    const RunResult r = RunTool(env ? "env" : player, args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    if (c.said.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    const auto after = Contents(d);
    for (const auto &[name, bytes] : before) {
      if (std::find(c.may_change.begin(), c.may_change.end(), name) != c.may_change.end()) continue;
      const auto it = after.find(name);
      if (it == after.end()) {
        ADD_FAILURE() << name << " is gone";
        continue;
      }
      EXPECT_TRUE(it->second == bytes) << name << " changed";
    }
    for (const auto &[name, bytes] : after) {
      if (before.count(name) || std::find(c.may_change.begin(), c.may_change.end(), name) != c.may_change.end()) continue;
      ADD_FAILURE() << "left behind: " << name;
    }
    EXPECT_FALSE(fs::exists(d / "nowhere"));
    EXPECT_FALSE(fs::exists(d / "urvo-registry"));
  }
}

TEST(Safety, FifoOutputIsOpenedOnceAndGetsTheWholeStream) {
  TempDir dir;
  const std::string rec = DataFile("mpeg4_176x144.urvo").string();
  const RunResult plain = RunTool(URVO_PLAY, {"-q", "-o", "-", "--y4m", rec});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  const fs::path fifo = dir / "out.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The reader stops at the first end of file it sees: a writer that
  // closed and reopened would cut the stream there.
  std::vector<uint8_t> got;
  std::thread reader([&] {
    std::ifstream in(fifo, std::ios::binary);
    got.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  });
  const RunResult r = RunTool(URVO_PLAY, {"-q", "--y4m", "-o", fifo.string(), rec});
  reader.join();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(std::string(got.begin(), got.end()) == plain.out) << got.size() << " of " << plain.out.size() << " bytes";
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// A player started in the background with its stderr in a file.
struct Child {
  pid_t pid = -1;
  int Wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

Child Start(const std::vector<std::string> &args, const fs::path &err, const fs::path &tmpdir) {
  std::vector<std::string> env_strings;
  for (char **e = environ; *e; ++e)
    if (std::string(*e).rfind("TMPDIR=", 0) != 0) env_strings.emplace_back(*e);
  env_strings.push_back("TMPDIR=" + tmpdir.string());
  std::vector<char *> envp, argv;
  for (auto &s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> all = {URVO_PLAY};
  all.insert(all.end(), args.begin(), args.end());
  for (auto &s : all) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  Child c;
  EXPECT_EQ(posix_spawn(&c.pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  return c;
}

// Waits until the run has written its first pictures into a temporary.
// 40 repetitions of the 25-picture stream with five audio blocks a group:
// long enough, paced or not, for a signal to land mid-run.
int WriteLongRecording(const fs::path &rec) {
  return RunTool(URVO_WRITE, {"-q", "-o", rec.string(), "--repeat", "40", "--generate-audio",
                              "--audio-blocks-per-group", "5", DataFile("mpeg4_176x144.m4v").string()})
      .exit_code;
}

bool WaitForPictures(const fs::path &dir, uintmax_t bytes) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    for (const auto &e : fs::directory_iterator(dir)) {
      std::error_code ec;
      if (e.path().extension() == ".part" && fs::file_size(e.path(), ec) >= bytes) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Safety, SignalsStopTheRunAndKeepOrDropWhatItWrote) {
  // A long paced run (--realtime): 40 repetitions of the 25-picture
  // stream, each picture followed by the splitter's pause.
  TempDir work;
  const fs::path rec = work / "long.urvo";
  ASSERT_EQ(WriteLongRecording(rec), 0);
  const size_t header = std::string("YUV4MPEG2 W176 H144 F25:1 Ip A1:1 C420jpeg\n").size();
  const size_t frame = 6 + 176 * 144 * 3 / 2;
  // Two signals of one kind sent at once may arrive as one; two kinds
  // always arrive as two.
  struct SignalCase {
    std::vector<int> signals;
    int exit_code;
    bool kept;  // the output holds the pictures delivered; else the old file stands
  } cases[] = {{{SIGINT}, 130, true}, {{SIGTERM}, 143, true}, {{SIGTERM, SIGINT}, 130, false}};
  for (const SignalCase &c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signals[0])) + (c.signals.size() > 1 ? " and another" : ""));
    TempDir dir;
    fs::create_directory(dir / "tmp");
    WriteBytes(dir / "out.y4m", {'o', 'l', 'd'});
    Child child = Start({"-y", "--realtime", "-o", (dir / "out.y4m").string(), rec.string()}, dir / "err", dir / "tmp");
    ASSERT_TRUE(WaitForPictures(dir.path(), header + 2 * frame));
    for (const int s : c.signals) kill(child.pid, s);
    const int code = child.Wait();
    // Pending signals are delivered lowest number first, so the second
    // may be either.
    if (c.signals.size() > 1) {
      EXPECT_TRUE(code == 130 || code == 143) << code;
    } else {
      EXPECT_EQ(code, c.exit_code);
    }
    const std::vector<uint8_t> out = ReadBytes(dir / "out.y4m");
    if (c.kept) {
      ASSERT_GE(out.size(), header + 2 * frame);
      EXPECT_EQ((out.size() - header) % frame, 0u) << "a picture was cut";
      EXPECT_LT(out.size(), header + 1000 * frame) << "the run went on to the end";
      const auto err = ReadBytes(dir / "err");
      EXPECT_NE(std::string(err.begin(), err.end()).find("stopped:  by SIG"), std::string::npos);
    } else {
      EXPECT_EQ(out, (std::vector<uint8_t>{'o', 'l', 'd'}));
    }
    // No temporary, and the private registry is gone.
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"err", "out.y4m", "tmp"}));
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
  }
}

// Several graphs stopped by a signal keep the pictures delivered without
// a gap from the first: the file holds exactly the one-graph run's first
// pictures, never a later segment's with a hole of zeros before them.
TEST(Safety, SignalStopsSegmentGraphsAndKeepsTheirUnbrokenStart) {
  TempDir work;
  const fs::path rec = work / "long.urvo";
  ASSERT_EQ(RunTool(URVO_WRITE, {"-q", "-o", rec.string(), "--repeat", "80", DataFile("h264_704x576.264").string()})
                .exit_code,
            0);
  const fs::path whole = work / "whole.y4m";
  ASSERT_EQ(RunTool(URVO_PLAY, {"-q", "--jobs", "1", "-o", whole.string(), rec.string()}).exit_code, 0);
  const std::vector<uint8_t> all = ReadBytes(whole);
  const size_t header = std::string("YUV4MPEG2 W704 H576 F25:1 Ip A1:1 C420jpeg\n").size();
  const size_t frame = 6 + 704 * 576 * 3 / 2;
  ASSERT_EQ((all.size() - header) % frame, 0u);
  TempDir dir;
  fs::create_directory(dir / "tmp");
  Child child = Start({"--jobs", "4", "-o", (dir / "out.y4m").string(), rec.string()}, dir / "err", dir / "tmp");
  ASSERT_TRUE(WaitForPictures(dir.path(), header + frame));
  kill(child.pid, SIGINT);
  EXPECT_EQ(child.Wait(), 130);
  const std::vector<uint8_t> out = ReadBytes(dir / "out.y4m");
  ASSERT_GE(out.size(), header);
  EXPECT_EQ((out.size() - header) % frame, 0u) << "a picture was cut";
  EXPECT_LT(out.size(), all.size()) << "the run went on to the end";
  EXPECT_TRUE(std::equal(out.begin(), out.end(), all.begin())) << "not the one-graph run's first pictures";
  const auto err = ReadBytes(dir / "err");
  const std::string said(err.begin(), err.end());
  EXPECT_NE(said.find("stopped:  by SIGINT after " + std::to_string((out.size() - header) / frame) + " picture"),
            std::string::npos)
      << said;
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"err", "out.y4m", "tmp"}));
}

}  // namespace

// A container export stopped by a signal is finished with the pictures
// written so far: the file is whole (its index written) and ffmpeg
// decodes exactly as many pictures as the summary says.
TEST(Safety, SignalFinishesAContainerExportAsAWholeFile) {
  TempDir work;
  const fs::path rec = work / "long.urvo";
  ASSERT_EQ(WriteLongRecording(rec), 0);
  for (const char *container : {"mkv", "mp4"}) {
    SCOPED_TRACE(container);
    TempDir dir;
    fs::create_directory(dir / "tmp");
    const fs::path out = dir / (std::string("out.") + container);
    Child child = Start({"--realtime", "-o", out.string(), rec.string()}, dir / "err", dir / "tmp");
    ASSERT_TRUE(WaitForPictures(dir.path(), 20000));
    kill(child.pid, SIGINT);
    EXPECT_EQ(child.Wait(), 130);
    const auto err = ReadBytes(dir / "err");
    const std::string said(err.begin(), err.end());
    const size_t at = said.find("stopped:  by SIGINT after ");
    ASSERT_NE(at, std::string::npos) << said;
    const long pictures = std::stol(said.substr(at + 26));
    EXPECT_GT(pictures, 2);
    EXPECT_LT(pictures, 1000) << "the run went on to the end";
    const std::string count = "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                              "-of csv=p=0 '" + out.string() + "'";
    FILE *p = popen(count.c_str(), "r");
    ASSERT_NE(p, nullptr);
    long decoded = -1;
    EXPECT_EQ(fscanf(p, "%ld", &decoded), 1);
    pclose(p);
    EXPECT_EQ(decoded, pictures);
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"err", std::string("out.") + container, "tmp"}));
  }
}
