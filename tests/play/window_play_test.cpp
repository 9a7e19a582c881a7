// urvo-play in its window, driven as a user would drive it: keys injected
// as SDL events through the player's event script (URVO_PLAY_SCRIPT), the
// window drawn on SDL's offscreen driver with the software renderer and
// read back cell by cell. Every picture read back is identified among the
// recording's own decoded pictures (urvo-play -f yv12 -o), converted with
// the decoder's RGB routine: SDL's YUV arithmetic differs from ours by 3
// steps at most, and the fixtures' neighbouring pictures differ by far
// more, so a match names exactly one picture.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "app/outputs.h"
#include "app/recording_check.h"
#include "app/recording_groups.h"
#include "colour/colour.h"
#include "tests/tools/tool_runner.h"

extern char **environ;

using urvo::app::CheckRecording;
using urvo::app::IndexRecording;
using urvo::test::DataFile;
using urvo::test::ReadBytes;
using urvo::test::RunResult;
using urvo::test::RunTool;
using urvo::test::TempDir;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr double kFps = 10;

// Sets the variables for this object's life and puts back what was there.
class Env {
 public:
  Env(std::initializer_list<std::pair<const char *, const char *>> vars) {
    for (const auto &[name, value] : vars) {
      const char *old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) setenv(name, value, 1);
      else unsetenv(name);
    }
  }
  ~Env() {
    for (const auto &[name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A window on the offscreen driver, whatever display the machine has,
// drawn and presented in software (the same pixels on every machine, and
// no OpenGL library loaded and unloaded under the leak checker).
Env Offscreen(const std::string &script) {
  return Env{{"SDL_VIDEODRIVER", "offscreen"}, {"SDL_RENDER_DRIVER", "software"}, {"SDL_FRAMEBUFFER_ACCELERATION", "0"},
             {"URVO_PLAY_SCRIPT", script.empty() ? nullptr : script.c_str()}};
}

void Shell(const std::string &command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// A recording of testsrc-like pictures that all differ, at 10 pictures a
// second, a key picture every second, video only.
std::string MakeRecording(const TempDir &dir, const std::string &name, const std::string &source, int seconds) {
  const std::string stream = (dir / (name + ".m4v")).string(), recording = (dir / (name + ".urvo")).string();
  Shell("ffmpeg -hide_banner -loglevel error -y -threads 1 -f lavfi -i " + source + "=size=176x144:rate=10:duration=" +
        std::to_string(seconds) + " -pix_fmt yuv420p -c:v mpeg4 -bf 0 -g 10 -qscale:v 6 -f m4v '" + stream + "'");
  Shell(std::string(URVO_WRITE) + " -q -y -o '" + recording + "' --stream-type video --pictures-per-group 5 '" +
        stream + "'");
  return recording;
}

struct Decoded {
  int w = 176, h = 144;
  std::vector<Bytes> rgb;  // each picture as R, G, B top row first, as the decoder converts
};

Decoded DecodeAll(const TempDir &dir, const std::string &recording) {
  const std::string raw = (dir / "decoded.yuv").string();
  const RunResult r = RunTool(URVO_PLAY, {"-q", "-y", "--no-window", "-f", "yv12", "-o", raw, recording});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const Bytes all = ReadBytes(raw);
  Decoded d;
  const size_t size = size_t(d.w * d.h * 3 / 2);
  for (size_t at = 0; at + size <= all.size(); at += size) {
    const uint8_t *y = all.data() + at, *cr = y + d.w * d.h, *cb = cr + d.w * d.h / 4;
    Bytes bgra(size_t(d.w * d.h * 4));
    ConvertYV12ToRGB32(y, cb, cr, bgra.data(), d.w * 4, d.w, d.h);  // bottom row first
    Bytes rgb(size_t(d.w * d.h * 3));
    for (int row = 0; row < d.h; ++row)
      for (int x = 0; x < d.w; ++x) {
        const uint8_t *p = bgra.data() + (size_t(d.h - 1 - row) * size_t(d.w) + size_t(x)) * 4;
        uint8_t *q = rgb.data() + (size_t(row) * size_t(d.w) + size_t(x)) * 3;
        q[0] = p[2], q[1] = p[1], q[2] = p[0];
      }
    d.rgb.push_back(std::move(rgb));
  }
  std::filesystem::remove(raw);
  return d;
}

struct Ppm {
  int w = 0, h = 0;
  Bytes rgb;
};

Ppm ReadPpm(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  Ppm p;
  std::string magic;
  int depth = 0;
  in >> magic >> p.w >> p.h >> depth;
  in.get();
  EXPECT_EQ(magic, "P6") << path;
  p.rgb.resize(size_t(p.w) * size_t(p.h) * 3);
  in.read(reinterpret_cast<char *>(p.rgb.data()), std::streamsize(p.rgb.size()));
  EXPECT_TRUE(in) << path << " is short";
  return p;
}

struct Match {
  int largest = 1 << 30;
  double mean = 0;
};

Match Compare(const Bytes &a, const Bytes &b) {
  Match m{0, 0};
  if (a.size() != b.size()) return Match{};
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const int d = std::abs(int(a[i]) - int(b[i]));
    m.largest = std::max(m.largest, d);
    sum += d;
  }
  m.mean = sum / double(a.size());
  return m;
}

// The one decoded picture the capture shows (within SDL's 3 steps), or -1.
int Identify(const Decoded &d, const Ppm &shot) {
  if (shot.w != d.w || shot.h != d.h) return -1;
  int found = -1;
  for (size_t i = 0; i < d.rgb.size(); ++i) {
    const Match m = Compare(shot.rgb, d.rgb[i]);
    if (m.largest > 3 || m.mean >= 0.5) continue;
    if (found >= 0) return -2;  // two pictures would match: no name at all
    found = int(i);
  }
  return found;
}

struct Report {
  double position = -1;
  bool paused = false;
  bool fullscreen = false;
  std::string title;
};

// The "script: position=" lines, in order.
std::vector<Report> Reports(const std::string &err) {
  std::vector<Report> out;
  const std::regex line(R"(script: position=([0-9.]+) paused=([01]) fullscreen=([01]) title=([^\n]*))");
  for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator(); ++it)
    out.push_back({std::stod((*it)[1]), (*it)[2] == "1", (*it)[3] == "1", (*it)[4]});
  return out;
}

std::string WriteScript(const TempDir &dir, const std::string &text) {
  const std::string path = (dir / "script.txt").string();
  std::ofstream(path) << text;
  return path;
}

TEST(WindowKeys, PauseSeekAndStepMoveThePositionAsStated) {
  TempDir dir;
  const std::string recording = MakeRecording(dir, "long", "testsrc2", 90);
  const Decoded decoded = DecodeAll(dir, recording);
  ASSERT_EQ(decoded.rgb.size(), 900u);
  // Each step: the key, then what it reports and shows.
  const std::vector<std::string> keys = {"space", "right", "period", "period", "up", "down", "left"};
  std::string script = "wait-shown 3\n";
  for (size_t i = 0; i < keys.size(); ++i)
    script += "key " + keys[i] + "\nwait-held\nreport\ncapture 0 " + (dir / (std::to_string(i) + ".ppm")).string() + "\n";
  script += "key space\nwait-shown 12\nreport\nkey f\nreport\nkey f\nreport\nkey q\n";
  const Env env = Offscreen(WriteScript(dir, script));
  const RunResult r = RunTool(URVO_PLAY, {recording});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<Report> reports = Reports(r.err);
  ASSERT_EQ(reports.size(), keys.size() + 3) << r.err;

  std::vector<int> shown;
  for (size_t i = 0; i < keys.size(); ++i) {
    shown.push_back(Identify(decoded, ReadPpm(dir / (std::to_string(i) + ".ppm"))));
    ASSERT_GE(shown.back(), 0) << "after '" << keys[i] << "' the cell shows no picture of the recording";
    EXPECT_TRUE(reports[i].paused) << "after '" << keys[i] << "'";
  }
  // Paused: the picture held is the one of the position, a picture or two
  // behind a clock that ran on until the pause.
  EXPECT_NEAR(shown[0] / kFps, reports[0].position, 0.25);
  // A seek lands on a key group near the time asked (key groups are a
  // second apart), shows its first picture at once while paused, and the
  // position is that picture's time exactly.
  struct Move {
    size_t step;
    double by;
  } moves[] = {{1, 10}, {4, 60}, {5, -60}, {6, -10}};
  for (const Move &m : moves) {
    SCOPED_TRACE("'" + keys[m.step] + "'");
    const double before = reports[m.step - 1].position, after = reports[m.step].position;
    EXPECT_NEAR(after - before, m.by, 1.0);
    EXPECT_EQ(shown[m.step], int(std::lround(after * kFps))) << "the picture shown is not the position's";
  }
  // '.' shows the next picture, and the position moves by one picture.
  for (size_t step : {2u, 3u}) {
    EXPECT_EQ(shown[step], shown[step - 1] + 1);
    EXPECT_NEAR(reports[step].position - reports[step - 1].position, 1 / kFps, 1e-3);
  }
  // The title names the file and says where it is.
  EXPECT_NE(reports[1].title.find("long.urvo"), std::string::npos) << reports[1].title;
  const int at = int(std::lround(reports[1].position * 10));
  char shown_at[64];
  std::snprintf(shown_at, sizeof shown_at, "%d:%02d.%d / 1:30.0  (paused)", at / 600, at / 10 % 60, at % 10);
  EXPECT_NE(reports[1].title.find(shown_at), std::string::npos) << reports[1].title << " is not at " << shown_at;
  // Space again plays on from where it was.
  const Report &playing = reports[keys.size()];
  EXPECT_FALSE(playing.paused);
  EXPECT_GT(playing.position, reports[keys.size() - 1].position);
  EXPECT_EQ(playing.title.find("paused"), std::string::npos) << playing.title;
  // f goes fullscreen and back.
  EXPECT_FALSE(playing.fullscreen);
  EXPECT_TRUE(reports[keys.size() + 1].fullscreen);
  EXPECT_FALSE(reports[keys.size() + 2].fullscreen);
  EXPECT_NE(r.err.find("stopped:  on request"), std::string::npos) << r.err;
}

// A time seek lands exactly on the key group the key-group map gives for
// the time asked (the last one starting at or before it; moving forward,
// the first after the position when that one would not move), and the
// position is that group's time: whole seconds here, where a key group
// starts every second.
// The window plays one graph, and says so when --jobs asked for more.
TEST(WindowKeys, JobsAskedForAWindowGetOneGraphAndANote) {
  TempDir dir;
  const std::string recording = MakeRecording(dir, "short", "testsrc2", 2);
  const Env env = Offscreen(WriteScript(dir, "wait-shown 2\nkey q\n"));
  const RunResult r = RunTool(URVO_PLAY, {"--jobs", "3", recording});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("urvo-play: --jobs 3: one graph: a window shows the pictures at the splitter's times"),
            std::string::npos)
      << r.err;
}

TEST(WindowKeys, ATimeSeekLandsOnTheKeyGroupTheMapGivesForTheTimeAsked) {
  TempDir dir;
  const std::string recording = MakeRecording(dir, "keyed", "testsrc2", 40);
  CGroupIndex index;
  IndexRecording(recording, CheckRecording(recording), &index);
  const std::vector<std::string> keys = {"space", "right", "right", "down", "left", "up", "left"};
  const double by[] = {0, 10, 10, -60, -10, 60, -10};
  std::string script = "wait-shown 7\n";
  for (const std::string &k : keys) script += "key " + k + "\nwait-held\nreport\n";
  script += "key q\n";
  const Env env = Offscreen(WriteScript(dir, script));
  const RunResult r = RunTool(URVO_PLAY, {recording});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<Report> reports = Reports(r.err);
  ASSERT_EQ(reports.size(), keys.size()) << r.err;
  for (size_t i = 1; i < keys.size(); ++i) {
    SCOPED_TRACE("'" + keys[i] + "' from " + std::to_string(reports[i - 1].position));
    const double asked = std::max(0.0, reports[i - 1].position + by[i]);
    int key = index.KeyAtOrBefore(REFERENCE_TIME(std::llround(asked * 1e7)));
    if (by[i] > 0 && index.Entries()[size_t(key)].rtPresented <= REFERENCE_TIME((reports[i - 1].position + 1e-3) * 1e7))
      key = index.KeyAtOrAfter(REFERENCE_TIME((reports[i - 1].position + 1e-3) * 1e7));
    ASSERT_GE(key, 0);
    const double landed = double(index.Entries()[size_t(key)].rtPresented) / 1e7;
    EXPECT_NEAR(reports[i].position, landed, 1e-3);
    EXPECT_NEAR(landed, std::round(landed), 1e-3) << "not a key group's time";
  }
  // Forward past the last key group from before it lands on the last.
  EXPECT_NEAR(reports[5].position, 39.0, 1e-3);
}

TEST(WindowGrid, FourRecordingsEachShowInTheirOwnCell) {
  TempDir dir;
  const char *sources[] = {"testsrc2", "smptebars", "rgbtestsrc", "testsrc"};
  std::vector<std::string> recordings;
  std::vector<Decoded> decoded;
  for (const char *s : sources) {
    recordings.push_back(MakeRecording(dir, s, s, 2));
    decoded.push_back(DecodeAll(dir, recordings.back()));
    ASSERT_EQ(decoded.back().rgb.size(), 20u);
  }
  // Paused before they start: every cell shows its first picture.
  std::string script = "key space\nwait-held\n";
  for (int i = 0; i < 4; ++i) script += "capture " + std::to_string(i) + " " + (dir / (std::to_string(i) + ".ppm")).string() + "\n";
  script += "capture window " + (dir / "grid.ppm").string() + "\nkey space\n";
  const Env env = Offscreen(WriteScript(dir, script));
  const RunResult r = RunTool(URVO_PLAY, recordings);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(sources[i]);
    const Ppm shot = ReadPpm(dir / (std::to_string(i) + ".ppm"));
    EXPECT_EQ(shot.w, 176);
    EXPECT_EQ(shot.h, 144);
    // (bars and test cards stand still: any of their pictures is the first)
    const Match own = Compare(shot.rgb, decoded[size_t(i)].rgb[0]);
    EXPECT_LE(own.largest, 3);
    EXPECT_LT(own.mean, 0.5);
    // and no other recording's picture is there
    for (int j = 0; j < 4; ++j) {
      if (j == i) continue;
      EXPECT_GT(Compare(shot.rgb, decoded[size_t(j)].rgb[0]).largest, 3) << "shows " << sources[j];
    }
  }
  // The grid, 2 x 2 cells of the pictures' size, row by row.
  const Ppm grid = ReadPpm(dir / "grid.ppm");
  ASSERT_EQ(grid.w, 352);
  ASSERT_EQ(grid.h, 288);
  for (int i = 0; i < 4; ++i) {
    Bytes region(176 * 144 * 3);
    for (size_t y = 0; y < 144; ++y)
      std::memcpy(region.data() + y * 176 * 3,
                  grid.rgb.data() + ((size_t(i / 2) * 144 + y) * 352 + size_t(i % 2) * 176) * 3, 176 * 3);
    EXPECT_LE(Compare(region, decoded[size_t(i)].rgb[0]).largest, 3) << sources[i] << " is not where the grid puts it";
  }
#ifdef URVO_SCREENSHOT_DIR
  std::filesystem::create_directories(URVO_SCREENSHOT_DIR);
  urvo::test::WriteBytes(std::string(URVO_SCREENSHOT_DIR) + "/grid.png", urvo::app::EncodePng(grid.w, grid.h, grid.rgb));
#endif
  // Played on to the end together, each whole.
  size_t summaries = 0;
  for (size_t at = r.err.find("pictures: 20"); at != std::string::npos; at = r.err.find("pictures: 20", at + 1)) ++summaries;
  EXPECT_EQ(summaries, 4u) << r.err;
}

