// The mux sink's parts on their own: the presentation clock, the walk to
// a sample's own picture, container names.
#include <gtest/gtest.h>

#include "io/mux_container.h"
#include "io/mux_timeline.h"
#include "io/sample_picture.h"

namespace {

// REFERENCE_TIME counts 100 ns units, so 10000 of them make a millisecond and kNominal is one
// picture at 25 per second.
constexpr REFERENCE_TIME ms = 10000;
constexpr REFERENCE_TIME kNominal = 40 * ms;

// When timed is false the test passes VFW_E_SAMPLE_TIME_NOT_SET, and flushBefore calls OnFlush
// just ahead of this picture.
struct In {
  bool timed;
  REFERENCE_TIME start, stop;
  bool flushBefore = false;
};
struct Out {
  REFERENCE_TIME start, duration;
};
struct TimelineCase {
  const char *name;
  std::vector<In> in;
  std::vector<Out> out;
};

class Timeline : public ::testing::TestWithParam<TimelineCase> {};

// One timeline takes all the pictures of a case in order, so each expected start depends on those
// before it.
TEST_P(Timeline, PlacesEveryPicture) {
  const TimelineCase &c = GetParam();
  ASSERT_EQ(c.in.size(), c.out.size());
  CMuxTimeline timeline;
  for (size_t i = 0; i < c.in.size(); ++i) {
    if (c.in[i].flushBefore) timeline.OnFlush();
    // No case expects -1, so an output that Place leaves unset fails the comparison.
    REFERENCE_TIME start = -1, duration = -1;
    timeline.Place(c.in[i].timed ? S_OK : VFW_E_SAMPLE_TIME_NOT_SET, c.in[i].start, c.in[i].stop, kNominal, &start,
                   &duration);
    EXPECT_EQ(start, c.out[i].start) << "picture " << i;
    EXPECT_EQ(duration, c.out[i].duration) << "picture " << i;
  }
  // The clock must stand at the end of the last picture, ready for one without a time.
  EXPECT_EQ(timeline.Next(), c.out.back().start + c.out.back().duration);
}

// Times are in file time, not stream time. In the case behind the filled clock, three untimed
// pictures fill 0 to 120 ms, so the one stamped 90 starts at 120 and the next, stamped 130, at
// 160. After a flush the stamps restart: with 80 ms already placed, stamp 0 lands at 80 and stamp
// 40 at 120.
const TimelineCase kTimelineCases[] = {
    {"timed_pictures_keep_their_times",
     {{true, 0, 40 * ms}, {true, 40 * ms, 90 * ms}, {true, 100 * ms, 130 * ms}},
     {{0, 40 * ms}, {40 * ms, 50 * ms}, {100 * ms, 30 * ms}}},
    {"a_first_picture_at_5_s_starts_the_file_at_0",
     {{true, 5000 * ms, 5040 * ms}, {true, 5040 * ms, 5080 * ms}},
     {{0, 40 * ms}, {40 * ms, 40 * ms}}},
    {"untimed_pictures_continue_at_the_nominal_duration",
     {{false, 0, 0}, {false, 0, 0}, {false, 0, 0}},
     {{0, kNominal}, {kNominal, kNominal}, {2 * kNominal, kNominal}}},
    {"a_timed_picture_after_untimed_ones_keeps_the_splitters_later_time",
     {{false, 0, 0}, {false, 0, 0}, {true, 100 * ms, 140 * ms}},
     {{0, kNominal}, {kNominal, kNominal}, {100 * ms, 40 * ms}}},
    {"a_timed_picture_behind_the_filled_clock_waits_for_the_previous_end",
     {{false, 0, 0}, {false, 0, 0}, {false, 0, 0}, {true, 90 * ms, 130 * ms}, {true, 130 * ms, 170 * ms}},
     {{0, kNominal}, {kNominal, kNominal}, {2 * kNominal, kNominal}, {120 * ms, 40 * ms}, {160 * ms, 40 * ms}}},
    {"a_picture_that_lasts_nothing_continues_the_clock",
     {{true, 0, 40 * ms}, {true, 40 * ms, 40 * ms}, {true, 40 * ms, 40 * ms}},
     {{0, 40 * ms}, {40 * ms, kNominal}, {80 * ms, kNominal}}},
    {"after_a_flush_the_restarted_clock_continues_where_the_last_picture_ended",
     {{true, 0, 40 * ms}, {true, 40 * ms, 80 * ms}, {true, 0, 40 * ms, true}, {true, 40 * ms, 80 * ms}},
     {{0, 40 * ms}, {40 * ms, 40 * ms}, {80 * ms, 40 * ms}, {120 * ms, 40 * ms}}},
    {"an_untimed_picture_after_a_flush_is_where_the_new_clock_starts",
     {{false, 0, 0}, {false, 0, 0, true}, {true, 40 * ms, 80 * ms}},
     {{0, kNominal}, {kNominal, kNominal}, {kNominal + 40 * ms, 40 * ms}}},
};

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Timeline, ::testing::ValuesIn(kTimelineCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(NominalPictureDuration, FollowsTheFrameRateAndFallsBackTo25) {
  EXPECT_EQ(NominalPictureDuration(25), 400000);
  // 10,000,000 / 30 is 333333.3, and the fraction is dropped.
  EXPECT_EQ(NominalPictureDuration(30), 333333);
  EXPECT_EQ(NominalPictureDuration(1), UNITS);
  EXPECT_EQ(NominalPictureDuration(0), 400000);
  EXPECT_EQ(NominalPictureDuration(0xFFFFFFFFu), 400000);  // a rate code below 4096 wraps
}

// A video sample: the header, then packets of the given types and sizes.
std::vector<BYTE> Sample(DWORD count, DWORD number, const std::vector<std::pair<WORD, DWORD>> &packets) {
  // Count and number are stored as given, with no check against the packets, so the same helper
  // can build samples that must be refused.
  std::vector<BYTE> s(VideoSampleHeader::kSize);
  VideoSampleHeader h;
  h.dwPictureCount = count;
  h.dwPictureNumber = number;
  h.dwFramesPerSecond = 25;
  h.Store(s.data());
  // Each packet is filled with its position, starting at 1, so a payload byte tells which packet
  // it came from.
  BYTE fill = 1;
  for (auto [type, size] : packets) {
    PacketHeader p;
    p.wPacketType = type;
    p.dwBlockSize = size;
    const size_t at = s.size();
    // Header and payload are appended together, then the header is stored over the front. The
    // place is kept as an offset because resize may move the buffer.
    s.resize(at + PacketHeader::kSize + size, fill++);
    p.Store(s.data() + at);
  }
  return s;
}

TEST(SamplePicture, IsTheGroupsVideoPacketOfItsNumber) {
  // Audio packets do not count; the third picture is the last packet.
  const auto s = Sample(3, 3, {{4099, 10}, {4097, 7}, {4100, 5}, {4098, 3}, {4101, 9}});
  SAMPLE_PICTURE picture;
  ASSERT_EQ(FindSamplePicture(s.data(), LONG(s.size()), &picture), S_OK);
  EXPECT_EQ(picture.wPacketType, 4101);
  EXPECT_EQ(picture.cbPayload, 9u);
  EXPECT_EQ(picture.pPayload, s.data() + s.size() - 9);
  EXPECT_EQ(picture.pPayload[0], 5) << "the fifth packet's bytes";
  EXPECT_EQ(picture.Header.dwFramesPerSecond, 25u);
  // Number 1 of 2 must stop at the first video packet although another follows.
  const auto first = Sample(2, 1, {{4099, 4}, {4100, 6}});
  ASSERT_EQ(FindSamplePicture(first.data(), LONG(first.size()), &picture), S_OK);
  EXPECT_EQ(picture.wPacketType, PACKET_KEY_PICTURE);
  EXPECT_EQ(picture.cbPayload, 4u);
}

TEST(SamplePicture, RefusesSamplesThatDoNotHoldTheirPicture) {
  struct Bad {
    const char *what;
    std::vector<BYTE> sample;
    LONG cut;  // bytes taken off the end
  };
  // Each sample breaks one rule. Number 3 with a count of 2 has three video packets, so only the
  // count can refuse it. Where 4097 stands between two video packets, just two count towards
  // number 3. A cut of 1 leaves 39 of the picture's 40 bytes.
  const Bad cases[] = {
      {"number 0", Sample(2, 0, {{4099, 4}, {4100, 4}}), 0},
      {"number past the count", Sample(2, 3, {{4099, 4}, {4100, 4}, {4100, 4}}), 0},
      {"fewer video packets than the number", Sample(3, 3, {{4099, 4}, {4097, 4}, {4100, 4}}), 0},
      {"the picture runs past the sample", Sample(2, 2, {{4099, 4}, {4100, 40}}), 1},
      {"an earlier packet runs past the sample", Sample(2, 2, {{4099, 40}, {4100, 4}}), 30},
      {"shorter than its header", Sample(1, 1, {}), 1},
  };
  for (const Bad &b : cases) {
    SAMPLE_PICTURE picture;
    // The cut shortens the length passed, not the vector, so the refusal has to come from the
    // length.
    EXPECT_EQ(FindSamplePicture(b.sample.data(), LONG(b.sample.size()) - b.cut, &picture), E_INVALIDARG) << b.what;
  }
}

// Case does not matter, and an unknown or empty name gives MUX_NONE. For a path only the last
// extension of the file name counts: clip.tar.mp4 is MP4, but the dot in dir.mkv/clip belongs to
// the folder, and a bare mkv has no extension.
TEST(ContainerNames, ByNameAndByExtension) {
  EXPECT_EQ(ContainerFromName("mkv"), MUX_MKV);
  EXPECT_EQ(ContainerFromName("MP4"), MUX_MP4);
  EXPECT_EQ(ContainerFromName("mov"), MUX_MOV);
  EXPECT_EQ(ContainerFromName("avi"), MUX_NONE);
  EXPECT_EQ(ContainerFromName(""), MUX_NONE);
  EXPECT_EQ(ContainerFromPath("out/clip.Mkv"), MUX_MKV);
  EXPECT_EQ(ContainerFromPath("clip.tar.mp4"), MUX_MP4);
  EXPECT_EQ(ContainerFromPath("clip.y4m"), MUX_NONE);
  EXPECT_EQ(ContainerFromPath("dir.mkv/clip"), MUX_NONE);
  EXPECT_EQ(ContainerFromPath("mkv"), MUX_NONE);
  EXPECT_STREQ(ContainerName(MUX_MOV), "mov");
}

}  // namespace
