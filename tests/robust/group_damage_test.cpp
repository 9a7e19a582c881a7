// Each group of every fixture and of a long generated recording damaged in
// turn, in each way the structural checks see, and the stream fed through
// the demultiplexer in the reader's buffers. Against the undamaged run:
// the groups before the damaged one come out unchanged; from the first
// key group after it every group comes out, unchanged and in order; in
// between only groups of the stream that waited for that key group may
// be missing, and nothing else comes out.
#include <gtest/gtest.h>

#include <random>

#include "demux/index.h"
#include "tests/demux/test_demux.h"
#include "tests/robust/damage.h"
#include "tests/robust/fixtures.h"

namespace {

using robust::Bytes;
using robust::GroupDamage;

struct Stream {
  std::string name;
  StreamFileHeader header;
  Bytes bytes;
};

struct Result {
  std::vector<Bytes> groups;
  DemuxStatistics statistics;
};

Result Demultiplex(const StreamFileHeader &header, const Bytes &stream) {
  TestDemux demux;
  demux.SetHeader(header);
  demux.UseFilePlay();
  demux.passGroups = false;
  for (size_t at = 0; at < stream.size(); at += 16384)
    demux.ProcessStream(stream.data() + at, LONG(std::min<size_t>(16384, stream.size() - at)));
  demux.OnStreamEnd();
  return {demux.groups, demux.Statistics()};
}

// Key groups every seventh, groups of one to four pictures with up to
// three audio blocks, sizes that put groups across buffer boundaries.
Stream Generated() {
  std::mt19937 rng(11);
  Stream s{"generated", MakeHeader(STREAM_BOTH), {}};
  for (int i = 0; i < 400; ++i) {
    GroupSpec g;
    const bool key = i % 7 == 0;
    g.flag = key ? 1 : 0;
    g.groupType = key ? 4097 : 4099;
    // One draw per statement: the order of a call's arguments is the
    // compiler's, and both compilers must build the same stream.
    const int pictures = 1 + int(rng() % 4);
    const int audio = int(rng() % 4);
    for (int p = 0; p < pictures; ++p) {
      const size_t size = 100 + rng() % 3000;
      g.packets.push_back(Picture(size, rng()));
    }
    for (int a = 0; a < audio; ++a) {
      const long at = long(rng() % g.packets.size());
      g.packets.insert(g.packets.begin() + at, AudioBlock(160, rng()));
    }
    Append(s.bytes, BuildGroup(g));
  }
  return s;
}

std::vector<Stream> Streams() {
  std::vector<Stream> out;
  for (const std::string &name : robust::RecordingNames()) {
    const robust::Recording r = robust::LoadRecording(name);
    out.push_back({name, StreamFileHeader::Load(r.header.data()), r.stream});
  }
  out.push_back(Generated());
  return out;
}

void CheckEveryGroupDamaged(const Stream &s) {
  SCOPED_TRACE(s.name);
  CGroupIndex index;
  ASSERT_EQ(index.Build(s.header, s.bytes.data(), LONGLONG(s.bytes.size())), S_OK);
  const std::vector<GroupIndexEntry> &groups = index.Entries();
  const Result clean = Demultiplex(s.header, s.bytes);
  ASSERT_EQ(clean.groups.size(), groups.size()) << "the undamaged stream delivers every group";
  int runs = 0;
  for (size_t i = 0; i < groups.size(); ++i) {
    size_t key = i + 1;
    while (key < groups.size() && !groups[key].bKey) ++key;
    for (GroupDamage d : robust::kGroupDamages) {
      Bytes damaged;
      long shift = 0;
      if (!robust::ApplyToGroup(s.bytes, size_t(groups[i].llOffset), size_t(groups[i].lLength), d, &damaged, &shift))
        continue;
      SCOPED_TRACE(::testing::Message() << "group " << i << ", " << robust::Name(d));
      const Result got = Demultiplex(s.header, damaged);
      ++runs;
      ASSERT_GE(got.groups.size(), i);
      for (size_t j = 0; j < i; ++j) ASSERT_EQ(got.groups[j], clean.groups[j]) << "group " << j << " before the damage";
      // Between the damage and the key group: only groups of the stream
      // that came after the damaged one, in order.
      size_t at = i, next = i + 1;
      while (at < got.groups.size() && (key == groups.size() || got.groups[at] != clean.groups[key])) {
        while (next < key && clean.groups[next] != got.groups[at]) ++next;
        ASSERT_LT(next, key) << "delivered " << at << " is no group of the stream waiting for the key group";
        ++at;
        ++next;
      }
      ASSERT_EQ(got.groups.size() - at, groups.size() - key) << "groups lost from the key group on";
      for (size_t k = key; k < groups.size(); ++k, ++at) ASSERT_EQ(got.groups[at], clean.groups[k]) << "group " << k;
      EXPECT_GE(got.statistics.cBadGroups, 1u);
      EXPECT_EQ(got.statistics.cGroupsLost, 0u);
    }
  }
  EXPECT_GT(runs, int(groups.size()));
}

TEST(GroupDamage, EveryIntactGroupFromTheNextKeyGroupOnIsDelivered) {
  const std::vector<Stream> streams = Streams();
  ASSERT_GE(streams.size(), 7u);
  for (const Stream &s : streams) CheckEveryGroupDamaged(s);
}

}  // namespace
