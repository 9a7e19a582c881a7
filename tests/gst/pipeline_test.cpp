// The plugin in whole pipelines: its registration, the pictures of every
// fixture through the libav decoders and through urvodec against
// urvo-play's, the times playbin sees, discovery, seeking, damage and bad
// input.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "gst/picture_output.h"
#include "gst/recording_probe.h"
#include "tests/gst/pipeline_kit.h"

using gsttest::Bytes;
using gsttest::DataPath;
using gsttest::ReadFile;
using gsttest::Scratch;

namespace {

// For a field recording, height counts the lines after doubling, so the coded pictures have half
// of it: height 576 means 288 coded lines.
struct Fixture {
  std::string name;
  int width, height;  // as urvo-play delivers the pictures
  bool h264;
  bool field;
};

// Every recording in tests/data that carries video.
std::vector<Fixture> VideoFixtures() {
  std::vector<Fixture> fixtures;
  for (const auto &entry : std::filesystem::directory_iterator(URVO_DATA_DIR)) {
    if (entry.path().extension() != ".urvo") continue;
    const Bytes bytes = ReadFile(entry.path().string());
    // Load is given no size, so each .urvo file in the folder must hold at least a whole header.
    const StreamFileHeader h = StreamFileHeader::Load(bytes.data());
    if (h.wStreamType == STREAM_AUDIO) continue;
    const PictureGeometry g = DerivePictureGeometry(h);
    fixtures.push_back({entry.path().filename().string(), int(g.lDecodedWidth), int(g.lDecodedHeight),
                        h.dwFileCode == FILECODE_H264, g.bFieldMode});
  }
  // Directory iteration has no defined order; sorting makes each run visit the fixtures in the
  // same sequence.
  std::sort(fixtures.begin(), fixtures.end(), [](const Fixture &a, const Fixture &b) { return a.name < b.name; });
  return fixtures;
}

// Scans the folder anew on each call and returns a copy. An unknown name throws, which GoogleTest
// reports as a failure of the running test.
Fixture FixtureNamed(const std::string &name) {
  for (const Fixture &f : VideoFixtures())
    if (f.name == name) return f;
  throw std::runtime_error("no fixture " + name);
}

// Raw I420 or YV12 pictures of w x coded_h as GStreamer lays them out
// (rows at its strides) into urvo-play's packed YV12 (Y, V, U), doubling
// field lines by the decoder's rule when `field`.
Bytes RawToPlayerYV12(const Bytes &raw, GstVideoFormat format, int w, int coded_h, bool field) {
  // The info supplies the default plane offsets, the strides and the frame size for this format
  // and size, so padding at the end of rows needs no special case below.
  GstVideoInfo info;
  gst_video_info_set_format(&info, format, guint(w), guint(coded_h));
  // offset and stride are indexed by plane in memory order. I420 keeps U in plane 1 and V in plane
  // 2, YV12 the other way round; 3 - iu gives the plane that is left.
  const int iu = format == GST_VIDEO_FORMAT_I420 ? 1 : 2, iv = 3 - iu;
  const size_t cw = size_t(w) / 2, ch = size_t(coded_h) / 2;
  Bytes out;
  // Takes whole frames only; an incomplete one at the end is dropped, and the comparison with the
  // player's output then fails on the length.
  for (size_t at = 0; at + info.size <= raw.size(); at += info.size) {
    const uint8_t *frame = raw.data() + at;
    Bytes packed;
    auto plane = [&](int i, size_t width, size_t rows) {
      for (size_t r = 0; r < rows; ++r) {
        // Steps by the stride but copies only width bytes, which leaves the padding out.
        const uint8_t *row = frame + info.offset[i] + r * size_t(info.stride[i]);
        packed.insert(packed.end(), row, row + width);
      }
    };
    plane(0, size_t(w), size_t(coded_h));
    plane(iv, cw, ch);
    plane(iu, cw, ch);
    if (!field) {
      out.insert(out.end(), packed.begin(), packed.end());
      continue;
    }
    // Each plane is doubled by itself, so that no line is combined with one of the next plane.
    // Offsets in the result are twice those in the source: for 704x288, V starts at 202752 in
    // packed and at 405504 in doubled, U at 253440 and 506880.
    const size_t luma = size_t(w) * coded_h, chroma = luma / 4;
    Bytes doubled(packed.size() * 2);
    DoubleFieldPlane(packed.data(), doubled.data(), size_t(w), size_t(coded_h));
    DoubleFieldPlane(packed.data() + luma, doubled.data() + luma * 2, cw, ch);
    DoubleFieldPlane(packed.data() + luma + chroma, doubled.data() + luma * 2 + chroma * 2, cw, ch);
    out.insert(out.end(), doubled.begin(), doubled.end());
  }
  return out;
}

// Bottom-up rows (the decoder filter's default RGB) into top-down.
Bytes FlipPictures(const Bytes &data, size_t row, size_t rows) {
  // Reverses the rows within each picture and keeps the order of the pictures: with 576 rows, row
  // 0 comes from row 575. The same call turns either row order into the other.
  Bytes out(data.size());
  const size_t picture = row * rows;
  for (size_t at = 0; at + picture <= data.size(); at += picture)
    for (size_t r = 0; r < rows; ++r)
      std::memcpy(out.data() + at + r * row, data.data() + at + (rows - 1 - r) * row, row);
  return out;
}

// The tail starts with the element that takes the demuxer's video. The demuxer's pad appears only
// once data flows, so gst_parse_launch completes this link later, while the pipeline runs.
std::string Launch(const std::string &tail, const Fixture &f) {
  return "filesrc location=" + DataPath(f.name) + " ! urvodemux ! " + tail;
}

// The demuxer's caps are complete enough for the libav decoders without a
// parser; with one between they give the same pictures.
TEST(Pictures, LibavDecodersGiveThePlayersPicturesWithAndWithoutAParser) {
  for (const Fixture &f : VideoFixtures()) {
    // PlayerOutput appends the output path to the arguments, which is why they end in -o. The
    // reference stays valid while later calls add entries, because a std::map doesn't move its
    // elements.
    const Bytes &expected = gsttest::PlayerOutput(f.name, "-f yv12 -o");
    // Without this check, a player and a pipeline that both produced nothing would compare as
    // equal.
    ASSERT_FALSE(expected.empty()) << f.name;
    const char *decoder = f.h264 ? "avdec_h264" : "avdec_mpeg4";
    const char *parser = f.h264 ? "h264parse" : "mpeg4videoparse";
    for (bool with_parser : {false, true}) {
      const std::string out = Scratch("lav.yuv");
      // The file is overwritten on each pass, so it has to be read back before the next pipeline
      // runs.
      const std::string chain = (with_parser ? std::string(parser) + " ! " : std::string()) + decoder +
                                " ! video/x-raw,format=I420 ! filesink location=" + out;
      const gsttest::RunResult r = gsttest::RunLaunch(Launch(chain, f));
      ASSERT_TRUE(r.eos) << f.name << " " << chain << (r.errors.empty() ? "" : r.errors[0]);
      // These decoders give field recordings at their coded height, so a fixture of height 576 is
      // read as 288 lines and doubled during the conversion.
      const int coded_h = f.field ? f.height / 2 : f.height;
      EXPECT_TRUE(RawToPlayerYV12(ReadFile(out), GST_VIDEO_FORMAT_I420, f.width, coded_h, f.field) == expected)
          << f.name << " through " << chain;
    }
  }
}

// urvodec in every format it offers, pulled and pushed (filesrc behind a
// queue pushes, in buffers that cut groups anywhere).
TEST(Pictures, UrvodecGivesThePlayersPicturesByteForByte) {
  for (const Fixture &f : VideoFixtures()) {
    const Bytes &expected = gsttest::PlayerOutput(f.name, "-f yv12 -o");
    // The text follows the file location directly, so it may set a filesrc property before it adds
    // an element. The empty one leaves the demuxer next to filesrc, where it can pull.
    for (const char *source : {"", " blocksize=1000 ! queue"}) {
      const std::string out = Scratch("dec.yuv");
      const std::string pipeline = "filesrc location=" + DataPath(f.name) + source +
                                   " ! urvodemux ! urvodec ! video/x-raw,format=YV12 ! filesink location=" + out;
      const gsttest::RunResult r = gsttest::RunLaunch(pipeline);
      ASSERT_TRUE(r.eos) << pipeline << (r.errors.empty() ? "" : r.errors[0]);
      // urvodec delivers field recordings with their lines already doubled, hence the full height
      // and no doubling here.
      EXPECT_TRUE(RawToPlayerYV12(ReadFile(out), GST_VIDEO_FORMAT_YV12, f.width, f.height, false) == expected)
          << pipeline;
    }
  }
}

TEST(Pictures, UrvodecsOtherFormatsAreThePlayers) {
  const Fixture f = FixtureNamed("h264_704x288_field.urvo");  // field mode: the doubling in every layout
  const size_t w = size_t(f.width), h = size_t(f.height);
  struct Case {
    const char *format;
    const char *player;
    size_t pixel;  // bytes per pixel of a packed RGB layout; 0 when not flipped
  } cases[] = {{"UYVY", "uyvy", 0}, {"BGRx", "rgb32", 4}, {"BGR", "rgb24", 3}, {"RGB16", "rgb565", 2}};
  // The sink's file is compared without removing padding. That works because rows at this width
  // are multiples of four bytes, which GStreamer doesn't pad: 704 pixels take 2112 bytes in BGR
  // and 1408 in RGB16.
  for (const Case &c : cases) {
    // The player writes raw RGB top row first unless asked for the bitmap order.
    Bytes expected = gsttest::PlayerOutput(f.name, std::string("-f ") + c.player + (c.pixel ? " --bottom-up" : "") + " -o");
    // The player was asked for bottom-up rows here, while urvodec writes the top row first. UYVY
    // has pixel 0 and is compared as it comes.
    if (c.pixel) expected = FlipPictures(expected, w * c.pixel, h);
    const std::string out = Scratch("dec.raw");
    const gsttest::RunResult r =
        gsttest::RunLaunch(Launch(std::string("urvodec ! video/x-raw,format=") + c.format + " ! filesink location=" + out, f));
    ASSERT_TRUE(r.eos) << c.format;
    EXPECT_TRUE(ReadFile(out) == expected) << c.format;
  }
  // I420 is the YV12 picture with its chroma planes swapped.
  const std::string out = Scratch("dec.i420");
  // Ends in EOS or fails here, so the file read next is complete.
  ASSERT_TRUE(gsttest::RunLaunch(Launch("urvodec ! video/x-raw,format=I420 ! filesink location=" + out, f)).eos);
  EXPECT_TRUE(RawToPlayerYV12(ReadFile(out), GST_VIDEO_FORMAT_I420, f.width, f.height, false) ==
              gsttest::PlayerOutput(f.name, "-f yv12 -o"));
}

// The times urvo-play's splitter gives, with untimed pictures continued
// from the previous end at the picture duration.
std::vector<std::pair<GstClockTime, GstClockTime>> ExpectedTimes(const std::string &recording) {
  // The splitter's list is CSV text; the output path that PlayerOutput appends becomes the
  // argument of --timestamps.
  const Bytes &csv = gsttest::PlayerOutput(recording, "--timestamps");
  std::istringstream in(std::string(csv.begin(), csv.end()));
  std::string line;
  std::vector<std::pair<GstClockTime, GstClockTime>> times;
  GstClockTime next = 0;
  // Drops the line with the column titles.
  std::getline(in, line);
  while (std::getline(in, line)) {
    if (line.rfind("video,", 0) != 0) continue;
    std::vector<std::string> fields;
    std::stringstream ss(line);
    for (std::string field; std::getline(ss, field, ',');) fields.push_back(field);
    GstClockTime start, duration;
    // An untimed picture has a dash for its start. It begins where the previous picture ended, or
    // at 0 if it is the first, and lasts 40 ms.
    if (fields[2] == "-") {
      start = next;
      duration = 40 * GST_MSECOND;
    } else {
      // Columns 2 and 3 are start and end in units of 100 ns, hence the factor to nanoseconds. A
      // start of 400000 and an end of 800000 give a picture at 40 ms that lasts 40 ms.
      start = GstClockTime(std::stoll(fields[2])) * 100;
      duration = GstClockTime(std::stoll(fields[3])) * 100 - start;
    }
    times.emplace_back(start, duration);
    // Also set after timed pictures, so that an untimed one following them continues from their
    // end.
    next = start + duration;
  }
  return times;
}

// Runs on the streaming thread for each buffer that reaches the sink. The vector has no lock; the
// test reads it after RunToEnd has brought the pipeline to NULL, when streaming has ended.
void CollectTimes(GstElement *, GstBuffer *buffer, GstPad *, gpointer data) {
  static_cast<std::vector<std::pair<GstClockTime, GstClockTime>> *>(data)->emplace_back(GST_BUFFER_PTS(buffer),
                                                                                       GST_BUFFER_DURATION(buffer));
}

// deep-element-added also reports elements inside nested bins, which is where playbin puts the
// demuxer it picks. The factory is borrowed, so it isn't released here.
void NoteFactory(GstBin *, GstBin *, GstElement *element, gpointer data) {
  GstElementFactory *factory = gst_element_get_factory(element);
  if (factory) static_cast<std::vector<std::string> *>(data)->push_back(GST_OBJECT_NAME(factory));
}

TEST(Playbin, ReachesEosWithThePicturesAndTimesOfTheSplitter) {
  for (const Fixture &f : VideoFixtures()) {
    GstElement *playbin = gst_element_factory_make("playbin", nullptr);
    GstElement *sink = gst_element_factory_make("fakesink", nullptr);
    ASSERT_TRUE(playbin && sink);
    // sync off lets the pictures through as fast as they are decoded. fakesink emits handoff only
    // with signal-handoffs on, so without it times would stay empty.
    g_object_set(sink, "sync", FALSE, "signal-handoffs", TRUE, nullptr);
    std::vector<std::pair<GstClockTime, GstClockTime>> times;
    g_signal_connect(sink, "handoff", G_CALLBACK(CollectTimes), &times);
    std::vector<std::string> factories;
    g_signal_connect(playbin, "deep-element-added", G_CALLBACK(NoteFactory), &factories);
    gchar *uri = gst_filename_to_uri(DataPath(f.name).c_str(), nullptr);
    // playbin takes over the sink's floating reference, so releasing playbin at the end of the
    // loop releases the sink too.
    g_object_set(playbin, "uri", uri, "video-sink", sink, nullptr);
    g_free(uri);
    const gsttest::RunResult r = gsttest::RunToEnd(playbin);
    EXPECT_TRUE(r.eos) << f.name << (r.errors.empty() ? "" : r.errors[0]);
    EXPECT_TRUE(r.errors.empty()) << f.name;
    // No element is named in this test, so finding urvodemux shows that playbin recognised the
    // recording and chose the demuxer itself.
    EXPECT_NE(std::find(factories.begin(), factories.end(), "urvodemux"), factories.end()) << f.name;
    // Start times are the demuxer's own; decoders recompute durations from
    // the frame rate, so the splitter's shortened pictures are checked at
    // the demuxer (Harness, DemuxAdapter) instead.
    std::vector<GstClockTime> starts, expected;
    for (const auto &t : times) starts.push_back(t.first);
    for (const auto &t : ExpectedTimes(f.name)) expected.push_back(t.first);
    // Comparing whole lists checks the number of pictures along with their start times.
    EXPECT_EQ(starts, expected) << f.name;
    gst_object_unref(playbin);
  }
}

// A paused pipeline ending in an appsink, for seeks.
class Seeking : public ::testing::Test {
 protected:
  // Builds the pipeline and returns once the sink holds the first picture. A failed ASSERT leaves
  // only this method, not the calling test.
  void Open(const std::string &decoder) {
    const std::string description = "filesrc location=" + DataPath("h264_704x576.urvo") + " ! urvodemux name=demux ! " +
                                    decoder + " ! appsink name=out sync=false";
    GError *error = nullptr;
    pipeline_ = gst_parse_launch(description.c_str(), &error);
    // gst_parse_launch can set an error and still return a pipeline, so the error is freed in
    // either case and the pointer decides.
    g_clear_error(&error);
    ASSERT_NE(pipeline_, nullptr);
    // Returns a reference of its own, which TearDown gives back.
    sink_ = gst_bin_get_by_name(GST_BIN(pipeline_), "out");
    gst_element_set_state(pipeline_, GST_STATE_PAUSED);
    // Going to PAUSED completes in the background; SUCCESS means that the sink has prerolled and
    // the pipeline can take queries and seeks.
    ASSERT_EQ(gst_element_get_state(pipeline_, nullptr, nullptr, 10 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);
  }
  // Copes with an Open that stopped halfway. The pipeline must be in NULL before its last
  // reference goes. The pointers aren't cleared, so a test that calls this itself has to do that.
  void TearDown() override {
    if (sink_) gst_object_unref(sink_);
    if (pipeline_) {
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      gst_object_unref(pipeline_);
    }
  }
  // The first picture after a flushing seek: its time and YV12 bytes.
  std::pair<GstClockTime, Bytes> SeekAndPreroll(GstSeekFlags flags, gint64 target, bool i420) {
    // EXPECT instead of ASSERT, because ASSERT can't be used in a function that returns a value.
    EXPECT_TRUE(gst_element_seek_simple(pipeline_, GST_FORMAT_TIME, GstSeekFlags(GST_SEEK_FLAG_FLUSH | flags), target));
    // The flush throws away the picture the sink held, so the state change is pending again until
    // the first picture after the seek arrives.
    EXPECT_EQ(gst_element_get_state(pipeline_, nullptr, nullptr, 10 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);
    GstSample *sample = gst_app_sink_try_pull_preroll(GST_APP_SINK(sink_), 10 * GST_SECOND);
    // A missing picture is returned as no time and no bytes, which makes the caller's comparisons
    // fail.
    if (!sample) return {GST_CLOCK_TIME_NONE, {}};
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_READ);
    // Copied, since the mapped memory may not be used after the unmap and the sample is released
    // below.
    Bytes bytes(map.data, map.data + map.size);
    gst_buffer_unmap(buffer, &map);
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    gst_sample_unref(sample);
    if (i420) bytes = RawToPlayerYV12(bytes, GST_VIDEO_FORMAT_I420, 704, 576, false);
    return {pts, bytes};
  }
  // Cuts one picture out of the player's packed output. A picture takes 704 * 576 * 3 / 2 = 608256
  // bytes, so picture 25 starts at byte 15206400.
  static Bytes PlayerPicture(size_t index) {
    const Bytes &all = gsttest::PlayerOutput("h264_704x576.urvo", "-f yv12 -o");
    const size_t size = 704 * 576 * 3 / 2;
    return Bytes(all.begin() + long(index * size), all.begin() + long((index + 1) * size));
  }

  GstElement *pipeline_ = nullptr;
  GstElement *sink_ = nullptr;
};

TEST_F(Seeking, QueriesGiveDurationSeekabilityAndConversions) {
  Open("urvodec ! video/x-raw,format=YV12");
  gint64 duration = 0;
  ASSERT_TRUE(gst_element_query_duration(pipeline_, GST_FORMAT_TIME, &duration));
  // 50 pictures of 40 ms each.
  EXPECT_EQ(duration, 2 * GST_SECOND);
  GstQuery *query = gst_query_new_seeking(GST_FORMAT_TIME);
  ASSERT_TRUE(gst_element_query(pipeline_, query));
  gboolean seekable = FALSE;
  gint64 start = -1, end = -1;
  gst_query_parse_seeking(query, nullptr, &seekable, &start, &end);
  gst_query_unref(query);
  EXPECT_TRUE(seekable);
  EXPECT_EQ(start, 0);
  EXPECT_EQ(end, 2 * GST_SECOND);
  // Group 1 starts at byte 8616 and at picture 5 (0.2 s).
  GstElement *demux = gst_bin_get_by_name(GST_BIN(pipeline_), "demux");
  GstPad *pad = gst_element_get_static_pad(demux, "video_0");
  ASSERT_NE(pad, nullptr);
  gint64 value = 0;
  // Byte 8716 lies inside group 1, and the answer is the start of that group, not a time in
  // proportion to the offset.
  EXPECT_TRUE(gst_pad_query_convert(pad, GST_FORMAT_BYTES, 8616 + 100, GST_FORMAT_TIME, &value));
  EXPECT_EQ(value, 200 * GST_MSECOND);
  // 210 ms falls within picture 5, which runs from 200 to 240 ms; the answer is again the first
  // byte of its group.
  EXPECT_TRUE(gst_pad_query_convert(pad, GST_FORMAT_TIME, 210 * GST_MSECOND, GST_FORMAT_BYTES, &value));
  EXPECT_EQ(value, 8616);
  gint64 position = -1;
  // In PAUSED the sink holds on to the first picture, so the position is still that of picture 0.
  EXPECT_TRUE(gst_pad_query_position(pad, GST_FORMAT_TIME, &position));
  EXPECT_EQ(position, 0);
  gst_object_unref(pad);
  gst_object_unref(demux);
}

// Key pictures every 0.4 s (pictures 0, 10, 20, ...). An accurate seek
// shows the target picture itself; a key-unit seek the key picture the
// snap flags choose.
TEST_F(Seeking, FirstPictureAfterASeekIsTheOneTheFlagsAskFor) {
  // picture is the expected index, and its time is index * 40 ms. Around 1.32 s, which is picture
  // 33, the key pictures are 30 at 1.2 s and 40 at 1.6 s. For 1.5 s the nearer one is 40, 0.1 s
  // away against 0.3 s.
  struct Case {
    const char *what;
    GstSeekFlags flags;
    gint64 target;
    size_t picture;
  } cases[] = {
      {"accurate to 50 %", GST_SEEK_FLAG_ACCURATE, 1000 * GST_MSECOND, 25},
      {"accurate to 1.32 s", GST_SEEK_FLAG_ACCURATE, 1320 * GST_MSECOND, 33},
      {"key unit before 1.32 s", GstSeekFlags(GST_SEEK_FLAG_KEY_UNIT | GST_SEEK_FLAG_SNAP_BEFORE), 1320 * GST_MSECOND, 30},
      {"key unit after 1.32 s", GstSeekFlags(GST_SEEK_FLAG_KEY_UNIT | GST_SEEK_FLAG_SNAP_AFTER), 1320 * GST_MSECOND, 40},
      {"key unit nearest 1.5 s", GstSeekFlags(GST_SEEK_FLAG_KEY_UNIT | GST_SEEK_FLAG_SNAP_NEAREST), 1500 * GST_MSECOND, 40},
      {"back to the start", GST_SEEK_FLAG_ACCURATE, 0, 0},
  };
  // The second chain shows that the result doesn't depend on urvodec. Picture 25 is no key
  // picture, so decoding has to begin at an earlier one and the pictures before the target must
  // not reach the sink.
  for (const char *decoder : {"urvodec ! video/x-raw,format=YV12", "avdec_h264 ! video/x-raw,format=I420"}) {
    Open(decoder);
    const bool i420 = std::strstr(decoder, "I420") != nullptr;
    // All seeks of a chain run on one pipeline, so each starts from where the last one left it;
    // the final one goes backwards from picture 40 to 0.
    for (const Case &c : cases) {
      const auto [pts, bytes] = SeekAndPreroll(c.flags, c.target, i420);
      EXPECT_EQ(pts, c.picture * 40 * GST_MSECOND) << decoder << ": " << c.what;
      EXPECT_TRUE(bytes == PlayerPicture(c.picture)) << decoder << ": " << c.what;
    }
    // Open overwrites both pointers, so the old pipeline is shut down first.
    TearDown();
    // Cleared because the fixture calls TearDown once more after the test and would otherwise
    // release the same objects twice.
    pipeline_ = sink_ = nullptr;
  }
}

TEST_F(Seeking, ASeekWithAStopEndsThere) {
  Open("urvodec ! video/x-raw,format=YV12");
  // The stop is exclusive: picture 19 starts at 760 ms and is the last, as picture 20 would start
  // at 800 ms. The seek is made while paused, and playing starts after it.
  ASSERT_TRUE(gst_element_seek(pipeline_, 1.0, GST_FORMAT_TIME, GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                               GST_SEEK_TYPE_SET, 400 * GST_MSECOND, GST_SEEK_TYPE_SET, 800 * GST_MSECOND));
  gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  std::vector<GstClockTime> times;
  // A null sample means either EOS or ten seconds without a picture; the check after the loop
  // tells them apart.
  while (GstSample *sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), 10 * GST_SECOND)) {
    times.push_back(GST_BUFFER_PTS(gst_sample_get_buffer(sample)));
    gst_sample_unref(sample);
  }
  EXPECT_TRUE(gst_app_sink_is_eos(GST_APP_SINK(sink_)));
  std::vector<GstClockTime> expected;
  for (int i = 10; i < 20; ++i) expected.push_back(GstClockTime(i) * 40 * GST_MSECOND);
  EXPECT_EQ(times, expected);
}

