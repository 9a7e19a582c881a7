// The writer refuses what it cannot record faithfully, says why and about
// which file, and leaves nothing behind: no output, no temporary, and an
// existing output untouched.
#include <gtest/gtest.h>

#include "tests/tools/tool_runner.h"

namespace urvo::test {
namespace {

struct BadInput {
  std::string name;
  std::vector<std::string> args;  // OUTPUT is appended with -o
  std::string names;              // the message names this
  std::string reason;             // and gives this reason
};

// An H.264 stream whose first picture carries a filler NAL big enough to
// push the picture past the 200000-byte packet limit.
std::vector<uint8_t> OversizedH264() {
  std::vector<uint8_t> stream = ReadBytes(DataFile("h264_704x576.264"));
  // Insert the filler just before the second access unit's first NAL, so
  // the parser keeps it with the first picture.
  size_t second = 0;
  int idr_or_slice = 0;
  for (size_t i = 0; i + 3 < stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      const int type = stream[i + 3] & 0x1F;
      if (type == 1 || type == 5) {
        if (++idr_or_slice == 2) {
          second = i > 0 && stream[i - 1] == 0 ? i - 1 : i;
          break;
        }
      }
    }
  }
  std::vector<uint8_t> filler = {0, 0, 1, 0x0C};
  filler.insert(filler.end(), 210000, 0xFF);
  filler.push_back(0x80);
  stream.insert(stream.begin() + long(second), filler.begin(), filler.end());
  return stream;
}

TEST(WriterErrors, RefusesBadInputAndLeavesNoFile) {
  TempDir inputs;
  WriteBytes(inputs / "notes.txt", std::vector<uint8_t>(2000, 'x'));
  WriteBytes(inputs / "big.264", OversizedH264());
  WriteBytes(inputs / "empty.raw", {});
  const std::string h264 = DataFile("h264_704x576.264");

  const std::vector<BadInput> cases = {
      {"missing video", {inputs / "absent.264"}, "absent.264", "cannot open"},
      {"not a video stream", {inputs / "notes.txt"}, "notes.txt", "neither an H.264"},
      {"wrong coding given", {"--coding", "mpeg4", h264}, "h264_704x576.264", "not an MPEG-4"},
      {"picture over the packet limit", {inputs / "big.264"}, "big.264", "a packet must be under 200000"},
      {"eleven packets per group", {"--generate-audio", "--pictures-per-group", "6", "--audio-blocks-per-group", "5", h264}, "11 packets", "at most 10"},
      {"eleven pictures per group", {"--pictures-per-group", "11", h264}, "pictures per group", "1 to 10"},
      {"missing audio file", {"--audio", inputs / "absent.raw", h264}, "absent.raw", "cannot open"},
      {"empty audio file", {"--audio", inputs / "empty.raw", h264}, "empty.raw", "empty"},
      {"other groups passing the rule", {"--other-group", "4098,0", h264}, "4098", "resume without a key picture"},
      {"key groups failing the rule", {"--key-group", "4099,1", h264}, "4099", "could never start"},
      {"audio format without block size", {"--generate-audio", "--audio-format", "7", h264}, "audio format 7",
       "no defined block size"},
      {"bad packet type", {"--picture-type", "4102", h264}, "video packet types", "4099 to 4101"},
  };
  for (const BadInput &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir out;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", out / "rec.urvo"});
    const RunResult r = RunTool(URVO_WRITE, args);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find(c.names), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_TRUE(out.Entries().empty()) << "left behind: " << out.Entries().front();
  }
}

// Streams made here with ffmpeg: what the recorders could not play back
// as the header says.
std::string Encode(const TempDir &dir, const std::string &name, const std::string &options) {
  const std::string out = (dir / name).string();
  const std::string cmd = "ffmpeg -v error -nostdin -f lavfi -i testsrc2=size=176x144" + options + " -frames:v 10 -y '" + out + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return out;
}

TEST(WriterErrors, RefusesStreamsTheHeaderWouldMisdescribe) {
  TempDir inputs;
  const std::string h264 = DataFile("h264_704x576.264"), mpeg4 = DataFile("mpeg4_176x144.m4v");
  const std::string b_pictures = Encode(inputs, "b.264", ":rate=25 -c:v libx264 -bf 2");
  const std::string ntsc = Encode(inputs, "ntsc.264", ":rate=30000/1001 -c:v libx264 -bf 0");
  const std::vector<BadInput> cases = {
      {"width other than the stream's", {"--width", "352", h264}, "its pictures are 704x576", "expect 352x576"},
      {"older layout size code", {"--layout", "older", "--resolution", "0", h264}, "h264_704x576.264", "expect 352x288"},
      {"field code for a full-height stream", {"--layout", "older", "--resolution", "4100", h264}, "704x576", "expect 704x288"},
      {"B pictures", {b_pictures}, "b.264: picture", "is a B picture"},
      {"fractional frame rate", {ntsc}, "29.970 pictures per second", "the nearest is 4126 (30 per second)"},
  };
  for (const BadInput &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir out;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", out / "rec.urvo"});
    const RunResult r = RunTool(URVO_WRITE, args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.names), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_TRUE(out.Entries().empty());
  }
  // The sizes the stream has and the codes that say them pass; the
  // frame rate is the stream's where it is whole, or the one asked for.
  TempDir out;
  const std::string thirty = Encode(inputs, "thirty.264", ":rate=30 -c:v libx264 -bf 0");
  struct Good {
    std::vector<std::string> args;
    long long fps;
  } good[] = {{{"--layout", "older", "--resolution", "4098", mpeg4}, 25},
              {{thirty}, 30},
              {{"--fps", "30", ntsc}, 30}};
  for (const Good &g : good) {
    std::vector<std::string> args = g.args;
    args.insert(args.end(), {"-y", "-o", out / "rec.urvo"});
    const RunResult r = RunTool(URVO_WRITE, args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const RunResult probe = RunTool(URVO_PROBE, {"--json", out / "rec.urvo"});
    ASSERT_EQ(probe.exit_code, 0) << probe.err;
    EXPECT_EQ(JsonNumber(probe.out, "frames_per_second"), g.fps) << g.args[0];
  }
  // "-o -" is standard output, byte for byte the file.
  const RunResult piped = RunTool(URVO_WRITE, {"-q", "-o", "-", "--layout", "older", "--resolution", "4098", mpeg4});
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  const RunResult file = RunTool(URVO_WRITE, {"-q", "-y", "-o", out / "rec.urvo", "--layout", "older", "--resolution", "4098", mpeg4});
  ASSERT_EQ(file.exit_code, 0);
  const std::vector<uint8_t> bytes = ReadBytes(out / "rec.urvo");
  EXPECT_TRUE(piped.out == std::string(bytes.begin(), bytes.end()));
}

TEST(WriterErrors, FailureKeepsAnExistingOutput) {
  TempDir dir;
  const std::vector<uint8_t> old = {'o', 'l', 'd'};
  WriteBytes(dir / "rec.urvo", old);
  WriteBytes(dir / "big.264", OversizedH264());
  const RunResult r = RunTool(URVO_WRITE, {"-y", "-o", dir / "rec.urvo", dir / "big.264"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(ReadBytes(dir / "rec.urvo"), old);
  EXPECT_EQ(dir.Entries().size(), 2u);
}

TEST(WriterErrors, UnwritableOutputIsReported) {
  TempDir dir;
  const RunResult r = RunTool(URVO_WRITE, {"-o", dir / "no-such-dir" / "rec.urvo", DataFile("h264_704x576.264")});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("rec.urvo (-o): cannot be written: no folder"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace urvo::test
