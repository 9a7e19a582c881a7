// The player's own parts: Y4M framing, snapshot colours, CSV lines,
// options, the damage count, PNG and output errors.
#include <gtest/gtest.h>
#include <png.h>

#include <numeric>

#include "tests/tools/tool_runner.h"
#include "tools/common/files.h"
#include "tools/play/options.h"
#include "tools/play/picture.h"
#include "tools/play/report.h"
#include "tools/play/writers.h"

using namespace urvo::play;
using urvo::tools::ToolError;

namespace {

// A YV12 picture whose every byte tells its plane and position: Y rows
// carry 0x10 + row, V 0x80 + row, U 0xC0 + row; stride padding is 0xEE.
std::vector<uint8_t> MarkedYv12(int w, int h, int s) {
  std::vector<uint8_t> p(size_t(h) * s * 3 / 2, 0xEE);
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x) p[size_t(r) * s + x] = uint8_t(0x10 + r);
  uint8_t *v = p.data() + size_t(h) * s, *u = v + size_t(h / 2) * (s / 2);
  for (int r = 0; r < h / 2; ++r)
    for (int x = 0; x < w / 2; ++x) {
      v[r * (s / 2) + x] = uint8_t(0x80 + r);
      u[r * (s / 2) + x] = uint8_t(0xC0 + r);
    }
  return p;
}

TEST(Y4m, Yv12FrameDropsStridePaddingAndPutsUBeforeV) {
  const PictureLayout l{PixelFormat::kYv12, 4, 4, 8, false};
  const std::vector<uint8_t> frame = Y4mFrame(l, MarkedYv12(4, 4, 8));
  const std::vector<uint8_t> expected = {0x10, 0x10, 0x10, 0x10, 0x11, 0x11, 0x11, 0x11, 0x12, 0x12, 0x12, 0x12,
                                         0x13, 0x13, 0x13, 0x13, 0xC0, 0xC0, 0xC1, 0xC1, 0x80, 0x80, 0x81, 0x81};
  EXPECT_EQ(frame, expected);
}

TEST(Y4m, UyvyFrameBecomesPlanar422) {
  const PictureLayout l{PixelFormat::kUyvy, 4, 2, 4, false};
  // Row r: U0 Y0 V0 Y1 U1 Y2 V1 Y3.
  const std::vector<uint8_t> uyvy = {1, 10, 2, 11, 3, 12, 4, 13, 5, 20, 6, 21, 7, 22, 8, 23};
  const std::vector<uint8_t> expected = {10, 11, 12, 13, 20, 21, 22, 23, 1, 3, 5, 7, 2, 4, 6, 8};
  EXPECT_EQ(Y4mFrame(l, uyvy), expected);
}

TEST(Y4m, HeaderTagsAndRefusals) {
  EXPECT_EQ(Y4mHeader({PixelFormat::kYv12, 704, 576, 704, false}, 25), "YUV4MPEG2 W704 H576 F25:1 Ip A1:1 C420jpeg\n");
  EXPECT_EQ(Y4mHeader({PixelFormat::kUyvy, 176, 144, 176, false}, 30), "YUV4MPEG2 W176 H144 F30:1 Ip A1:1 C422\n");
  EXPECT_FALSE(Y4mRefusal(PixelFormat::kYv12));
  EXPECT_FALSE(Y4mRefusal(PixelFormat::kUyvy));
  for (PixelFormat f : {PixelFormat::kRgb32, PixelFormat::kRgb24, PixelFormat::kRgb565}) {
    ASSERT_TRUE(Y4mRefusal(f));
    EXPECT_NE(Y4mRefusal(f)->find(PixelFormatName(f)), std::string::npos);
  }
  EXPECT_THROW(Y4mFrame({PixelFormat::kYv12, 4, 4, 4, false}, std::vector<uint8_t>(23)), ToolError);
}

TEST(Snapshot, Bt601StudioRangeCorners) {
  struct Case {
    int y, u, v;
    uint8_t r, g, b;
  } cases[] = {
      {16, 128, 128, 0, 0, 0},     {235, 128, 128, 255, 255, 255}, {126, 128, 128, 128, 128, 128},
      {81, 90, 240, 255, 0, 0},    {145, 54, 34, 0, 255, 0},       {41, 240, 110, 0, 0, 255},
      {255, 255, 255, 255, 125, 255}, {0, 0, 0, 0, 135, 0},
  };
  for (const Case &c : cases) {
    uint8_t rgb[3];
    YuvToRgb(c.y, c.u, c.v, rgb);
    EXPECT_NEAR(rgb[0], c.r, 1) << c.y << "," << c.u << "," << c.v;
    EXPECT_NEAR(rgb[1], c.g, 1) << c.y << "," << c.u << "," << c.v;
    EXPECT_NEAR(rgb[2], c.b, 1) << c.y << "," << c.u << "," << c.v;
  }
}