// The damaged recording plays to its end; each skip is a warning naming
// the file and the place, and the first picture after it is DISCONT.
TEST(Damage, DamagedRecordingPlaysToEosWithWarningsAndDiscont) {
  const std::string path = DataPath("h264_704x576_damaged.urvo");
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch(("filesrc location=" + path + " ! urvodemux ! appsink name=out sync=false").c_str(), &error);
  g_clear_error(&error);
  ASSERT_NE(pipeline, nullptr);
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  // Both lists hold positions in the delivered sequence, which differ from the recording's picture
  // numbers once a group has been skipped.
  std::vector<size_t> discont, keys;
  size_t count = 0;
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  while (GstSample *sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND)) {
    GstBuffer *b = gst_sample_get_buffer(sample);
    if (GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DISCONT)) discont.push_back(count);
    if (!GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT)) keys.push_back(count);
    ++count;
    gst_sample_unref(sample);
  }
  EXPECT_TRUE(gst_app_sink_is_eos(GST_APP_SINK(sink)));
  // Groups 0-4 (pictures 0-24), then 6-8 after the bad group 5; group 3
  // (pictures 15-19) follows 123 bytes of garbage.
  EXPECT_EQ(count, 40u);
  // 0 is the start of the stream, 15 the first picture after the garbage and 25 the first one
  // after the lost group.
  EXPECT_EQ(discont, (std::vector<size_t>{0, 15, 25}));
  // A group has five pictures, so without group 5 picture 30 arrives as number 25 and picture 40
  // as number 35. Number 15 is missing here: a picture after a gap is marked DISCONT without being
  // a key picture.
  EXPECT_EQ(keys, (std::vector<size_t>{0, 10, 20, 25, 35}));
  // The messages have been waiting on the bus during the loop. They are read before the pipeline
  // goes to NULL, because that flushes its bus.
  GstBus *bus = gst_element_get_bus(pipeline);
  std::vector<std::string> warnings, errors;
  while (GstMessage *m = gst_bus_pop_filtered(bus, GstMessageType(GST_MESSAGE_WARNING | GST_MESSAGE_ERROR))) {
    (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR ? errors : warnings).push_back(gsttest::MessageText(m));
    gst_message_unref(m);
  }
  EXPECT_TRUE(errors.empty());
  const std::vector<std::string> expected = {
      path + ": 123 bytes at byte 19184 of damaged or undeliverable stream and skipped",
      path + ": 4089 bytes at byte 29972 of damaged or undeliverable stream and skipped",
      path + ": 2047 bytes at byte 52260 at the end of the stream never completed a group and skipped",
  };
  // Compares order as well as text, so the skips must be reported in stream order, each exactly
  // once.
  EXPECT_EQ(warnings, expected);
  gst_object_unref(bus);
  gst_object_unref(sink);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
}

