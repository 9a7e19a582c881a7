// Finding, completing and holding back groups across input buffers.
#include <gtest/gtest.h>

#include "framework/debug.h"
#include "tests/demux/test_demux.h"

namespace {

const char kProcessFails[] = " ..Process Fails !";
const char kHeld[] = "Splitter : hhhhhhhhhhhhhhhhhh";
const char kBufOver[] = "Splitter : Buf is over!";
const char kHoldFull[] = "Splitter : \xC1\xD9\xCA\xB1\xBB\xBA\xB3\xE5\xC2\xFA";
const char kBadGroup[] = "Splitter : process fails!";

Bytes SmallGroup(uint32_t seed, size_t picture = 100) {
  GroupSpec g;
  g.packets = {Picture(picture, seed), AudioBlock(40, seed + 1)};
  return BuildGroup(g);
}

Bytes Slice(const Bytes &b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

// A demux that only records groups, synchronised and past the first-group
// rule, as it is in the middle of a stream.
struct Reassembly : ::testing::Test {
  TestDemux demux;
  CDebugCapture debug;
  void SetUp() override {
    demux.SetHeader(MakeHeader(STREAM_VIDEO));
    demux.UseFilePlay();
    demux.passGroups = false;
  }
};

TEST(FindStartCode, FindsOnlyBeforeTheLastFourBytes) {
  struct Case {
    Bytes bytes;
    bool found;
    long cursor;  // where the cursor ends
  } cases[] = {
      {{}, false, 0},
      {{1, 0, 0, 0}, false, 0},
      {{1, 0, 0, 0, 9}, true, 0},
      {{9, 1, 0, 0, 0}, false, 1},  // begins in the last four
      {{9, 9, 1, 0, 0, 0, 7}, true, 2},
      {{1, 0, 0, 1, 0, 0, 0, 5}, true, 3},  // a 01 that is not followed by zeros is passed
      {{0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0}, true, 6},
      {Bytes(100, 0), false, 96},
  };
  for (const Case &c : cases) {
    const BYTE *cursor = c.bytes.data();
    EXPECT_EQ(CUrvoDemux::FindStartCode(&cursor, LONG(c.bytes.size())), c.found) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(cursor - c.bytes.data(), c.cursor) << ::testing::PrintToString(c.bytes);
  }
}

TEST(ScanGroup, ResultsForCompleteIncompleteAndBadGroups) {
  TestDemux demux;
  CDebugCapture debug;
  Extent e;
  const Bytes good = SmallGroup(1);
  ASSERT_EQ(demux.ScanGroup(good.data(), good.data() + good.size(), &e), SCAN_COMPLETE);
  EXPECT_EQ(e.head, good.data());
  EXPECT_EQ(e.body, good.data() + 48);
  EXPECT_EQ(e.end, good.data() + good.size());
  // Every cut short of the end is incomplete, and says nothing.
  for (size_t n : {size_t(0), size_t(47), size_t(48), size_t(67), size_t(68), good.size() - 1})
    EXPECT_EQ(demux.ScanGroup(good.data(), good.data() + n, &e), SCAN_INCOMPLETE) << n;
  EXPECT_TRUE(debug.Lines().empty());

  GroupSpec empty;
  const Bytes zero = BuildGroup(empty);
  ASSERT_EQ(demux.ScanGroup(zero.data(), zero.data() + zero.size(), &e), SCAN_COMPLETE);
  EXPECT_EQ(e.Length(), 48u);

  // The upper 24 bits of the count are not looked at; 11 packets are too many.
  GroupSpec five;
  for (int i = 0; i < 5; ++i) five.packets.push_back(Picture(10, i));
  five.packetCountOverride = 0x105;
  const Bytes g5 = BuildGroup(five);
  EXPECT_EQ(demux.ScanGroup(g5.data(), g5.data() + g5.size(), &e), SCAN_COMPLETE);
  GroupSpec eleven;
  for (int i = 0; i < 11; ++i) eleven.packets.push_back(Picture(10, i));
  const Bytes g11 = BuildGroup(eleven);
  EXPECT_EQ(demux.ScanGroup(g11.data(), g11.data() + g11.size(), &e), SCAN_BAD);
  EXPECT_EQ(debug.Count("Splitter : 1"), 1u);

  Bytes noStart = good;
  noStart[0] = 2;
  EXPECT_EQ(demux.ScanGroup(noStart.data(), noStart.data() + noStart.size(), &e), SCAN_BAD);
  EXPECT_EQ(debug.Count("Splitter : 1"), 2u);
}

TEST(ScanGroup, PacketTypeAndSizeLimits) {
  TestDemux demux;
  struct Case {
    WORD type;
    DWORD size;
    int result;
    const char *line;  // nullptr: none
  } cases[] = {
      {4097, 199999, SCAN_INCOMPLETE, nullptr},  // accepted, its payload has not come
      {4101, 199999, SCAN_INCOMPLETE, nullptr},
      {4099, 200000, SCAN_BAD, "-----------Splitter : block_size = 200000 00001003"},
      {4096, 10, SCAN_BAD, "-----------Splitter : block_size = 10 00001000"},
      {4102, 10, SCAN_BAD, "-----------Splitter : block_size = 10 00001006"},
      {4100, 0xFFFFFFFF, SCAN_BAD, "-----------Splitter : block_size = -1 00001004"},
  };
  for (const Case &c : cases) {
    CDebugCapture debug;
    GroupSpec g;
    PacketSpec p = Picture(10, 3, c.type);
    p.blockSizeOverride = c.size;
    g.packets = {p};
    const Bytes b = BuildGroup(g);
    Extent e;
    EXPECT_EQ(demux.ScanGroup(b.data(), b.data() + b.size(), &e), c.result) << c.type << " " << c.size;
    if (c.line)
      EXPECT_EQ(debug.Lines(), std::vector<std::string>{c.line});
    else
      EXPECT_TRUE(debug.Lines().empty());
  }
}

TEST(CheckFirstGroup, RuleByStreamType) {
  struct Case {
    WORD streamType;
    BYTE flag;
    DWORD groupType;
    bool passes;
  } cases[] = {
      {STREAM_VIDEO, 0, 4097, true},  {STREAM_VIDEO, 1, 4098, true},  {STREAM_VIDEO, 1, 4099, false},
      {STREAM_VIDEO, 0, 0, false},    {STREAM_AUDIO, 1, 0, true},     {STREAM_AUDIO, 0xFF, 4099, true},
      {STREAM_AUDIO, 0, 4097, false}, {STREAM_BOTH, 1, 4097, true},   {STREAM_BOTH, 1, 4098, false},
      {STREAM_BOTH, 0, 4097, true},   {STREAM_BOTH, 0, 4098, true},   {STREAM_BOTH, 0, 4099, false},
      {STREAM_BOTH, 1, 4099, false},  {4100, 1, 4097, false},         {0, 0, 4098, false},
  };
  for (const Case &c : cases) {
    TestDemux demux;
    demux.SetHeader(MakeHeader(c.streamType));
    GroupHeader g;
    g.bGroupFlag = c.flag;
    g.dwGroupType = c.groupType;
    CDebugCapture debug;
    EXPECT_EQ(bool(demux.CheckFirstGroup(g)), c.passes)
        << c.streamType << " " << int(c.flag) << " " << c.groupType;
    const bool known = c.streamType >= STREAM_VIDEO && c.streamType <= STREAM_BOTH;
    EXPECT_EQ(debug.Count("Splitter : Unknow Stream Type"), known ? 0u : 1u);
  }
}

TEST_F(Reassembly, GroupsWholeInOneBufferAreHandedOnInPlace) {
  Bytes buffer = SmallGroup(1);
  const size_t second = buffer.size();
  Append(buffer, SmallGroup(2));
  demux.Feed(buffer);
  ASSERT_EQ(demux.groups.size(), 2u);
  EXPECT_EQ(demux.groupHeads[0], buffer.data());
  EXPECT_EQ(demux.groupHeads[1], buffer.data() + second);
  EXPECT_EQ(demux.m_nBufferFill, 0);
  EXPECT_TRUE(debug.Lines().empty());
}

TEST_F(Reassembly, FewLastBytesThatCannotStartAGroupAreDropped) {
  // Three or four trailing bytes that are no start code prefix.
  for (Bytes trailer : {Bytes{7, 7, 7}, Bytes{0, 0, 0, 0}, Bytes{1, 0, 5}, Bytes{1, 0, 0, 2}}) {
    TestDemux d;
    d.SetHeader(MakeHeader(STREAM_VIDEO));
    d.UseFilePlay();
    d.passGroups = false;
    CDebugCapture capture;
    Bytes buffer = SmallGroup(1);
    Append(buffer, trailer);
    d.Feed(buffer);
    EXPECT_EQ(d.groups.size(), 1u);
    EXPECT_EQ(capture.Count(kProcessFails), 1u);
    EXPECT_EQ(d.m_nStartTail, 0);
    // The next buffer starts afresh at its first start code.
    Bytes next = {9, 9};
    Append(next, SmallGroup(2));
    d.Feed(next);
    ASSERT_EQ(d.groups.size(), 2u);
    EXPECT_EQ(d.groups[1], SmallGroup(2));
  }
}

TEST_F(Reassembly, StartCodeInTheLastFourBytesIsCompletedFromTheNextBuffer) {
  const Bytes g1 = SmallGroup(1), g2 = SmallGroup(2);
  for (size_t cut = 1; cut <= 4; ++cut) {  // bytes of g2's start code in the first buffer
    TestDemux d;
    d.SetHeader(MakeHeader(STREAM_VIDEO));
    d.UseFilePlay();
    d.passGroups = false;
    CDebugCapture capture;
    Bytes first = g1;
    Append(first, Slice(g2, 0, cut));
    d.Feed(first);
    EXPECT_EQ(d.m_nStartTail, LONG(cut));
    d.Feed(Slice(g2, cut, g2.size()));
    ASSERT_EQ(d.groups.size(), 2u) << cut;
    EXPECT_EQ(d.groups[1], g2);
    EXPECT_TRUE(capture.Lines().empty()) << cut;
  }
}

TEST_F(Reassembly, KeptTailThatIsNoStartCodeCostsOnlyItself) {
  // 01 00 at the end of garbage, then a buffer that begins with a group:
  // 01 00 01 00 is no start code, so only the two bytes go.
  Bytes first = SmallGroup(1);
  Append(first, {5, 5, 5, 1, 0});
  demux.Feed(first);
  EXPECT_EQ(demux.m_nStartTail, 2);
  demux.m_bCheckType = FALSE;
  Bytes second = SmallGroup(2);
  Append(second, SmallGroup(3));
  demux.Feed(second);
  ASSERT_EQ(demux.groups.size(), 3u);
  EXPECT_EQ(demux.groups[1], SmallGroup(2));
  EXPECT_EQ(demux.groups[2], SmallGroup(3));
  EXPECT_FALSE(demux.m_bCheckType);
  EXPECT_EQ(debug.Count(kHeld), 0u);
  EXPECT_EQ(debug.Count(kProcessFails), 1u);  // the 5 5 5 before the tail
  EXPECT_EQ(demux.m_nStartTail, 0);
}

// 01 00 | 00 00 is a start code across the boundary, but of no group: it
// goes as the search would have passed it over in one buffer, quietly and
// without holding back the groups after it until a key group.
TEST_F(Reassembly, FalseStartCodeAcrossABoundaryCostsOnlyItself) {
  GroupSpec plain;
  plain.flag = 0;
  plain.groupType = 4099;  // no key group
  plain.packets = {Picture(80, 9)};
  const Bytes g2 = BuildGroup(plain);
  Bytes first = SmallGroup(1);
  Append(first, {0xAA, 0xAA, 0x01, 0x00});
  Bytes second = {0x00, 0x00};
  Append(second, g2);
  Append(second, SmallGroup(3));
  demux.m_bCheckType = TRUE;
  demux.Feed(first);
  demux.Feed(second);
  ASSERT_EQ(demux.groups.size(), 3u);
  EXPECT_EQ(demux.groups[0], SmallGroup(1));
  EXPECT_EQ(demux.groups[1], g2);
  EXPECT_EQ(demux.groups[2], SmallGroup(3));
  EXPECT_EQ(debug.Lines(), std::vector<std::string>{kProcessFails});  // the AA AA before the tail
  const DemuxStatistics st = demux.Statistics();
  EXPECT_EQ(st.cBadGroups, 0u);
  EXPECT_EQ(st.cbSkipped, 6u);  // AA AA and the false start code
}

TEST_F(Reassembly, KeptTailSurvivesEmptyAndOneByteBuffers) {
  const Bytes g = SmallGroup(4);
  demux.Feed(Slice(g, 0, 1));
  demux.Feed({});
  demux.Feed(Slice(g, 1, 2));
  demux.Feed(Slice(g, 2, 3));
  EXPECT_EQ(demux.m_nStartTail, 3);
  EXPECT_EQ(demux.m_nBufferFill, 0);
  demux.Feed(Slice(g, 3, g.size()));
  ASSERT_EQ(demux.groups.size(), 1u);
  EXPECT_EQ(demux.groups[0], g);
}

TEST_F(Reassembly, GroupAcrossTwoBuffersThenTheRestOfTheSecond) {
  const Bytes g1 = SmallGroup(1), g2 = SmallGroup(2);
  demux.Feed(Slice(g1, 0, 60));
  EXPECT_EQ(demux.m_nBufferFill, 60);
  EXPECT_TRUE(demux.groups.empty());
  Bytes second = Slice(g1, 60, g1.size());
  Append(second, g2);
  demux.Feed(second);
  ASSERT_EQ(demux.groups.size(), 2u);
  EXPECT_EQ(demux.groups[0], g1);
  EXPECT_EQ(demux.groupHeads[0], demux.m_pBuffer);  // completed in the holding buffer
  EXPECT_EQ(demux.groups[1], g2);
  EXPECT_EQ(demux.groupHeads[1], second.data() + (g1.size() - 60));  // and the next one in place
  EXPECT_EQ(demux.m_nBufferFill, 0);
}

TEST_F(Reassembly, GroupAcrossThreeBuffersTakesAllOfTheMiddleOne) {
  const Bytes g = SmallGroup(1, 100000);
  demux.Feed(Slice(g, 0, 16384));
  demux.Feed(Slice(g, 16384, 2 * 16384));
  EXPECT_EQ(demux.m_nBufferFill, 2 * 16384);
  EXPECT_TRUE(demux.groups.empty());
  demux.Feed(Slice(g, 2 * 16384, g.size()));
  ASSERT_EQ(demux.groups.size(), 1u);
  EXPECT_EQ(demux.groups[0], g);
}

TEST_F(Reassembly, HoldingBufferLimits) {
  // A group that never fits: 48 + 3 packets of 20 + 199999.
  GroupSpec big;
  for (int i = 0; i < 3; ++i) big.packets.push_back(Picture(199999, i));
  const Bytes g = BuildGroup(big);

  // A tail of exactly 512000 bytes is held; the next buffer cannot add to
  // it. The group is lost, but not the buffer that showed it.
  demux.Feed(Slice(g, 0, 512000));
  EXPECT_EQ(demux.m_nBufferFill, 512000);
  EXPECT_EQ(debug.Count(kBufOver), 0u);
  demux.m_bCheckType = FALSE;
  const Bytes next = SmallGroup(7);
  demux.Feed(next);
  EXPECT_EQ(debug.Count(kHeld), 1u);
  EXPECT_EQ(demux.m_nBufferFill, 0);
  ASSERT_EQ(demux.groups.size(), 1u);
  EXPECT_EQ(demux.groups[0], next);

  // One byte more is refused at once.
  demux.Feed(Slice(g, 0, 512001));
  EXPECT_EQ(debug.Count(kBufOver), 1u);
  EXPECT_EQ(demux.m_nBufferFill, 0);
  EXPECT_TRUE(demux.m_bCheckType);

  // Grown to 512000 bytes while still incomplete.
  demux.m_bCheckType = FALSE;
  demux.Feed(Slice(g, 0, 400000));
  Bytes more = Slice(g, 400000, 600000);
  Append(more, next);
  demux.Feed(more);
  EXPECT_EQ(debug.Count(kHoldFull), 1u);
  EXPECT_EQ(demux.m_nBufferFill, 0);
  EXPECT_EQ(demux.groups.size(), 2u);  // the group after it still goes

  const DemuxStatistics st = demux.Statistics();
  EXPECT_EQ(st.cOverflows, 3u);
  EXPECT_EQ(st.cGroupsLost, 3u);
  EXPECT_EQ(st.cBadGroups, 0u);
}

// An empty buffer (or a net-play buffer of no stream bytes) brings
// nothing, and a group held from before waits for the next one.
TEST_F(Reassembly, EmptyBuffersChangeNothing) {
  demux.Feed({});
  EXPECT_TRUE(debug.Lines().empty());
  const Bytes g = SmallGroup(1);
  demux.Feed(Slice(g, 0, 70));
  demux.Feed({});
  EXPECT_EQ(demux.m_nBufferFill, 70);
  demux.Feed(Slice(g, 70, g.size()));
  ASSERT_EQ(demux.groups.size(), 1u);
  EXPECT_EQ(demux.groups[0], g);
  EXPECT_TRUE(debug.Lines().empty());
}

TEST_F(Reassembly, HeldGroupTurningBadCostsOnlyItselfWithoutPause) {
  GroupSpec g;
  g.packets = {Picture(50, 1), Picture(50, 2)};
  Bytes bad = BuildGroup(g);
  bad[48 + 70] = 0x55;  // second packet's type
  demux.Feed(Slice(bad, 0, 60));
  Bytes second = Slice(bad, 60, bad.size());
  Append(second, SmallGroup(3));
  demux.Feed(second);
  EXPECT_EQ(debug.Count(kHeld), 1u);
  EXPECT_EQ(debug.Count("-----------Splitter : block_size = 50 00001055"), 1u);
  ASSERT_EQ(demux.groups.size(), 1u);
  EXPECT_EQ(demux.groups[0], SmallGroup(3));
  EXPECT_TRUE(demux.pauses.empty());
  const DemuxStatistics st = demux.Statistics();
  ASSERT_EQ(st.cBadGroupsListed, 1);
  EXPECT_EQ(st.badGroups[0].llOffset, 0);
  EXPECT_EQ(st.badGroups[0].fault.reason, GROUP_FAULT_PACKET_TYPE);
  EXPECT_EQ(st.cbSkipped, bad.size());
}

// A start code that a held group's header hides is found again once the
// held group turns out bad, though its bytes came in an earlier buffer.
TEST_F(Reassembly, GroupHiddenInABadHeldGroupIsFound) {
  const Bytes inner = SmallGroup(5, 30);
  GroupSpec outer;
  outer.packets = {Picture(10, 1), MakePacket(PACKET_VIDEO_FIRST, 0, 0)};
  outer.packets[1].payload = inner;  // a whole group inside a payload
  Bytes bad = BuildGroup(outer);
  bad[48] = 0x77;  // first packet's type: the outer group is bad
  // The outer header and the inner group's start arrive in one buffer,
  // the rest later; nothing of the inner group may be lost.
  const size_t cut = 48 + 30 + 20 + 10;
  demux.Feed(Slice(bad, 0, cut));
  ASSERT_GT(demux.m_nBufferFill, 0);
  demux.Feed(Slice(bad, cut, bad.size()));
  ASSERT_EQ(demux.groups.size(), 1u);
  EXPECT_EQ(demux.groups[0], inner);
}

// Found again inside a bad held group, a group can end before the bytes
// of the earlier buffers do: the search goes on in those, then in the
// buffer that showed the damage.
TEST_F(Reassembly, GroupsFoundInHeldBytesAreFollowedByTheRest) {
  const Bytes g1 = SmallGroup(5, 30), g2 = SmallGroup(6, 40), g3 = SmallGroup(7);
  Bytes inner = g1;
  Append(inner, g2);
  GroupSpec outer;
  outer.packets = {Picture(10, 1), MakePacket(PACKET_VIDEO_FIRST, 0, 0)};
  outer.packets[1].payload = inner;
  Bytes bad = BuildGroup(outer);
  bad[48] = 0x77;  // first packet's type
  Bytes first = bad;
  first.resize(bad.size() - 2);  // the outer group waits for two bytes
  demux.Feed(first);
  ASSERT_GT(demux.m_nBufferFill, 0);
  Bytes second = Slice(bad, bad.size() - 2, bad.size());
  Append(second, g3);
  demux.Feed(second);
  ASSERT_EQ(demux.groups.size(), 3u);
  EXPECT_EQ(demux.groups[0], g1);
  EXPECT_EQ(demux.groups[1], g2);
  EXPECT_EQ(demux.groups[2], g3);
  const DemuxStatistics st = demux.Statistics();
  EXPECT_EQ(st.cbGroups + st.cbSkipped, bad.size() + g3.size());
}

TEST_F(Reassembly, BadGroupCostsOnlyItselfAndPausesOncePerBuffer) {
  Bytes bad = SmallGroup(1);
  bad[16] = 11;  // eleven packets
  GroupSpec fails;
  fails.groupType = 4099;
  const Bytes waits = BuildGroup(fails);
  Bytes buffer = SmallGroup(2);
  Append(buffer, bad);
  Append(buffer, waits);  // held back: delivery resumes at a key group
  Append(buffer, SmallGroup(3));
  Append(buffer, bad);
  Append(buffer, SmallGroup(4));
  demux.m_bSynced = 1;
  demux.m_bCheckType = FALSE;
  demux.Feed(buffer);
  ASSERT_EQ(demux.groups.size(), 3u);
  EXPECT_EQ(demux.groups[0], SmallGroup(2));
  EXPECT_EQ(demux.groups[1], SmallGroup(3));
  EXPECT_EQ(demux.groups[2], SmallGroup(4));
  EXPECT_EQ(debug.Lines(), (std::vector<std::string>{"Splitter : 1", kBadGroup, "Splitter : 1", kBadGroup}));
  EXPECT_EQ(demux.pauses, std::vector<DWORD>{200});
  demux.Feed(bad);
  EXPECT_EQ(demux.pauses, (std::vector<DWORD>{200, 200}));
  EXPECT_TRUE(demux.m_bCheckType);

  const DemuxStatistics st = demux.Statistics();
  EXPECT_EQ(st.cBadGroups, 3u);
  EXPECT_EQ(st.cGroupsHeldBack, 1u);
  EXPECT_EQ(st.cGroups, 3u);
  ASSERT_EQ(st.cBadGroupsListed, 3);
  EXPECT_EQ(st.badGroups[0].llOffset, LONGLONG(SmallGroup(2).size()));
  EXPECT_EQ(st.badGroups[2].llOffset, LONGLONG(buffer.size()));
  EXPECT_EQ(st.badGroups[0].fault.reason, GROUP_FAULT_PACKET_COUNT);
  // Every byte is a group's or counted as skipped.
  EXPECT_EQ(st.cbGroups + st.cbSkipped, buffer.size() + bad.size());
  EXPECT_EQ(st.cPauses, 2u);
  EXPECT_EQ(st.msPaused, 400u);
}

// A damaged length inside a group's last packet (bytes cut from it, or a
// size that lies) runs the group over the start of the next one, which no
// search after its end can find. Its extent then ends in stray bytes over
// a plausible group: it is refused, and the groups it ran over are found
// where they lie, whole in one buffer, in held bytes, still arriving, or
// once the stream has ended.
TEST_F(Reassembly, GroupRunningOverTheNextCostsOnlyItself) {
  const Bytes g0 = SmallGroup(4), g2 = SmallGroup(2, 300), g3 = SmallGroup(3);
  struct Case {
    const char *what;
    size_t cut;     // bytes cut from the first group's last payload
    DWORD grow;     // or: its last packet's size made this much larger
    long boundary;  // where a second buffer begins, from the start of the group run over (-1: none)
    GroupFaultReason reason;
  };
  const Case cases[] = {
      {"one byte of the next start code, in one buffer", 1, 0, -1, GROUP_FAULT_OVERRUN},
      {"the next start code and header, in one buffer", 37, 0, -1, GROUP_FAULT_OVERRUN},
      {"held across a boundary inside the first group", 1, 0, -200, GROUP_FAULT_OVERRUN},
      {"the next group still arriving", 37, 0, 100, GROUP_FAULT_OVERRUN},
      {"a boundary just past the next group's header", 1, 0, 60, GROUP_FAULT_OVERRUN},
      {"a boundary among the stray bytes' first packet header", 37, 0, 20, GROUP_FAULT_OVERRUN},
      {"a size running over the next group to the end", 0, 1000, -1, GROUP_FAULT_TRUNCATED},
      {"a size running over both groups, held", 0, 1000, 50, GROUP_FAULT_TRUNCATED},
      {"a size ending inside the last group", 0, DWORD(g2.size() + 30), -1, GROUP_FAULT_OVERRUN},
  };
  for (const Case &c : cases) [&] {
    SCOPED_TRACE(c.what);
    TestDemux d;
    d.SetHeader(MakeHeader(STREAM_VIDEO));
    d.UseFilePlay();
    d.passGroups = false;
    d.SetDebugSink([](const char *) {});
    Bytes g1 = SmallGroup(1);
    const size_t lastSize = g1.size() - 40 - 4;  // the audio block's size field
    if (c.cut) g1.erase(g1.end() - 39, g1.end() - 39 + long(c.cut));  // inside the 40-byte block
    if (c.grow) StoreLE32(&g1[lastSize], 40 + c.grow);
    // Past the first-group rule, as in the middle of a stream.
    Bytes stream = g0;
    Append(stream, g1);
    Append(stream, g2);
    Append(stream, g3);
    const size_t g2At = g0.size() + g1.size();
    const size_t boundary = c.boundary == -1 ? stream.size()
                            : c.boundary < 0 ? g2At - size_t(-c.boundary)
                                             : g2At + size_t(c.boundary);
    d.Feed(Slice(stream, 0, boundary));
    if (boundary < stream.size()) d.Feed(Slice(stream, boundary, stream.size()));
    d.OnStreamEnd();
    ASSERT_EQ(d.groups.size(), 3u);
    EXPECT_EQ(d.groups[0], g0);
    EXPECT_EQ(d.groups[1], g2);
    EXPECT_EQ(d.groups[2], g3);
    const DemuxStatistics st = d.Statistics();
    ASSERT_EQ(st.cBadGroupsListed, 1);
    EXPECT_EQ(st.badGroups[0].llOffset, LONGLONG(g0.size()));
    EXPECT_EQ(st.badGroups[0].fault.reason, c.reason);
    EXPECT_EQ(st.cbGroups + st.cbSkipped, stream.size());
    EXPECT_EQ(d.m_nBufferFill, 0);
  }();
}

// Without a group under them, stray bytes after a group or a recording
// cut short inside its last group cost nothing more than before: the
// group before the stray bytes is delivered, the cut one stays held.
TEST_F(Reassembly, StrayBytesAndACutLastGroupCostNoGroup) {
  const Bytes g1 = SmallGroup(1), g2 = SmallGroup(2, 300);
  Bytes stray = g1;
  Append(stray, Pattern(30, 9));
  Append(stray, g2);
  Append(stray, Pattern(20, 10));  // at the stream's end: fewer than a header
  for (size_t boundary : {stray.size(), g1.size() + 10, g1.size() + 30 + g2.size() + 5}) {
    SCOPED_TRACE(boundary);
    TestDemux d;
    d.SetHeader(MakeHeader(STREAM_VIDEO));
    d.UseFilePlay();
    d.passGroups = false;
    d.Feed(Slice(stray, 0, boundary));
    if (boundary < stray.size()) d.Feed(Slice(stray, boundary, stray.size()));
    d.OnStreamEnd();
    ASSERT_EQ(d.groups.size(), 2u);
    EXPECT_EQ(d.groups[0], g1);
    EXPECT_EQ(d.groups[1], g2);
    EXPECT_EQ(d.Statistics().cBadGroups, 0u);
  }
  Bytes cut = g1;
  Append(cut, Slice(g2, 0, g2.size() - 50));
  TestDemux d;
  d.SetHeader(MakeHeader(STREAM_VIDEO));
  d.UseFilePlay();
  d.passGroups = false;
  d.Feed(cut);
  d.OnStreamEnd();
  ASSERT_EQ(d.groups.size(), 1u);
  EXPECT_EQ(d.Statistics().cBadGroups, 0u);
  EXPECT_EQ(d.m_nBufferFill, LONG(g2.size() - 50));
}

TEST_F(Reassembly, BytesBeforeTheFirstStartCodeAreSkippedSilently) {
  Bytes buffer = {0, 0, 0, 1, 0, 0, 5, 9, 9};
  Append(buffer, SmallGroup(1));
  demux.Feed(buffer);
  ASSERT_EQ(demux.groups.size(), 1u);
  EXPECT_TRUE(demux.m_bSynced);
  EXPECT_TRUE(debug.Lines().empty());
}

TEST_F(Reassembly, NoHoldingBufferMeansEveryTailIsOver) {
  delete[] demux.m_pBuffer;
  demux.m_pBuffer = nullptr;
  demux.m_nBufferSize = 0;
  const Bytes g = SmallGroup(1);
  demux.Feed(Slice(g, 0, 60));
  EXPECT_EQ(debug.Count(kBufOver), 1u);
  Bytes buffer = g;
  Append(buffer, {1, 0});
  demux.Feed(buffer);  // whole groups still go; the tail has nowhere to wait
  EXPECT_EQ(demux.groups.size(), 1u);
  EXPECT_EQ(demux.m_nStartTail, 0);
  // The search went on past the refused tail to the buffer's end.
  EXPECT_EQ(debug.Count(kProcessFails), 2u);
}

TEST(FirstGroupRule, AfterStopNothingGoesUntilAGroupPasses) {
  TestDemux demux;
  demux.SetHeader(MakeHeader(STREAM_BOTH));
  demux.UseFilePlay();
  demux.passGroups = false;
  GroupSpec audioOnly;  // flag 1 with group type 4098 fails in a stream of both
  audioOnly.groupType = 4098;
  GroupSpec key;
  key.groupType = 4097;
  demux.Feed(BuildGroup(key));
  EXPECT_EQ(demux.groups.size(), 1u);
  demux.ResetForStop();
  Bytes buffer = BuildGroup(audioOnly);
  Append(buffer, BuildGroup(audioOnly));
  Append(buffer, BuildGroup(key));
  Append(buffer, BuildGroup(audioOnly));
  demux.Feed(buffer);
  ASSERT_EQ(demux.groups.size(), 3u);
  EXPECT_EQ(demux.groups[1], BuildGroup(key));
  EXPECT_EQ(demux.groups[2], BuildGroup(audioOnly));
}

TEST(FirstGroupRule, AudioStreamWithoutFlaggedGroupsDeliversNothing) {
  TestDemux demux;
  demux.SetHeader(MakeHeader(STREAM_AUDIO));
  demux.UseFilePlay();
  GroupSpec g;
  g.flag = 0;
  g.packets = {AudioBlock(160, 1)};
  Bytes buffer;
  for (int i = 0; i < 5; ++i) Append(buffer, BuildGroup(g));
  demux.Feed(buffer);
  EXPECT_EQ(demux.groups.size(), 0u);
  EXPECT_TRUE(demux.delivered.empty());
}

TEST(ProcessBuffer, FirstBufferDecidesThePlayModeForGood) {
  Bytes net(16384, 0);
  StoreLE32(net.data() + 16380, 3);
  Bytes file(16384, 0);
  struct Case {
    Bytes first;
    bool netPlay;
    const char *line;
  } cases[] = {
      {net, true, "Splitter : now is net play"},
      {file, false, "Splitter : now is file play"},
      {Bytes(16383, 3), false, "Splitter : now is file play"},  // too short to carry the word
      {{}, false, "Splitter : now is file play"},
  };
  for (const Case &c : cases) {
    TestDemux demux;
    CDebugCapture debug;
    EXPECT_EQ(demux.FeedSample(c.first), S_OK);
    EXPECT_EQ(bool(demux.m_bNetPlay), c.netPlay);
    EXPECT_FALSE(demux.m_bFirstBuffer);
    ASSERT_FALSE(debug.Lines().empty());
    EXPECT_EQ(debug.Lines()[0], c.line);
    demux.ResetForStop();
    demux.ResetForEndFlush();
    demux.FeedSample(c.netPlay ? file : net);
    EXPECT_EQ(bool(demux.m_bNetPlay), c.netPlay);
    EXPECT_EQ(debug.Count("Splitter : now is net play") + debug.Count("Splitter : now is file play"), 1u);
  }
}

TEST(ProcessBuffer, NetPlayLevelWordAndStreamLength) {
  TestDemux demux;
  demux.SetHeader(MakeHeader(STREAM_VIDEO));
  demux.UseNetPlay(777);
  demux.passGroups = false;
  CDebugCapture debug;

  // A full buffer: the level is read, the last four bytes are not stream.
  const Bytes g = SmallGroup(1);
  Bytes full(16384, 0);
  std::copy(g.begin(), g.end(), full.begin());
  StoreLE32(full.data() + 16380, 51200);
  EXPECT_EQ(demux.FeedSample(full), S_OK);
  EXPECT_EQ(demux.m_nNetLevel, 51200u);
  ASSERT_EQ(demux.groups.size(), 1u);

  // A shorter buffer keeps the level; its last four bytes are dropped.
  Bytes shorter = Slice(g, 0, 60);
  Append(shorter, {9, 9, 9, 9});
  demux.FeedSample(shorter);
  EXPECT_EQ(demux.m_nNetLevel, 51200u);
  EXPECT_EQ(demux.m_nBufferFill, 60);

  // Four bytes or less carry nothing: like an empty buffer, they leave
  // the held group waiting.
  demux.FeedSample({1, 2, 3, 4});
  EXPECT_EQ(demux.m_nBufferFill, 60);
  demux.FeedSample({1});
  EXPECT_EQ(demux.m_nBufferFill, 60);
  EXPECT_EQ(debug.Count(kHeld), 0u);
}

TEST(ProcessBuffer, PointerFailureIsReturnedAndNothingIsRead) {
  TestDemux demux;
  TestSample sample(Bytes(16384, 0).data(), 16384);
  sample.pointerResult = E_UNEXPECTED;
  EXPECT_EQ(demux.ProcessBuffer(&sample), E_UNEXPECTED);
  EXPECT_EQ(sample.lengthCalls, 0);
  EXPECT_TRUE(demux.m_bFirstBuffer);
  EXPECT_EQ(demux.ProcessBuffer(nullptr), E_POINTER);

  // Otherwise only the pointer and the length are asked for.
  TestSample ok(Bytes(100, 0).data(), 100);
  EXPECT_EQ(demux.ProcessBuffer(&ok), S_OK);
  EXPECT_EQ(ok.pointerCalls, 1);
  EXPECT_EQ(ok.lengthCalls, 1);
  EXPECT_EQ(ok.otherCalls, 0);
  EXPECT_EQ(ok.refs, 1);
}

TEST(Resets, StopAndEndFlush) {
  TestDemux demux;
  demux.SetHeader(MakeHeader(STREAM_VIDEO));
  demux.UseFilePlay();
  for (bool stop : {true, false}) {
    demux.m_bSynced = 1;
    demux.m_nBufferFill = 100;
    demux.m_nStartTail = 2;
    demux.m_rtVideo = 5;
    demux.m_rtAudio = 6;
    demux.m_bCheatAudio = FALSE;
    demux.m_bCheckType = FALSE;
    stop ? demux.ResetForStop() : demux.ResetForEndFlush();
    EXPECT_EQ(demux.m_bSynced, 0);
    EXPECT_EQ(demux.m_nBufferFill, 0);
    EXPECT_EQ(demux.m_nStartTail, 0);
    EXPECT_EQ(demux.m_rtVideo, 0);
    EXPECT_EQ(demux.m_rtAudio, 0);
    EXPECT_EQ(bool(demux.m_bCheatAudio), stop);
    EXPECT_FALSE(demux.m_bCheckType);
    EXPECT_FALSE(demux.m_bNetPlay);
  }
}

}  // namespace

namespace {

// A host (a second graph, the GStreamer element) takes the core's lines
// for itself; nothing reaches the process-wide debug output.
TEST(DebugSink, LinesGoToTheSinkTheHostGave) {
  TestDemux demux;
  demux.SetHeader(MakeHeader(STREAM_VIDEO));
  std::vector<std::string> mine;
  demux.SetDebugSink([&](const char *text) { mine.emplace_back(text); });
  CDebugCapture process;
  Bytes bad = SmallGroup(1);
  bad[16] = 11;
  demux.FeedSample(bad);
  EXPECT_TRUE(process.Lines().empty());
  EXPECT_EQ(mine, (std::vector<std::string>{"Splitter : now is file play", "Splitter : 1", kBadGroup, kProcessFails}));
}

}  // namespace
