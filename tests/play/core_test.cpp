// The session layer's own parts: Y4M framing, snapshot colours, raw
// pictures cut to their pixels, CSV lines, the player's options, the
// summary, PNG, and output safety.
#include <gtest/gtest.h>
#include <png.h>

#include <numeric>

#include "app/cli.h"
#include "app/outputs.h"
#include "app/picture.h"
#include "app/safe_output.h"
#include "app/summary.h"
#include "colour/colour.h"
#include "tests/tools/tool_runner.h"
#include "tools/common/files.h"
#include "tools/play/options.h"

using namespace urvo::app;
using urvo::play::ParseOptions;
using urvo::play::PlayOptions;
using urvo::tools::ToolError;

namespace {

// A YV12 picture whose every byte tells its plane and position: Y rows
// carry 0x10 + row, V 0x80 + row, U 0xC0 + row; stride padding is 0xEE.
std::vector<uint8_t> MarkedYv12(int w, int h, int s) {
  // Three bytes for every two pixels of stride: h rows of s for Y, then V and U at half the rows
  // and half the stride. MarkedYv12(4, 4, 8) gives 32 + 8 + 8 = 48 bytes, of which 24 are picture
  // and the rest stay 0xEE.
  std::vector<uint8_t> p(size_t(h) * s * 3 / 2, 0xEE);
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x) p[size_t(r) * s + x] = uint8_t(0x10 + r);
  // The chroma stride is half the luma stride, not half the width. At 4x4 with stride 8, V starts
  // at byte 32 and U at byte 40.
  uint8_t *v = p.data() + size_t(h) * s, *u = v + size_t(h / 2) * (s / 2);
  for (int r = 0; r < h / 2; ++r)
    for (int x = 0; x < w / 2; ++x) {
      v[r * (s / 2) + x] = uint8_t(0x80 + r);
      u[r * (s / 2) + x] = uint8_t(0xC0 + r);
    }
  return p;
}

// The layout's fields are format, width, height, stride in pixels and whether the rows run
// bottom-up. The 48 marked bytes must shrink to 24, so a leftover 0xEE or a V plane written before
// U changes the result.
TEST(Y4m, Yv12FrameDropsStridePaddingAndPutsUBeforeV) {
  const PictureLayout l{PixelFormat::kYv12, 4, 4, 8, false};
  const std::vector<uint8_t> frame = Y4mFrame(l, MarkedYv12(4, 4, 8));
  // Four luma rows of four bytes, then the 2x2 U plane (0xC0, 0xC1) and the 2x2 V plane (0x80,
  // 0x81).
  const std::vector<uint8_t> expected = {0x10, 0x10, 0x10, 0x10, 0x11, 0x11, 0x11, 0x11, 0x12, 0x12, 0x12, 0x12,
                                         0x13, 0x13, 0x13, 0x13, 0xC0, 0xC0, 0xC1, 0xC1, 0x80, 0x80, 0x81, 0x81};
  EXPECT_EQ(frame, expected);
}

// 4:2:2 halves the chroma across but not down, so two rows of four pixels give 8 Y, 4 U and 4 V
// bytes. The input values differ from one another, so a sample sent to the wrong plane or place
// shows.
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
  // The RGB formats have no Y4M form here. The refusal is an optional message, empty for the two
  // formats above, so its presence is asserted before it is dereferenced, and it must name the
  // format the user asked for.
  for (PixelFormat f : {PixelFormat::kRgb32, PixelFormat::kRgb24, PixelFormat::kRgb565}) {
    ASSERT_TRUE(Y4mRefusal(f));
    EXPECT_NE(Y4mRefusal(f)->find(PixelFormatName(f)), std::string::npos);
  }
  // A 4x4 YV12 picture needs 16 + 4 + 4 = 24 bytes; with 23 the framing throws, whereas ToRgb and
  // PackedPicture answer short data with an empty vector.
  EXPECT_THROW(Y4mFrame({PixelFormat::kYv12, 4, 4, 4, false}, std::vector<uint8_t>(23)), ToolError);
}

