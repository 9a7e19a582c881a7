// One row for each fault the splitter's reassembly, reader and output pins
// once had, each through the whole splitter between a source and two
// sinks.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <chrono>
#include <functional>
#include <thread>

#include "tests/splitter/chain.h"

namespace splittest {
namespace {

const char kFixture[] = "mpeg4_352x288.urvo";

void Append(Bytes &to, const Bytes &from) { to.insert(to.end(), from.begin(), from.end()); }

Bytes Stream(const Bytes &file) { return Bytes(file.begin() + StreamFileHeader::kSize, file.end()); }

Bytes GroupBytes(const Bytes &file, const GroupInfo &g) {
  const auto at = file.begin() + long(StreamFileHeader::kSize + g.offset);
  return Bytes(at, at + long(g.length));
}

// A recording followed by zeros up to any length, read without storing
// the zeros.
class CSparseTarget : public CAsyncIo::CReadTarget {
 public:
  CSparseTarget(Bytes prefix, LONGLONG llTotal) : m_prefix(std::move(prefix)), m_llTotal(llTotal) {}
  HRESULT ReadAt(LONGLONG llPos, LONG cb, BYTE *p, LONG *pcbRead) override {
    const LONGLONG n = std::max<LONGLONG>(0, std::min<LONGLONG>(cb, m_llTotal - llPos));
    std::memset(p, 0, size_t(n));
    if (llPos < LONGLONG(m_prefix.size())) {
      const LONGLONG k = std::min<LONGLONG>(n, LONGLONG(m_prefix.size()) - llPos);
      std::memcpy(p, m_prefix.data() + llPos, size_t(k));
    }
    *pcbRead = LONG(n);
    return S_OK;
  }
  LONGLONG TotalLength() const override { return m_llTotal; }

 private:
  Bytes m_prefix;
  LONGLONG m_llTotal;
};

// Plays bytes with the fixture's header until the video sink holds
// `pictures` samples (or the stream ends), then stops.
std::vector<Received> PlayUntil(Chain &chain, size_t pictures) {
  EXPECT_EQ(chain.ConnectAll(), S_OK);
  EXPECT_EQ(chain.RunAll(), S_OK);
  EXPECT_TRUE(chain.video->WaitForSamples(pictures));
  chain.StopAll();
  return chain.video->Samples();
}

std::vector<Bytes> BytesOf(const std::vector<Received> &samples) {
  std::vector<Bytes> out;
  for (const Received &r : samples) out.push_back(r.bytes);
  return out;
}

// G1 + AA AA 01 00 ends the first buffer, 00 00 + G2 + G3 begins the next:
// the start code across the boundary heads no group, and must cost no
// more than its own bytes.
void FalseStartCodeAcrossABoundary() {
  const Bytes file = ReadFile(DataPath(kFixture));
  const std::vector<GroupInfo> groups = GroupsOf(file);
  ASSERT_GE(groups.size(), 3u);
  ASSERT_FALSE(groups[1].key) << "the groups after the boundary must wait for nothing";
  Bytes clean, damaged = GroupBytes(file, groups[0]);
  ASSERT_LT(damaged.size(), 16380u);
  damaged.resize(16382, 0xAA);
  Append(damaged, {0x01, 0x00, 0x00, 0x00});
  for (size_t i = 0; i < 3; ++i) Append(clean, GroupBytes(file, groups[i]));
  for (size_t i = 1; i < 3; ++i) Append(damaged, GroupBytes(file, groups[i]));
  const size_t pictures = size_t(groups[0].pictures + groups[1].pictures + groups[2].pictures);

  Chain reference, chain;
  ASSERT_TRUE(reference.source->LoadBytes(DataPath(kFixture), clean));
  ASSERT_TRUE(chain.source->LoadBytes(DataPath(kFixture), damaged));
  const std::vector<Received> want = PlayUntil(reference, pictures), got = PlayUntil(chain, pictures);
  ASSERT_EQ(want.size(), pictures);
  EXPECT_EQ(BytesOf(got), BytesOf(want));
}

// Our source takes no reference of its own in Request, as a reader need
// not: the reader's buffer must stay out of the allocator until its read
// has been delivered, or later reads overwrite it.
void ReaderKeepsItsBufferWhileTheReadIsOut() {
  const Bytes file = ReadFile(DataPath("h264_704x576.urvo"));
  Chain chain;
  ASSERT_TRUE(chain.source->LoadFile(DataPath("h264_704x576.urvo")));
  const ExpectedOutput expected = Expect(file, 0, 160);
  ASSERT_EQ(chain.ConnectAll(), S_OK);
  ASSERT_EQ(chain.RunAll(), S_OK);
  ASSERT_TRUE(chain.WaitForEnd());
  chain.StopAll();
  ExpectSamples(expected.video, chain.video->Samples(), false, 0, "video");
  ExpectSamples(expected.audio, chain.audio->Samples(), true, 0, "audio");
}

// The source's current position times 160000000 leaves 64 bits past
// about 96 minutes; it saturates instead of wrapping.
void CurrentPositionSaturates() {
  Chain chain;
  ASSERT_TRUE(chain.source->LoadFile(DataPath(kFixture)));
  ASSERT_EQ(chain.ConnectAll(), S_OK);
  IMediaSeeking *pSeeking = nullptr;
  ASSERT_EQ(chain.VideoPin()->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&pSeeking)), S_OK);
  struct Case {
    LONGLONG source, expected;
  } cases[] = {
      {1000, 1000LL * 160000000},
      {INT64_MAX / 160000000, INT64_MAX / 160000000 * 160000000},
      {INT64_MAX / 160000000 + 1, INT64_MAX},
      {INT64_MAX / 1000, INT64_MAX},
  };
  for (const Case &c : cases) {
    chain.source->currentPosition = c.source;
    LONGLONG current = 0;
    EXPECT_EQ(pSeeking->GetCurrentPosition(&current), S_OK);
    EXPECT_EQ(current, c.expected) << c.source;
  }
  pSeeking->Release();
}

