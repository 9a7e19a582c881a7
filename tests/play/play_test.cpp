// urvo-play end to end: every fixture through the real graph, compared
// with ffmpeg's decode of the elementary stream, with the packetiser's
// timing rules and with the audio blocks the writer generated.
#include <gtest/gtest.h>
#include <png.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "demux/records.h"
#include "tests/tools/tool_runner.h"
#include "tools/common/recording.h"
#include "tools/common/scan.h"
#include "app/picture.h"

using urvo::test::DataFile;
using urvo::test::JsonNumber;
using urvo::test::ReadBytes;
using urvo::test::RunTool;
using urvo::test::TempDir;
namespace tools = urvo::tools;

namespace {

constexpr int64_t B = 400000;

urvo::test::RunResult Play(std::vector<std::string> args) { return RunTool(URVO_PLAY, args); }

struct Fixture {
  const char *recording;
  const char *elementary;
};

const Fixture kFixtures[] = {
    {"h264_704x576.urvo", "h264_704x576.264"},       {"h264_704x288_field.urvo", "h264_704x288_field.264"},
    {"mpeg4_352x288.urvo", "mpeg4_352x288.m4v"},     {"mpeg4_352x240.urvo", "mpeg4_352x240.m4v"},
    {"mpeg4_176x144.urvo", "mpeg4_176x144.m4v"},     {"mpeg4_704x288_field.urvo", "mpeg4_704x288_field.m4v"},
};

struct Loaded {
  std::vector<uint8_t> file;
  StreamFileHeader header;
  tools::ScanReport scan;
};

Loaded Load(const std::string &name) {
  Loaded l;
  l.file = ReadBytes(DataFile(name));
  l.header = StreamFileHeader::Load(l.file.data());
  l.scan = tools::ScanRecording(l.file, l.header, false);
  return l;
}

// ffmpeg's own decode, as I420 frames of w x h.
std::vector<std::vector<uint8_t>> FfmpegFrames(const std::string &elementary, int w, int h) {
  TempDir dir;
  const std::string out = (dir / "ref.yuv").string();
  const std::string cmd = "ffmpeg -hide_banner -loglevel error -y -threads 1 -i '" + DataFile(elementary).string() +
                          "' -f rawvideo -pix_fmt yuv420p '" + out + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::vector<uint8_t> all = ReadBytes(out);
  const size_t size = size_t(w) * h * 3 / 2;
  std::vector<std::vector<uint8_t>> frames;
  for (size_t at = 0; at + size <= all.size(); at += size) frames.emplace_back(all.begin() + at, all.begin() + at + size);
  return frames;
}

// YV12 (Y, V, U) to I420 (Y, U, V).
std::vector<uint8_t> Yv12ToI420(const uint8_t *p, int w, int h) {
  const size_t y = size_t(w) * h, c = y / 4;
  std::vector<uint8_t> out(p, p + y);
  out.insert(out.end(), p + y + c, p + y + 2 * c);
  out.insert(out.end(), p + y, p + y + c);
  return out;
}

// The even rows of each plane of an I420 frame: what a line-doubled
// field picture shares with the field it was made from.
std::vector<uint8_t> EvenRows(const std::vector<uint8_t> &i420, int w, int h) {
  std::vector<uint8_t> out;
  const uint8_t *p = i420.data();
  auto plane = [&](int pw, int ph) {
    for (int r = 0; r < ph; r += 2) out.insert(out.end(), p + size_t(r) * pw, p + size_t(r) * pw + pw);
    p += size_t(pw) * ph;
  };
  plane(w, h);
  plane(w / 2, h / 2);
  plane(w / 2, h / 2);
  return out;
}

struct Line {
  std::string pin;
  long index;
  std::string start, stop;
  long length;
  bool operator==(const Line &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Line &l) {
  return os << l.pin << "," << l.index << "," << l.start << "," << l.stop << "," << l.length;
}

std::vector<Line> ReadCsv(const std::string &path) {
  std::ifstream in(path);
  std::string text;
  std::vector<Line> lines;
  std::getline(in, text);
  EXPECT_EQ(text, "pin,index,start,stop,length");
  while (std::getline(in, text)) {
    std::stringstream ss(text);
    Line l;
    std::string field;
    std::getline(ss, l.pin, ',');
    std::getline(ss, field, ',');
    l.index = std::stol(field);
    std::getline(ss, l.start, ',');
    std::getline(ss, l.stop, ',');
    std::getline(ss, field, ',');
    l.length = std::stol(field);
    lines.push_back(l);
  }
  return lines;
}

// The packetiser's file play rules over the recording's groups: the cheat
// audio 0 to B, the audio clock then at 5B, pictures at multiples of their
// duration, the drift correction and the untimed pictures after groups
// of four or more audio blocks in a stream with both.
std::vector<Line> ExpectedTimes(const Loaded &l, long picture_length) {
  const WORD type = l.header.wStreamType;
  const size_t block = tools::AudioBlockSize(l.header.dwAudioFormat).value_or(160);
  int64_t video = 0, audio = 0;
  bool many = false;
  long vi = 0, ai = 0;
  std::vector<Line> out;
  auto audio_line = [&](int64_t start, long length) {
    out.push_back({"audio", ai++, std::to_string(start), std::to_string(start + B), length});
  };
  audio_line(0, long(16 + block));
  audio = 5 * B;
  for (const tools::ScannedGroup &g : l.scan.groups) {
    const int64_t duration = 10000000 / uint32_t(g.frame_rate_code - 4096);
    if (g.audio_blocks > 0) many = g.audio_blocks >= 4;
    for (int i = 0; i < g.audio_blocks; ++i, audio += B) audio_line(audio, long(16 + block));
    for (int k = 0; k < g.pictures; ++k) {
      int64_t correction = 0;
      if (type == 4099 && audio != 0) {
        if (video - audio > 1600000) correction = -100000;
        else if (audio - video > 3200000) correction = 100000;
      }
      const int64_t start = video;
      video += duration + correction;
      if (many && type == 4099) out.push_back({"video", vi++, "-", "-", picture_length});
      else out.push_back({"video", vi++, std::to_string(start), std::to_string(video), picture_length});
    }
  }
  return out;
}

// The writer's generated blocks, after the cheat audio's 0x0F bytes.
std::vector<uint8_t> ExpectedAudio(const Loaded &l) {
  const size_t block = tools::AudioBlockSize(l.header.dwAudioFormat).value_or(160);
  std::vector<uint8_t> out(block, 0x0F);
  for (int i = 0; i < l.scan.audio_blocks; ++i) {
    const auto b = tools::GeneratedAudioBlock(size_t(i), block);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

class EveryFixture : public testing::TestWithParam<Fixture> {};

TEST_P(EveryFixture, PicturesTimesAndAudioMatchTheirSources) {
  const Fixture f = GetParam();
  const Loaded l = Load(f.recording);
  const tools::PictureSize size = tools::DecoderPictureSize(l.header);
  const bool field = tools::IsFieldMode(l.header);
  TempDir dir;
  const auto r = Play({"-q", "-f", "yv12", "-o", (dir / "p.yuv").string(), "--timestamps", (dir / "t.csv").string(),
                       "--audio", (dir / "a.raw").string(), DataFile(f.recording).string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Quiet play of a sound recording says nothing, the libraries included.
  EXPECT_EQ(r.err, "");

  const auto reference = FfmpegFrames(f.elementary, size.width, field ? size.height / 2 : size.height);
  const std::vector<uint8_t> pictures = ReadBytes(dir / "p.yuv");
  const size_t picture = size_t(size.width) * size.height * 3 / 2;
  ASSERT_EQ(pictures.size(), picture * reference.size());
  for (size_t i = 0; i < reference.size(); ++i) {
    std::vector<uint8_t> got = Yv12ToI420(pictures.data() + i * picture, size.width, size.height);
    if (field) got = EvenRows(got, size.width, size.height);
    ASSERT_EQ(got, reference[i]) << f.recording << " picture " << i;
  }

  const auto times = ReadCsv((dir / "t.csv").string());
  const auto expected = ExpectedTimes(l, long(picture));
  ASSERT_EQ(times.size(), expected.size());
  for (size_t i = 0; i < times.size(); ++i) ASSERT_EQ(times[i], expected[i]) << "line " << i;

  EXPECT_EQ(ReadBytes(dir / "a.raw"), ExpectedAudio(l));
}

INSTANTIATE_TEST_SUITE_P(Play, EveryFixture, testing::ValuesIn(kFixtures), [](const auto &info) {
  std::string name = info.param.recording;
  return name.substr(0, name.find('.'));
});

TEST(Play, AudioOnlyRecordingDeliversItsBlocksAndNoPictures) {
  const Loaded l = Load("audio_only.urvo");
  TempDir dir;
  const auto r = Play({"-q", "--timestamps", (dir / "t.csv").string(), "--audio", (dir / "a.raw").string(),
                       DataFile("audio_only.urvo").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadBytes(dir / "a.raw"), ExpectedAudio(l));
  EXPECT_EQ(ReadCsv((dir / "t.csv").string()), ExpectedTimes(l, 0));
}

TEST(Play, Y4mOutputIsWhatFfmpegReadsBack) {
  TempDir dir;
  const std::string y4m = (dir / "p.y4m").string();
  const auto r = Play({"-q", "-o", y4m, DataFile("mpeg4_176x144.urvo").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string back = (dir / "back.yuv").string();
  ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -i '" + y4m + "' -f rawvideo -pix_fmt yuv420p '" +
                         back + "'").c_str()),
            0);
  std::vector<uint8_t> expected;
  for (const auto &frame : FfmpegFrames("mpeg4_176x144.m4v", 176, 144)) expected.insert(expected.end(), frame.begin(), frame.end());
  EXPECT_EQ(ReadBytes(back), expected);

  // UYVY goes out as planar 4:2:2, whose even chroma rows are the 4:2:0 ones.
  const std::string y4m422 = (dir / "u.y4m").string();
  ASSERT_EQ(Play({"-q", "-f", "uyvy", "-o", y4m422, DataFile("mpeg4_176x144.urvo").string()}).exit_code, 0);
  const auto bytes = ReadBytes(y4m422);
  const std::string head(bytes.begin(), bytes.begin() + 40);
  EXPECT_EQ(head.rfind("YUV4MPEG2 W176 H144 F25:1 Ip A1:1 C422\n", 0), 0u) << head;
  ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -i '" + y4m422 + "' -f rawvideo -pix_fmt yuv422p '" +
                         (dir / "b422.yuv").string() + "'").c_str()),
            0);
  EXPECT_EQ(ReadBytes(dir / "b422.yuv").size(), expected.size() / 3 * 4);
}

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

TEST(Play, SnapshotLooksTheSameFromEveryDeliveredFormat) {
  TempDir dir;
  const std::string rec = DataFile("mpeg4_352x288.urvo").string();
  // Picture 12 from ffmpeg, converted with the player's own matrix.
  const auto frames = FfmpegFrames("mpeg4_352x288.m4v", 352, 288);
  ASSERT_GT(frames.size(), 12u);
  const auto &i420 = frames[12];
  std::vector<uint8_t> yv12(i420.begin(), i420.begin() + 352 * 288);
  yv12.insert(yv12.end(), i420.begin() + 352 * 288 * 5 / 4, i420.end());
  yv12.insert(yv12.end(), i420.begin() + 352 * 288, i420.begin() + 352 * 288 * 5 / 4);
  const auto expected = urvo::app::ToRgb({urvo::app::PixelFormat::kYv12, 352, 288, 352, false}, yv12);

  for (const char *format : {"yv12", "uyvy", "rgb32", "rgb24", "rgb565"}) {
    const std::string png = (dir / (std::string(format) + ".png")).string();
    const auto r = Play({"-q", "-f", format, "--snapshot", png, "--snapshot-at", "12", rec});
    ASSERT_EQ(r.exit_code, 0) << format << ": " << r.err;
    int w = 0, h = 0;
    const auto rgb = ReadPng(png, &w, &h);
    ASSERT_EQ(w, 352) << format;
    ASSERT_EQ(h, 288) << format;
    ASSERT_EQ(rgb.size(), expected.size());
    // The decoder's own RGB rounding and RGB565's lost bits move values a
    // little; a flipped, swapped or misplaced picture moves them a lot.
    double total = 0;
    for (size_t i = 0; i < rgb.size(); ++i) total += std::abs(int(rgb[i]) - int(expected[i]));
    EXPECT_LT(total / double(rgb.size()), 4.0) << format;
  }
}

TEST(Play, DamagedRecordingPlaysEveryGroupItCanAndSaysWhatItSkipped) {
  const Loaded l = Load("h264_704x576.urvo");
  TempDir dir;
  const auto r = Play({"-f", "yv12", "-o", (dir / "p.yuv").string(), DataFile("h264_704x576_damaged.urvo").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("bad group"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("0 bad groups"), std::string::npos) << r.err;

  std::ifstream json_in(DataFile("h264_704x576_damaged.json"));
  const std::string json((std::istreambuf_iterator<char>(json_in)), std::istreambuf_iterator<char>());
  const auto reference = FfmpegFrames("h264_704x576.264", 704, 576);
  const auto pictures = ReadBytes(dir / "p.yuv");
  const size_t picture = 704 * 576 * 3 / 2;
  ASSERT_EQ(pictures.size() % picture, 0u);
  std::map<std::vector<uint8_t>, size_t> index;
  for (size_t i = reference.size(); i-- > 0;) index[reference[i]] = i;
  // Every delivered picture is one of ffmpeg's, in order, and the groups
  // before the first damage all arrive.
  std::vector<size_t> got;
  for (size_t at = 0; at < pictures.size(); at += picture) {
    const auto it = index.find(Yv12ToI420(pictures.data() + at, 704, 576));
    ASSERT_NE(it, index.end()) << "picture " << got.size() << " is not one of the recording's";
    if (!got.empty()) {
      ASSERT_GT(it->second, got.back());
    }
    got.push_back(it->second);
  }
  int before_damage = 0;
  for (size_t g = 0; g < 5; ++g) before_damage += l.scan.groups[g].pictures;
  ASSERT_GE(got.size(), size_t(before_damage));
  for (int i = 0; i < before_damage; ++i) EXPECT_EQ(got[size_t(i)], size_t(i));
  // The truncated last group never arrives; the groups after the bad one do.
  const size_t last_group_start = reference.size() - size_t(l.scan.groups.back().pictures);
  EXPECT_LT(got.back(), last_group_start);
  EXPECT_GT(got.size(), size_t(before_damage) + 10);
  EXPECT_NE(json.find("bad_packet_type"), std::string::npos);
}

// The number after `label` on the summary line that starts with it.
long long SummaryNumber(const std::string &summary, const std::string &label) {
  const size_t at = summary.find("\n  " + label);
  if (at == std::string::npos) return -1;
  return std::atoll(summary.c_str() + at + 3 + label.size());
}

TEST(Play, ProbeSaysWhatThePlayerDeliversFromADamagedRecording) {
  const std::string rec = DataFile("h264_704x576_damaged.urvo").string();
  const auto probe = RunTool(URVO_PROBE, {"--json", rec});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  const size_t at = probe.out.find("\"splitter\": {");
  ASSERT_NE(at, std::string::npos) << probe.out;
  const std::string splitter = probe.out.substr(at);
  const auto play = Play({"-f", "yv12", rec});
  ASSERT_EQ(play.exit_code, 0) << play.err;

  EXPECT_EQ(SummaryNumber(play.err, "pictures:"), JsonNumber(splitter, "pictures")) << play.err;
  // The splitter's filler block is counted apart from the recording's own.
  EXPECT_EQ(SummaryNumber(play.err, "audio:"), JsonNumber(splitter, "audio_blocks")) << play.err;
  EXPECT_EQ(JsonNumber(splitter, "silent_audio"), 1);
  EXPECT_NE(play.err.find("(and 1 filler block of the splitter's)"), std::string::npos) << play.err;
  EXPECT_EQ(SummaryNumber(play.err, "damage:"), JsonNumber(splitter, "bad_groups")) << play.err;
  // The fixture is damaged where the splitter notices: the equal counts
  // are not two zeros.
  EXPECT_GT(JsonNumber(splitter, "bad_groups"), 0);
  EXPECT_NE(probe.out.find("\"reason\": \"packet "), std::string::npos) << splitter;
}

// Standard output carries only pictures even when stderr is a terminal
// and shows the progress line: script gives the player a terminal for
// stderr while its standard output goes through a pipe into a file.
TEST(Play, ProgressLineOnATerminalLeavesThePicturesClean) {
  TempDir dir;
  const std::string rec = DataFile("h264_704x576.urvo").string();
  const std::string piped = (dir / "piped.y4m").string(), typescript = (dir / "typescript").string();
  const std::string cmd = "script -qec \"'" + std::string(URVO_PLAY) + "' --realtime '" + rec + "' -o - --y4m > '" + piped +
                          "'\" '" + typescript + "' > /dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const auto plain = Play({"-q", "--realtime", "-o", "-", "--y4m", rec});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  const std::vector<uint8_t> through_pty = ReadBytes(piped);
  ASSERT_FALSE(through_pty.empty());
  EXPECT_TRUE(std::string(through_pty.begin(), through_pty.end()) == plain.out)
      << "standard output differs from a run without a terminal";
  const std::vector<uint8_t> term = ReadBytes(typescript);
  const std::string shown(term.begin(), term.end());
  // Playing takes at least a second (--realtime keeps the splitter's
  // pause before each picture), so the line is redrawn more than once
  // before it is cleared.
  size_t redraws = 0;
  for (size_t at = shown.find("%  "); at != std::string::npos; at = shown.find("%  ", at + 1)) ++redraws;
  EXPECT_GE(redraws, 2u) << shown;
  EXPECT_NE(shown.find(" pictures  "), std::string::npos) << shown;
  // The percentage follows the pictures shown, not the reader, which has
  // the whole of this small recording in its first moments.
  const int total = Load("h264_704x576.urvo").scan.pictures;
  ASSERT_GT(total, 0);
  for (size_t at = shown.find('\r'); at != std::string::npos; at = shown.find('\r', at + 1)) {
    double percent = 0;
    unsigned long long pictures = 0;
    if (std::sscanf(shown.c_str() + at + 1, "%lf%%  %llu pictures", &percent, &pictures) != 2) continue;
    char want[16];
    std::snprintf(want, sizeof want, "%.1f", 100.0 * double(pictures) / total);
    char got[16];
    std::snprintf(got, sizeof got, "%.1f", percent);
    EXPECT_STREQ(got, want) << "after " << pictures << " of " << total << " pictures";
  }
  EXPECT_NE(shown.find(" fps "), std::string::npos) << shown;
  EXPECT_NE(shown.find("\r\033[Kplayed "), std::string::npos) << shown;
  EXPECT_EQ(shown.find("YUV4MPEG2"), std::string::npos) << "pictures reached the terminal";
  // Not on a terminal: no progress line at all.
  EXPECT_EQ(plain.err.find('\r'), std::string::npos) << plain.err;
}

// The YUV4MPEG2 stream on standard output is what ffmpeg reads from a
// pipe, picture for picture.
TEST(Play, Y4mThroughAPipeIsReadByFfmpeg) {
  TempDir dir;
  const std::string rec = DataFile("h264_704x576.urvo").string();
  const std::string decoded = (dir / "ffmpeg.yuv").string();
  const std::string cmd = "'" + std::string(URVO_PLAY) + "' -q '" + rec +
                          "' -o - --y4m | ffmpeg -hide_banner -loglevel error -nostdin -i - -f rawvideo -pix_fmt yuv420p -y '" +
                          decoded + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::string null_cmd = "'" + std::string(URVO_PLAY) + "' -q '" + rec +
                               "' -o - --y4m | ffmpeg -hide_banner -loglevel error -nostdin -i - -f null -";
  EXPECT_EQ(std::system(null_cmd.c_str()), 0) << null_cmd;
  const auto r = Play({"-q", "-f", "yv12", "-o", (dir / "p.yuv").string(), rec});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<uint8_t> yv12 = ReadBytes(dir / "p.yuv"), i420 = ReadBytes(decoded);
  const size_t picture = 704 * 576 * 3 / 2;
  ASSERT_EQ(yv12.size(), Load("h264_704x576.urvo").scan.pictures * picture);
  ASSERT_EQ(i420.size(), yv12.size());
  for (size_t at = 0; at < yv12.size(); at += picture)
    ASSERT_TRUE(Yv12ToI420(yv12.data() + at, 704, 576) == std::vector<uint8_t>(i420.begin() + long(at), i420.begin() + long(at + picture)))
        << "picture " << at / picture;
}

TEST(Play, NetPlayCompletesWithItsCorrectionsInTheTimes) {
  const Loaded l = Load("mpeg4_352x288.urvo");  // video only: the fill level paces the pictures
  // The live source's first buffer carries the net-play mark 3 where later
  // buffers carry the fill level, and 3 is a low level: the pictures of the
  // groups that end inside that buffer are stretched whatever the script says.
  constexpr size_t kStreamBytesPerBuffer = 16380;
  size_t first_buffer_pictures = 0;
  for (const auto &g : l.scan.groups)
    if (g.offset - StreamFileHeader::kSize + g.length <= kStreamBytesPerBuffer) first_buffer_pictures += size_t(g.pictures);
  TempDir dir;
  auto run = [&](const std::string &level) {
    const std::string csv = (dir / ("t" + level + ".csv")).string();
    const auto r = Play({"-q", "--net", "--net-level", level, "--timestamps", csv, DataFile("mpeg4_352x288.urvo").string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<int64_t> durations;
    for (const Line &line : ReadCsv(csv))
      if (line.pin == "video") durations.push_back(std::stoll(line.stop) - std::stoll(line.start));
    EXPECT_EQ(durations.size(), size_t(l.scan.pictures)) << level;
    return durations;
  };
  auto expect = [&](const std::string &level, int64_t steady) {
    const auto durations = run(level);
    for (size_t i = 0; i < durations.size(); ++i)
      EXPECT_EQ(durations[i], i < first_buffer_pictures ? B + 100000 : steady) << "level " << level << ", picture " << i;
  };
  ASSERT_GT(first_buffer_pictures, 0u);
  ASSERT_LT(first_buffer_pictures, size_t(l.scan.pictures));
  expect("10240", B + 100000);   // low: every picture 10 ms longer
  expect("512000", B - 100000);  // high: 10 ms shorter
  expect("204800", B);           // in between: as recorded
}

TEST(Play, SeekStartsPartWayAndPlaysToTheEnd) {
  TempDir dir;
  const auto reference = FfmpegFrames("mpeg4_352x288.m4v", 352, 288);
  const auto r = Play({"-q", "--seek", "50", "-f", "yv12", "-o", (dir / "p.yuv").string(), DataFile("mpeg4_352x288.urvo").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto pictures = ReadBytes(dir / "p.yuv");
  const size_t picture = 352 * 288 * 3 / 2;
  const size_t n = pictures.size() / picture;
  ASSERT_GT(n, 0u);
  ASSERT_LT(n, reference.size() * 3 / 4);
  // It resumes at a key group and runs to the last picture.
  const size_t first = reference.size() - n;
  for (size_t i = 0; i < n; ++i)
    ASSERT_EQ(Yv12ToI420(pictures.data() + i * picture, 352, 288), reference[first + i]) << i;
}

// The probe refuses exactly the files the player refuses, in the same words.
TEST(Play, PlayerAndProbeRefuseTheSameFilesAlike) {
  TempDir dir;
  std::vector<uint8_t> coded = ReadBytes(DataFile("h264_704x576.urvo"));
  coded[0] = 'X';
  urvo::test::WriteBytes(dir / "coded.urvo", coded);
  urvo::test::WriteBytes(dir / "short.urvo", std::vector<uint8_t>(39, 0));
  urvo::test::WriteBytes(dir / "text.urvo", std::vector<uint8_t>(200, 'a'));
  ASSERT_EQ(mkfifo((dir / "fifo.urvo").c_str(), 0600), 0);
  const struct {
    std::string file, said;
  } cases[] = {
      {(dir / "absent.urvo").string(), "absent.urvo: "},
      {(dir / "short.urvo").string(), "shorter than the 40-byte stream header"},
      {(dir / "text.urvo").string(), "not a recording"},
      {(dir / "coded.urvo").string(), "0x55525658"},
      {dir.path().string(), "not a recording: it is a directory"},
      {(dir / "fifo.urvo").string(), "not a recording: it is a FIFO"},
      {"/dev/zero", "not a recording: it is a device"},
  };
  for (const auto &c : cases) {
    const auto play = Play({"-q", c.file});
    const auto probe = RunTool(URVO_PROBE, {"--json", c.file});
    EXPECT_EQ(play.exit_code, 1) << c.file << ": " << play.err;
    EXPECT_EQ(probe.exit_code, 1) << c.file << ": " << probe.err;
    EXPECT_NE(play.err.find(c.said), std::string::npos) << play.err;
    ASSERT_EQ(play.err.rfind("urvo-play: ", 0), 0u) << play.err;
    ASSERT_EQ(probe.err.rfind("urvo-probe: ", 0), 0u) << probe.err;
    EXPECT_EQ(play.err.substr(11), probe.err.substr(12));
    EXPECT_EQ(probe.out, "");
  }
}

TEST(Play, FailuresNameTheFileAndTheReason) {
  TempDir dir;
  const auto sample = ReadBytes(DataFile("h264_704x576.urvo"));
  std::vector<uint8_t> coded = sample;
  coded[0] = 'X';  // dwFileCode no engine knows
  urvo::test::WriteBytes(dir / "coded.urvo", coded);
  urvo::test::WriteBytes(dir / "short.urvo", {1, 2, 3});
  std::vector<uint8_t> text(200, 'a');
  urvo::test::WriteBytes(dir / "text.urvo", text);
  const std::string rec = DataFile("h264_704x576.urvo").string();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> said;
  } cases[] = {
      {{(dir / "missing.urvo").string()}, 1, {"missing.urvo", "not"}},
      {{(dir / "short.urvo").string()}, 1, {"short.urvo"}},
      {{(dir / "text.urvo").string()}, 1, {"text.urvo", "not a recording"}},
      {{(dir / "coded.urvo").string()}, 1, {"coded.urvo", "0x55525658", "decoder engine"}},
      {{"-o", "/nonexistent-folder/p.yuv", rec}, 1, {"/nonexistent-folder/p.yuv", "No such file"}},
      {{"--audio", "/nonexistent-folder/a.raw", rec}, 1, {"/nonexistent-folder/a.raw"}},
      {{"--snapshot", "/nonexistent-folder/s.png", rec}, 1, {"/nonexistent-folder/s.png"}},
      {{"--snapshot", (dir / "s.png").string(), "--snapshot-at", "100000", rec}, 1, {"s.png", "never delivered"}},
      {{"--modules", dir.path().string(), rec}, 1, {"libOmbrix.so"}},
      {{"-f", "bgr", rec}, 2, {"unknown format"}},
  };
  for (const Case &c : cases) {
    const auto r = Play(c.args);
    EXPECT_EQ(r.exit_code, c.code) << c.args[0] << ": " << r.err;
    for (const std::string &s : c.said) EXPECT_NE(r.err.find(s), std::string::npos) << c.args[0] << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n') <= 2, true) << r.err;
  }
}

}  // namespace