TEST(Snapshot, EveryLayoutGivesTheSameTopDownPicture) {
  // Two rows: the top one red, the bottom one blue, in each layout.
  const int w = 2, h = 2;
  // ToRgb's result is tightly packed R, G, B from the top row down, whatever the source layout.
  const std::vector<uint8_t> expected = {255, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0, 255};
  // Bottom-up RGB: the first row in memory is the bottom one (blue).
  const std::vector<uint8_t> rgb32 = {255, 0, 0, 0, 255, 0, 0, 0, 0, 0, 255, 0, 0, 0, 255, 0};
  // Stored as B, G, R with the blue row first. Reversing both the channels and the rows happens to
  // give the same bytes as the expected result; the top-down case below, where only the channels
  // are reversed, tells a real conversion from a plain copy.
  const std::vector<uint8_t> rgb24 = {255, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0, 255};
  // Each pixel is a little-endian 16-bit word: blue 0x001F is stored as 1F 00, red 0xF800 as 00
  // F8.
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
  // 24 bytes: 16 of luma, then one chroma row of 4 for V and one of 4 for U, since two luma rows
  // share a single chroma row.
  std::vector<uint8_t> yv12(size_t(h) * s * 3 / 2, 0);
  const uint8_t luma[2][4] = {{16, 80, 160, 235}, {50, 100, 150, 200}};
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x) yv12[r * s + x] = luma[r][x];
  uint8_t *v = yv12.data() + h * s, *u = v + (s / 2);
  v[0] = 200, v[1] = 60, u[0] = 90, u[1] = 170;
  // The stride counts pixels and UYVY takes two bytes for each, so a row is 16 bytes, of which the
  // four pixels fill 8.
  std::vector<uint8_t> uyvy(size_t(h) * s * 2, 0);
  for (int r = 0; r < h; ++r)
    for (int i = 0; i < w / 2; ++i) {
      uint8_t *p = uyvy.data() + r * s * 2 + i * 4;
      // Both rows take the same u[i] and v[i], repeating the chroma row that YV12 stores once.
      // That makes the two buffers the same picture, so the conversions can be compared byte for
      // byte.
      p[0] = u[i], p[1] = luma[r][2 * i], p[2] = v[i], p[3] = luma[r][2 * i + 1];
    }
  const auto a = ToRgb({PixelFormat::kYv12, w, h, s, false}, yv12);
  const auto b = ToRgb({PixelFormat::kUyvy, w, h, s, false}, uyvy);
  ASSERT_EQ(a.size(), size_t(w * h * 3));
  EXPECT_EQ(a, b);
  // The colours are the decoder's own conversion's: pixel (2, 0) as the
  // RGB24 routine makes it (bottom-up B, G, R: the top row is the last).
  const std::vector<uint8_t> packed = PackedPicture({PixelFormat::kYv12, w, h, s, false}, yv12);
  std::vector<uint8_t> bgr(size_t(w) * h * 3);
  // The packed picture is Y (8 bytes), V (2), U (2). The routine is handed U at offset 10 before V
  // at offset 8; swapping these two arguments would exchange the chroma planes.
  ConvertYV12ToRGB24(packed.data(), packed.data() + w * h + (w / 2) * (h / 2), packed.data() + w * h, bgr.data(), w * 3,
                     w, h);
  // With two rows of 12 bytes, the top row starts at byte 12 and pixel 2 lies 6 bytes into it, at
  // byte 18. In the top-down result the same pixel is at bytes 6 to 8, with its channels the other
  // way round.
  const uint8_t *top = bgr.data() + size_t(h - 1) * w * 3 + 2 * 3;
  EXPECT_EQ(std::vector<uint8_t>(a.begin() + 6, a.begin() + 9), (std::vector<uint8_t>{top[2], top[1], top[0]}));
}