// Reader times are bytes x 10000000: a 1 TB stream leaves 64 bits, and
// must still play from its start (it played nothing, and said nothing).
void TerabyteStreamPlays() {
  const Bytes file = ReadFile(DataPath(kFixture));
  const std::vector<GroupInfo> groups = GroupsOf(file);
  size_t pictures = 0;
  for (const GroupInfo &g : groups) pictures += size_t(g.pictures);
  CSparseTarget sparse(Stream(file), 1000000000000LL);
  Chain chain;
  ASSERT_TRUE(chain.source->LoadTarget(DataPath(kFixture), &sparse));
  const ExpectedOutput expected = Expect(file, 0, 160);
  const std::vector<Received> got = PlayUntil(chain, pictures);
  ASSERT_EQ(got.size(), pictures);
  ExpectSamples(expected.video, got, false, 0, "video");
}

// A 2e10-byte stream: a seek to half way starts the reads 1e10 bytes in,
// past what 32 bits can count, on the reader's alignment.
void SeekPastFourGigabytes() {
  const Bytes file = ReadFile(DataPath(kFixture));
  const LONGLONG llTotal = 20000000000LL;
  CSparseTarget sparse(Stream(file), llTotal);
  Chain chain;
  ASSERT_TRUE(chain.source->LoadTarget(DataPath(kFixture), &sparse));
  ASSERT_EQ(chain.ConnectAll(), S_OK);
  IMediaSeeking *pSeeking = nullptr;
  ASSERT_EQ(chain.VideoPin()->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&pSeeking)), S_OK);
  LONGLONG duration = 0;
  ASSERT_EQ(pSeeking->GetDuration(&duration), S_OK);
  EXPECT_EQ(duration, llTotal * UNITS);
  LONGLONG position = duration / 2;
  ASSERT_EQ(pSeeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
  pSeeking->Release();
  chain.source->Log()->ClearReads();
  ASSERT_EQ(chain.RunAll(), S_OK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (chain.source->Log()->Reads().size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  chain.StopAll();
  const std::vector<LONGLONG> reads = chain.source->Log()->Reads();
  ASSERT_GE(reads.size(), 2u);
  EXPECT_EQ(reads[0], llTotal / 2);
  EXPECT_EQ(reads[1], llTotal / 2 + 16384);
}

struct FaultRow {
  const char *name;
  std::function<void()> check;
};

TEST(SplitterFaults, EachOnceLostDataAndNowDoesNot) {
  const FaultRow rows[] = {
      {"false start code across a buffer boundary", FalseStartCodeAcrossABoundary},
      {"reader buffer released while its read was out", ReaderKeepsItsBufferWhileTheReadIsOut},
      {"current position overflowing 64 bits", CurrentPositionSaturates},
      {"1 TB stream length overflowing reader times", TerabyteStreamPlays},
      {"2e10-byte stream seeking past 4 GiB", SeekPastFourGigabytes},
  };
  for (const FaultRow &row : rows) {
    SCOPED_TRACE(row.name);
    row.check();
  }
}

}  // namespace
}  // namespace splittest