// Replaces a file left by an earlier run under the same name. Empty input gives an empty file.
Bytes WriteFile(const std::string &path, const Bytes &bytes) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  return bytes;
}

// Bad input: an error on the bus naming the file with urvo-play's reason,
// pulled and pushed, and never a crash or a hang.
TEST(BadInput, ErrorNamesTheFileWithThePlayersReason) {
  const Bytes good = ReadFile(DataPath("h264_704x576.urvo"));
  Bytes bad_code = good;
  bad_code[0] = 'X';
  // Keeps the 40 header bytes intact and fills up to 3000 with one repeated value, which leaves
  // the 2960 bytes that the last message of this test counts.
  Bytes no_groups(good.begin(), good.begin() + 40);
  no_groups.resize(3000, 0x55);
  struct Case {
    const char *name;
    Bytes bytes;
  } cases[] = {
      {"short.urvo", Bytes(good.begin(), good.begin() + 30)},
      {"empty.urvo", Bytes()},
      {"elementary.urvo", ReadFile(DataPath("h264_704x576.264"))},
      {"badcode.urvo", bad_code},
  };
  for (const Case &c : cases) {
    const std::string path = Scratch(c.name);
    WriteFile(path, c.bytes);
    // The exit status isn't looked at. Capture merges standard error into the text, so the
    // player's message is found on whichever stream it was written.
    const std::string player = gsttest::Capture(std::string(URVO_PLAY_PATH) + " -q " + path + " -o " + Scratch("x.yuv"));
    // "urvo-play: PATH: reason"
    const std::string reason = player.substr(player.find(path) + path.size());
    // reason starts with the colon after the path and keeps the player's line end, which is why a
    // newline is added to the pipeline's message in the comparison.
    ASSERT_FALSE(reason.empty()) << player;
    for (const char *source : {"", " ! queue"}) {
      const gsttest::RunResult r =
          gsttest::RunLaunch("filesrc location=" + path + source + " ! urvodemux ! urvodec ! fakesink");
      // RunToEnd stops at the first error, so a bad file accepted to EOS gives none. A hang gives
      // one too, its text being the time-out, which the next comparison rejects.
      ASSERT_EQ(r.errors.size(), 1u) << c.name << source;
      EXPECT_EQ(r.errors[0] + "\n", path + reason) << c.name << source;
    }
  }
  // A header with nothing after it that forms a group.
  const std::string path = Scratch("nogroups.urvo");
  WriteFile(path, no_groups);
  // No decoder is needed, since the demuxer itself reports that it found no group.
  const gsttest::RunResult r = gsttest::RunLaunch("filesrc location=" + path + " ! urvodemux ! fakesink");
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0], path + ": no group of the recording could be read (2960 bytes after the header)");
}

