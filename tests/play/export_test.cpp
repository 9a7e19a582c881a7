// urvo-play's container export, trims and snapshots end to end: what the
// binary writes is read back by ffmpeg and ffprobe and held against the
// player's own full run (its Y4M pictures and its --timestamps times).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <png.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "app/picture.h"
#include "tests/tools/tool_runner.h"

using urvo::test::DataFile;
using urvo::test::ReadBytes;
using urvo::test::RunTool;
using urvo::test::TempDir;

namespace {

using Bytes = std::vector<uint8_t>;

urvo::test::RunResult Play(std::vector<std::string> args) { return RunTool(URVO_PLAY, args); }

std::string Shell(const std::string &command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) out.append(buffer, n);
  return out;
}

std::string Quoted(const std::string &path) { return "'" + path + "'"; }

// The MD5 of each picture ffmpeg decodes from a file, in order (every
// one: no frame rate conversion drops or repeats any).
std::vector<std::string> PictureHashes(const std::string &path, const std::string &filter = "") {
  const std::string text = Shell("ffmpeg -v error -threads 1 -i " + Quoted(path) + (filter.empty() ? "" : " -vf " + filter) +
                                 " -pix_fmt yuv420p -fps_mode passthrough -f framemd5 - 2>/dev/null");
  std::vector<std::string> hashes;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    hashes.push_back(line.substr(line.rfind(',') + 1));
  }
  return hashes;
}

struct Packet {
  double pts, duration;
  bool key;
};

nlohmann::json Probe(const std::string &path, const std::string &entries) {
  return nlohmann::json::parse(Shell("ffprobe -v error -select_streams v:0 -of json " + entries + " " + Quoted(path)),
                               nullptr, false);
}

std::vector<Packet> Packets(const std::string &path) {
  std::vector<Packet> out;
  const auto probe = Probe(path, "-show_entries packet=pts_time,duration_time,flags");
  for (const auto &p : probe["packets"])
    out.push_back({std::stod(p["pts_time"].get<std::string>()), std::stod(p["duration_time"].get<std::string>()),
                   p["flags"].get<std::string>()[0] == 'K'});
  return out;
}

// Whether each picture is a key picture by its own bitstream, as ffmpeg
// decodes it.
std::vector<bool> DecodedKeyPictures(const std::string &path) {
  std::vector<bool> out;
  const auto probe = Probe(path, "-show_entries frame=key_frame");
  for (const auto &f : probe["frames"]) out.push_back(f["key_frame"] == 1);
  return out;
}

// A whole run's pictures as --timestamps gives them, untimed ones
// continued from the previous picture's end at the picture duration, and
// no picture starting before the previous one ends.
struct Timed {
  int64_t start, stop;
};
std::vector<Timed> PictureTimes(const std::string &csv, int64_t duration = 400000) {
  std::ifstream in(csv);
  std::string line;
  std::getline(in, line);
  std::vector<Timed> out;
  int64_t next = 0;
  while (std::getline(in, line)) {
    if (line.rfind("video,", 0) != 0) continue;
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string x; std::getline(ss, x, ',');) f.push_back(x);
    Timed t{next, next + duration};
    const int64_t start = f[2] == "-" ? 0 : int64_t(std::stoll(f[2])), stop = f[2] == "-" ? 0 : int64_t(std::stoll(f[3]));
    if (f[2] != "-" && stop > start) t = {std::max(start, next), stop};
    if (t.stop <= t.start) t.stop = t.start + duration;
    next = t.stop;
    out.push_back(t);
  }
  return out;
}