TEST(RawPictures, HoldExactlyTheirPixelsInDeliveredRowOrder) {
  // Rows of 3 pixels in a stride of 4, and one row more than the picture.
  struct Case {
    PixelFormat format;
    int bytes_per_pixel;
  } cases[] = {{PixelFormat::kRgb32, 4}, {PixelFormat::kRgb24, 3}, {PixelFormat::kRgb565, 2}, {PixelFormat::kUyvy, 2}};
  for (const Case &c : cases) {
    // UYVY shares chroma between two neighbouring pixels, so its width has to be even; the other
    // formats use 3 to leave one pixel of padding in each row.
    const int w = c.format == PixelFormat::kUyvy ? 2 : 3, h = 2, s = 4;
    std::vector<uint8_t> delivered(size_t(s) * (h + 1) * c.bytes_per_pixel);
    // Each byte holds its own offset. The largest buffer, RGB32, has 4 * 3 * 4 = 48 bytes, so no
    // value repeats and a byte taken from the wrong place cannot match by chance.
    std::iota(delivered.begin(), delivered.end(), uint8_t(0));
    // The layout is marked bottom-up, yet the rows are expected in memory order: PackedPicture
    // removes padding and the surplus row but does not flip, unlike ToRgb.
    const PictureLayout l{c.format, w, h, s, true};
    const std::vector<uint8_t> raw = PackedPicture(l, delivered);
    ASSERT_EQ(raw.size(), size_t(w) * h * c.bytes_per_pixel) << PixelFormatName(c.format);
    EXPECT_EQ(raw.size(), PictureBytes(l));
    // For RGB32, row 1 starts at byte 12 in the packed picture and at byte 16 in the delivered
    // one.
    for (int r = 0; r < h; ++r)
      for (int x = 0; x < w * c.bytes_per_pixel; ++x)
        EXPECT_EQ(raw[size_t(r * w * c.bytes_per_pixel + x)], delivered[size_t(r * s * c.bytes_per_pixel + x)]);
    // The last row needs its pixels, not its padding; one byte less is short.
    delivered.resize(MinimumPictureBytes(l));
    EXPECT_EQ(PackedPicture(l, delivered), raw);
    delivered.pop_back();
    EXPECT_TRUE(PackedPicture(l, delivered).empty());
  }
  // YV12 at a wider stride: each plane's rows lose their padding.
  const std::vector<uint8_t> yv12 = MarkedYv12(4, 4, 8);
  const std::vector<uint8_t> packed = PackedPicture({PixelFormat::kYv12, 4, 4, 8, false}, yv12);
  // 16 luma bytes and two chroma planes of 4, which puts the first V byte at 16 and the first U
  // byte at 20. The marks never reach 0xEE at this size, so counting that value finds padding and
  // nothing else.
  ASSERT_EQ(packed.size(), 24u);
  EXPECT_EQ(std::count(packed.begin(), packed.end(), 0xEE), 0);
  EXPECT_EQ(packed[16], 0x80);  // V first, as delivered
  EXPECT_EQ(packed[20], 0xC0);
}