TEST(WindowGrid, ARecordingThatFailsIsMarkedAndTheOthersPlayOn) {
  TempDir dir;
  const std::string good = MakeRecording(dir, "good", "testsrc2", 2);
  const Decoded decoded = DecodeAll(dir, good);
  const std::string bad = (dir / "notes.urvo").string();
  std::ofstream(bad) << std::string(4096, 'x');
  const std::string script = "key space\nwait-held\ncapture 0 " + (dir / "good.ppm").string() + "\ncapture 1 " +
                             (dir / "bad.ppm").string() + "\nkey space\n";
  const Env env = Offscreen(WriteScript(dir, script));
  const RunResult r = RunTool(URVO_PLAY, {good, bad});
  EXPECT_EQ(r.exit_code, 1) << "a grid with a failed recording has not played whole";
  EXPECT_NE(r.err.find("urvo-play: " + bad), std::string::npos) << "the reason names the file: " << r.err;
  EXPECT_NE(r.err.find("pictures: 20"), std::string::npos) << "the good recording did not play to its end: " << r.err;
  EXPECT_EQ(Identify(decoded, ReadPpm(dir / "good.ppm")), 0);
  // The failed cell: one plain colour, red above green and blue.
  const Ppm mark = ReadPpm(dir / "bad.ppm");
  ASSERT_GT(mark.rgb.size(), 0u);
  for (size_t i = 0; i < mark.rgb.size(); i += 3) {
    ASSERT_EQ(Compare(Bytes(mark.rgb.begin() + ptrdiff_t(i), mark.rgb.begin() + ptrdiff_t(i) + 3),
                      Bytes(mark.rgb.begin(), mark.rgb.begin() + 3))
                  .largest,
              0);
  }
  EXPECT_GT(mark.rgb[0], mark.rgb[1] + 40);
  EXPECT_GT(mark.rgb[0], mark.rgb[2] + 40);
}