TEST(Snapshot, EveryLayoutGivesTheSameTopDownPicture) {
  // Two rows: the top one red, the bottom one blue, in each layout.
  const int w = 2, h = 2;
  const std::vector<uint8_t> expected = {255, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0, 255};
  // Bottom-up RGB: the first row in memory is the bottom one (blue).
  const std::vector<uint8_t> rgb32 = {255, 0, 0, 0, 255, 0, 0, 0, 0, 0, 255, 0, 0, 0, 255, 0};
  const std::vector<uint8_t> rgb24 = {255, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0, 255};
  const std::vector<uint8_t> rgb565 = {0x1F, 0x00, 0x1F, 0x00, 0x00, 0xF8, 0x00, 0xF8};
  EXPECT_EQ(ToRgb({PixelFormat::kRgb32, w, h, w, true}, rgb32), expected);
  EXPECT_EQ(ToRgb({PixelFormat::kRgb24, w, h, w, true}, rgb24), expected);
  EXPECT_EQ(ToRgb({PixelFormat::kRgb565, w, h, w, true}, rgb565), expected);
  // Top-down RGB (a negative biHeight) keeps memory order.
  const std::vector<uint8_t> rgb24_top = {0, 0, 255, 0, 0, 255, 255, 0, 0, 255, 0, 0};
  EXPECT_EQ(ToRgb({PixelFormat::kRgb24, w, h, w, false}, rgb24_top), expected);
  // Short data gives nothing rather than reading past the end.
  EXPECT_TRUE(ToRgb({PixelFormat::kRgb32, w, h, w, true}, std::vector<uint8_t>(15)).empty());
}

TEST(Snapshot, Yv12AndUyvyAgreeAndHonourTheStride) {
  // 4x2 with distinct luma per pixel and one chroma pair.
  const int w = 4, h = 2, s = 8;
  std::vector<uint8_t> yv12(size_t(h) * s * 3 / 2, 0);
  const uint8_t luma[2][4] = {{16, 80, 160, 235}, {50, 100, 150, 200}};
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x) yv12[r * s + x] = luma[r][x];
  uint8_t *v = yv12.data() + h * s, *u = v + (s / 2);
  v[0] = 200, v[1] = 60, u[0] = 90, u[1] = 170;
  std::vector<uint8_t> uyvy(size_t(h) * s * 2, 0);
  for (int r = 0; r < h; ++r)
    for (int i = 0; i < w / 2; ++i) {
      uint8_t *p = uyvy.data() + r * s * 2 + i * 4;
      p[0] = u[i], p[1] = luma[r][2 * i], p[2] = v[i], p[3] = luma[r][2 * i + 1];
    }
  const auto a = ToRgb({PixelFormat::kYv12, w, h, s, false}, yv12);
  const auto b = ToRgb({PixelFormat::kUyvy, w, h, s, false}, uyvy);
  ASSERT_EQ(a.size(), size_t(w * h * 3));
  EXPECT_EQ(a, b);
  uint8_t px[3];
  YuvToRgb(160, 170, 60, px);
  EXPECT_EQ(std::vector<uint8_t>(a.begin() + 6, a.begin() + 9), std::vector<uint8_t>(px, px + 3));
}

TEST(Timestamps, LinesWithAndWithoutTimes) {
  EXPECT_EQ(TimestampLine("audio", 0, {true, 0, 400000}, 176), "audio,0,0,400000,176\n");
  EXPECT_EQ(TimestampLine("video", 12, {false, 5, 6}, 608256), "video,12,-,-,608256\n");
}

