// Every fixture exported through source, splitter and mux sink into each
// container, then read back by ffprobe and ffmpeg: the packets are the
// splitter's pictures with its times (untimed ones continuing the clock)
// and key flags, and ffmpeg decodes exactly the decoder's pictures.
#include <cmath>

#include "io/mux_timeline.h"
#include "io/sample_picture.h"
#include "tests/mux/mux_kit.h"

using namespace muxkit;

namespace {

struct Fixture {
  const char *recording;
  int width, height;  // as coded
  bool field;         // the decoder doubles each picture's lines
};

void PrintTo(const Fixture &f, std::ostream *os) { *os << f.recording; }

// yuv420p from ffmpeg against the decoder's YV12 (its chroma planes the
// other way round); in a field recording frame row 2r is field row r.
void ExpectSamePicture(const Bytes &ffmpeg, const Bytes &decoded, const Fixture &f, size_t index) {
  const size_t w = size_t(f.width), h = size_t(f.height), frameH = f.field ? h * 2 : h;
  ASSERT_EQ(ffmpeg.size(), w * h * 3 / 2);
  ASSERT_EQ(decoded.size(), w * frameH * 3 / 2) << "picture " << index;
  struct Plane {
    size_t ffmpegAt, decodedAt, width, rows;
  };
  const size_t y = w * h, frameY = w * frameH;
  const Plane planes[] = {{0, 0, w, h},
                          {y, frameY + frameY / 4, w / 2, h / 2},  // U: second in yuv420p, third in YV12
                          {y + y / 4, frameY, w / 2, h / 2}};
  for (const Plane &p : planes) {
    for (size_t r = 0; r < p.rows; ++r) {
      const uint8_t *a = ffmpeg.data() + p.ffmpegAt + r * p.width;
      const uint8_t *b = decoded.data() + p.decodedAt + (f.field ? 2 * r : r) * p.width;
      ASSERT_TRUE(std::equal(a, a + p.width, b)) << "picture " << index << ", plane at " << p.ffmpegAt << ", row " << r;
    }
  }
}

// The times the export should carry, worked out from the splitter's
// samples: a timed picture keeps its time, an untimed one starts where the
// previous picture ended and lasts the frame rate's picture duration.
struct Expected {
  double start, duration;
};
std::vector<Expected> ExpectedTimes(const std::vector<Seen> &samples, DWORD fps) {
  std::vector<Expected> out;
  REFERENCE_TIME next = 0;
  for (const Seen &s : samples) {
    REFERENCE_TIME start = next, duration = UNITS / fps;
    if (s.hrTime == S_OK && s.stop > s.start) {
      start = std::max(s.start, next);
      duration = s.stop - s.start;
    }
    next = start + duration;
    out.push_back({double(start) / UNITS, double(duration) / UNITS});
  }
  return out;
}

double Seconds(const nlohmann::json &v) { return std::stod(v.get<std::string>()); }

class ExportFixture : public ::testing::TestWithParam<Fixture> {};

TEST_P(ExportFixture, EveryContainerHoldsTheSplitterPicturesAsTheDecoderShowsThem) {
  const Fixture f = GetParam();
  const std::string recording = DataPath(f.recording);
  const auto samples = SplitterPictures(recording);
  ASSERT_FALSE(samples.empty());
  const auto decoded = DecodedPictures(recording);
  ASSERT_EQ(decoded.size(), samples.size()) << "the decoder makes one picture of each sample";
  SAMPLE_PICTURE first;
  ASSERT_EQ(FindSamplePicture(samples[0].data.data(), LONG(samples[0].data.size()), &first), S_OK);
  const DWORD fps = first.Header.dwFramesPerSecond;
  ASSERT_EQ(fps, 25u);
  const auto expected = ExpectedTimes(samples, fps);

  for (MUX_CONTAINER container : {MUX_MKV, MUX_MP4, MUX_MOV}) {
    SCOPED_TRACE(ContainerName(container));
    const std::string out = ScratchPath(std::string(f.recording) + "." + ContainerName(container));
    std::string reason;
    ASSERT_EQ(Export(recording, out, container, &reason), S_OK) << reason;
    // Matroska keeps milliseconds; MP4 and MOV 90 kHz ticks.
    const double tick = container == MUX_MKV ? 0.001 : 1.0 / 90000;

    const auto probe = Probe(out, "-show_entries stream=codec_name,width,height,sample_aspect_ratio,display_aspect_ratio,"
                                  "avg_frame_rate,r_frame_rate:format=duration:packet=pts_time,dts_time,duration_time,flags");
    ASSERT_FALSE(probe.is_discarded());
    const auto &stream = probe["streams"][0];
    EXPECT_EQ(stream["codec_name"], std::string(f.recording).rfind("h264", 0) == 0 ? "h264" : "mpeg4");
    EXPECT_EQ(stream["width"], f.width);
    EXPECT_EQ(stream["height"], f.height);
    const double end = expected.back().start + expected.back().duration;
    if (container == MUX_MKV) {
      // Matroska stores the frame rate; MP4 and MOV give it as pictures
      // over the duration, which the splitter's clock corrections stretch.
      EXPECT_EQ(stream["avg_frame_rate"], "25/1");
      EXPECT_EQ(stream["r_frame_rate"], "25/1");
    } else {
      const std::string rate = stream["avg_frame_rate"];
      const double value = std::stod(rate.substr(0, rate.find('/'))) / std::stod(rate.substr(rate.find('/') + 1));
      EXPECT_NEAR(value, double(samples.size()) / end, 0.01) << rate;
    }
    if (f.field) {
      // Shown at the decoder's frame size: twice the coded height.
      EXPECT_EQ(stream["sample_aspect_ratio"], "1:2");
      EXPECT_EQ(stream["display_aspect_ratio"], "11:9");
    } else {
      EXPECT_TRUE(!stream.contains("sample_aspect_ratio") || stream["sample_aspect_ratio"] == "1:1" ||
                  stream["sample_aspect_ratio"] == "0:1")
          << stream["sample_aspect_ratio"];
    }
    const auto &packets = probe["packets"];
    ASSERT_EQ(packets.size(), samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
      const bool key = PacketTypeOf(samples[i]) == PACKET_KEY_PICTURE;
      EXPECT_EQ(packets[i]["flags"].get<std::string>()[0] == 'K', key) << "packet " << i;
      EXPECT_NEAR(Seconds(packets[i]["pts_time"]), expected[i].start, tick / 2 + 1e-9) << "packet " << i;
      EXPECT_EQ(packets[i]["pts_time"], packets[i]["dts_time"]) << "packet " << i;
      // MP4 and MOV keep the time to the next picture as a duration.
      const double duration = container == MUX_MKV || i + 1 == samples.size()
                                  ? expected[i].duration
                                  : expected[i + 1].start - expected[i].start;
      EXPECT_NEAR(Seconds(packets[i]["duration_time"]), duration, tick) << "packet " << i;
    }
    EXPECT_NEAR(Seconds(probe["format"]["duration"]), end, tick);

    const auto pictures = FfmpegPictures(out, f.width, f.height);
    ASSERT_EQ(pictures.size(), decoded.size());
    for (size_t i = 0; i < pictures.size(); ++i) ASSERT_NO_FATAL_FAILURE(ExpectSamePicture(pictures[i], decoded[i], f, i));
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ExportFixture,
                         ::testing::Values(Fixture{"h264_704x576.urvo", 704, 576, false},
                                           Fixture{"h264_704x288_field.urvo", 704, 288, true},
                                           Fixture{"h264_704x576_damaged.urvo", 704, 576, false},
                                           Fixture{"mpeg4_352x288.urvo", 352, 288, false},
                                           Fixture{"mpeg4_352x240.urvo", 352, 240, false},
                                           Fixture{"mpeg4_176x144.urvo", 176, 144, false},
                                           Fixture{"mpeg4_704x288_field.urvo", 704, 288, true}),
                         [](const auto &info) {
                           std::string name = info.param.recording;
                           return name.substr(0, name.find('.'));
                         });

// Players seek in the export: ffmpeg asked to start at 1 s (picture 25,
// between key pictures 20 and 30) finds the key picture before it through
// the container's index and shows picture 25 first.
TEST(ExportSeeking, FfmpegStartsAtTheAskedPicture) {
  const Fixture f{"h264_704x576.urvo", 704, 576, false};
  const auto decoded = DecodedPictures(DataPath(f.recording));
  ASSERT_EQ(decoded.size(), 50u);
  for (MUX_CONTAINER container : {MUX_MKV, MUX_MP4}) {
    SCOPED_TRACE(ContainerName(container));
    const std::string out = ScratchPath(std::string("seek.") + ContainerName(container));
    std::string reason;
    ASSERT_EQ(Export(DataPath(f.recording), out, container, &reason), S_OK) << reason;
    const auto pictures = FfmpegPictures(out, f.width, f.height, "-ss 1.0");
    ASSERT_EQ(pictures.size(), 25u);
    ASSERT_NO_FATAL_FAILURE(ExpectSamePicture(pictures[0], decoded[25], f, 25));
    ASSERT_NO_FATAL_FAILURE(ExpectSamePicture(pictures[24], decoded[49], f, 49));
  }
}

struct Packet {
  std::string flags;
  long size;
  double pts;
};
std::vector<Packet> Packets(const std::string &path) {
  std::vector<Packet> out;
  const auto probe = Probe(path, "-show_entries packet=pts_time,size,flags");
  for (const auto &p : probe["packets"])
    out.push_back({p["flags"], std::stol(p["size"].get<std::string>()), Seconds(p["pts_time"])});
  return out;
}

// A run over a byte range that starts at a key group gives exactly the
// slice of the whole run that the range holds: the same packets, the same
// pictures, the same spacing in time, starting at 0.
TEST(ExportByteRange, FromAKeyGroupIsTheMatchingSliceOfTheWholeRun) {
  const Fixture f{"h264_704x576.urvo", 704, 576, false};
  const std::string recording = DataPath(f.recording);
  const auto groups = Groups(recording);
  ASSERT_EQ(groups.size(), 10u);
  const std::string whole = ScratchPath("whole.mkv");
  std::string reason;
  ASSERT_EQ(Export(recording, whole, MUX_MKV, &reason), S_OK) << reason;
  const auto wholePackets = Packets(whole);
  const auto wholePictures = FfmpegPictures(whole, f.width, f.height);
  ASSERT_EQ(wholePackets.size(), 50u);

  struct Range {
    size_t firstGroup, endGroup;  // endGroup == groups.size(): to the end
  };
  for (const Range r : {Range{2, 10}, Range{4, 8}, Range{0, 2}}) {
    SCOPED_TRACE("groups " + std::to_string(r.firstGroup) + " to " + std::to_string(r.endGroup));
    ASSERT_TRUE(groups[r.firstGroup].key);
    const LONGLONG begin = groups[r.firstGroup].offset;
    const LONGLONG end = r.endGroup == groups.size() ? CByteRange::OPEN_END : groups[r.endGroup].offset;
    size_t firstPicture = 0, count = 0;
    for (size_t g = 0; g < r.endGroup; ++g) (g < r.firstGroup ? firstPicture : count) += groups[g].pictures;

    const std::string part = ScratchPath("part" + std::to_string(r.firstGroup) + ".mkv");
    ASSERT_EQ(Export(recording, part, MUX_MKV, &reason, begin, end), S_OK) << reason;
    const auto packets = Packets(part);
    ASSERT_EQ(packets.size(), count);
    for (size_t i = 0; i < count; ++i) {
      const Packet &want = wholePackets[firstPicture + i];
      EXPECT_EQ(packets[i].flags, want.flags) << i;
      EXPECT_EQ(packets[i].size, want.size) << i;
      EXPECT_NEAR(packets[i].pts, want.pts - wholePackets[firstPicture].pts, 0.0015) << i;
    }
    const auto pictures = FfmpegPictures(part, f.width, f.height);
    ASSERT_EQ(pictures.size(), count);
    for (size_t i = 0; i < count; ++i) ASSERT_TRUE(pictures[i] == wholePictures[firstPicture + i]) << "picture " << i;
  }
}

}  // namespace