// Starts a program and waits for it.
class Process {
 public:
  explicit Process(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  }
  int Wait() {
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~Process() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }

 private:
  pid_t pid_ = 0;
};

TEST(Follow, AFileAppendedToWhileItPlaysDeliversEveryGroupWritten) {
  TempDir dir;
  const Bytes whole = ReadBytes(DataFile("mpeg4_352x288.urvo"));
  const std::string reference = (dir / "reference.yuv").string(), growing = (dir / "growing.urvo").string(),
                    out = (dir / "followed.yuv").string();
  const RunResult ref = RunTool(URVO_PLAY, {"-q", "--no-window", "-f", "yv12", "-o", reference, DataFile("mpeg4_352x288.urvo")});
  ASSERT_EQ(ref.exit_code, 0) << ref.err;
  // The header and a little; the rest in pieces that cut groups apart.
  size_t written = 3000;
  urvo::test::WriteBytes(growing, Bytes(whole.begin(), whole.begin() + ptrdiff_t(written)));
  Process player({URVO_PLAY, "-q", "--no-window", "--follow", "--follow-timeout", "1.5", "-f", "yv12", "-o", out, growing});
  std::ofstream append(growing, std::ios::binary | std::ios::app);
  while (written < whole.size()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    const size_t n = std::min<size_t>(7001, whole.size() - written);
    append.write(reinterpret_cast<const char *>(whole.data() + written), std::streamsize(n));
    append.flush();
    written += n;
  }
  append.close();
  ASSERT_EQ(player.Wait(), 0);
  const Bytes followed = ReadBytes(out), expected = ReadBytes(reference);
  EXPECT_EQ(followed.size(), expected.size()) << "pictures were lost while the file grew";
  EXPECT_TRUE(followed == expected) << "the pictures differ from the whole file's";
}

