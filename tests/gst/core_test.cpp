// The plugin's GStreamer-free pieces: what the type finder accepts, the
// header checks and geometry, where the adapter says each group lies,
// the pictures' payloads, flags and times, and the key-group map.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "gst/key_groups.h"
#include "gst/recording_probe.h"
#include "tests/gst/gst_kit.h"

using gsttest::Bytes;
using gsttest::DataPath;
using gsttest::ReadFile;

namespace {

// Filters by extension, because the folder also holds elementary streams and layout files. The
// directory order is unspecified, so callers must not depend on it.
std::vector<std::string> Recordings() {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(URVO_DATA_DIR))
    if (entry.path().extension() == ".urvo") names.push_back(entry.path().filename().string());
  return names;
}

TEST(MatchRecording, EveryFixtureIsARecordingWithItsFirstGroup) {
  for (const std::string &name : Recordings()) {
    const Bytes file = ReadFile(DataPath(name));
    EXPECT_EQ(MatchRecording(file.data(), file.size()), RECORDING_GROUP) << name;
  }
}

TEST(MatchRecording, OtherBytesAndDamagedFrontsAreNotTakenAsAGoodMatch) {
  const Bytes good = ReadFile(DataPath("h264_704x576.urvo"));
  // Returns a changed copy and leaves the good recording intact, so each case differs from it in
  // one place. Numbers are stored low byte first: 0x04, 0x10 at offset 16 reads as 0x1004, which
  // is 4100.
  auto with = [&](size_t at, std::initializer_list<uint8_t> bytes) {
    Bytes b = good;
    std::copy(bytes.begin(), bytes.end(), b.begin() + long(at));
    return b;
  };
  Bytes garbage_group = good;
  // The header takes bytes 0 to 39, so offset 40 is the first byte of the first group.
  garbage_group[40] = 0x02;  // the first group's start code broken
  Bytes header_only(good.begin(), good.begin() + 40);
  // The expected results fall into two kinds. A fault in the header itself gives no match at all,
  // while a good header followed by a missing or bad group still counts as a header match. The
  // width bytes 0xC1, 0x02 make 705, which is odd.
  struct Case {
    const char *what;
    Bytes bytes;
    RecordingMatch expected;
  } cases[] = {
      {"H.264 elementary stream", ReadFile(DataPath("h264_704x576.264")), RECORDING_NONE},
      {"MPEG-4 elementary stream", ReadFile(DataPath("mpeg4_352x288.m4v")), RECORDING_NONE},
      {"shorter than the header", Bytes(good.begin(), good.begin() + 39), RECORDING_NONE},
      {"unknown file code", with(0, {'X', 'X', 'X', 'X'}), RECORDING_NONE},
      {"stream type 4100", with(16, {0x04, 0x10}), RECORDING_NONE},
      {"odd width in the newer layout", with(28, {0xC1, 0x02}), RECORDING_NONE},
      {"header without a group behind it", header_only, RECORDING_HEADER},
      {"header and a broken start code", garbage_group, RECORDING_HEADER},
      {"packet count 11", with(40 + 16, {11}), RECORDING_HEADER},
      {"first packet of type 4102", with(40 + 48, {0x06, 0x10}), RECORDING_HEADER},
  };
  for (const Case &c : cases) EXPECT_EQ(MatchRecording(c.bytes.data(), c.bytes.size()), c.expected) << c.what;
}