TEST(Audio, AudioPadCarriesThePlayersAudioPayloads) {
  for (const char *name : {"h264_704x576.urvo", "audio_only.urvo"}) {
    const std::string out = Scratch("audio.raw");
    // One streaming thread feeds both pads: each sink prerolls behind a queue.
    const std::string video = std::string(name) == "audio_only.urvo" ? "" : " d.video_0 ! queue ! fakesink";
    // The video branch is left out for the recording without video: its fakesink would never get a
    // buffer, and the pipeline posts EOS only when each sink has reached it.
    const gsttest::RunResult r = gsttest::RunLaunch("filesrc location=" + DataPath(name) +
                                                    " ! urvodemux name=d audio=true d.audio_0 ! queue ! filesink location=" +
                                                    out + video);
    ASSERT_TRUE(r.eos) << name << (r.errors.empty() ? "" : r.errors[0]);
    EXPECT_TRUE(ReadFile(out) == gsttest::PlayerOutput(name, "--audio")) << name;
  }
}

}  // namespace

int main(int argc, char **argv) {
  // Has to come before gst_init, which reads these variables when it sets up the registry.
  // InitGoogleTest also precedes it, as that call parses the flag tested below and takes
  // GoogleTest's own options out of argv.
  gsttest::PrepareGstEnvironment();
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests (ctest's discovery at build time) loads no plugin.
  if (!::testing::GTEST_FLAG(list_tests)) gst_init(&argc, &argv);
  return RUN_ALL_TESTS();
}