// The pictures of a Y4M file, by the size its header gives.
std::vector<Bytes> Y4mFrames(const std::string &path) {
  const Bytes all = ReadBytes(path);
  const std::string text(all.begin(), all.end());
  const size_t header_end = text.find('\n');
  if (header_end == std::string::npos) return {};
  const std::string header = text.substr(0, header_end);
  int w = 0, h = 0;
  if (std::sscanf(header.c_str(), "YUV4MPEG2 W%d H%d", &w, &h) != 2) return {};
  const size_t size = header.find("C422") != std::string::npos ? size_t(w) * h * 2 : size_t(w) * h * 3 / 2;
  std::vector<Bytes> frames;
  for (size_t at = header_end + 1; at + 6 + size <= all.size(); at += 6 + size) {
    EXPECT_EQ(text.compare(at, 6, "FRAME\n"), 0) << "at byte " << at;
    frames.emplace_back(all.begin() + long(at + 6), all.begin() + long(at + 6 + size));
  }
  return frames;
}

struct Fixture {
  const char *recording;
  bool field;
};
void PrintTo(const Fixture &f, std::ostream *os) { *os << f.recording; }

class ContainerExport : public ::testing::TestWithParam<Fixture> {};

// Every container ffmpeg reads back gives exactly the pictures of the
// player's own Y4M export (for a field recording, its even rows: the
// decoder line-doubles each field), one packet per picture the splitter
// delivered, at the splitter's times, key flags where the bitstream has
// key pictures, and the recording's frame rate.
TEST_P(ContainerExport, DecodesToTheY4mPicturesAtTheSplittersTimes) {
  const Fixture f = GetParam();
  TempDir dir;
  const std::string rec = DataFile(f.recording).string();
  const std::string y4m = (dir / "ref.y4m").string(), csv = (dir / "ref.csv").string();
  const auto ref = Play({"-q", rec, "-o", y4m, "--timestamps", csv});
  ASSERT_EQ(ref.exit_code, 0) << ref.err;
  const auto expected = PictureHashes(y4m, f.field ? "field=top" : "");
  const auto times = PictureTimes(csv);
  ASSERT_FALSE(expected.empty());
  ASSERT_EQ(expected.size(), times.size());

  for (const char *container : {"mkv", "mp4", "mov"}) {
    SCOPED_TRACE(container);
    const std::string clip = (dir / (std::string("clip.") + container)).string();
    const auto run = Play({rec, "-o", clip});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("no audio in it"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("unpaced"), std::string::npos) << run.err;
    EXPECT_EQ(PictureHashes(clip), expected);

    const auto packets = Packets(clip);
    ASSERT_EQ(packets.size(), times.size());
    const auto keys = DecodedKeyPictures(clip);
    ASSERT_EQ(keys.size(), packets.size());
    const double tick = std::string(container) == "mkv" ? 0.001 : 1.0 / 90000;
    for (size_t i = 0; i < packets.size(); ++i) {
      EXPECT_NEAR(packets[i].pts, double(times[i].start) / 1e7, tick / 2 + 1e-9) << "picture " << i;
      EXPECT_EQ(packets[i].key, keys[i]) << "picture " << i;
    }
    // Matroska stores the recording's rate; MP4 and MOV only times, so
    // their rate is the pictures over the splitter's duration.
    const auto stream = Probe(clip, "-show_entries stream=avg_frame_rate,r_frame_rate")["streams"][0];
    if (std::string(container) == "mkv") {
      EXPECT_EQ(stream["r_frame_rate"], "25/1");
    } else {
      const std::string rate = stream["avg_frame_rate"];
      const double value = std::stod(rate.substr(0, rate.find('/'))) / std::stod(rate.substr(rate.find('/') + 1));
      EXPECT_NEAR(value, double(times.size()) / (double(times.back().stop) / 1e7), 0.01) << rate;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ContainerExport,
                         ::testing::Values(Fixture{"h264_704x576.urvo", false}, Fixture{"h264_704x576_damaged.urvo", false},
                                           Fixture{"h264_704x288_field.urvo", true}, Fixture{"h264_704x570.urvo", false},
                                           Fixture{"mpeg4_352x288.urvo", false}, Fixture{"mpeg4_704x288_field.urvo", true}),
                         [](const auto &info) {
                           const std::string name = info.param.recording;
                           return name.substr(0, name.find('.'));
                         });

// Standard output is written in place: MP4 as fragments, which ffmpeg
// reads from the pipe; libavformat's own lines appear only with --debug.
TEST(ContainerExportOutputs, PipesGetFragmentsAndLibraryLinesNeedDebug) {
  TempDir dir;
  const std::string rec = DataFile("h264_704x576.urvo").string();
  const std::string y4m = (dir / "ref.y4m").string();
  ASSERT_EQ(Play({"-q", rec, "-o", y4m}).exit_code, 0);
  const std::string piped = (dir / "piped.mp4").string();
  ASSERT_EQ(std::system(("'" + std::string(URVO_PLAY) + "' -q " + Quoted(rec) + " -o - --container mp4 | cat > " +
                         Quoted(piped)).c_str()),
            0);
  EXPECT_NE(Shell("ffprobe -v error -show_entries format_tags=major_brand -of csv " + Quoted(piped)).size(), 0u);
  EXPECT_NE(ReadBytes(piped).size(), 0u);
  const auto boxes = ReadBytes(piped);
  EXPECT_NE(std::string(boxes.begin(), boxes.end()).find("moof"), std::string::npos) << "not fragmented";
  EXPECT_EQ(PictureHashes(piped), PictureHashes(y4m));

  const auto quiet = Play({rec, "-o", (dir / "a.mp4").string()});
  const auto debug = Play({"--debug", rec, "-o", (dir / "b.mp4").string()});
  ASSERT_EQ(quiet.exit_code, 0) << quiet.err;
  ASSERT_EQ(debug.exit_code, 0) << debug.err;
  // The second pass of +faststart announces itself at INFO level.
  EXPECT_EQ(quiet.err.find("moov"), std::string::npos) << quiet.err;
  EXPECT_NE(debug.err.find("moov"), std::string::npos) << debug.err;
  EXPECT_TRUE(ReadBytes(dir / "a.mp4") == ReadBytes(dir / "b.mp4"));

  // The audio blocks stay out of the container and go beside it, the
  // same as a run that decodes writes them.
  const std::string with_audio = (dir / "c.mkv").string(), beside = (dir / "c.audio").string();
  const std::string decoded_audio = (dir / "d.audio").string();
  ASSERT_EQ(Play({"-q", rec, "-o", with_audio, "--audio", beside}).exit_code, 0);
  ASSERT_EQ(Play({"-q", rec, "-o", (dir / "d.y4m").string(), "--audio", decoded_audio}).exit_code, 0);
  EXPECT_GT(ReadBytes(beside).size(), 0u);
  EXPECT_TRUE(ReadBytes(beside) == ReadBytes(decoded_audio));
  EXPECT_EQ(Shell("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " + Quoted(with_audio)), "video\n");
}

// The pictures a trim should give, worked out from the full run's times:
// a picture is in when its start lies in [start, start + duration) moved
// half a picture earlier.
struct Window {
  size_t first, end;
};
Window Expect(const std::vector<Timed> &times, double start, std::optional<double> duration, std::optional<size_t> frames) {
  auto first_at = [&](double t) {
    for (size_t i = 0; i < times.size(); ++i)
      if (times[i].start >= int64_t(std::llround(t * 1e7)) - (times[i].stop - times[i].start) / 2) return i;
    return times.size();
  };
  Window w{first_at(start), times.size()};
  if (duration) w.end = first_at(start + *duration);
  if (frames) w.end = std::min(w.end, w.first + *frames);
  return w;
}

struct TrimCase {
  const char *recording;
  std::vector<std::string> args;
  double start;
  std::optional<double> duration;
  std::optional<size_t> frames;
  // The copy's pictures lie as far apart as the full run's. Not where the
  // splitter corrected the full run's clock against the audio: a run
  // that starts at a key group starts the splitter's clocks afresh, and
  // its times agree with the audio written beside it in that run.
  bool same_spacing = true;
};
void PrintTo(const TrimCase &c, std::ostream *os) {
  *os << c.recording;
  for (const auto &a : c.args) *os << " " << a;
}

class Trim : public ::testing::TestWithParam<TrimCase> {};

// A trimmed run gives exactly the matching slice of the full run: the
// decoded outputs from the picture asked for, the container copy from the
// key group before it (every picture it needs), both up to the end asked
// for, and the summary says where the run started and what it covered.
TEST_P(Trim, GivesTheMatchingSliceOfTheFullRun) {
  const TrimCase c = GetParam();
  TempDir dir;
  const std::string rec = DataFile(c.recording).string();
  const std::string y4m = (dir / "full.y4m").string(), csv = (dir / "full.csv").string(),
                    mkv = (dir / "full.mkv").string();
  ASSERT_EQ(Play({"-q", rec, "-o", y4m, "--timestamps", csv}).exit_code, 0);
  ASSERT_EQ(Play({"-q", rec, "-o", mkv}).exit_code, 0);
  const auto full = Y4mFrames(y4m);
  const auto times = PictureTimes(csv);
  const auto full_hashes = PictureHashes(mkv);
  const auto full_packets = Packets(mkv);
  ASSERT_EQ(full.size(), times.size());
  ASSERT_EQ(full_hashes.size(), times.size());
  const Window w = Expect(times, c.start, c.duration, c.frames);
  ASSERT_LT(w.first, w.end);
  size_t key = w.first;
  while (key > 0 && !full_packets[key].key) --key;

  std::vector<std::string> args = c.args;
  args.insert(args.begin(), rec);
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = args;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const std::string cut = (dir / "cut.y4m").string();
  const auto run = Play(with({"-o", cut}));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto got = Y4mFrames(cut);
  ASSERT_EQ(got.size(), w.end - w.first) << run.err;
  for (size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(got[i] == full[w.first + i]) << "picture " << w.first + i;
  if (w.first > 0) {
    EXPECT_NE(run.err.find(" (picture " + std::to_string(w.first) + ")\n"), std::string::npos) << run.err;
  }
  if (key > 0) {
    EXPECT_NE(run.err.find("the key group at "), std::string::npos) << run.err;
  }
  EXPECT_NE(run.err.find("covered:  pictures " + std::to_string(w.first) + " to " + std::to_string(w.end - 1) + ","),
            std::string::npos)
      << run.err;

  const std::string clip = (dir / "cut.mkv").string();
  const auto copy = Play(with({"-o", clip}));
  ASSERT_EQ(copy.exit_code, 0) << copy.err;
  const auto hashes = PictureHashes(clip);
  ASSERT_EQ(hashes.size(), w.end - key) << copy.err;
  for (size_t i = 0; i < hashes.size(); ++i) EXPECT_EQ(hashes[i], full_hashes[key + i]) << "picture " << key + i;
  const auto packets = Packets(clip);
  ASSERT_EQ(packets.size(), hashes.size());
  EXPECT_TRUE(packets[0].key);
  EXPECT_EQ(packets[0].pts, 0.0);
  for (size_t i = 1; i < packets.size(); ++i) {
    EXPECT_GT(packets[i].pts, packets[i - 1].pts) << i;
    if (c.same_spacing) {
      EXPECT_NEAR(packets[i].pts - packets[0].pts, full_packets[key + i].pts - full_packets[key].pts, 0.0011) << i;
    }
  }
  EXPECT_NE(copy.err.find("covered:  pictures " + std::to_string(key) + " to "), std::string::npos) << copy.err;
  if (key < w.first) {
    EXPECT_NE(copy.err.find("the copy starts there, " + std::to_string(w.first - key)), std::string::npos) << copy.err;
  }
}

// h264_704x576: 50 untimed pictures, a key group every 10 pictures (0.4 s);
// mpeg4_352x288: 50 timed pictures; h264_704x570: 50 timed pictures whose
// times the splitter corrects against the audio clock.
INSTANTIATE_TEST_SUITE_P(
    Cases, Trim,
    ::testing::Values(TrimCase{"h264_704x576.urvo", {"-ss", "0.8", "-t", "0.4"}, 0.8, 0.4, {}},
                      TrimCase{"h264_704x576.urvo", {"-ss", "1", "--frames", "7"}, 1.0, {}, 7},
                      TrimCase{"h264_704x576.urvo", {"-ss", "1.03"}, 1.03, {}, {}},
                      TrimCase{"h264_704x576.urvo", {"-ss=0:01.5", "-t", "0:00.2"}, 1.5, 0.2, {}},
                      TrimCase{"h264_704x576.urvo", {"-t", "0.6"}, 0, 0.6, {}},
                      TrimCase{"h264_704x576.urvo", {"--frames", "3"}, 0, {}, 3},
                      TrimCase{"h264_704x576.urvo", {"-ss", "1.96"}, 1.96, {}, {}},
                      // After its damage the splitter delivers 40 of the 50 pictures,
                      // numbered and timed as it delivers them.
                      TrimCase{"h264_704x576_damaged.urvo", {"-ss", "1", "--frames", "5"}, 1.0, {}, 5},
                      TrimCase{"h264_704x576_damaged.urvo", {"-ss", "0.5"}, 0.5, {}, {}},
                      // The splitter's clock corrections shorten its pictures to
                      // 30 ms from picture 18 on: times are the splitter's.
                      TrimCase{"h264_704x570.urvo", {"-ss", "1.2", "-t", "0.3"}, 1.2, 0.3, {}, false},
                      TrimCase{"h264_704x570.urvo", {"-ss", "0.5", "--frames", "20"}, 0.5, {}, 20, false},
                      // Eight untimed pictures, then two timed ones, in turn.
                      TrimCase{"h264_704x288_field.urvo", {"-ss", "0.34", "--frames", "4"}, 0.34, {}, 4, false},
                      TrimCase{"h264_704x288_field.urvo", {"-ss", "1.2", "-t", "0.5"}, 1.2, 0.5, {}, false},
                      TrimCase{"mpeg4_352x288.urvo", {"-ss", "1.1", "-t", "0.5"}, 1.1, 0.5, {}},
                      TrimCase{"mpeg4_352x288.urvo", {"-ss", "0.5", "--frames", "40"}, 0.5, {}, 40}));

std::vector<uint8_t> ReadPng(const std::string &path, int *w, int *h) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return {};
  *w = int(image.width), *h = int(image.height);
  return rgb;
}

// A snapshot of picture N starts at the key group before N and stops
// there: the summary counts the pictures from that group to N, and the
// PNG is picture N of the full run.
TEST(Snapshot, StartsAtTheKeyGroupBeforeItsPictureAndStopsThere) {
  TempDir dir;
  const std::string rec = DataFile("h264_704x576.urvo").string();
  const std::string y4m = (dir / "full.y4m").string();
  ASSERT_EQ(Play({"-q", rec, "-o", y4m}).exit_code, 0);
  const auto full = Y4mFrames(y4m);
  ASSERT_EQ(full.size(), 50u);
  const int w = 704, h = 576;
  for (const size_t n : {size_t(0), size_t(7), size_t(20), size_t(37), size_t(49)}) {
    SCOPED_TRACE(n);
    const std::string png = (dir / ("s" + std::to_string(n) + ".png")).string();
    const auto run = Play({"-f", "yv12", rec, "--snapshot", png, "--snapshot-at", std::to_string(n)});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const size_t key = n / 10 * 10;
    EXPECT_NE(run.err.find("pictures: " + std::to_string(n - key + 1) + " "), std::string::npos) << run.err;
    if (key > 0) {
      EXPECT_NE(run.err.find("the key group at "), std::string::npos) << run.err;
    }
    // Y4M holds Y, U, V; the decoder's YV12 Y, V, U.
    const Bytes &i420 = full[n];
    Bytes yv12(i420.begin(), i420.begin() + w * h);
    yv12.insert(yv12.end(), i420.begin() + w * h * 5 / 4, i420.end());
    yv12.insert(yv12.end(), i420.begin() + w * h, i420.begin() + w * h * 5 / 4);
    const auto expected = urvo::app::ToRgb({urvo::app::PixelFormat::kYv12, w, h, w, false}, yv12);
    int pw = 0, ph = 0;
    const auto rgb = ReadPng(png, &pw, &ph);
    ASSERT_EQ(pw, w);
    ASSERT_EQ(ph, h);
    EXPECT_TRUE(rgb == expected);
  }
}

// A run whose outputs all have an end stops there: in the decoding runs
// the splitter has delivered a few groups past it, not the 1000 pictures of
// the recording (a container's, with nothing decoding, runs far ahead in
// the millisecond the stop takes); a run to the end says nothing of the
// kind.
TEST(StopWhenDone, TheGraphStopsOnceEveryOutputHasItsPictures) {
  TempDir dir;
  const std::string rec = (dir / "long.urvo").string();
  ASSERT_EQ(RunTool(URVO_WRITE, {"-q", "-o", rec, "--repeat", "40", DataFile("mpeg4_176x144.m4v").string()}).exit_code, 0);
  const struct {
    std::vector<std::string> args;
    bool ends_early;
  } cases[] = {
      {{"--snapshot", (dir / "s.png").string(), "--snapshot-at", "30"}, true},
      {{"-ss", "2", "--frames", "5", "-o", (dir / "a.y4m").string()}, true},
      {{"-t", "1", "-o", (dir / "a.raw").string(), "--timestamps", (dir / "a.csv").string()}, true},
      {{"-ss", "4", "-t", "0.5", "-o", (dir / "a.mkv").string()}, true},
      {{"--frames", "12", "--audio", (dir / "a.audio").string()}, true},
      {{"-ss", "39", "-o", (dir / "b.y4m").string()}, false},
      {{"--snapshot", (dir / "t.png").string(), "--snapshot-at", "30", "--audio", (dir / "b.audio").string()}, false},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"-y", rec});
    const auto run = Play(args);
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const size_t at = run.err.find("ended:    once every output had its pictures (the splitter had delivered ");
    EXPECT_EQ(at != std::string::npos, c.ends_early) << run.err;
    const bool decoding = std::find(c.args.begin(), c.args.end(), (dir / "a.mkv").string()) == c.args.end();
    if (at != std::string::npos && decoding) {
      EXPECT_LT(std::stol(run.err.substr(run.err.find("delivered ", at) + 10)), 500) << run.err;
    }
  }
}

