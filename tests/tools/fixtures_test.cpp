// The committed recordings: the probe reads back what the writer was asked
// to write, the writer still makes them byte for byte, and the video comes
// back out exactly as it went in.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "tests/tools/tool_runner.h"

namespace urvo::test {
namespace {

// Keeps a table of committed recordings, each with the writer arguments that make it and the
// header values and counts expected of it. Three parameterized tests run over the table: the
// probe's JSON must match the row, the writer must reproduce the file, and the extracted video
// must equal the source stream. Two further tests cover an awkward file name and a comparison of
// decoded pictures. A row's arguments, expected values and committed file depend on each other and
// have to change together.
struct Fixture {
  std::string name;    // base name in tests/data
  std::string stream;  // elementary stream it was made from ("" for none)
  std::vector<std::string> write_args;  // as in scripts/make-fixtures.sh
  // Expected header and scan.
  std::string coding, layout;
  // In these rows width and height are the low and high 16 bits of resolution: 576 << 16 | 704
  // gives 704 and 576, while the code 4098 gives 4098 and 0.
  int stream_type, video_standard, resolution, width, height;
  // The two sizes differ when the newer layout stores fields: h264_704x288_field has a splitter
  // height of 288 and a decoder height of 576.
  int splitter_width, splitter_height, decoder_width, decoder_height;
  bool field_mode;
  int audio_format, channels, bits, rate;
  int groups, pictures, audio_blocks;
};

// Rows are filled by position, so their order must match the struct's fields. The group counts
// follow from the cuts: 25 pictures in tens make 10, 10 and 5, hence 3 groups, and 50 audio blocks
// in eights make six full groups and one of 2, hence 7.
const std::vector<Fixture> &Fixtures() {
  static const std::vector<Fixture> fixtures = {
      {"h264_704x576", "h264_704x576.264",
       {"--stream-type", "both", "--generate-audio", "--audio-format", "adpcm", "--pictures-per-group", "5"},
       "h264", "newer", 4099, 0, 576 << 16 | 704, 704, 576, 704, 576, 704, 576, false, 4097, 1, 16, 8000,
       10, 50, 50},
      // Key pictures every 10 in groups of 4: 4, 4, 2 per ten pictures.
      {"h264_704x288_field", "h264_704x288_field.264",
       {"--stream-type", "both", "--generate-audio", "--audio-format", "g722_16", "--pictures-per-group", "4",
        "--quant", "4,6,8"},
       "h264", "newer", 4099, 0, 288 << 16 | 704, 704, 288, 704, 288, 704, 576, true, 4113, 1, 16, 16000,
       15, 50, 50},
      {"mpeg4_352x288", "mpeg4_352x288.m4v",
       {"--layout", "older", "--video-standard", "4097", "--resolution", "0"},
       "mpeg4", "older", 4097, 4097, 0, 0, 0, 352, 288, 352, 288, false, 4097, 1, 16, 8000, 10, 50, 0},
      {"mpeg4_352x240", "mpeg4_352x240.m4v",
       {"--layout", "older", "--video-standard", "0", "--resolution", "0", "--pictures-per-group", "10"},
       "mpeg4", "older", 4097, 0, 0, 0, 0, 352, 240, 352, 240, false, 4097, 1, 16, 8000, 3, 25, 0},
      // Groups of 3 broken at every tenth picture: 3, 3, 3, 1, 3, 3, 3, 1, 3, 2.
      {"mpeg4_176x144", "mpeg4_176x144.m4v",
       {"--layout", "older", "--video-standard", "4097", "--resolution", "4098", "--pictures-per-group", "3"},
       "mpeg4", "older", 4097, 4097, 4098, 4098, 0, 176, 144, 176, 144, false, 4097, 1, 16, 8000, 10, 25, 0},
      {"mpeg4_704x288_field", "mpeg4_704x288_field.m4v",
       {"--layout", "older", "--video-standard", "4097", "--resolution", "4100"},
       "mpeg4", "older", 4097, 4097, 4100, 4100, 0, 704, 576, 704, 576, true, 4097, 1, 16, 8000, 5, 25, 0},
      {"audio_only", "",
       {"--stream-type", "audio", "--generate-audio", "--audio-format", "g722_24", "--audio-blocks", "50",
        "--audio-blocks-per-group", "8", "--audio-packet-type", "4098"},
       "h264", "newer", 4098, 0, 0, 0, 0, 0, 0, 0, 0, false, 4114, 1, 16, 16000, 7, 0, 50},
  };
  return fixtures;
}

// GoogleTest finds this by argument-dependent lookup and prints the name instead of dumping the
// struct's bytes when a test fails.
void PrintTo(const Fixture &f, std::ostream *os) { *os << f.name; }

class FixtureTest : public testing::TestWithParam<Fixture> {};

TEST_P(FixtureTest, ProbeReadsBackHeaderAndCounts) {
  const Fixture &f = GetParam();
  const RunResult probe = RunTool(URVO_PROBE, {"--json", DataFile(f.name + ".urvo")});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  const std::string &j = probe.out;
  EXPECT_EQ(JsonValue(j, "coding"), f.coding);
  EXPECT_EQ(JsonValue(j, "layout"), f.layout);
  EXPECT_EQ(JsonNumber(j, "stream_type"), f.stream_type);
  EXPECT_EQ(JsonNumber(j, "video_standard"), f.video_standard);
  EXPECT_EQ(JsonNumber(j, "resolution"), f.resolution);
  EXPECT_EQ(JsonNumber(j, "width"), f.width);
  EXPECT_EQ(JsonNumber(j, "height"), f.height);
  EXPECT_EQ(JsonNumber(j, "splitter_width"), f.splitter_width);
  EXPECT_EQ(JsonNumber(j, "splitter_height"), f.splitter_height);
  EXPECT_EQ(JsonNumber(j, "decoder_width"), f.decoder_width);
  EXPECT_EQ(JsonNumber(j, "decoder_height"), f.decoder_height);
  EXPECT_EQ(JsonValue(j, "field_mode"), f.field_mode ? "true" : "false");
  EXPECT_EQ(JsonNumber(j, "audio_format"), f.audio_format);
  EXPECT_EQ(JsonNumber(j, "audio_channels"), f.channels);
  EXPECT_EQ(JsonNumber(j, "audio_bits"), f.bits);
  EXPECT_EQ(JsonNumber(j, "audio_rate"), f.rate);
  EXPECT_EQ(JsonNumber(j, "groups"), f.groups);
  EXPECT_EQ(JsonNumber(j, "pictures"), f.pictures);
  EXPECT_EQ(JsonNumber(j, "audio_blocks"), f.audio_blocks);
  EXPECT_EQ(JsonNumber(j, "frames_per_second"), 25);
  EXPECT_EQ(JsonNumber(j, "bytes_skipped"), 0);
  EXPECT_NE(j.find("\"bad_groups\": []"), std::string::npos);
  EXPECT_EQ(JsonValue(j, "truncated"), "null");
  // One 40 ms block per picture at 25 pictures per second: both last as long.
  if (f.pictures > 0) {
    // The value_or keeps std::stod from throwing on an absent value, so the comparison fails
    // instead. Only 50 pictures (2 seconds) and 25 pictures (1 second) are provided for; a row
    // with another count needs this expression changed.
    EXPECT_DOUBLE_EQ(std::stod(JsonValue(j, "video_seconds").value_or("0")), f.pictures == 50 ? 2.0 : 1.0);
  }
  if (f.audio_blocks > 0) {
    EXPECT_DOUBLE_EQ(std::stod(JsonValue(j, "audio_seconds").value_or("0")), 2.0);
  }

  // The sections ffprobe's readers look for, in ffprobe's shape.
  const nlohmann::json parsed = nlohmann::json::parse(j);
  const nlohmann::json &format = parsed.at("format"), &streams = parsed.at("streams");
  EXPECT_EQ(format.at("size").get<std::string>(), std::to_string(std::filesystem::file_size(DataFile(f.name + ".urvo"))));
  // Type 4098 has no video and 4097 has no audio, so 4099 yields both and two streams. Video is
  // expected first and audio last, which is why the checks below use at(0) and back().
  const bool video = f.stream_type != 4098, audio = f.stream_type != 4097;
  ASSERT_EQ(streams.size(), size_t(video) + size_t(audio));
  EXPECT_EQ(format.at("nb_streams").get<int>(), int(streams.size()));
  if (video) {
    const nlohmann::json &v = streams.at(0);
    EXPECT_EQ(v.at("codec_type"), "video");
    EXPECT_EQ(v.at("codec_name"), f.coding);
    EXPECT_EQ(v.at("width").get<int>(), f.decoder_width);
    EXPECT_EQ(v.at("height").get<int>(), f.decoder_height);
    EXPECT_EQ(v.at("r_frame_rate"), "25/1");
    EXPECT_EQ(v.at("sample_aspect_ratio"), "1:1");
    EXPECT_EQ(v.at("nb_frames"), std::to_string(f.pictures));
    EXPECT_DOUBLE_EQ(std::stod(format.at("duration").get<std::string>()), f.pictures / 25.0);
    EXPECT_GT(std::stoll(format.at("bit_rate").get<std::string>()), 0);
  }
  if (audio) {
    EXPECT_EQ(streams.back().at("nb_frames"), std::to_string(f.audio_blocks));
  }
}

// Every string of the JSON is UTF-8, whatever bytes the file name holds.
TEST(ProbeJson, IsValidUtf8ForAnyFileName) {
  TempDir dir;
  // The bytes 0xff and 0xfe never occur in valid UTF-8, so copying the name unchanged into the
  // JSON would make the parser throw.
  const std::string name = (dir / "rec\xff\xfe.urvo").string();
  std::filesystem::copy_file(DataFile("mpeg4_176x144.urvo"), name);
  const RunResult probe = RunTool(URVO_PROBE, {"--json", name});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  nlohmann::json parsed;
  EXPECT_NO_THROW(parsed = nlohmann::json::parse(probe.out)) << probe.out.substr(0, 200);
  // Looks only for the readable start of the name, leaving open how the probe represents the two
  // invalid bytes.
  EXPECT_NE(parsed.value("file", std::string()).find("rec"), std::string::npos);
}

TEST_P(FixtureTest, WriterStillMakesTheCommittedFile) {
  const Fixture &f = GetParam();
  TempDir dir;
  std::vector<std::string> args = f.write_args;
  args.insert(args.end(), {"-o", dir / "out.urvo"});
  // The source stream goes last as a positional argument. The audio-only row has none, because its
  // blocks are generated by the writer.
  if (!f.stream.empty()) args.push_back(DataFile(f.stream));
  const RunResult write = RunTool(URVO_WRITE, args);
  ASSERT_EQ(write.exit_code, 0) << write.err;
  EXPECT_EQ(ReadBytes(dir / "out.urvo"), ReadBytes(DataFile(f.name + ".urvo")))
      << "tests/data/" << f.name << ".urvo is stale; rerun scripts/make-fixtures.sh";
}

TEST_P(FixtureTest, ExtractedVideoIsTheOriginalStream) {
  const Fixture &f = GetParam();
  TempDir dir;
  const RunResult probe = RunTool(URVO_PROBE, {"--extract-video", dir / "video.es", DataFile(f.name + ".urvo")});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  const std::vector<uint8_t> extracted = ReadBytes(dir / "video.es");
  // With no source stream the probe must still succeed, and the extracted video must be empty.
  if (f.stream.empty()) {
    EXPECT_TRUE(extracted.empty());
  } else {
    EXPECT_EQ(extracted, ReadBytes(DataFile(f.stream)));
  }
}

// The name function makes each test carry its recording's name instead of an index. GoogleTest
// requires these names to be unique and to consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Recordings, FixtureTest, testing::ValuesIn(Fixtures()),
                         [](const testing::TestParamInfo<Fixture> &info) { return info.param.name; });

// Decoding what comes back out gives the same pictures as decoding the
// original, checked with an independent decoder.
TEST(FixtureDecode, ExtractedStreamDecodesLikeTheOriginal) {
  for (const auto &[recording, stream] :
       {std::pair{"h264_704x576.urvo", "h264_704x576.264"}, std::pair{"mpeg4_704x288_field.urvo", "mpeg4_704x288_field.m4v"}}) {
    TempDir dir;
    ASSERT_EQ(RunTool(URVO_PROBE, {"--extract-video", dir / "video.es", DataFile(recording)}).exit_code, 0);
    auto decode = [&](const std::filesystem::path &in, const std::string &out) {
      // The framemd5 output is text with one hash per decoded frame, so comparing two such files
      // compares the pictures themselves.
      const RunResult r = RunTool("ffmpeg", {"-hide_banner", "-loglevel", "error", "-threads", "1", "-i", in, "-f",
                                         "framemd5", dir / out});
      EXPECT_EQ(r.exit_code, 0) << r.err;
      return ReadBytes(dir / out);
    };
    const std::vector<uint8_t> original = decode(DataFile(stream), "original.md5");
    const std::vector<uint8_t> extracted = decode(dir / "video.es", "extracted.md5");
    // Two empty outputs would compare equal, so the size check has to show that pictures were
    // decoded at all.
    EXPECT_GT(original.size(), 1000u) << recording;  // one line per picture
    EXPECT_EQ(extracted, original) << recording;
  }
}

}  // namespace
}  // namespace urvo::test