TEST(CheckRecordingHeader, RefusalsGiveThePlayersReasons) {
  // One header is changed step by step. Each refused field is set right again before the next is
  // spoiled, so every refusal has a single cause.
  StreamFileHeader h = StreamFileHeader::Load(ReadFile(DataPath("h264_704x576.urvo")).data());
  std::string reason;
  EXPECT_EQ(CheckRecordingHeader(h, &reason), S_OK);
  h.wStreamType = 768;
  EXPECT_EQ(CheckRecordingHeader(h, &reason), E_FAIL);
  EXPECT_EQ(reason, "not a recording: its header gives stream type 768 (4097 video, 4098 audio or 4099 both expected)");
  // The stream type is valid again, so the check gets as far as the coding.
  h.wStreamType = STREAM_VIDEO;
  h.dwFileCode = 0x12345678;
  EXPECT_EQ(CheckRecordingHeader(h, &reason), E_FAIL);
  EXPECT_EQ(reason,
            "video coding 0x12345678 is not one any decoder engine decodes (0x5552564F MPEG-4 or 0x55525641 H.264 "
            "expected)");
  h.dwFileCode = FILECODE_H264;
  // The coding is good again; only the odd width of 703 is left to refuse.
  h.SetSize(703, 576);
  EXPECT_EQ(CheckRecordingHeader(h, &reason), E_FAIL);
  EXPECT_EQ(reason, "not a recording: its header gives a picture size of 703x576");
  // Without video, the coding and size are not looked at.
  h.wStreamType = STREAM_AUDIO;
  // The header still carries the refused size of 703x576, so success here shows that it was
  // ignored.
  EXPECT_EQ(CheckRecordingHeader(h, &reason), S_OK);
}

TEST(DerivePictureGeometry, FieldsAreCodedAtHalfHeightWithATallPixel) {
  // A field recording is coded as 704x288 but decoded to 704x576. With a pixel aspect of 1:2 the
  // coded picture keeps the same shape: 704 halved is 352, and 352:288 equals 704:576.
  struct Case {
    const char *name;
    LONG coded_w, coded_h, decoded_w, decoded_h;
    int par_d;
  } cases[] = {
      {"h264_704x288_field.urvo", 704, 288, 704, 576, 2},   // newer layout
      {"mpeg4_704x288_field.urvo", 704, 288, 704, 576, 2},  // older layout, size code 4100
      {"h264_704x576.urvo", 704, 576, 704, 576, 1},
      {"mpeg4_352x240.urvo", 352, 240, 352, 240, 1},
  };
  for (const Case &c : cases) {
    const StreamFileHeader h = StreamFileHeader::Load(ReadFile(DataPath(c.name)).data());
    const PictureGeometry g = DerivePictureGeometry(h);
    EXPECT_EQ(g.lCodedWidth, c.coded_w) << c.name;
    EXPECT_EQ(g.lCodedHeight, c.coded_h) << c.name;
    EXPECT_EQ(g.lDecodedWidth, c.decoded_w) << c.name;
    EXPECT_EQ(g.lDecodedHeight, c.decoded_h) << c.name;
    EXPECT_EQ(g.nParN, 1) << c.name;
    EXPECT_EQ(g.nParD, c.par_d) << c.name;
  }
}

// Group offsets must not depend on how the bytes were cut: groups held
// across buffers and start codes split by a buffer end included. The
// intact recording's groups follow each other without a gap.
TEST(DemuxAdapter, GroupOffsetsAreTheFilesWhateverTheBufferSize) {
  const Bytes file = ReadFile(DataPath("h264_704x576.urvo"));
  // 8578: the first buffer ends two bytes into group 1's start code, which
  // the core keeps as a tail, and group 1 completes in the next buffer.
  for (size_t chunk : {size_t(16384), size_t(8578), size_t(4099), size_t(1000), size_t(41), size_t(7)}) {
    // The small sizes cut everything: at 7 bytes even the 40-byte header needs six buffers, and at
    // 41 the first buffer ends one byte into group 0.
    const gsttest::Delivered out = gsttest::Demultiplex(file, chunk);
    ASSERT_EQ(out.groups.size(), 10u) << "chunk " << chunk;
    // The first group has to start right behind the file header.
    LONGLONG expected = StreamFileHeader::kSize;
    for (const DemuxGroupInfo &g : out.groups) {
      EXPECT_EQ(g.llOffset, expected) << "chunk " << chunk;
      EXPECT_EQ(g.llSkippedBefore, 0) << "chunk " << chunk;
      // The end of one group is the expected start of the next, so a gap or an overlap shows up at
      // the following group.
      expected = g.llOffset + g.llLength;
    }
    // The last group must end with the file, which shows that no bytes were left over.
    EXPECT_EQ(expected, LONGLONG(file.size())) << "chunk " << chunk;
  }
}