TEST(Options, AcceptedCommandLines) {
  PlayOptions o = ParseOptions({"-f", "uyvy", "-o", "out.y4m", "--seek", "40%", "rec.urvo"});
  EXPECT_EQ(o.recording, "rec.urvo");
  EXPECT_EQ(o.format, PixelFormat::kUyvy);
  EXPECT_TRUE(o.output_y4m);
  EXPECT_EQ(o.seek_percent, 40);

  o = ParseOptions({"rec.urvo", "-o", "OUT.Y4M"});
  EXPECT_TRUE(o.output_y4m);
  EXPECT_EQ(RequestedFormat(o), PixelFormat::kYv12);  // a Y4M output asks for yv12
  EXPECT_FALSE(RequestedFormat(ParseOptions({"rec.urvo"})));  // the decoder's first offer

  o = ParseOptions({"--net-level=10240", "rec.urvo", "--snapshot", "a.png", "--snapshot-at", "7"});
  EXPECT_TRUE(o.net);
  EXPECT_EQ(o.net_level, "const:10240");
  EXPECT_EQ(o.snapshot_at, 7);
  EXPECT_EQ(ParseOptions({"--net-level", "rise:1000:600000", "r"}).net_level, "rise:1000:600000");
  EXPECT_TRUE(ParseOptions({"--help"}).help);
}

TEST(Options, RefusedCommandLinesSayWhy) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  } cases[] = {
      {{}, "no recording"},
      {{"a", "b"}, "more than one recording"},
      {{"-f", "rgb555", "a"}, "unknown format 'rgb555'"},
      {{"-f"}, "-f needs a value"},
      {{"--seek", "101", "a"}, "out of range"},
      {{"--seek", "half", "a"}, "not a number"},
      {{"--bogus", "a"}, "unknown option --bogus"},
      {{"-f", "rgb32", "-o", "x.y4m", "a"}, "yv12 or uyvy"},
      {{"--snapshot", "x.jpg", "a"}, "does not end in .png"},
      {{"-o", "-", "--audio", "-", "a"}, "only one output"},
      {{"--registry", "r", "--user-registry", "a"}, "exclude each other"},
  };
  for (const Case &c : cases) {
    try {
      ParseOptions(c.args);
      ADD_FAILURE() << "accepted: " << (c.args.empty() ? "(nothing)" : c.args[0]);
    } catch (const ToolError &e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

TEST(Damage, CountsEachBadGroupOnceWithItsReason) {
  DamageCounter d;
  for (const char *line : {"Splitter : now is file play", "Splitter : 1", "Splitter : process fails!",
                           "-----------Splitter : block_size = 4 00002000", "Splitter : hhhhhhhhhhhhhhhhhh\n",
                           " ..Process Fails !", "Splitter : Buf is over!", "Splitter : send cheat audio"})
    d.Take(line);
  EXPECT_EQ(d.bad_groups(), 3);
  EXPECT_EQ(d.bad_headers(), 1);
  EXPECT_EQ(d.bad_packets(), 1);
  EXPECT_EQ(d.overflows(), 1);
  EXPECT_EQ(d.lost_tails(), 1);
  Summary s;
  s.recording = "r.urvo";
  s.pictures = 95;
  s.damage = d;
  s.first_time = 0;
  s.last_time = 40000000;
  const std::string text = FormatSummary(s);
  EXPECT_NE(text.find("pictures: 95"), std::string::npos) << text;
  EXPECT_NE(text.find("3 bad groups skipped"), std::string::npos) << text;
  EXPECT_NE(text.find("duration: 0:04.0"), std::string::npos) << text;
}

TEST(Png, WritesAnRgbPictureReadableByLibpng) {
  urvo::test::TempDir dir;
  const std::string path = (dir / "s.png").string();
  std::vector<uint8_t> rgb(3 * 2 * 3);
  std::iota(rgb.begin(), rgb.end(), uint8_t(1));
  WritePng(path, 3, 2, rgb);

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str()));
  EXPECT_EQ(image.width, 3u);
  EXPECT_EQ(image.height, 2u);
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> back(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, back.data(), 0, nullptr));
  EXPECT_EQ(back, rgb);
  EXPECT_EQ(dir.Entries().size(), 1u);  // no temporary left behind
}

TEST(Outputs, UnwritablePathsAreNamedWithTheReason) {
  try {
    OutputFile f("/nonexistent-folder/pictures.yuv");
    ADD_FAILURE() << "opened";
  } catch (const ToolError &e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent-folder/pictures.yuv"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
  }
  EXPECT_THROW(WritePng("/nonexistent-folder/s.png", 1, 1, std::vector<uint8_t>(3)), ToolError);
  // A full device shows up as a failed write or close, not as silence.
  EXPECT_THROW(
      {
        OutputFile f("/dev/full");
        f.Write(std::vector<uint8_t>(1 << 16));
        f.Close();
      },
      ToolError);
}

}  // namespace
