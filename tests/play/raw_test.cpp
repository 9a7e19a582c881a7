// Raw picture outputs hold exactly width x height pixels per picture, top
// row first (or bottom row first with --bottom-up), and the ffmpeg command
// the summary prints reads them back upright: compared here with ffmpeg's
// own decode of the same stream, at a size whose height is not a multiple
// of 16 and at 1920x1080, where the decoder works on 1088 lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "tests/tools/tool_runner.h"

using urvo::test::ReadBytes;
using urvo::test::RunTool;
using urvo::test::TempDir;

namespace {

int Sh(const std::string &command) { return std::system(command.c_str()); }

struct Size {
  int width, height, pictures;
};

// A recording of testsrc2 at this size (no B pictures), its top quarter
// painted white so that a picture upside down cannot pass for upright.
std::string MakeRecording(const TempDir &dir, const Size &s) {
  const std::string tag = std::to_string(s.width) + "x" + std::to_string(s.height);
  const std::string es = (dir / (tag + ".264")).string(), rec = (dir / (tag + ".urvo")).string();
  EXPECT_EQ(Sh("ffmpeg -v error -nostdin -f lavfi -i testsrc2=size=" + tag +
               ":rate=25,drawbox=x=0:y=0:w=iw:h=ih/4:color=white:t=fill -frames:v " +
               std::to_string(s.pictures) + " -c:v libx264 -bf 0 -pix_fmt yuv420p -y '" + es + "'"),
            0);
  const auto w = RunTool(URVO_WRITE, {"-q", "-o", rec, es});
  EXPECT_EQ(w.exit_code, 0) << w.err;
  return rec;
}

// Mean absolute difference of two RGB24 picture sequences, and of the
// first against the second turned upside down.
std::pair<double, double> Differences(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, int w, int h) {
  const size_t row = size_t(w) * 3, picture = row * size_t(h);
  double same = 0, flipped = 0;
  for (size_t p = 0; p + picture <= a.size(); p += picture)
    for (size_t r = 0; r < size_t(h); ++r)
      for (size_t x = 0; x < row; ++x) {
        same += std::abs(int(a[p + r * row + x]) - int(b[p + r * row + x]));
        flipped += std::abs(int(a[p + r * row + x]) - int(b[p + (size_t(h) - 1 - r) * row + x]));
      }
  return {same / double(a.size()), flipped / double(a.size())};
}

TEST(RawOutput, HoldsExactlyItsPixelsAndReadsBackUprightWithThePrintedCommand) {
  TempDir dir;
  const Size sizes[] = {{702, 574, 3}, {1920, 1080, 2}};
  const struct {
    const char *format;
    double bytes_per_pixel;
    const char *extra;
  } formats[] = {{"yv12", 1.5, ""},   {"uyvy", 2, ""},  {"rgb32", 4, ""}, {"rgb24", 3, ""},
                 {"rgb565", 2, ""}, {"rgb24", 3, "--bottom-up"}};
  for (const Size &s : sizes) {
    const std::string rec = MakeRecording(dir, s);
    const std::string tag = std::to_string(s.width) + "x" + std::to_string(s.height);
    const std::string ref = (dir / (tag + ".ref.rgb")).string();
    ASSERT_EQ(Sh("ffmpeg -v error -nostdin -i '" + (dir / (tag + ".264")).string() +
                 "' -f rawvideo -pix_fmt rgb24 -y '" + ref + "'"),
              0);
    const std::vector<uint8_t> expected = ReadBytes(ref);
    ASSERT_EQ(expected.size(), size_t(s.width) * s.height * 3 * s.pictures);
    for (const auto &f : formats) {
      SCOPED_TRACE(tag + " " + f.format + " " + f.extra);
      const std::string raw = (dir / (tag + "." + f.format + ".raw")).string();
      std::vector<std::string> args = {"-y", "-f", f.format, "-o", raw, rec};
      if (*f.extra) args.insert(args.begin(), f.extra);
      const auto r = RunTool(URVO_PLAY, args);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(ReadBytes(raw).size(), size_t(double(s.width) * s.height * f.bytes_per_pixel) * s.pictures);
      const size_t at = r.err.find("read back with: ");
      ASSERT_NE(at, std::string::npos) << r.err;
      std::string command = r.err.substr(at + 16, r.err.find('\n', at) - at - 16);
      ASSERT_EQ(command.rfind("ffmpeg ", 0), 0u) << command;
      const std::string back = (dir / "back.rgb").string();
      command = "ffmpeg -v error -nostdin " + command.substr(7) + " -f rawvideo -pix_fmt rgb24 -y '" + back + "'";
      ASSERT_EQ(Sh(command), 0) << command;
      const std::vector<uint8_t> got = ReadBytes(back);
      ASSERT_EQ(got.size(), expected.size()) << command;
      // Our conversion and RGB565's lost bits move values a little; a
      // flipped or misread picture moves them a lot.
      const auto [same, flipped] = Differences(got, expected, s.width, s.height);
      EXPECT_LT(same, 6.0) << command;
      EXPECT_GT(flipped, 3 * same + 10) << command;
    }
  }
}

}  // namespace