TEST(DemuxAdapter, DamagedRecordingsGroupsAreWhereTheyWereWritten) {
  const Bytes file = ReadFile(DataPath("h264_704x576_damaged.urvo"));
  const auto layout = nlohmann::json::parse(ReadFile(DataPath("h264_704x576_damaged.json")));
  // The expected offsets come from the layout written beside the recording, keeping only the
  // groups marked undamaged. The demultiplexer must find exactly these, in the same order.
  std::vector<LONGLONG> intact, offsets;
  for (const auto &g : layout["groups"])
    if (g["damage"] == "none") intact.push_back(g["offset"].get<LONGLONG>());
  for (const DemuxGroupInfo &g : gsttest::Demultiplex(file, DEMUX_FEED_SIZE).groups) offsets.push_back(g.llOffset);
  EXPECT_EQ(offsets, intact);
}

// The gaps are exactly what was skipped: the garbage before group 3 and
// the bad group 5; the truncated last group is never delivered.
TEST(DemuxAdapter, SkippedBytesBeforeAGroupAreTheDamage) {
  const Bytes file = ReadFile(DataPath("h264_704x576_damaged.urvo"));
  const auto layout = nlohmann::json::parse(ReadFile(DataPath("h264_704x576_damaged.json")));
  const gsttest::Delivered out = gsttest::Demultiplex(file, DEMUX_FEED_SIZE);
  // Keyed by the offset of the group that follows the gap. Only gaps above zero are entered, so an
  // unexpected skip anywhere makes the maps differ.
  std::map<LONGLONG, LONGLONG> skipped;
  for (const DemuxGroupInfo &g : out.groups)
    if (g.llSkippedBefore) skipped[g.llOffset] = g.llSkippedBefore;
  const auto &groups = layout["groups"];
  // A skip is charged to the next good group: the garbage to group 3, which it precedes, and the
  // whole length of bad group 5 to group 6.
  std::map<LONGLONG, LONGLONG> expected = {
      {groups[3]["offset"].get<LONGLONG>(), groups[3]["garbage_before"]["length"].get<LONGLONG>()},
      {groups[6]["offset"].get<LONGLONG>(), groups[5]["length"].get<LONGLONG>()},
  };
  EXPECT_EQ(skipped, expected);
  // The last delivered group ends where the truncated group 9 begins, so nothing of group 9 was
  // counted in.
  EXPECT_EQ(out.groups.back().llOffset + out.groups.back().llLength, groups[9]["offset"].get<LONGLONG>());
}

// The pictures' payloads, in order, are the elementary stream the
// recording was made from; key flags follow the key packets.
TEST(DemuxAdapter, PayloadsMakeTheElementaryStreamAndKeysStartTheGops) {
  const std::pair<const char *, const char *> sources[] = {{"h264_704x576.urvo", "h264_704x576.264"},
                                                           {"mpeg4_352x288.urvo", "mpeg4_352x288.m4v"},
                                                           {"mpeg4_704x288_field.urvo", "mpeg4_704x288_field.m4v"}};
  for (const auto &[recording, elementary] : sources) {
    const gsttest::Delivered out = gsttest::Demultiplex(ReadFile(DataPath(recording)), DEMUX_FEED_SIZE);
    // Joining all payloads and comparing once catches lost, repeated and reordered bytes as well
    // as group or packet headers left in the data.
    Bytes joined;
    for (size_t i = 0; i < out.pictures.size(); ++i) {
      const auto &p = out.pictures[i];
      joined.insert(joined.end(), p.payload.begin(), p.payload.end());
      // The fixtures put a key picture every 10 pictures.
      EXPECT_EQ(p.key, i % 10 == 0) << recording << " picture " << i;
    }
    EXPECT_EQ(joined, ReadFile(DataPath(elementary))) << recording;
  }
}