// --seek takes a fraction and starts at the first key group from that
// share of the bytes; the summary names the picture, which is a key one.
TEST(Seek, FractionsStartAtAKeyGroupTheSummaryNames) {
  TempDir dir;
  const std::string rec = DataFile("h264_704x576.urvo").string();
  const std::string y4m = (dir / "full.y4m").string();
  ASSERT_EQ(Play({"-q", rec, "-o", y4m}).exit_code, 0);
  const auto full = Y4mFrames(y4m);
  size_t previous = 0;
  for (const char *percent : {"10.5", "50.5", "65"}) {
    SCOPED_TRACE(percent);
    const std::string cut = (dir / (std::string(percent) + ".y4m")).string();
    const auto run = Play({rec, "--seek", percent, "-o", cut});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const size_t at = run.err.find(", picture ");
    ASSERT_NE(at, std::string::npos) << run.err;
    const size_t first = std::stoul(run.err.substr(at + 10));
    EXPECT_EQ(first % 10, 0u) << "not a key group's first picture";
    EXPECT_GT(first, previous);
    previous = first;
    const auto got = Y4mFrames(cut);
    ASSERT_EQ(got.size(), full.size() - first);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(got[i] == full[first + i]) << i;
  }
}

// Pacing: off for files, pipes and counting, on for net play and with
// --realtime, as the splitter itself reports it.
TEST(Pacing, OffUnlessSomethingPlaysInRealTime) {
  TempDir dir;
  const std::string rec = DataFile("mpeg4_176x144.urvo").string();
  const struct {
    std::vector<std::string> args;
    const char *said;
  } cases[] = {
      {{rec}, "unpaced"},
      {{rec, "-o", (dir / "a.y4m").string()}, "unpaced"},
      {{rec, "-o", (dir / "a.mkv").string()}, "unpaced"},
      {{rec, "--realtime"}, ", paced)"},
      {{rec, "--net"}, ", paced)"},
  };
  for (const auto &c : cases) {
    const auto run = Play(c.args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << c.args.back() << ": " << run.err;
  }
}

// Bad input: one line naming the file and the reason, and nothing written
// (an earlier file of that name stays as it was).
TEST(ContainerExportErrors, OneLineAndNoOutput) {
  TempDir dir;
  const std::string rec = DataFile("h264_704x576.urvo").string();
  urvo::test::WriteBytes(dir / "old.mkv", {'o', 'l', 'd'});
  const std::string old = (dir / "old.mkv").string();
  const struct {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> said;
  } cases[] = {
      {{rec, "-o", (dir / "x.mkv").string(), "--container", "avi"}, 2, {"--container", "unknown container 'avi'"}},
      {{rec, "-o", (dir / "x.avi").string()}, 1, {"x.avi", "writes no avi files"}},
      {{DataFile("audio_only.urvo").string(), "-o", (dir / "x.mp4").string()}, 1, {"audio_only.urvo", "no video"}},
      {{rec, "-y", "-ss", "2.5", "-o", old}, 1, {"h264_704x576.urvo", "past the end", "starts at 0:01.960"}},
      {{rec, "-y", "--seek", "95", "-o", old}, 1, {"h264_704x576.urvo", "past the end"}},
      {{rec, "-f", "yv12", "-o", (dir / "x.mkv").string()}, 2, {"-f", "coded video"}},
      {{rec, "--snapshot", (dir / "x.png").string(), "-o", (dir / "x.mkv").string()}, 2, {"--snapshot"}},
      {{rec, "-o", old}, 1, {"old.mkv", "exists"}},
      {{rec, "-ss", "1", "--seek", "50"}, 2, {"-ss and --seek"}},
      {{rec, "-t", "0"}, 2, {"-t"}},
      {{rec, "--frames", "0"}, 2, {"--frames"}},
  };
  for (const auto &c : cases) {
    const auto run = Play(c.args);
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    EXPECT_EQ(run.exit_code, c.code) << run.err;
    EXPECT_EQ(run.err.rfind("urvo-play: ", 0), 0u) << run.err;
    EXPECT_LE(std::count(run.err.begin(), run.err.end(), '\n'), c.code == 2 ? 2 : 1) << run.err;
    for (const std::string &s : c.said) EXPECT_NE(run.err.find(s), std::string::npos) << run.err;
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"old.mkv"});
    EXPECT_EQ(ReadBytes(old), (Bytes{'o', 'l', 'd'}));
  }
  // -y replaces it with a whole file.
  const auto replaced = Play({"-q", "-y", rec, "-o", old});
  ASSERT_EQ(replaced.exit_code, 0) << replaced.err;
  EXPECT_EQ(PictureHashes(old).size(), 50u);
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"old.mkv"});
}

}  // namespace
