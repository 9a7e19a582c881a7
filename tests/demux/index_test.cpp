// The key-group map against the splitter's own delivery of the same
// bytes: the same groups at the same offsets, the same picture numbers,
// and the times the packetiser gives, on intact, damaged and generated
// streams.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "demux/index.h"
#include "tests/demux/test_demux.h"

namespace {

// Checks the map that CGroupIndex::Build makes against a TestDemux that plays the same Recording.
// Load and Generated each give a stream header and the bytes after it. Play feeds those bytes to
// the demux, and ExpectIndexMatchesDelivery then pairs the n-th delivered entry of the map with
// the n-th group the demux put out. Two tests need no demux: one compares a map built through a
// read callback with one built from memory, the other looks up key groups by time and by picture.
struct Recording {
  StreamFileHeader header;
  Bytes stream;  // after the header
};

Recording Load(const std::string &name) {
  std::ifstream in(std::filesystem::path(URVO_DATA_DIR) / name, std::ios::binary);
  Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_GT(file.size(), StreamFileHeader::kSize) << name;
  return {StreamFileHeader::Load(file.data()), Bytes(file.begin() + StreamFileHeader::kSize, file.end())};
}

// Key groups of three pictures and non-key groups of two, each with two
// audio blocks (so every picture is timed and the drift correction is in
// play), in sizes that put many groups across buffer boundaries.
Recording Generated(uint32_t seed, int groups) {
  std::mt19937 rng(seed);
  Recording r{MakeHeader(STREAM_BOTH), {}};
  for (int i = 0; i < groups; ++i) {
    GroupSpec g;
    const bool key = i % 5 == 0;
    g.flag = key ? 1 : 0;
    g.groupType = key ? 4097 : 4099;
    g.frameRateCode = FRAME_RATE_BASE + (i < groups / 2 ? 25 : 30);
    for (int p = 0; p < (key ? 3 : 2); ++p) {
      const size_t size = 500 + rng() % 6000;  // one draw per statement: the same stream from both compilers
      g.packets.push_back(Picture(size, rng()));
    }
    g.packets.push_back(AudioBlock(160, rng()));
    g.packets.push_back(AudioBlock(160, rng()));
    Append(r.stream, BuildGroup(g));
  }
  return r;
}

// The splitter's delivery in its 16384-byte buffers.
void Play(TestDemux &demux, const Recording &r) {
  demux.SetHeader(r.header);
  demux.UseFilePlay();
  for (size_t at = 0; at < r.stream.size(); at += 16384)
    demux.Feed(Bytes(r.stream.begin() + long(at), r.stream.begin() + long(std::min(at + 16384, r.stream.size()))));
}

void ExpectIndexMatchesDelivery(const Recording &r, const std::string &what) {
  SCOPED_TRACE(what);
  TestDemux demux;
  Play(demux, r);
  CGroupIndex index;
  ASSERT_EQ(index.Build(r.header, r.stream.data(), LONGLONG(r.stream.size())), S_OK);

  // Entries also lists the groups held back until a key group. They have no counterpart in
  // demux.groups, so they are left out before pairing by position.
  std::vector<const GroupIndexEntry *> delivered;
  for (const GroupIndexEntry &e : index.Entries())
    if (e.bDelivered) delivered.push_back(&e);
  ASSERT_EQ(delivered.size(), demux.groups.size());
  const std::vector<Delivered> &out = demux.delivered;
  LONGLONG pictures = 0;
  for (size_t g = 0; g < delivered.size(); ++g) {
    const GroupIndexEntry &e = *delivered[g];
    EXPECT_EQ(e.llOffset, demux.groupOffsets[g]) << g;
    EXPECT_EQ(size_t(e.lLength), demux.groups[g].size()) << g;
    // Compared before this group's own samples are counted: it is the number of pictures in the
    // delivered groups before it, and groups held back add nothing.
    EXPECT_EQ(e.llFirstPicture, pictures) << g;
    const size_t end = g + 1 < delivered.size() ? demux.groupFirstDelivery[g + 1] : out.size();
    bool first = true, firstAudio = true;
    for (size_t i = demux.groupFirstDelivery[g]; i < end; ++i) {
      const Delivered &d = out[i];
      if (d.output == OUTPUT_VIDEO) {
        ++pictures;
        // first is cleared even when the first picture is untimed; otherwise a later picture of
        // the group would be held against the group's start.
        if (first && d.timed) {
          EXPECT_EQ(d.start, e.rtStart) << "group " << g;
        }
        first = false;
      } else if (d.bytes.size() >= 4 && LoadLE32(d.bytes.data()) != PACKET_AUDIO_LAST) {
        // Samples whose leading word is PACKET_AUDIO_LAST are passed over without clearing
        // firstAudio, so the check waits for the first audio sample of another type.
        if (firstAudio) {
          EXPECT_EQ(d.start, e.rtAudioStart) << "group " << g;
        }
        firstAudio = false;
      }
    }
  }
  EXPECT_EQ(index.Pictures(), pictures);
  const DemuxStatistics played = demux.Statistics();
  EXPECT_EQ(index.Statistics().cBadGroups, played.cBadGroups);
  EXPECT_EQ(index.Statistics().cGroupsHeldBack, played.cGroupsHeldBack);
  EXPECT_EQ(index.Statistics().cbSkipped, played.cbSkipped);
  // A bad group gets no entry, so delivered and held-back groups make up the whole list.
  EXPECT_EQ(index.Entries().size(), played.cGroups + played.cGroupsHeldBack);
}

TEST(GroupIndex, MatchesTheSplittersDeliveryOfEveryFixture) {
  int n = 0;
  for (const auto &entry : std::filesystem::directory_iterator(URVO_DATA_DIR)) {
    if (entry.path().extension() != ".urvo") continue;
    ExpectIndexMatchesDelivery(Load(entry.path().filename().string()), entry.path().filename().string());
    ++n;
  }
  // Without a minimum, a data directory with no recordings would pass.
  EXPECT_GE(n, 6);
}

TEST(GroupIndex, MatchesTheSplittersDeliveryOfGeneratedAndDamagedStreams) {
  const Recording r = Generated(7, 300);
  ExpectIndexMatchesDelivery(r, "generated");
  // A bad group among them: the groups after it wait for the next key
  // group, and the map says so.
  Recording damaged = r;
  CGroupIndex clean;
  ASSERT_EQ(clean.Build(r.header, r.stream.data(), LONGLONG(r.stream.size())), S_OK);
  // Entry numbers equal group numbers only in the clean map, so the victim is chosen there. 11 % 5
  // is 1: it is the first group after key group 10.
  const GroupIndexEntry &victim = clean.Entries()[11];
  // The group header is 48 bytes, so this overwrites the first packet's type. No length changes,
  // which keeps later offsets comparable between the two maps.
  StoreLE16(damaged.stream.data() + victim.llOffset + 48, 0x7777);
  ExpectIndexMatchesDelivery(damaged, "damaged");
  CGroupIndex index;
  ASSERT_EQ(index.Build(damaged.header, damaged.stream.data(), LONGLONG(damaged.stream.size())), S_OK);
  EXPECT_EQ(index.Statistics().cBadGroups, 1u);
  // With no entry for the bad group, later ones move down by one: group 12 is entry 11 and group
  // 15 is entry 14.
  ASSERT_EQ(index.Entries().size(), clean.Entries().size() - 1);
  // Groups 12 to 14 wait for the key group 15; the bad group 11 is none.
  for (size_t i = 11; i < 14; ++i) EXPECT_FALSE(index.Entries()[i].bDelivered) << i;
  EXPECT_TRUE(index.Entries()[14].bDelivered);
  EXPECT_TRUE(index.Entries()[14].bKey);
  EXPECT_EQ(index.Entries()[14].llOffset, clean.Entries()[15].llOffset);
}

TEST(GroupIndex, ReadsInPiecesAsFromMemory) {
  const Recording r = Generated(3, 120);
  CGroupIndex fromMemory, fromReads;
  ASSERT_EQ(fromMemory.Build(r.header, r.stream.data(), LONGLONG(r.stream.size())), S_OK);
  int reads = 0;
  ASSERT_EQ(fromReads.Build(r.header,
                            [&](LONGLONG at, BYTE *p, LONG cb, LONG *got) {
                              ++reads;
                              // Near the end fewer than cb bytes are left and past it none; the
                              // callback then reports the smaller count, or 0, with S_OK.
                              const LONGLONG n = std::max<LONGLONG>(0, std::min<LONGLONG>(cb, LONGLONG(r.stream.size()) - at));
                              std::copy(r.stream.begin() + long(at), r.stream.begin() + long(at + n), p);
                              *got = LONG(n);
                              return S_OK;
                            }),
            S_OK);
  EXPECT_GT(reads, 1);
  ASSERT_EQ(fromReads.Entries().size(), fromMemory.Entries().size());
  for (size_t i = 0; i < fromMemory.Entries().size(); ++i) {
    EXPECT_EQ(fromReads.Entries()[i].llOffset, fromMemory.Entries()[i].llOffset) << i;
    EXPECT_EQ(fromReads.Entries()[i].rtStart, fromMemory.Entries()[i].rtStart) << i;
  }
  EXPECT_EQ(fromReads.Duration(), fromMemory.Duration());
  EXPECT_EQ(fromReads.StreamLength(), LONGLONG(r.stream.size()));
  const HRESULT failure = CGroupIndex().Build(r.header, [](LONGLONG, BYTE *, LONG, LONG *) { return E_FAIL; });
  EXPECT_EQ(failure, E_FAIL);
}

TEST(GroupIndex, FindsTheKeyGroupForATimeAndAPicture) {
  const Recording r = Generated(5, 40);  // key groups 0, 5, 10, ... of 3 + 4 * 2 = 11 pictures
  CGroupIndex index;
  ASSERT_EQ(index.Build(r.header, r.stream.data(), LONGLONG(r.stream.size())), S_OK);
  const auto &e = index.Entries();
  ASSERT_EQ(e.size(), 40u);
  struct Case {
    LONGLONG picture;
    // Pictures 0 to 10 belong to key group 0 and 11 to 21 to key group 5, so the cases sit on both
    // sides of each change. Picture 1000 is past the 88 there are and gives the last key group.
    int key;
  } pictures[] = {{0, 0}, {10, 0}, {11, 5}, {12, 5}, {21, 5}, {22, 10}, {1000, 35}};
  for (const Case &c : pictures) EXPECT_EQ(index.KeyForPicture(c.picture), c.key) << c.picture;
  // A time before the stream gives the first key group; -1 is the answer of an index that was
  // never built.
  EXPECT_EQ(index.KeyAtOrBefore(-5), 0);
  // A key group's start time belongs to it: one unit earlier still gives group 0.
  EXPECT_EQ(index.KeyAtOrBefore(e[5].rtStart - 1), 0);
  EXPECT_EQ(index.KeyAtOrBefore(e[5].rtStart), 5);
  EXPECT_EQ(index.KeyAtOrBefore(e[9].rtStart), 5);
  EXPECT_EQ(index.KeyAtOrBefore(index.Duration() * 2), 35);
  EXPECT_EQ(index.Pictures(), 8 * 11);
  EXPECT_GT(index.Duration(), e.back().rtStart);
  EXPECT_EQ(CGroupIndex().KeyAtOrBefore(0), -1);
}

}  // namespace
