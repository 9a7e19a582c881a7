// The shared format rules: the group parser's results and fault details,
// the walk of a video sample against its length, and the header rules the
// decoder and the tools take from here.
#include <gtest/gtest.h>

#include <string>

#include "demux/format.h"
#include "tests/demux/stream_builder.h"

namespace {

// The baseline for the parser tests, which change one thing at a time. With 48 bytes of group
// header and 20 bytes of packet header each, it builds to 48 + (20 + 30) + (20 + 12) = 130 bytes.
// The cuts in the case table are measured against that layout.
GroupSpec TwoPackets() {
  GroupSpec g;
  g.packets = {Picture(30, 1), AudioBlock(12, 2)};
  return g;
}

// Returning the buffer as a std::string copies the text out before the local array goes away.
std::string Describe(const GroupFault &fault) {
  char text[96];
  DescribeGroupFault(fault, text, sizeof text);
  return text;
}

TEST(ParseGroup, ResultAndFaultForEachKindOfBytes) {
  struct Case {
    const char *name;
    Bytes bytes;
    size_t cut;  // parse only this many bytes (0: all)
    int result;
    GroupFaultReason reason;
    const char *text;
  };
  GroupSpec badType = TwoPackets();
  badType.packets[1].type = 4200;
  GroupSpec badSize = TwoPackets();
  // The limit itself is already refused, so a valid block size must stay below MAX_BLOCK_SIZE.
  // Only the stored size is overridden.
  badSize.packets[0].blockSizeOverride = MAX_BLOCK_SIZE;
  GroupSpec tooMany;
  tooMany.packetCountOverride = 11;
  GroupSpec highBits = TwoPackets();
  highBits.packetCountOverride = 0x7700 | 2;  // only the low 8 bits count
  Bytes noStart = BuildGroup(TwoPackets());
  // The start code is the byte run 1, 0, 0, 0, so changing the first byte is enough to lose it at
  // the head of the group.
  noStart[0] = 0x02;
  const Bytes good = BuildGroup(TwoPackets());
  const Case cases[] = {
      {"complete", good, 0, PARSE_COMPLETE, GROUP_FAULT_NONE, nullptr},
      {"count's upper bits ignored", BuildGroup(highBits), 0, PARSE_COMPLETE, GROUP_FAULT_NONE, nullptr},
      {"header cut", good, 47, PARSE_INCOMPLETE, GROUP_FAULT_NONE, nullptr},
      {"packet header cut", good, 48 + 19, PARSE_INCOMPLETE, GROUP_FAULT_NONE, nullptr},
      {"payload cut", good, good.size() - 1, PARSE_INCOMPLETE, GROUP_FAULT_NONE, nullptr},
      {"no start code", noStart, 0, PARSE_BAD, GROUP_FAULT_START_CODE, "no start code"},
      {"eleven packets", BuildGroup(tooMany), 0, PARSE_BAD, GROUP_FAULT_PACKET_COUNT, "11 packets (at most 10)"},
      {"bad type", BuildGroup(badType), 0, PARSE_BAD, GROUP_FAULT_PACKET_TYPE, "packet 1 has type 4200"},
      // A wrong size is bad as soon as its header is there, payload or not.
      {"bad size, no payload yet", BuildGroup(badSize), 48 + 20, PARSE_BAD, GROUP_FAULT_BLOCK_SIZE,
       "packet 0 has block size 200000"},
  };
  for (const Case &c : cases) {
    // Because 0 stands for the full length, an empty range cannot be written as a case in this
    // table.
    const size_t n = c.cut ? c.cut : c.bytes.size();
    const GroupParse parse = ParseGroup(c.bytes.data(), c.bytes.data() + n);
    EXPECT_EQ(parse.nResult, c.result) << c.name;
    EXPECT_EQ(parse.fault.reason, c.reason) << c.name;
    if (c.text) {
      EXPECT_EQ(Describe(parse.fault), c.text) << c.name;
    }
    // The parsed group points into the caller's bytes and holds no copy, so those bytes must
    // outlive it. The end matches the end of the buffer here because each complete case holds
    // exactly one group.
    if (c.result == PARSE_COMPLETE) {
      EXPECT_EQ(parse.group.head, c.bytes.data()) << c.name;
      EXPECT_EQ(parse.group.end, c.bytes.data() + c.bytes.size()) << c.name;
    }
  }
}

TEST(ParseGroup, CompleteGroupEndsAtItsLastPacketNotAtTheBytesEnd) {
  Bytes two = BuildGroup(TwoPackets());
  // Taken before Append grows the buffer, since afterwards the length of the first group could no
  // longer be read from size().
  const size_t first = two.size();
  Append(two, BuildGroup(TwoPackets()));
  const GroupParse parse = ParseGroup(two.data(), two.data() + two.size());
  ASSERT_EQ(parse.nResult, PARSE_COMPLETE);
  EXPECT_EQ(parse.group.Length(), first);
  const PacketCounts counts = CountPackets(parse.group);
  EXPECT_EQ(counts.nPictures, 1);
  EXPECT_EQ(counts.nAudio, 1);
  // With false the search goes over audio packets, with true over pictures, and the index counts
  // within that kind from 0. The extent found includes the 20-byte packet header.
  EXPECT_EQ(FindGroupPacket(parse.group, 0, false).Length(), 20u + 12u);
  EXPECT_TRUE(FindGroupPacket(parse.group, 1, true).IsNone());
}

// Offset 1 holds 1, 0, 0 but then another 1, so a search that compared only three bytes would stop
// there instead of at offset 4. When nothing is found the result is the end of the range, which
// for an empty range is also its start.
TEST(FindStartCodeIn, NeedsAllFourBytesInRange) {
  const Bytes b = {9, 1, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(FindStartCodeIn(b.data(), b.data() + b.size()), b.data() + 4);
  EXPECT_EQ(FindStartCodeIn(b.data(), b.data() + 7), b.data() + 7);  // one byte short
  EXPECT_EQ(FindStartCodeIn(b.data(), b.data()), b.data());
}

// A video sample as the splitter makes it: header, then packets.
Bytes Sample(const std::vector<PacketSpec> &packets) {
  Bytes b(VideoSampleHeader::kSize);
  VideoSampleHeader h;
  // The count stays 2 whatever packets follow. The cases that expect one video packet therefore
  // show that the walk goes by the bytes and not by this field.
  h.dwPictureCount = 2;
  h.dwPictureNumber = 1;
  h.Store(b.data());
  for (const PacketSpec &p : packets) Append(b, PacketBytes(p));
  return b;
}

// Damage in the packets does not make ReadVideoSample fail; it only ends the walk early. With one
// byte cut, the second picture has 26 of its 27 bytes and is not counted. After an unknown type
// the walk does not resume, so the good picture behind it is lost too.
TEST(VideoSample, WalkPassesAudioAndStopsWhereThePacketsEndOrGoWrong) {
  struct Case {
    const char *name;
    Bytes sample;
    size_t cut;  // bytes taken off the end
    DWORD videoPackets;
  } cases[] = {
      {"video only", Sample({Picture(10, 1), Picture(7, 2)}), 0, 2},
      {"audio between", Sample({Picture(10, 1), AudioBlock(5, 3), Picture(7, 2)}), 0, 2},
      {"last packet cut", Sample({Picture(10, 1), Picture(7, 2)}), 1, 1},
      {"header of last cut", Sample({Picture(10, 1), Picture(7, 2)}), 15, 1},  // 12 of its 27 bytes left
      {"unknown type stops", Sample({Picture(10, 1), MakePacket(4300, 4, 9), Picture(7, 2)}), 0, 1},
  };
  for (const Case &c : cases) {
    VideoSampleView view;
    ASSERT_TRUE(ReadVideoSample(c.sample.data(), c.sample.size() - c.cut, &view)) << c.name;
    EXPECT_EQ(view.header.dwPictureCount, 2u) << c.name;
    EXPECT_EQ(CountVideoPackets(view), c.videoPackets) << c.name;
    // NextVideoPacket moves this cursor forward itself. The second walk checks that no packet it
    // hands out reaches past the sample's end.
    const BYTE *p = view.pPackets;
    Extent packet;
    while (NextVideoPacket(view, &p, &packet)) EXPECT_LE(packet.end, view.pEnd) << c.name;
  }
  const Bytes tiny(31, 0);
  VideoSampleView view;
  EXPECT_FALSE(ReadVideoSample(tiny.data(), tiny.size(), &view));
}

// The decoder's height differs from the splitter's only where a newer header states 704 by 288 or
// 240, which is doubled to 576 or 480. Field mode is not the same as doubling: older code 4100
// already gives 704 by 576 and is still field mode, while code 4099 is not.
TEST(HeaderRules, DecodedSizeAndFieldModeBesideTheSplittersSize) {
  struct Case {
    DWORD version;
    WORD standard;
    DWORD resolution;  // older layout code, or width | height << 16
    LONG splitterW, splitterH, decodedW, decodedH;
    bool field;
  } cases[] = {
      {0x20020309, 0, 704 | (288u << 16), 704, 288, 704, 576, true},
      {0x20020309, 0, 704 | (240u << 16), 704, 240, 704, 480, true},
      {0x20020309, 0, 704 | (576u << 16), 704, 576, 704, 576, false},
      {0x20020309, 0, 352 | (288u << 16), 352, 288, 352, 288, false},
      {0x20020308, 4097, 4100, 704, 576, 704, 576, true},
      {0x20020308, 0, 4099, 704, 480, 704, 480, false},
      {0x20020308, 4097, 4098, 176, 144, 176, 144, false},
  };
  for (const Case &c : cases) {
    StreamFileHeader h;
    h.dwVersion = c.version;
    h.wVideoStandard = c.standard;
    h.dwResolution = c.resolution;
    LONG w = 0, ht = 0;
    DerivePictureSize(h, &w, &ht);
    EXPECT_EQ(w, c.splitterW) << c.resolution;
    EXPECT_EQ(ht, c.splitterH) << c.resolution;
    DeriveDecodedPictureSize(h, &w, &ht);
    EXPECT_EQ(w, c.decodedW) << c.resolution;
    EXPECT_EQ(ht, c.decodedH) << c.resolution;
    EXPECT_EQ(IsFieldMode(h), c.field) << c.resolution;
  }
}

TEST(HeaderRules, AudioBlockSizesAndNames) {
  struct Case {
    DWORD stored;
    LONG block;
    const char *name;
  } cases[] = {
      {0, 160, "audio_adpcm"},       {4097, 160, "audio_adpcm"},     {4099, 120, "audio_g722_24"},
      {4113, 80, "audio_g722_16"},   {4114, 120, "audio_g722_24"},  {4115, 160, "audio_g722_32"},
      {7, 0, nullptr},
  };
  for (const Case &c : cases) {
    // The lookups take the mapped code, not the stored one. A stored 4099 must first become 4114
    // to get 120 bytes and its name, and an unknown 7 ends with size 0 and a null name.
    const DWORD code = MapAudioFormat(c.stored);
    EXPECT_EQ(AudioFormatBlockSize(code), c.block) << c.stored;
    const char *name = GetAudioFormatName(code);
    // A std::string must not be built from a null pointer, so a missing name is compared as "-" on
    // both sides.
    EXPECT_EQ(name ? std::string(name) : std::string("-"), c.name ? std::string(c.name) : std::string("-"))
        << c.stored;
  }
}

TEST(ClockRules, CorrectionAndStopNeverRunTheClockBackwards) {
  // Video-only net play at a high level shortens a 5 ms picture by 10 ms:
  // it ends where it starts.
  const REFERENCE_TIME c = VideoClockCorrection(STREAM_VIDEO, 1000, 0, true, NET_LEVEL_HIGH);
  EXPECT_EQ(c, -CLOCK_CORRECTION);
  // The sum would be 1000 + 50000 - 100000 = -49000, before the start, so the stop is held at the
  // start time.
  EXPECT_EQ(PictureStop(1000, 50000, c), 1000);
  EXPECT_EQ(PictureStop(1000, 400000, c), 1000 + 300000);
  // Video and audio: drift limits, one unit past each.
  EXPECT_EQ(VideoClockCorrection(STREAM_BOTH, VIDEO_AHEAD_LIMIT + 11, 10, false, 0), -CLOCK_CORRECTION);
  // A lead of exactly the limit is still tolerated; the correction begins one unit later.
  EXPECT_EQ(VideoClockCorrection(STREAM_BOTH, VIDEO_AHEAD_LIMIT + 10, 10, false, 0), 0);
  EXPECT_EQ(VideoClockCorrection(STREAM_BOTH, 10, VIDEO_BEHIND_LIMIT + 11, false, 0), CLOCK_CORRECTION);
  // The rate is the code less FRAME_RATE_BASE, so 25 pictures a second give 10,000,000 / 25 =
  // 400000 units of 100 ns. A code at or below the base has no usable rate and must give 0 instead
  // of a division by zero or a wrapped difference.
  EXPECT_EQ(PictureDuration(FRAME_RATE_BASE + 25), 400000);
  EXPECT_EQ(PictureDuration(FRAME_RATE_BASE), 0);
  EXPECT_EQ(PictureDuration(FRAME_RATE_BASE - 1), 0);
}

}  // namespace
