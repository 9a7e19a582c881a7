// Trims on the command line and over a recording's groups: the time
// forms -ss and -t take, fractional --seek, and which key group a run
// starts at and which pictures its outputs take.
#include <gtest/gtest.h>

#include "app/cli.h"
#include "app/parallel_run.h"
#include "app/run_plan.h"
#include "app/time_value.h"
#include "tools/common/files.h"

using namespace urvo::app;
using urvo::tools::ToolError;

namespace {

constexpr int64_t kSecond = 10000000;

TEST(TimeValue, TheFormsTrimsTake) {
  const struct {
    const char *text;
    int64_t units;
  } good[] = {
      {"12", 12 * kSecond},
      {"12.25", 12 * kSecond + kSecond / 4},
      {".5", kSecond / 2},
      {"0", 0},
      {"1:02.5", 62 * kSecond + kSecond / 2},
      {"01:00:00", 3600 * kSecond},
      {"1:59:59.999", (3600 + 59 * 60 + 59) * kSecond + 9990000},
      {"90", 90 * kSecond},                  // seconds alone may pass a minute
      {"0.12345678", 1234567},              // past 100 ns the digits are dropped
      {"100:00", 6000 * kSecond},            // minutes first may pass an hour
  };
  for (const auto &g : good) EXPECT_EQ(ParseTimeValue("-ss", g.text), g.units) << g.text;
  const char *bad[] = {"", "-1", "1:", ":5", "1:60", "1:2:60", "1::2", "1.2.3", "1.", "abc", "1:2:3:4", "1e3", " 1",
                       "99999999999999999999"};
  for (const char *b : bad) {
    try {
      ParseTimeValue("-ss", b);
      ADD_FAILURE() << "accepted '" << b << "'";
    } catch (const UsageError &e) {
      EXPECT_EQ(std::string(e.what()).rfind("-ss: ", 0), 0u) << e.what();
    }
  }
  EXPECT_EQ(FormatTimeValue(62 * kSecond + 5000000), "1:02.500");
  EXPECT_EQ(FormatTimeValue(3 * 3600 * kSecond + 4 * kSecond + 4995), "3:00:04.000");
  EXPECT_EQ(FormatTimeValue(4 * kSecond + 5000), "0:04.001");
}

TEST(TimeValue, SeekPercentTakesFractions) {
  EXPECT_DOUBLE_EQ(ParsePercent("--seek", "12.5"), 12.5);
  EXPECT_DOUBLE_EQ(ParsePercent("--seek", "40%"), 40);
  EXPECT_DOUBLE_EQ(ParsePercent("--seek", "100.0"), 100);
  EXPECT_DOUBLE_EQ(ParsePercent("--seek", ".25"), 0.25);
  for (const char *b : {"100.01", "101", "-1", "half", "", "%", "1.", "1..2"}) {
    try {
      ParsePercent("--seek", b);
      ADD_FAILURE() << "accepted '" << b << "'";
    } catch (const UsageError &) {
    }
  }
}

// Ten groups of five pictures at 25 a second, a key group every second
// group, 1000 bytes each; the clock runs 10 ms a picture short from the
// sixth group on, as the splitter's corrections make it.
std::vector<PlanGroup> Groups() {
  std::vector<PlanGroup> groups;
  int64_t t = 0;
  for (int g = 0; g < 10; ++g) {
    PlanGroup p;
    p.offset = g * 1000;
    p.first_picture = uint64_t(g) * 5;
    p.pictures = 5;
    p.picture_duration = g < 6 ? 400000 : 300000;
    p.time = t;
    p.key = g % 2 == 0;
    t += 5 * p.picture_duration;
    groups.push_back(p);
  }
  return groups;
}

TEST(RunPlan, StartsAtTheKeyGroupBeforeTheAskedPicture) {
  const auto groups = Groups();
  struct Case {
    TrimRequest trim;
    std::vector<uint64_t> picks;
    bool window_wanted;
    uint64_t first;
    std::optional<uint64_t> end;
    uint64_t start_picture;
    int64_t start_byte;
  } cases[] = {
      {{}, {}, true, 0, {}, 0, 0},
      // On a key group's first picture, then between key groups.
      {{.start = 8000000}, {}, true, 20, {}, 20, 4000},
      {{.start = 10000000}, {}, true, 25, {}, 20, 4000},
      // Half a picture early still finds it; past half a picture, the next.
      {{.start = 10000000 - 199999}, {}, true, 25, {}, 20, 4000},
      {{.start = 10000000 - 200001}, {}, true, 24, {}, 20, 4000},
      // The shortened pictures of the later groups (30 ms from 2.4 s).
      {{.start = 12000000 + 3 * 300000}, {}, true, 33, {}, 30, 6000},
      // [1.0 s, 1.4 s): five pictures of 40 ms, then seven of 30 ms (the
      // one at 1.38 s lies within half a picture of the end).
      {{.start = 10000000, .duration = 4000000}, {}, true, 25, 37, 20, 4000},
      {{.start = 10000000, .frames = 3}, {}, true, 25, 28, 20, 4000},
      {{.start = 10000000, .duration = 4000000, .frames = 30}, {}, true, 25, 37, 20, 4000},
      {{.start = 10000000, .duration = 4000000, .frames = 4}, {}, true, 25, 29, 20, 4000},
      // -t alone from the start; a duration shorter than half a picture
      // still gives one.
      {{.duration = 6000000}, {}, true, 0, 15, 0, 0},
      {{.duration = 1}, {}, true, 0, 1, 0, 0},
      // --seek: the first key group at or after that share of the bytes.
      {{.seek_percent = 25.0}, {}, true, 20, {}, 20, 4000},
      {{.seek_percent = 40.0}, {}, true, 20, {}, 20, 4000},
      {{.seek_percent = 0.01}, {}, true, 10, {}, 10, 2000},
      // A snapshot alone starts at its key group; beside a window the
      // earlier of the two.
      {{}, {37}, false, 0, {}, 30, 6000},
      {{}, {3}, false, 0, {}, 0, 0},
      {{.start = 16000000}, {12}, true, 43, {}, 10, 2000},
      {{.start = 8000000}, {45}, true, 20, {}, 20, 4000},
  };
  for (const Case &c : cases) {
    const RunPlan plan = PlanRun("rec.urvo", groups, 10000, c.trim, c.picks, c.window_wanted);
    SCOPED_TRACE(testing::Message() << "start " << c.trim.start.value_or(-1) << " seek "
                                    << c.trim.seek_percent.value_or(-1) << " picks " << c.picks.size());
    EXPECT_EQ(plan.window.first, c.first);
    EXPECT_EQ(plan.window.end, c.end);
    EXPECT_EQ(plan.start_picture, c.start_picture);
    EXPECT_EQ(plan.start_byte, c.start_byte);
    EXPECT_EQ(plan.start_time, PictureTime(groups, c.start_picture));
    EXPECT_EQ(plan.first_time, PictureTime(groups, c.first));
    EXPECT_EQ(plan.pictures, 50u);
    EXPECT_EQ(plan.trimmed, c.first > 0 || c.end.has_value());
  }
}

TEST(RunPlan, AStartPastTheEndNamesTheRecordingAndItsLastPicture) {
  const auto groups = Groups();
  // The last picture starts at 1.2 s + 19 x 30 ms = 1.77 s.
  EXPECT_EQ(PictureTime(groups, 49), 17700000);
  EXPECT_NO_THROW(PlanRun("rec.urvo", groups, 10000, {.start = 17700000 + 150000}, {}, true));
  for (const TrimRequest &trim : {TrimRequest{.start = 17700000 + 150001}, TrimRequest{.seek_percent = 80.5}}) {
    try {
      PlanRun("rec.urvo", groups, 10000, trim, {}, true);
      ADD_FAILURE() << "planned a start past the end";
    } catch (const ToolError &e) {
      const std::string said = e.what();
      EXPECT_EQ(said.rfind("rec.urvo: ", 0), 0u) << said;
      EXPECT_NE(said.find("past the end"), std::string::npos) << said;
      EXPECT_NE(said.find("picture, 49, starts at 0:01.770"), std::string::npos) << said;
    }
  }
  try {
    PlanRun("empty.urvo", {}, 0, {.start = 1}, {}, true);
    ADD_FAILURE() << "planned a start in a recording without pictures";
  } catch (const ToolError &e) {
    EXPECT_NE(std::string(e.what()).find("it has no pictures"), std::string::npos) << e.what();
  }
}

// Segments of a recording for several graphs: cut only at a key group
// right after a delivered group that ends where it begins, about evenly.
TEST(Segments, CutOnlyWhereOneGraphsSplitterIsAsFresh) {
  // Twelve groups of 10 pictures, 1000 bytes each, every third a key
  // group; groups 3 and 6 are key groups too but follow damage (a gap
  // before 3, a held-back group before 6).
  RecordingGroups r;
  int64_t offset = 0;
  uint64_t picture = 0;
  for (int i = 0; i < 12; ++i) {
    GroupIndexEntry e;
    e.llOffset = offset;
    e.lLength = 1000;
    e.nPictures = 10;
    e.bKey = i % 3 == 0;
    e.bDelivered = i != 5;
    e.llFirstPicture = LONGLONG(picture);
    offset += 1000 + (i == 2 ? 77 : 0);
    r.entries.push_back(e);
    if (!e.bDelivered) continue;
    r.groups.push_back({e.llOffset, picture, 10, 0, 400000, e.bKey != FALSE});
    r.untimed.push_back(false);
    picture += 10;
  }
  // Cuts can only be at groups 9 (offset 9077, picture 80): one segment
  // more than there are cuts at most.
  auto spans = PlanSegments(r, 0, std::nullopt, 8);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].start_byte, 0);
  EXPECT_EQ(spans[0].end_byte, 9077);
  EXPECT_EQ(spans[0].pictures, 80u);
  EXPECT_EQ(spans[1].start_byte, 9077);
  EXPECT_EQ(spans[1].end_byte, -1);
  EXPECT_EQ(spans[1].first_picture, 80u);
  EXPECT_EQ(spans[1].pictures, 30u);
  // A run that ends before the cut, or asked for one segment, has one.
  EXPECT_EQ(PlanSegments(r, 0, 80, 8).size(), 1u);
  EXPECT_EQ(PlanSegments(r, 0, std::nullopt, 1).size(), 1u);

  // Undamaged: key groups at 0, 3, 6, 9 (pictures 0, 30, 60, 90), and the
  // cuts spread the pictures: two segments of 60, then four of 30.
  for (GroupIndexEntry &e : r.entries) e.bDelivered = TRUE;
  r.groups.clear();
  offset = 0;
  for (size_t i = 0; i < r.entries.size(); ++i) {
    GroupIndexEntry &e = r.entries[i];
    e.llOffset = offset;
    e.llFirstPicture = LONGLONG(i * 10);
    offset += 1000;
    r.groups.push_back({e.llOffset, uint64_t(i * 10), 10, 0, 400000, e.bKey != FALSE});
  }
  spans = PlanSegments(r, 0, std::nullopt, 2);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[1].first_picture, 60u);
  spans = PlanSegments(r, 0, std::nullopt, 4);
  ASSERT_EQ(spans.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(spans[i].first_picture, 30 * i);
    EXPECT_EQ(spans[i].pictures, 30u);
    EXPECT_EQ(spans[i].start_byte, int64_t(3000 * i));
    EXPECT_EQ(spans[i].end_byte, i + 1 < 4 ? int64_t(3000 * (i + 1)) : -1);
  }
  // From a key group (a trim), to the run's end.
  spans = PlanSegments(r, 3000, 75, 4);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].start_byte, 3000);
  EXPECT_EQ(spans[0].first_picture, 30u);
  EXPECT_EQ(spans[1].first_picture, 60u);
  EXPECT_GE(DefaultJobs(), 1u);
  EXPECT_EQ(DefaultJobs(1u << 20), 1u);
  EXPECT_LE(DefaultJobs(2) * 2, std::max(2u, CpuCount()));
}

}  // namespace
