// ProcessBuffer throughput on a stream of 704x576-sized groups (five
// pictures of 20 to 60 KB and five audio blocks each), fed in the
// reader's 16384-byte buffers into a sink that only counts, beside a
// plain memcpy of exactly the bytes the packetiser has to copy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "demux/demux.h"
#include "demux/index.h"
#include "tests/demux/stream_builder.h"
#include "tests/demux/test_sample.h"

namespace {

constexpr size_t kReadSize = 16384;

struct BenchGroup {
  size_t offset, length, video;  // video: bytes of its video packets, headers included
};

struct BenchStream {
  Bytes bytes;
  std::vector<BenchGroup> groups;
};

const BenchStream &Stream() {
  static const BenchStream s = [] {
    BenchStream s;
    std::mt19937 rng(42);
    while (s.bytes.size() < 32u << 20) {
      GroupSpec g;
      size_t video = 0;
      for (int i = 0; i < 5; ++i) {
        const size_t n = 20000 + rng() % 40000;
        g.packets.push_back(Picture(n, rng()));
        g.packets.push_back(AudioBlock(160, rng()));
        video += 20 + n;
      }
      const Bytes group = BuildGroup(g);
      s.groups.push_back({s.bytes.size(), group.size(), video});
      Append(s.bytes, group);
    }
    return s;
  }();
  return s;
}

// Hands out the same two samples again and again and counts deliveries.
class CountingDemux : public CUrvoDemux {
 public:
  CountingDemux() : m_Video(OUTPUT_BUFFER_SIZE), m_Audio(OUTPUT_BUFFER_SIZE) {
    m_Header = MakeHeader(STREAM_BOTH);
    m_nAudioFormat = audio_adpcm;
    m_rtAudioBlock = 400000;
    m_bFirstBuffer = FALSE;
    m_bNetPlay = FALSE;
  }
  size_t m_cbDelivered = 0;
  size_t m_nDelivered = 0;

 protected:
  HRESULT GetDeliveryBuffer(int nOutput, IMediaSample **pp) override {
    *pp = nOutput == OUTPUT_VIDEO ? &m_Video : &m_Audio;
    return S_OK;
  }
  HRESULT Deliver(int, IMediaSample *p) override {
    m_cbDelivered += size_t(p->GetActualDataLength());
    ++m_nDelivered;
    return S_OK;
  }
  BOOL IsInputConnected() override { return TRUE; }

 private:
  TestSample m_Video, m_Audio;
};

void BM_ProcessBuffer(benchmark::State &state) {
  const BenchStream &s = Stream();
  TestSample input(kReadSize);
  for (auto _ : state) {
    CountingDemux demux;
    for (size_t at = 0; at < s.bytes.size(); at += kReadSize) {
      const size_t n = std::min(kReadSize, s.bytes.size() - at);
      std::memcpy(input.data.data(), s.bytes.data() + at, n);  // the reader's read
      input.actual = LONG(n);
      demux.ProcessBuffer(&input);
    }
    benchmark::DoNotOptimize(demux.m_cbDelivered);
    if (demux.m_nDelivered != s.groups.size() * 10 + 1) state.SkipWithError("lost samples");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * s.bytes.size()));
  state.counters["groups"] = double(s.groups.size());
}
BENCHMARK(BM_ProcessBuffer)->Unit(benchmark::kMillisecond);

// The floor: the same copies as plain memcpy. The reader's reads into a
// 16384-byte buffer, each group (all span buffers) once into a holding
// buffer, its video from there into a sample once per picture, and its
// five audio payloads.
void BM_MemcpySameBytes(benchmark::State &state) {
  const BenchStream &s = Stream();
  Bytes input(kReadSize), holding(HOLDING_BUFFER_SIZE), video(OUTPUT_BUFFER_SIZE), audio(OUTPUT_BUFFER_SIZE);
  for (auto _ : state) {
    for (const BenchGroup &g : s.groups) {
      for (size_t at = 0; at < g.length; at += kReadSize) {
        const size_t n = std::min(kReadSize, g.length - at);
        std::memcpy(input.data(), s.bytes.data() + g.offset + at, n);
        std::memcpy(holding.data() + at, input.data(), n);
        benchmark::ClobberMemory();
      }
      for (int k = 0; k < 5; ++k) {
        std::memcpy(audio.data() + 16, holding.data() + g.length - 160, 160);
        std::memcpy(video.data() + 32, holding.data() + 48, g.video);
        benchmark::ClobberMemory();
      }
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * s.bytes.size()));
}
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMillisecond);

// Reassembly alone: groups are found and handed on, nothing is copied out.
class FindOnlyDemux : public CountingDemux {
 public:
  size_t m_nGroups = 0;
  HRESULT DeliverGroup(const Extent &) override {
    ++m_nGroups;
    return S_OK;
  }
};

void BM_ReassemblyOnly(benchmark::State &state) {
  const BenchStream &s = Stream();
  for (auto _ : state) {
    FindOnlyDemux demux;
    for (size_t at = 0; at < s.bytes.size(); at += kReadSize)
      demux.ProcessStream(s.bytes.data() + at, LONG(std::min(kReadSize, s.bytes.size() - at)));
    if (demux.m_nGroups != s.groups.size()) state.SkipWithError("lost groups");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * s.bytes.size()));
}
BENCHMARK(BM_ReassemblyOnly)->Unit(benchmark::kMillisecond);

// The key-group map of the same stream from memory (a map of the file).
void BM_GroupIndex(benchmark::State &state) {
  const BenchStream &s = Stream();
  const StreamFileHeader header = MakeHeader(STREAM_BOTH);
  for (auto _ : state) {
    CGroupIndex index;
    index.Build(header, s.bytes.data(), LONGLONG(s.bytes.size()));
    if (index.Entries().size() != s.groups.size()) state.SkipWithError("lost groups");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * s.bytes.size()));
}
BENCHMARK(BM_GroupIndex)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
