// urvo-play --jobs: several graphs over segments of one recording write
// byte for byte what one graph writes, and say what they counted as one
// graph does: every fixture, a recording of many key groups damaged in
// the middle in every way the structural checks see, trims and
// snapshots; and the runs that take one graph say so.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "app/recording_groups.h"
#include "demux/records.h"
#include "tests/robust/damage.h"
#include "tests/tools/tool_runner.h"

using urvo::test::DataFile;
using urvo::test::ReadBytes;
using urvo::test::RunTool;
using urvo::test::TempDir;
using urvo::test::WriteBytes;

namespace {

urvo::test::RunResult Play(std::vector<std::string> args) { return RunTool(URVO_PLAY, args); }

// The summary's lines that count what was played; the wall time and the
// output's name are left out.
std::string Counts(const std::string &err) {
  std::istringstream in(err);
  std::string line, out;
  while (std::getline(in, line)) {
    for (const char *key : {"  video:", "  pictures:", "  audio:", "  damage:", "  decoding:", "  covered:", "  start:"})
      if (line.rfind(key, 0) == 0) out += line + "\n";
    if (line.rfind("  duration:", 0) == 0) out += line.substr(0, line.find(" (played")) + "\n";
  }
  return out;
}

bool Parallel(const std::string &err) { return err.find("  graphs:   ") != std::string::npos; }

struct Outcome {
  std::vector<uint8_t> bytes;
  std::string counts, err;
};

// One run with --jobs N writing `name` (its extension picks the output).
Outcome PlayWith(const TempDir &dir, unsigned jobs, const std::string &recording, const std::string &name,
            std::vector<std::string> more = {}) {
  const std::string out = (dir / (std::to_string(jobs) + "-" + name)).string();
  std::vector<std::string> args = {"-y", "--no-window", "--jobs", std::to_string(jobs), "-o", out};
  args.insert(args.end(), more.begin(), more.end());
  args.push_back(recording);
  const auto r = Play(args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return {ReadBytes(out), Counts(r.err), r.err};
}

void ExpectSame(const Outcome &one, const Outcome &many) {
  EXPECT_GT(one.bytes.size(), 0u);
  EXPECT_TRUE(one.bytes == many.bytes) << "sizes " << one.bytes.size() << " and " << many.bytes.size();
  EXPECT_EQ(one.counts, many.counts);
}

struct Kind {
  const char *name;
  std::vector<std::string> options;
};

const Kind kKinds[] = {
    {"pictures.y4m", {}},
    {"pictures.rgb32", {"-f", "rgb32"}},
    {"pictures.rgb24", {"-f", "rgb24", "--bottom-up"}},
    {"pictures.uyvy", {"-f", "uyvy"}},
};

class JobsOnEveryFixture : public testing::TestWithParam<const char *> {};

TEST_P(JobsOnEveryFixture, FourGraphsWriteWhatOneWrites) {
  TempDir dir;
  const std::string recording = DataFile(GetParam()).string();
  for (const Kind &k : kKinds) {
    SCOPED_TRACE(k.name);
    const Outcome one = PlayWith(dir, 1, recording, k.name, k.options);
    const Outcome four = PlayWith(dir, 4, recording, k.name, k.options);
    ExpectSame(one, four);
    // Every fixture has key groups enough to be cut.
    EXPECT_TRUE(Parallel(four.err)) << four.err;
    EXPECT_FALSE(Parallel(one.err));
  }
}

INSTANTIATE_TEST_SUITE_P(Jobs, JobsOnEveryFixture,
                         testing::Values("h264_704x576.urvo", "h264_704x570.urvo", "h264_704x288_field.urvo",
                                         "h264_704x576_damaged.urvo", "mpeg4_352x288.urvo", "mpeg4_352x240.urvo",
                                         "mpeg4_176x144.urvo", "mpeg4_358x300.urvo", "mpeg4_704x288_field.urvo"),
                         [](const auto &info) {
                           std::string name = info.param;
                           return name.substr(0, name.find('.'));
                         });

// A fixture's stream recorded eight times over with audio: 400 pictures in
// groups of five, a key group at each of its key pictures.
std::string ManyKeyGroups(const TempDir &dir, const std::string &stream = "h264_704x576.264") {
  const std::string path = (dir / "many.urvo").string();
  const auto w = RunTool(URVO_WRITE, {"-q", "-y", "-o", path, "--repeat", "8", "--generate-audio",
                                      DataFile(stream).string()});
  EXPECT_EQ(w.exit_code, 0) << w.err;
  return path;
}

TEST(Jobs, ManyKeyGroupsDamagedInTheMiddleEveryWay) {
  TempDir dir;
  // MPEG-4 at 352x288, 40 key groups: the 36 runs stay short under the
  // sanitizers (the splitter's damage handling does not depend on the
  // coding; H.264 cuts are the fixtures' and the trims' above and below).
  const std::string clean = ManyKeyGroups(dir, "mpeg4_352x288.m4v");
  const std::vector<uint8_t> file = ReadBytes(clean);
  ASSERT_GT(file.size(), StreamFileHeader::kSize);
  const StreamFileHeader header = StreamFileHeader::Load(file.data());
  const urvo::app::RecordingGroups groups = urvo::app::ReadRecordingGroups(clean, header);
  const auto &entries = groups.entries;
  ASSERT_GE(entries.size(), 80u);
  // In the middle: a key group, the group before one (a cut would be
  // there), and a group between key groups.
  size_t key = entries.size() / 2;
  while (key < entries.size() && !entries[key].bKey) ++key;
  ASSERT_LT(key + 2, entries.size());
  size_t between = key + 1;
  ASSERT_FALSE(entries[between].bKey);
  const robust::Bytes stream(file.begin() + long(StreamFileHeader::kSize), file.end());
  int cases = 0, parallel = 0;
  for (size_t target : {key, key - 1, between}) {
    for (robust::GroupDamage d : robust::kGroupDamages) {
      robust::Bytes damaged;
      long shift = 0;
      const GroupIndexEntry &e = entries[target];
      if (!robust::ApplyToGroup(stream, size_t(e.llOffset), size_t(e.lLength), d, &damaged, &shift)) continue;
      SCOPED_TRACE(std::string(robust::Name(d)) + " in group " + std::to_string(target));
      std::vector<uint8_t> whole = file;
      whole.resize(StreamFileHeader::kSize + damaged.size());
      std::copy(damaged.begin(), damaged.end(), whole.begin() + long(StreamFileHeader::kSize));
      const std::string path = (dir / "damaged.urvo").string();
      WriteBytes(path, whole);
      const Outcome one = PlayWith(dir, 1, path, "damaged.y4m");
      const Outcome four = PlayWith(dir, 4, path, "damaged.y4m");
      ExpectSame(one, four);
      // The damage is seen (a false start code costs a second refusal).
      EXPECT_EQ(one.counts.find("damage:   0 bad groups"), std::string::npos) << one.err;
      EXPECT_NE(one.counts.find("damage:   "), std::string::npos) << one.err;
      ++cases;
      parallel += Parallel(four.err);
    }
  }
  EXPECT_GE(cases, 15);
  // A damaged stretch costs its own cut, not the run's graphs.
  EXPECT_EQ(parallel, cases);
}

TEST(Jobs, TrimsAndSnapshotsTakeThePicturesOneGraphTakes) {
  TempDir dir;
  const std::string recording = ManyKeyGroups(dir);
  const std::vector<std::vector<std::string>> trims = {
      {"-ss", "3.3"}, {"-ss", "2", "-t", "6.1"}, {"--frames", "333"}, {"--seek", "37"},
      {"-ss", "1", "--frames", "1"}, {"--snapshot-at", "321", "--snapshot", (dir / "snap.png").string()},
  };
  for (const auto &trim : trims) {
    std::string said;
    for (const auto &t : trim) said += t + " ";
    SCOPED_TRACE(said);
    const bool snapshot = trim.back().ends_with(".png");
    std::vector<uint8_t> snap_one, snap_four;
    auto options = trim;
    const Outcome one = PlayWith(dir, 1, recording, "trim.y4m", options);
    if (snapshot) snap_one = ReadBytes(dir / "snap.png");
    const Outcome four = PlayWith(dir, 4, recording, "trim.y4m", options);
    if (snapshot) snap_four = ReadBytes(dir / "snap.png");
    ExpectSame(one, four);
    EXPECT_TRUE(snap_one == snap_four);
  }
}

// Where one graph is needed, --jobs says so and writes what one graph
// writes; a number of jobs that is none is refused.
TEST(Jobs, OneGraphWhereTheRunNeedsItAndSaysWhy) {
  TempDir dir;
  const std::string recording = DataFile("h264_704x576.urvo").string();
  struct Case {
    std::vector<std::string> options;
    const char *because;
  };
  const Case cases[] = {
      {{"--audio", (dir / "a.raw").string()}, "--audio takes the splitter's audio blocks"},
      {{"--timestamps", (dir / "t.csv").string()}, "--timestamps takes the splitter's clock"},
      {{"--net"}, "net play paces the stream"},
      {{"--debug"}, "--debug echoes the filters' lines"},
      {{"--realtime"}, "--realtime paces the splitter"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.because);
    const Outcome one = PlayWith(dir, 1, recording, "p.y4m", c.options);
    const Outcome four = PlayWith(dir, 4, recording, "p.y4m", c.options);
    EXPECT_NE(four.err.find("urvo-play: --jobs 4: one graph: " + std::string(c.because)), std::string::npos) << four.err;
    EXPECT_FALSE(Parallel(four.err));
    EXPECT_EQ(one.err.find("one graph"), std::string::npos) << one.err;
    EXPECT_TRUE(one.bytes == four.bytes);
  }
  // Standard output takes its pictures in order.
  const auto piped = Play({"--no-window", "--jobs", "3", "-o", "-", recording});
  EXPECT_EQ(piped.exit_code, 0);
  EXPECT_NE(piped.err.find("--jobs 3: one graph: a pipe or standard output takes its pictures in order"),
            std::string::npos)
      << piped.err;
  EXPECT_TRUE(std::vector<uint8_t>(piped.out.begin(), piped.out.end()) == PlayWith(dir, 1, recording, "p.raw").bytes);
  // A container export copies the coded video.
  const auto mkv = Play({"--jobs", "2", "-o", (dir / "c.mkv").string(), recording});
  EXPECT_EQ(mkv.exit_code, 0) << mkv.err;
  EXPECT_NE(mkv.err.find("--jobs 2: one graph: a container export"), std::string::npos) << mkv.err;
  // Not given: no note, whatever the run needs.
  const auto quiet = Play({"-o", (dir / "n.mkv").string(), recording});
  EXPECT_EQ(quiet.err.find("one graph"), std::string::npos) << quiet.err;
  for (const char *bad : {"0", "-2", "many", "2000"}) {
    const auto r = Play({"--jobs", bad, "-o", (dir / "x.y4m").string(), recording});
    EXPECT_EQ(r.exit_code, 2) << bad;
    EXPECT_NE(r.err.find("--jobs"), std::string::npos) << r.err;
  }
}

}  // namespace