TEST(WindowErrors, NoDisplayAndCommandLinesThatCannotBe) {
  TempDir dir;
  const std::string rec = DataFile("mpeg4_352x288.urvo").string();
  {
    // No display at all: --window says so in one line and exits 1; without
    // it a run with no output counts as it always has.
    const Env env{{"SDL_VIDEODRIVER", "x11"}, {"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", nullptr}};
    const RunResult forced = RunTool(URVO_PLAY, {"--window", rec});
    EXPECT_EQ(forced.exit_code, 1);
    EXPECT_EQ(std::count(forced.err.begin(), forced.err.end(), '\n'), 1) << forced.err;
    EXPECT_NE(forced.err.find("no display"), std::string::npos) << forced.err;
    const RunResult grid = RunTool(URVO_PLAY, {rec, rec});
    EXPECT_EQ(grid.exit_code, 1) << grid.err;
  }
  {
    const Env env{{"SDL_VIDEODRIVER", nullptr}, {"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", nullptr}};
    const RunResult counted = RunTool(URVO_PLAY, {rec});
    EXPECT_EQ(counted.exit_code, 0) << counted.err;
    EXPECT_NE(counted.err.find("pictures: 50"), std::string::npos) << counted.err;
  }
  const std::string out = (dir / "out.yuv").string();
  std::vector<std::string> seventeen(17, rec);
  struct Case {
    std::vector<std::string> args;
    const char *says;
  } cases[] = {
      // Several recordings with outputs are a batch, which needs a name
      // for each.
      {{rec, rec, "-o", out}, "would be written for both"},
      {{rec, rec, "--timestamps", out}, "would be written for both"},
      {{"--window", "--no-window", rec}, "excludes"},
      {{"--follow-timeout", "2", rec}, "--follow-timeout goes with --follow"},
      {{"--follow", "--follow-timeout", "0", rec}, "--follow-timeout"},
      {{"--follow", "--net", rec}, "--follow"},
      {seventeen, "16"},
  };
  for (const Case &c : cases) {
    const RunResult r = RunTool(URVO_PLAY, c.args);
    EXPECT_EQ(r.exit_code, 2) << c.says << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