TEST(DemuxAdapter, UntimedPicturesContinueFromThePreviousEnd) {
  const gsttest::Delivered out = gsttest::Demultiplex(ReadFile(DataPath("h264_704x288_field.urvo")), DEMUX_FEED_SIZE);
  ASSERT_EQ(out.pictures.size(), 50u);
  size_t timed = 0;
  // Starts at 1, because each picture is compared with the one before it.
  for (size_t i = 1; i < out.pictures.size(); ++i) {
    const auto &p = out.pictures[i], &prev = out.pictures[i - 1];
    // A timed picture carries its own start, which need not equal the previous end, so it is only
    // counted.
    if (p.timed) {
      ++timed;
      continue;
    }
    EXPECT_EQ(p.start, prev.start + prev.duration) << i;
    // 400000 units of 100 ns are 40 ms, or 25 pictures a second.
    EXPECT_EQ(p.duration, 400000) << i;
  }
  EXPECT_EQ(timed, 10u);  // two per group of audio-light groups
  EXPECT_EQ(out.pictures[0].start, 0);
}

TEST(KeyGroupMap, FindsKeyGroupsAndConvertsBothWays) {
  const Bytes file = ReadFile(DataPath("h264_704x576.urvo"));
  CKeyGroupMap map;
  // Stands in for a file reader. Near the end it returns fewer bytes than wanted, and at or past
  // the end none, with S_OK in both cases; the count alone tells the map where the stream stops.
  auto read = [&](LONGLONG at, LONG wanted, BYTE *buffer, LONG *got) {
    const size_t n = at >= LONGLONG(file.size()) ? 0 : std::min(size_t(wanted), file.size() - size_t(at));
    std::copy_n(file.begin() + long(at), n, buffer);
    *got = LONG(n);
    return S_OK;
  };
  // The map gets the header bytes directly and fetches the rest through the callback.
  ASSERT_EQ(map.Build(file.data(), StreamFileHeader::kSize, read), S_OK);
  ASSERT_EQ(map.Groups().size(), 10u);
  EXPECT_EQ(map.Pictures(), 50);
  EXPECT_EQ(map.Duration(), 20000000);  // 50 untimed pictures of 40 ms
  EXPECT_EQ(map.StreamEnd(), LONGLONG(file.size()));
  // Key pictures every 10 pictures: every other group of 5 is a key group.
  for (size_t i = 0; i < map.Groups().size(); ++i) {
    EXPECT_EQ(map.Groups()[i].bKey != FALSE, i % 2 == 0) << i;
    // Five pictures of 400000 units make 2000000 per group, so group 3 starts at 6000000 with
    // picture 15.
    EXPECT_EQ(map.Groups()[i].rtStart, REFERENCE_TIME(i) * 2000000) << i;
    EXPECT_EQ(map.Groups()[i].llFirstPicture, LONGLONG(i) * 5) << i;
  }
  // Key groups start every 4000000, the last at 16000000. One unit before a key, 3999999 still
  // belongs to the key at 0 and has 4000000 after it; exactly on a key, both searches give that
  // key. Past 16000000 there is no later key.
  struct Case {
    REFERENCE_TIME at;
    REFERENCE_TIME before, after;  // -1: none
  } cases[] = {{0, 0, 0}, {3999999, 0, 4000000}, {4000000, 4000000, 4000000}, {17000000, 16000000, -1},
               {-5, 0, 0}, {99000000, 16000000, -1}};
  for (const Case &c : cases) {
    const KeyGroupEntry *before = map.KeyAtOrBefore(c.at), *after = map.KeyAtOrAfter(c.at);
    // A key at or before is expected for every time, even -5, which falls back to the first group.
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(before->rtStart, c.before) << c.at;
    EXPECT_EQ(after ? after->rtStart : -1, c.after) << c.at;
  }
  // Group 3 is not a key group, so the conversions below are shown to work on all groups.
  const KeyGroupEntry &g3 = map.Groups()[3];
  LONGLONG offset = 0;
  REFERENCE_TIME rt = 0;
  // Times inside a group round down to its start: 6000001 gives the offset of the group starting
  // at 6000000.
  EXPECT_TRUE(map.TimeToOffset(g3.rtStart + 1, &offset));
  EXPECT_EQ(offset, g3.llOffset);
  // The way back rounds down too; ten bytes into the group still give its start time.
  EXPECT_TRUE(map.OffsetToTime(g3.llOffset + 10, &rt));
  EXPECT_EQ(rt, g3.rtStart);
}

}  // namespace