// The printed command has to undo what a raw file leaves as delivered: yuv420p expects U before V,
// so YV12 needs its planes 1 and 2 swapped, and a bottom-up layout needs vflip. Layouts already in
// ffmpeg's order get no filter.
TEST(RawPictures, FfmpegReadsEachLayoutWithThePrintedOptions) {
  struct Case {
    PictureLayout layout;
    std::string options;
  } cases[] = {
      {{PixelFormat::kYv12, 704, 576, 704, false}, "-pix_fmt yuv420p -s 704x576 -r 25 -i p.raw -vf shuffleplanes=0:2:1"},
      {{PixelFormat::kUyvy, 702, 574, 702, false}, "-pix_fmt uyvy422 -s 702x574 -r 25 -i p.raw"},
      {{PixelFormat::kRgb32, 16, 8, 16, false}, "-pix_fmt bgr0 -s 16x8 -r 25 -i p.raw"},
      {{PixelFormat::kRgb24, 16, 8, 16, true}, "-pix_fmt bgr24 -s 16x8 -r 25 -i p.raw -vf vflip"},
      {{PixelFormat::kRgb565, 16, 8, 16, false}, "-pix_fmt rgb565le -s 16x8 -r 25 -i p.raw"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(FfmpegRawInput(c.layout, 25, "p.raw"), "ffmpeg -f rawvideo " + c.options);
  // A name with a space is quoted so that the line can be pasted into a shell; p.raw above stays
  // bare.
  EXPECT_EQ(FfmpegRawInput(cases[2].layout, 30, "my pictures.raw"),
            "ffmpeg -f rawvideo -pix_fmt bgr0 -s 16x8 -r 30 -i 'my pictures.raw'");
}

TEST(Timestamps, LinesWithAndWithoutTimes) {
  // Times are in units of 100 ns, so 400000 is 40 ms. In the second line the flag is false, and
  // the 5 and 6 must be printed as dashes rather than as times. Its size, 608256, is a 704x576
  // YV12 picture: 704 * 576 * 3 / 2.
  EXPECT_EQ(TimestampLine("audio", 0, {true, 0, 400000}, 176), "audio,0,0,400000,176\n");
  EXPECT_EQ(TimestampLine("video", 12, {false, 5, 6}, 608256), "video,12,-,-,608256\n");
}

TEST(Options, AcceptedCommandLines) {
  // Options may stand before or after the recording, and the .y4m ending alone selects Y4M, in
  // either letter case as the next command line shows.
  PlayOptions o = ParseOptions({"-f", "uyvy", "-o", "out.y4m", "--seek", "40%", "rec.urvo"});
  EXPECT_EQ(o.recording, "rec.urvo");
  EXPECT_EQ(o.format, PixelFormat::kUyvy);
  EXPECT_TRUE(o.output_y4m);
  EXPECT_EQ(o.trim.seek_percent, 40.0);

  o = ParseOptions({"rec.urvo", "-o", "OUT.Y4M"});
  EXPECT_TRUE(o.output_y4m);
  EXPECT_EQ(Y4mOutput(o.output, o.format).Wants(), PixelFormat::kYv12);  // a Y4M output asks for yv12
  EXPECT_FALSE(ParseOptions({"rec.urvo"}).format);  // the decoder's first offer

  // Bundled short flags, "--" before a name that looks like an option.
  o = ParseOptions({"-qdy", "--", "-rec.urvo"});
  EXPECT_TRUE(o.quiet);
  EXPECT_TRUE(o.debug);
  EXPECT_EQ(o.overwrite, Overwrite::kYes);
  EXPECT_EQ(o.recording, "-rec.urvo");
  EXPECT_EQ(ParseOptions({"-n", "r"}).overwrite, Overwrite::kNo);
  EXPECT_TRUE(ParseOptions({"--bottom-up", "-o", "p.rgb", "r"}).bottom_up);

  // Giving a level turns net play on without --net, and a bare number is stored in its full form,
  // const:10240; a level that already names its kind is kept as written.
  o = ParseOptions({"--net-level=10240", "rec.urvo", "--snapshot", "a.png", "--snapshot-at", "7"});
  EXPECT_TRUE(o.net);
  EXPECT_EQ(o.net_level, "const:10240");
  EXPECT_EQ(o.snapshot_at, 7);
  EXPECT_EQ(ParseOptions({"--net-level", "rise:1000:600000", "r"}).net_level, "rise:1000:600000");
  // Help and version need no recording, although an empty command line is refused for lacking one.
  // Their text comes back in print instead of being written out by the parser.
  EXPECT_NE(ParseOptions({"--help"}).print.find("--snapshot-at"), std::string::npos);
  EXPECT_EQ(ParseOptions({"--version"}).print.rfind("urvo-play ", 0), 0u);
}

// What -o writes and where a run starts, as the command line says it.
TEST(Options, OutputKindsAndTrims) {
  // The container follows the last extension of the file name, in either letter case; dots in
  // folder names do not count, and clip.mp4.raw is raw. An explicit --container or --y4m overrides
  // the extension. Each row keeps its output path at args[2], which the failure messages rely on.
  const struct {
    std::vector<std::string> args;
    MUX_CONTAINER container;
    bool y4m;
  } outputs[] = {
      {{"r", "-o", "clip.mkv"}, MUX_MKV, false},
      {{"r", "-o", "dir.v1/CLIP.MOV"}, MUX_MOV, false},
      {{"r", "-o", "-", "--container", "MP4"}, MUX_MP4, false},
      {{"r", "-o", "clip.mkv", "--container", "raw"}, MUX_NONE, false},
      {{"r", "-o", "clip.mkv", "--container", "y4m"}, MUX_NONE, true},
      {{"r", "-o", "clip.mkv", "--y4m"}, MUX_NONE, true},
      {{"r", "-o", "mkv.d/pictures"}, MUX_NONE, false},
      {{"r", "-o", "clip.mp4.raw"}, MUX_NONE, false},
  };
  for (const auto &c : outputs) {
    const PlayOptions o = ParseOptions(c.args);
    EXPECT_EQ(o.container, c.container) << c.args[2];
    EXPECT_EQ(o.output_y4m, c.y4m) << c.args[2];
  }
  PlayOptions o = ParseOptions({"r", "-ss", "1:02.5", "-t", "10", "--frames", "7"});
  // 1:02.5 is 62.5 seconds, and at 10,000,000 units of 100 ns to the second that is 625000000.
  EXPECT_EQ(o.trim.start, 625000000);
  EXPECT_EQ(o.trim.duration, 100000000);
  EXPECT_EQ(o.trim.frames, 7u);
  EXPECT_EQ(ParseOptions({"-ss=0.5", "r"}).trim.start, 5000000);
  EXPECT_EQ(ParseOptions({"--start", "2", "r"}).trim.start, 20000000);
  // The value is optional: a start of 0 leaves it unset rather than storing a zero, so it counts
  // as no trim. --seek 0 behaves the same below.
  EXPECT_FALSE(ParseOptions({"-ss", "0", "r"}).trim.start);  // from the start
  EXPECT_DOUBLE_EQ(*ParseOptions({"--seek", "12.5%", "r"}).trim.seek_percent, 12.5);
  EXPECT_FALSE(ParseOptions({"--seek", "0", "r"}).trim.seek_percent);
  // After "--" a name is a name, even "-ss".
  EXPECT_EQ(ParseOptions({"--", "-ss"}).recording, "-ss");
  EXPECT_TRUE(ParseOptions({"--realtime", "r"}).realtime);
  // A container name the player does not write is refused at run time,
  // naming the file.
  try {
    // The name asks for an AVI file and nothing overrides it. The binary exits with 1 for this,
    // but with 2 for --container avi, where the option's own value is wrong.
    ParseOptions({"r", "-o", "out/clip.AVI"});
    ADD_FAILURE() << "accepted clip.AVI";
  } catch (const ToolError &e) {
    EXPECT_NE(std::string(e.what()).find("out/clip.AVI: urvo-play writes no avi files"), std::string::npos) << e.what();
  }
  // With the container given explicitly the extension is only part of the name, so the same ending
  // is accepted.
  EXPECT_EQ(ParseOptions({"r", "-o", "clip.avi", "--container", "raw"}).container, MUX_NONE);
}

// Each command line has to raise UsageError, the kind that ends in exit 2, with the listed
// fragment in its message. Fragments rather than whole messages leave the wording free to change
// around the part that tells the user what is wrong.
TEST(Options, RefusedCommandLinesSayWhy) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  } cases[] = {
      {{}, "RECORDING is required"},
      {{"a", "b", "-o", "x{date}.y4m"}, "{date} is no placeholder"},
      {{"a", "-o", "x{stem.y4m"}, "is not closed"},
      {{"--window", "a", "b", "-o", "{stem}.y4m"}, "a batch plays them to outputs"},
      {{"--workers", "0", "a"}, "out of range"},
      {{"--item", "x", "--batch", "l"}, "not a number"},
      {{"-f", "rgb555", "a"}, "unknown format 'rgb555'"},
      {{"-f"}, "-f"},
      {{"--seek", "101", "a"}, "out of range"},
      {{"--seek", "half", "a"}, "not a number"},
      {{"--bogus", "a"}, "--bogus"},
      {{"-f", "rgb32", "-o", "x.y4m", "a"}, "yv12 or uyvy"},
      {{"--snapshot", "x.jpg", "a"}, "does not end in .png"},
      {{"--registry", "r", "--user-registry", "a"}, "excludes"},
      {{"-y", "-n", "a"}, "excludes"},
      {{"--bottom-up", "a"}, "raw picture output"},
      {{"-", "-o", "x"}, "must be a file"},
      {{"--container", "mkv", "a"}, "--container needs an output"},
      {{"--container", "ogg", "-o", "x", "a"}, "unknown container 'ogg'"},
      {{"--y4m", "--container", "mp4", "-o", "x", "a"}, "disagree"},
      {{"-f", "yv12", "-o", "x.mov", "a"}, "copies the coded video"},
      {{"--snapshot", "s.png", "-o", "x.mp4", "a"}, "--snapshot needs decoded pictures"},
      {{"--bottom-up", "-o", "x.mkv", "a"}, "raw picture output"},
      {{"-ss", "1:75", "a"}, "0 to 59"},
      {{"-ss", "1", "--seek", "3", "a"}, "give one"},
      {{"-t", "0", "a"}, "above 0"},
      {{"--frames", "0", "a"}, "out of range"},
      {{"--seek", "12.5.1", "a"}, "not a number"},
  };
  for (const Case &c : cases) {
    try {
      ParseOptions(c.args);
      // The first case has no arguments at all, so args[0] may be read only after the check for
      // empty.
      ADD_FAILURE() << "accepted: " << (c.args.empty() ? "(nothing)" : c.args[0]);
    } catch (const UsageError &e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

// Counts of one take the singular, while zero and larger counts take the plural. The second half
// reuses the same result, so fields it does not set again, such as the 95 pictures, carry over
// into its text.
TEST(Summary, CountsAndPluralsAreRight) {
  SessionResult s;
  s.recording = "r.urvo";
  s.pictures = 95;
  s.audio_blocks = 1;
  s.filler_blocks = 1;
  s.duration_seconds = 3.8;
  s.have_splitter_counts = true;
  s.splitter.cBadGroups = 1;
  s.splitter.cbSkipped = 1;
  std::string text = FormatSummary(s);
  // The line break right after the number pins that nothing follows the count in a plain run; a
  // trimmed run's count is followed by more text.
  EXPECT_NE(text.find("pictures: 95\n"), std::string::npos) << text;
  EXPECT_NE(text.find("audio:    1 block (and 1 filler block of the splitter's)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("1 bad group skipped (1 byte passed over, 0 overflows, 0 intact groups lost)"), std::string::npos)
      << text;
  EXPECT_NE(text.find("duration: 0:03.8"), std::string::npos) << text;
  s.audio_blocks = 0;
  s.splitter.cBadGroups = 2;
  s.splitter.cGroupsHeldBack = 3;
  // The number of the signal that stopped the run; the summary turns 2 into SIGINT.
  s.cancelled_by = 2;
  s.have_decoder_counts = true;
  s.groups_failed = 1;
  s.groups_decoded = 9;
  s.pictures_undecoded = 4;
  text = FormatSummary(s);
  EXPECT_NE(text.find("audio:    0 blocks"), std::string::npos) << text;
  EXPECT_NE(text.find("2 bad groups skipped"), std::string::npos) << text;
  EXPECT_NE(text.find("3 held back until a key group"), std::string::npos) << text;
  EXPECT_NE(text.find("decoding: 1 group the engine failed, 9 groups decoded; 4 pictures delivered undecoded"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("stopped:  by SIGINT after 95 pictures"), std::string::npos) << text;
}

TEST(Png, WritesAnRgbPictureReadableByLibpng) {
  urvo::test::TempDir dir;
  const std::string path = (dir / "s.png").string();
  // 18 bytes numbered 1 to 18, all different, so swapped channels, rows or dimensions would show
  // after the round trip.
  std::vector<uint8_t> rgb(3 * 2 * 3);
  std::iota(rgb.begin(), rgb.end(), uint8_t(1));
  WriteWholeFile(path, EncodePng(3, 2, rgb));

  png_image image{};
  // libpng's simplified reader checks this field, so it has to be set on a zeroed struct before
  // reading begins.
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str()));
  EXPECT_EQ(image.width, 3u);
  EXPECT_EQ(image.height, 2u);
  // The output format is chosen between the two read calls: PNG_IMAGE_SIZE computes the buffer
  // from it, and png_image_finish_read converts to it.
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> back(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, back.data(), 0, nullptr));
  EXPECT_EQ(back, rgb);
  EXPECT_EQ(dir.Entries().size(), 1u);  // no temporary left behind
}

// Errors have to surface as ToolError at whichever step meets them: a missing folder when the file
// is opened, a full device in Write, or in Commit if the bytes were still buffered. /dev/full is
// the Linux device that opens normally and refuses data for lack of space.
TEST(Outputs, FailuresNameThePathWithTheReasonAndLeaveNothing) {
  urvo::test::TempDir dir;
  try {
    SafeFile f("/nonexistent-folder/pictures.yuv");
    ADD_FAILURE() << "opened";
  } catch (const ToolError &e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent-folder/pictures.yuv"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
  }
  // A full device shows up as a failed write or commit, not as silence.
  EXPECT_THROW(
      {
        SafeFile f("/dev/full");
        f.Write(std::vector<uint8_t>(1 << 16));
        f.Commit();
      },
      ToolError);
  // A file output lives in a temporary beside its target until Commit;
  // dropped without it, nothing is left and the old target is untouched.
  urvo::test::WriteBytes(dir / "old.raw", {1, 2, 3});
  {
    // The inner scope ends this object's life without a Commit, so the checks after it see what
    // its destructor leaves.
    SafeFile f((dir / "old.raw").string());
    f.Write(std::vector<uint8_t>(100, 9));
    // Counted while the file is still open: the untouched target and the temporary, whose name is
    // the target's with a leading dot and a suffix.
    EXPECT_EQ(dir.Entries().size(), 2u);
    for (const std::string &name : dir.Entries()) {
      if (name == "old.raw") continue;
      EXPECT_EQ(name.rfind(".old.raw.", 0), 0u) << name;
    }
  }
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"old.raw"});
  EXPECT_EQ(urvo::test::ReadBytes(dir / "old.raw"), (std::vector<uint8_t>{1, 2, 3}));
  {
    SafeFile f((dir / "old.raw").string());
    f.Write(std::string("new"));
    f.Commit();
  }
  EXPECT_EQ(urvo::test::ReadBytes(dir / "old.raw"), (std::vector<uint8_t>{'n', 'e', 'w'}));
  EXPECT_EQ(dir.Entries().size(), 1u);
}

// Only the existing-file rule depends on the overwrite policy. Writing over the recording, or
// giving one destination to two options, is refused even with kYes.
TEST(Outputs, PlanRefusesWhatWouldLoseData) {
  urvo::test::TempDir dir;
  const std::string rec = (dir / "r.urvo").string(), other = (dir / "other.raw").string();
  urvo::test::WriteBytes(rec, {1});
  urvo::test::WriteBytes(other, {2});
  // Other names for the same file. A hard link has no target path to resolve, so comparing paths,
  // even resolved ones, would miss it; the files themselves have to be compared.
  std::filesystem::create_symlink(rec, dir / "link-to-rec");
  std::filesystem::create_hard_link(rec, dir / "hard-to-rec");
  struct Case {
    Overwrite policy;
    // Path and option name of each output. The option name goes into the message, so that a clash
    // can say which two options collide.
    std::vector<std::pair<std::string, std::string>> outputs;
    std::string said;  // "" accepted
  } cases[] = {
      {Overwrite::kYes, {{rec, "-o"}}, "is the recording"},
      {Overwrite::kYes, {{(dir / "." / "r.urvo").string(), "-o"}}, "is the recording"},
      {Overwrite::kYes, {{(dir / "link-to-rec").string(), "-o"}}, "is the recording"},
      {Overwrite::kYes, {{(dir / "hard-to-rec").string(), "-o"}}, "is the recording"},
      {Overwrite::kYes, {{(dir / "a").string(), "--audio"}, {(dir / "a").string(), "--timestamps"}}, "both --audio and --timestamps"},
      {Overwrite::kYes, {{"-", "-o"}, {"-", "--audio"}}, "standard output is given as both"},
      {Overwrite::kRefuse, {{other, "-o"}}, "exists; -y replaces it"},
      {Overwrite::kNo, {{other, "-o"}}, "exists and -n keeps it"},
      {Overwrite::kYes, {{other, "-o"}}, ""},
      {Overwrite::kRefuse, {{dir.path().string(), "-o"}}, "is a directory"},
      {Overwrite::kRefuse, {{(dir / "no" / "x").string(), "-o"}}, "no folder"},
      {Overwrite::kRefuse, {{"/dev/null", "-o"}, {"-", "--audio"}, {(dir / "new").string(), "--snapshot"}}, ""},
  };
  // A plan gets its input and all its outputs before Check, because a clash between two outputs
  // can be seen only once both are known. The last case shows what kRefuse lets through: /dev/null
  // although it exists, standard output used once, and a new name in an existing folder.
  for (const Case &c : cases) {
    OutputPlan plan(c.policy);
    plan.AddInput(rec);
    for (const auto &[path, what] : c.outputs) plan.AddOutput(path, what);
    if (c.said.empty()) {
      EXPECT_NO_THROW(plan.Check()) << c.outputs[0].first;
      continue;
    }
    try {
      plan.Check();
      ADD_FAILURE() << "accepted " << c.outputs[0].first;
    } catch (const ToolError &e) {
      EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << e.what();
    }
  }
}

}  // namespace
