// The splitter's own demultiplexer run over a recording, against the
// structural walk of the same bytes: equal on intact recordings, and on
// damaged ones apart only by the groups that wait for a key group.
#include <gtest/gtest.h>

#include <algorithm>

#include "framework/debug.h"
#include "tools/common/recording.h"
#include "tools/common/replay.h"
#include "tools/common/scan.h"

namespace urvo::test {
namespace {

using namespace urvo::tools;

// 80 pictures of about 600 bytes in groups of five with five audio blocks:
// groups of about 4 KB, so that several begin in each 16384-byte buffer
// and some run across a buffer's end into the holding buffer.
Recording Sample() {
  RecordingPlan plan;
  plan.header.dwFileCode = FILECODE_H264;
  plan.header.dwVersion = 0x20060101;
  plan.header.wStreamType = STREAM_BOTH;
  plan.header.dwAudioFormat = audio_adpcm;
  std::vector<Picture> pictures;
  std::vector<std::vector<uint8_t>> audio;
  for (int i = 0; i < 80; ++i) {
    pictures.push_back({std::vector<uint8_t>(size_t(580 + 7 * (i % 9)), uint8_t(0x20 + i)), i % 10 == 0});
    audio.push_back(GeneratedAudioBlock(size_t(i), 160));
  }
  return BuildRecording(plan, pictures, audio, "test");
}

size_t BufferOf(size_t file_offset) { return (file_offset - StreamFileHeader::kSize) / kSplitterBufferSize; }

TEST(ReplayThroughSplitter, DeliversEveryGroupOfAnIntactRecordingWhereItLies) {
  const Recording r = Sample();
  const StreamFileHeader header = StreamFileHeader::Load(r.bytes.data());
  const ScanReport scan = ScanRecording(r.bytes, header, false);
  const SplitterReplay d = ReplayThroughSplitter(r.bytes, header);

  // Some group must be completed in the holding buffer for the offsets of
  // held groups to be checked at all.
  const bool spans = std::any_of(r.groups.begin(), r.groups.end(), [](const GroupLayout &g) {
    return BufferOf(g.offset) != BufferOf(g.offset + g.length - 1);
  });
  ASSERT_TRUE(spans);
  std::vector<size_t> expected;
  for (const GroupLayout &g : r.groups) expected.push_back(g.offset);
  EXPECT_EQ(d.group_offsets, expected);
  EXPECT_EQ(d.pictures, uint64_t(scan.pictures));
  EXPECT_EQ(d.audio_blocks, uint64_t(scan.audio_blocks));
  EXPECT_EQ(d.silent_audio, 1u);
  EXPECT_EQ(d.audio_samples(), uint64_t(r.audio_blocks) + 1);
  EXPECT_FALSE(d.net_play);
  EXPECT_EQ(d.buffers, (r.bytes.size() - StreamFileHeader::kSize + kSplitterBufferSize - 1) / kSplitterBufferSize);
  EXPECT_EQ(d.statistics.cBadGroups, 0u);
  EXPECT_EQ(d.statistics.cbSkipped, 0u);
  EXPECT_EQ(d.statistics.cbGroups, r.bytes.size() - StreamFileHeader::kSize);
  // Five audio blocks to a group send every picture untimed, each with a pause.
  EXPECT_EQ(d.untimed_pictures, d.pictures);
  EXPECT_EQ(d.pauses, d.pictures);
}

TEST(ReplayThroughSplitter, ABadGroupCostsOnlyItselfAndTheGroupsBeforeTheNextKeyGroup) {
  const Recording r = Sample();
  // A group that shares its buffer with the start of the group after it:
  // the rest of that buffer must not go with it.
  size_t k = 1;
  while (k + 1 < r.groups.size() && BufferOf(r.groups[k].offset) != BufferOf(r.groups[k + 1].offset)) ++k;
  ASSERT_LT(k + 1, r.groups.size());
  std::vector<uint8_t> file = r.bytes;
  StoreLE16(&file[r.groups[k].offset + GroupHeader::kSize], 8192);  // first packet's type
  const StreamFileHeader header = StreamFileHeader::Load(file.data());
  const SplitterReplay d = ReplayThroughSplitter(file, header);

  auto next_key = std::find_if(r.groups.begin() + long(k) + 1, r.groups.end(), [](const GroupLayout &g) { return g.key; });
  ASSERT_NE(next_key, r.groups.end());
  ASSERT_EQ(BufferOf(next_key->offset), BufferOf(r.groups[k].offset)) << "the key group must share the bad buffer";
  std::vector<size_t> expected;
  size_t held_back = 0;
  for (size_t i = 0; i < r.groups.size(); ++i) {
    if (i < k || r.groups.begin() + long(i) >= next_key)
      expected.push_back(r.groups[i].offset);
    else if (i > k)
      ++held_back;
  }
  EXPECT_EQ(d.group_offsets, expected);

  const DemuxStatistics &st = d.statistics;
  ASSERT_EQ(st.cBadGroups, 1u);
  ASSERT_EQ(st.cBadGroupsListed, 1);
  EXPECT_EQ(size_t(st.badGroups[0].llOffset) + StreamFileHeader::kSize, r.groups[k].offset);
  EXPECT_EQ(FaultText(st.badGroups[0].fault), "packet 0 has type 8192");
  EXPECT_EQ(st.cGroupsHeldBack, held_back);
  EXPECT_EQ(st.cGroupsLost, 0u);
  // The bad group's bytes are the only ones skipped.
  EXPECT_EQ(st.cbSkipped, r.groups[k].length);
  EXPECT_EQ(d.paused_ms, d.untimed_pictures * 20 + 200);
}

TEST(ReplayThroughSplitter, LeavesTheDebugSinkAsItFoundIt) {
  std::vector<std::string> seen;
  const DebugSinkFn previous = SetDebugOutputSink([&](const char *text) { seen.emplace_back(text); });
  const Recording r = Sample();
  ReplayThroughSplitter(r.bytes, StreamFileHeader::Load(r.bytes.data()));
  EXPECT_TRUE(seen.empty());
  OutputDebugStringA("after");
  SetDebugOutputSink(previous);
  EXPECT_EQ(seen, std::vector<std::string>{"after"});
}

}  // namespace
}  // namespace urvo::test
