// The group-building library and the probe's walk, on small recordings
// made in the test, where each fault can be placed exactly.
#include <gtest/gtest.h>

#include "tests/tools/tool_runner.h"
#include "tools/common/elementary.h"
#include "tools/common/files.h"
#include "tools/common/recording.h"
#include "tools/common/scan.h"

namespace urvo::test {
namespace {

using namespace urvo::tools;

// Makes small recordings in memory, walks them back and compares the result with offsets, counts
// and key flags worked out by hand. The helpers supply pictures, audio and a plan; BuildRecording
// turns these into bytes plus a list of groups, and ScanRecording reads the bytes independently of
// that list. The offsets rest on a 40-byte file header, a 48-byte group header and a 20-byte
// header before each packet's payload. Picture i is 100 + i bytes long, so neighbours differ in
// size, and key_every must not be zero. Later tests cover header sizes, stream splitting and the
// writer tool.
std::vector<Picture> FakePictures(int count, int key_every) {
  std::vector<Picture> pictures;
  for (int i = 0; i < count; ++i) pictures.push_back({std::vector<uint8_t>(size_t(100 + i), uint8_t(i)), i % key_every == 0});
  return pictures;
}

// The default of 160 bytes is one 40 ms ADPCM block: 320 samples at 8000 per second, 4 bits each.
// Callers with another audio format pass their own size, such as 120 for g722_24.
std::vector<std::vector<uint8_t>> FakeAudio(size_t count, size_t size = 160) {
  std::vector<std::vector<uint8_t>> blocks;
  for (size_t i = 0; i < count; ++i) blocks.push_back(GeneratedAudioBlock(i, size));
  return blocks;
}

// Sets only what the tests vary or depend on and leaves the other plan fields at their defaults.
// The version lies above 0x20020308, the boundary shown in the header tests, so the newer layout
// applies.
RecordingPlan PlanFor(WORD stream_type, int pictures_per_group, int audio_per_group) {
  RecordingPlan plan;
  plan.header.dwFileCode = FILECODE_H264;
  plan.header.dwVersion = 0x20060101;
  plan.header.wStreamType = stream_type;
  plan.header.dwAudioFormat = audio_adpcm;
  plan.pictures_per_group = pictures_per_group;
  plan.audio_blocks_per_group = audio_per_group;
  return plan;
}

TEST(BuildRecording, GroupBytesFollowTheFormat) {
  RecordingPlan plan = PlanFor(STREAM_BOTH, 2, 2);
  plan.quant[0] = 7;
  plan.quant[1] = 8;
  plan.quant[2] = 9;
  const auto pictures = FakePictures(2, 10);
  const auto audio = FakeAudio(2);
  const Recording r = BuildRecording(plan, pictures, audio, "test");
  const std::vector<uint8_t> &b = r.bytes;
  ASSERT_EQ(r.groups.size(), 1u);
  // Adds up to 689 bytes: file header, group header, four packet headers, two pictures and two
  // audio blocks. An extra padding byte anywhere would break the sum.
  ASSERT_EQ(b.size(), 40u + 48 + 4 * 20 + 100 + 101 + 2 * 160);
  // Header type and start code, read byte by byte.
  EXPECT_EQ(b[16], 0x03);
  // Together with the byte before it this is 0x1003 in little-endian order, which is 4099, the
  // type for a stream with both video and audio.
  EXPECT_EQ(b[17], 0x10);
  const uint8_t start[4] = {1, 0, 0, 0};
  EXPECT_TRUE(std::equal(start, start + 4, b.begin() + 40));
  EXPECT_EQ(b[40 + 12], 1);      // key group flag
  EXPECT_EQ(b[40 + 16], 4);      // packet count
  EXPECT_EQ(b[40 + 24], 0x01);   // group type 4097
  EXPECT_EQ(b[40 + 25], 0x10);
  EXPECT_EQ(b[40 + 28], 25);     // frame rate code 4096 + 25
  EXPECT_EQ(b[40 + 29], 0x10);
  EXPECT_EQ(b[40 + 32], 7);
  EXPECT_EQ(b[40 + 40], 9);
  // Picture, audio, picture, audio; no alignment between packets.
  size_t p = 88;
  // The first picture, a key picture, has type 4099 and the second has 4100; both audio packets
  // have 4097.
  const WORD types[4] = {4099, 4097, 4100, 4097};
  const size_t sizes[4] = {100, 160, 101, 160};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(LoadLE16(&b[p]), types[i]) << i;
    EXPECT_EQ(LoadLE32(&b[p + 16]), sizes[i]) << i;
    // The walk goes 88, 208, 388, 509, 689 and must end exactly at the file's end.
    p += 20 + sizes[i];
  }
  EXPECT_EQ(p, b.size());
}

TEST(BuildRecording, KeyPicturesStartGroupsThatPassTheRule) {
  // Key every 3 pictures, groups of up to 5: the key picture cuts groups
  // to 3; audio keeps one block per picture.
  const auto pictures = FakePictures(8, 3);
  const auto audio = FakeAudio(8);
  const Recording r = BuildRecording(PlanFor(STREAM_BOTH, 5, 5), pictures, audio, "test");
  ASSERT_EQ(r.groups.size(), 3u);
  // Key pictures at 0, 3 and 6 cut the eight pictures into 0 to 2, 3 to 5 and 6 to 7, although the
  // plan allows five to a group.
  const int expected_pictures[3] = {3, 3, 2};
  for (size_t g = 0; g < 3; ++g) {
    EXPECT_EQ(r.groups[g].pictures, expected_pictures[g]);
    EXPECT_EQ(r.groups[g].audio_blocks, expected_pictures[g]);
    EXPECT_TRUE(r.groups[g].key);
  }
  const ScanReport scan = ScanRecording(r.bytes, StreamFileHeader::Load(r.bytes.data()), true);
  ASSERT_EQ(scan.groups.size(), 3u);
  for (const ScannedGroup &g : scan.groups) EXPECT_TRUE(g.key);

  // Key every 10 with groups of 5: the middle groups must fail the rule in
  // every stream type that carries video.
  for (const WORD type : {STREAM_VIDEO, STREAM_BOTH}) {
    const auto many = FakePictures(20, 10);
    const Recording rec = BuildRecording(PlanFor(type, 5, type == STREAM_BOTH ? 5 : 0), many, FakeAudio(20), "test");
    const ScanReport s = ScanRecording(rec.bytes, StreamFileHeader::Load(rec.bytes.data()), false);
    ASSERT_EQ(s.groups.size(), 4u);
    // Groups start at pictures 0, 5, 10 and 15, and only 0 and 10 are key pictures, so groups 0
    // and 2 pass.
    for (size_t g = 0; g < 4; ++g) EXPECT_EQ(s.groups[g].key, g % 2 == 0) << "type " << type << " group " << g;
  }
}

TEST(BuildRecording, AudioOnlyGroupsAllPassTheRule) {
  const auto audio = FakeAudio(11, 120);
  RecordingPlan plan = PlanFor(STREAM_AUDIO, 5, 4);
  plan.header.dwAudioFormat = audio_g722_24;
  const Recording r = BuildRecording(plan, {}, audio, "test");
  const ScanReport s = ScanRecording(r.bytes, plan.header, true);
  ASSERT_EQ(s.groups.size(), 3u);  // 4 + 4 + 3
  EXPECT_EQ(s.groups[2].audio_blocks, 3);
  EXPECT_EQ(s.audio_blocks, 11);
  EXPECT_EQ(s.pictures, 0);
  EXPECT_TRUE(s.video.empty());
  // There is no key picture to mark a group here, so the rule has to accept each audio-only group.
  for (const ScannedGroup &g : s.groups) EXPECT_TRUE(g.key);
  // Blocks keep their order: the last group's first block is block 8.
  EXPECT_EQ(LoadLE32(&r.bytes[r.groups[2].offset + 48 + 20]), 8u);
}

TEST(ValidatePlan, RejectsPlansTheSplitterCouldNotFollow) {
  struct Case {
    const char *name;
    void (*change)(RecordingPlan &);
    const char *reason;
  };
  // Each case spoils one setting of a plan that is otherwise accepted. For example, 5 pictures
  // plus 6 audio blocks make 11 packets, one over the limit of 10.
  const Case cases[] = {
      {"no pictures", [](RecordingPlan &p) { p.pictures_per_group = 0; }, "1 to 10"},
      {"too many packets", [](RecordingPlan &p) { p.audio_blocks_per_group = 6; }, "at most 10"},
      {"unknown stream type", [](RecordingPlan &p) { p.header.wStreamType = 4100; }, "not 4097"},
      {"audio packet type", [](RecordingPlan &p) { p.audio_packet_type = 4099; }, "4097 or 4098"},
      {"other group passes", [](RecordingPlan &p) { p.other_group = {4097, 0}; }, "without a key picture"},
      // flag set and type 4098 fails for a stream with both, so it cannot be a key group
      {"key group fails", [](RecordingPlan &p) { p.key_group = {4098, 1}; }, "never start"},
  };
  for (const Case &c : cases) {
    // A fresh plan for each case keeps changes from piling up, and the check before the change
    // shows that the rejection comes from that change alone.
    RecordingPlan plan = PlanFor(STREAM_BOTH, 5, 5);
    EXPECT_NO_THROW(ValidatePlan(plan));
    c.change(plan);
    try {
      ValidatePlan(plan);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const ToolError &e) {
      // Matching the message as well as the exception type catches a plan that is refused for some
      // other reason than the one under test.
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

TEST(ScanRecording, FollowsTheSplittersPacketChecks) {
  // One valid group of one 10-byte picture; each case changes one field.
  const auto pictures = FakePictures(1, 1);
  // The whole file is 208 bytes: 40 + 48 + 20 and a picture of 100. Nothing follows the only
  // packet, so a larger count or block size has no further bytes to use.
  std::vector<uint8_t> good = BuildRecording(PlanFor(STREAM_VIDEO, 1, 0), pictures, {}, "test").bytes;
  const StreamFileHeader header = StreamFileHeader::Load(good.data());
  enum Outcome { kGroup, kBad, kTruncated };
  struct Case {
    const char *name;
    size_t offset;  // from the group's start
    uint32_t value;
    Outcome outcome;  // of the walk at the group's start
  };
  // The values sit on both sides of the limits. A count of 0x101 still means 1 because only the
  // low byte counts, while 11 exceeds the maximum of 10. A block of 200000 is refused outright,
  // but 199999 passes the size check and then runs out of file, so it is reported as truncated
  // instead of bad.
  const Case cases[] = {
      {"unchanged", 0, 1, kGroup},
      {"upper count bits ignored", 16, 0x101, kGroup},
      {"eleven packets", 16, 11, kBad},
      {"type below audio", 48, 4096, kBad},
      {"type above video", 48, 4102, kBad},
      {"block of 200000", 48 + 16, 200000, kBad},
      {"block of 199999 runs past the end", 48 + 16, 199999, kTruncated},
      {"second packet missing", 16, 2, kTruncated},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> file = good;
    // The packet type is a 16-bit field; a 32-bit store would also overwrite the two bytes after
    // it. The other fields changed here are 32 bits wide.
    if (c.offset == 48) {
      StoreLE16(&file[40 + c.offset], uint16_t(c.value));
    } else {
      StoreLE32(&file[40 + c.offset], c.value);
    }
    // After a bad group the walk resynchronises inside it and may find
    // more; only what happens at the group itself is checked.
    const ScanReport r = ScanRecording(file, header, false);
    // The three comparisons are equalities, so each case must give its expected outcome at offset
    // 40 and neither of the other two.
    EXPECT_EQ(!r.groups.empty() && r.groups[0].offset == 40, c.outcome == kGroup) << c.name;
    EXPECT_EQ(!r.bad_groups.empty() && r.bad_groups[0].offset == 40, c.outcome == kBad) << c.name;
    EXPECT_EQ(r.truncated && r.truncated_offset == 40, c.outcome == kTruncated) << c.name;
  }
}

TEST(ScanRecording, DamagedSampleMatchesItsDescription) {
  const std::vector<uint8_t> file = ReadBytes(DataFile("h264_704x576_damaged.urvo"));
  const std::string doc = [] {
    const auto bytes = ReadBytes(DataFile("h264_704x576_damaged.json"));
    return std::string(bytes.begin(), bytes.end());
  }();
  const ScanReport r = ScanRecording(file, StreamFileHeader::Load(file.data()), false);
  // Every group the description calls intact is found whole where it says.
  size_t intact = 0;
  for (size_t at = doc.find("\"index\""); at != std::string::npos; at = doc.find("\"index\"", at + 1)) {
    // For the last entry find returns npos, and the subtraction leaves a huge length that substr
    // cuts to the end of the text.
    const std::string entry = doc.substr(at, doc.find("\"index\"", at + 1) - at);
    const long long offset = JsonNumber(entry, "offset"), length = JsonNumber(entry, "length");
    const std::string damage = *JsonValue(entry, "damage");
    const bool found = std::any_of(r.groups.begin(), r.groups.end(), [&](const ScannedGroup &g) {
      return g.offset == size_t(offset) && g.length == size_t(length);
    });
    // Works both ways: an intact group must be found with exact offset and length, and a damaged
    // one must not be reported as whole.
    EXPECT_EQ(found, damage == "none") << entry;
    if (damage == "none") ++intact;
    if (damage == "bad_packet_type") {
      ASSERT_FALSE(r.bad_groups.empty());
      EXPECT_EQ(r.bad_groups[0].offset, size_t(offset));
    }
    if (damage == "truncated") {
      EXPECT_TRUE(r.truncated);
      EXPECT_EQ(r.truncated_offset, size_t(offset));
      // The description gives a truncated group the length that is left in the file, not the
      // length it had before the cut.
      EXPECT_EQ(offset + length, (long long)file.size());
    }
  }
  EXPECT_EQ(intact, 8u);
  // Together with the loop this rules out extra groups, such as one wrongly recognised inside
  // damaged bytes.
  EXPECT_EQ(r.groups.size(), intact);
  // The garbage is skipped, not mistaken for a group.
  ASSERT_FALSE(r.skipped.empty());
  // Starting the text at this key keeps the lookup from picking up the offset of a group listed
  // earlier.
  EXPECT_EQ(r.skipped[0].offset, size_t(JsonNumber(doc.substr(doc.find("\"garbage_before\"")), "offset")));
  EXPECT_EQ(r.skipped[0].length, 123u);
}

TEST(HeaderDerivation, SizesAndFieldMode) {
  struct Case {
    DWORD version;
    WORD standard;
    DWORD resolution;
    int sw, sh, dw, dh;
    bool field;
  };
  // The older layout treats the resolution as a code and takes the height from the video standard:
  // 4098 gives 176x144 for 4097 and 176x120 for 0. A packed size is no such code there and gives
  // 352x288. The newer layout unpacks it, with height in the upper 16 bits and width in the lower.
  // At width 704, heights of 288 and 240 mean field mode and are doubled for the decoder, to 576
  // and 480; 704x576 and 352x288 stay as they are.
  const Case cases[] = {
      {0x20020308, 4097, 0, 352, 288, 352, 288, false},
      {0x20020308, 0, 4097, 352, 240, 352, 240, false},
      {0x20020308, 4097, 4098, 176, 144, 176, 144, false},
      {0x20020308, 0, 4098, 176, 120, 176, 120, false},
      {0x20020308, 4097, 4099, 704, 576, 704, 576, false},
      {0x20020308, 0, 4100, 704, 480, 704, 480, true},
      {0x20020308, 4097, 4104, 528, 384, 528, 384, false},
      {0x20020308, 1, 4104, 528, 320, 528, 320, false},
      // The boundary version itself is still the older layout.
      {0x20020308, 4097, 288u << 16 | 704, 352, 288, 352, 288, false},
      {0x20020309, 4097, 288u << 16 | 704, 704, 288, 704, 576, true},
      {0x20020309, 0, 240u << 16 | 704, 704, 240, 704, 480, true},
      {0x20020309, 0, 576u << 16 | 704, 704, 576, 704, 576, false},
      {0x20020309, 0, 288u << 16 | 352, 352, 288, 352, 288, false},
  };
  for (const Case &c : cases) {
    StreamFileHeader h;
    h.dwVersion = c.version;
    h.wVideoStandard = c.standard;
    h.dwResolution = c.resolution;
    const PictureSize s = SplitterPictureSize(h), d = DecoderPictureSize(h);
    SCOPED_TRACE(testing::Message() << std::hex << c.version << " " << std::dec << c.standard << " " << c.resolution);
    EXPECT_EQ(s.width, c.sw);
    EXPECT_EQ(s.height, c.sh);
    EXPECT_EQ(d.width, c.dw);
    EXPECT_EQ(d.height, c.dh);
    EXPECT_EQ(IsFieldMode(h), c.field);
  }
}

TEST(Elementary, DetectsCodingAndSplitsLosslessly) {
  for (const auto &[name, coding] : {std::pair{"h264_704x576.264", Coding::kH264},
                                     std::pair{"mpeg4_352x240.m4v", Coding::kMpeg4}}) {
    const std::vector<uint8_t> stream = ReadBytes(DataFile(name));
    EXPECT_EQ(DetectCoding(stream), coding) << name;
    const std::vector<Picture> pictures = SplitPictures(stream, coding, name);
    std::vector<uint8_t> joined;
    int keys = 0;
    for (const Picture &p : pictures) {
      joined.insert(joined.end(), p.bytes.begin(), p.bytes.end());
      keys += p.key;
    }
    // Joining the pictures must give back the stream exactly, so headers and any other bytes
    // between pictures have to be kept with one of them.
    EXPECT_EQ(joined, stream) << name;
    // Both streams have a key picture every 10 pictures.
    EXPECT_EQ(keys, int((pictures.size() + 9) / 10)) << name;
    EXPECT_TRUE(pictures.front().key) << name;
  }
  const std::vector<uint8_t> text(4096, 'a');
  // Bytes without a recognisable coding, and no bytes at all, must give no answer instead of a
  // default coding.
  EXPECT_EQ(DetectCoding(text), std::nullopt);
  EXPECT_EQ(DetectCoding({}), std::nullopt);
}

TEST(WriterAudio, RawAudioIsCutInto40msBlocksAndKept) {
  TempDir dir;
  std::vector<uint8_t> raw(400);
  // The factor 13 is odd, so the pattern repeats only after 256 bytes. Blocks of 160 bytes
  // therefore differ, and swapped or repeated ones would show.
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t(i * 13 + 1);
  WriteBytes(dir / "audio.raw", raw);
  const RunResult w = RunTool(URVO_WRITE, {"--stream-type", "audio", "--audio", dir / "audio.raw", "--audio-format",
                                           "adpcm", "--audio-blocks-per-group", "2", "-o", dir / "a.urvo"});
  ASSERT_EQ(w.exit_code, 0) << w.err;
  const std::vector<uint8_t> file = ReadBytes(dir / "a.urvo");
  const ScanReport r = ScanRecording(file, StreamFileHeader::Load(file.data()), false);
  ASSERT_EQ(r.groups.size(), 2u);  // 160 + 160 | 80 padded to 160
  EXPECT_EQ(r.audio_blocks, 3);
  std::vector<uint8_t> payloads;
  for (const ScannedGroup &g : r.groups) {
    // Starts behind the 48-byte group header, then steps over a 20-byte packet header and its
    // payload each time. This works because these groups hold audio packets only.
    size_t p = g.offset + 48;
    for (int i = 0; i < g.audio_blocks; ++i) {
      const uint32_t size = LoadLE32(&file[p + 16]);
      EXPECT_EQ(size, 160u);
      payloads.insert(payloads.end(), file.begin() + long(p + 20), file.begin() + long(p + 20 + size));
      p += 20 + size;
    }
  }
  // Has to stop the test on a mismatch, since the comparisons below read 400 bytes and then the 80
  // bytes of padding.
  ASSERT_EQ(payloads.size(), 480u);
  EXPECT_TRUE(std::equal(raw.begin(), raw.end(), payloads.begin()));
  EXPECT_TRUE(std::all_of(payloads.begin() + 400, payloads.end(), [](uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace urvo::test

namespace urvo::test {
namespace {

// Long recordings for benchmarks come from repeating a short stream: each
// repetition must start a fresh key group and the video must come back as
// the stream repeated.
TEST(WriterRepeat, RepeatsTheStreamFromAKeyGroup) {
  TempDir dir;
  const std::string stream = DataFile("mpeg4_352x240.m4v");
  const RunResult w = RunTool(URVO_WRITE, {"--repeat", "3", "--coding", "mpeg4", "--pictures-per-group", "10",
                                           "-o", dir / "long.urvo", stream});
  ASSERT_EQ(w.exit_code, 0) << w.err;
  const std::vector<uint8_t> file = ReadBytes(dir / "long.urvo");
  const urvo::tools::ScanReport r = urvo::tools::ScanRecording(file, StreamFileHeader::Load(file.data()), true);
  EXPECT_EQ(r.pictures, 75);
  // Filling groups straight through 75 pictures would give only 8, so 9 shows that each repetition
  // of 25 pictures starts a new group.
  ASSERT_EQ(r.groups.size(), 9u);  // 10, 10, 5 per repetition
  for (size_t g = 0; g < r.groups.size(); ++g) EXPECT_EQ(r.groups[g].key, true) << g;
  std::vector<uint8_t> expected;
  const std::vector<uint8_t> once = ReadBytes(stream);
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), once.begin(), once.end());
  EXPECT_EQ(r.video, expected);
}

}  // namespace
}  // namespace urvo::test
