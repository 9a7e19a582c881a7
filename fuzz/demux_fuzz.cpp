// The demultiplexer over arbitrary bytes. The first bytes of the input
// choose the mode, the stream header and how the rest is cut into input
// buffers (and where the reader stops or flushes); the rest is the
// stream. Every delivered sample is checked against its group, and the
// clocks against resets.
//
// Input: [mode][cut 0..6][stream...]
//   mode bit 0: net play (16384-byte buffers, fill level at 16380)
//   mode bits 1-2: stream type 4097, 4098, 4099, or 7
//   mode bits 3-4: audio format 4097, 4113, 4115, 7
//   mode bit 5: every seventh delivery is refused
//   mode bit 6: the video sample buffers are 4096 bytes, not 512000
// A cut byte c gives a buffer of c * c + 1 bytes (c = 0: 16384); c = 255
// is an empty buffer, 254 a flush, 253 a stop.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "demux/demux.h"
#include "framework/allocator.h"
#include "tests/demux/test_sample.h"
#include "tests/robust/group_check.h"

namespace {

[[noreturn]] void Die(const std::string &what) {
  std::fprintf(stderr, "demux fuzz: %s\n", what.c_str());
  std::abort();
}

IMemAllocator *MakeAllocator(LONG size) {
  HRESULT hr = S_OK;
  auto *p = new CMemAllocator(L"fuzz", nullptr, &hr);
  p->AddRef();
  ALLOCATOR_PROPERTIES want = {4, size, 4, 240}, got = {};
  if (FAILED(p->SetProperties(&want, &got)) || FAILED(p->Commit())) Die("allocator setup");
  return p;
}

class FuzzDemux : public CUrvoDemux {
 public:
  FuzzDemux(IMemAllocator *video, IMemAllocator *audio, bool refuse)
      : m_checker(Die), m_bRefuse(refuse) {
    m_alloc[0] = video;
    m_alloc[1] = audio;
  }
  HRESULT DeliverGroup(const Extent &group) override {
    m_checker.BeginGroup(group.head, group.end, m_bCheatAudio);
    return CUrvoDemux::DeliverGroup(group);
  }
  // Every stream byte the core was given is, in its record, part of a
  // group or skipped, unless it is still held or a reset threw it away.
  LONGLONG Held() const {
    const DemuxState st = GetDemuxState();
    return LONGLONG(st.nBufferFill) + st.nStartTail;
  }
  void CheckByteAccount(LONGLONG llFed) const {
    DemuxStatistics st;
    GetStatistics(&st);
    if (LONGLONG(st.cbGroups + st.cbSkipped) + m_llDiscarded + Held() != llFed) Die("stream bytes unaccounted for");
    if (st.cBadGroupsListed > DemuxStatistics::MAX_BAD_GROUPS_LISTED || ULONGLONG(st.cBadGroupsListed) > st.cBadGroups)
      Die("bad group list");
  }
  void Reset(bool stop) {
    m_llDiscarded += Held();
    if (stop)
      ResetForStop();
    else
      ResetForEndFlush();
    m_checker.Reset();
  }

 protected:
  HRESULT GetDeliveryBuffer(int n, IMediaSample **pp) override {
    if (++m_nHandedOut > 100000) Die("runaway delivery");
    // AM_GBF_NOWAIT: a sample the demultiplexer kept would show as a
    // timeout here instead of a hang.
    HRESULT hr = m_alloc[n]->GetBuffer(pp, nullptr, nullptr, AM_GBF_NOWAIT);
    if (FAILED(hr)) Die("a sample was not given back before the next was asked for");
    return hr;
  }
  HRESULT Deliver(int n, IMediaSample *p) override {
    BYTE *data = nullptr;
    if (FAILED(p->GetPointer(&data))) Die("GetPointer");
    REFERENCE_TIME start = 0, stop = 0;
    const bool timed = p->GetTime(&start, &stop) == S_OK;
    m_checker.OnSample(n, data, p->GetActualDataLength(), timed, start, stop, p->IsSyncPoint() == S_OK,
                       p->IsPreroll() == S_OK, p->IsDiscontinuity() == S_OK);
    return m_bRefuse && ++m_nDelivered % 7 == 0 ? E_FAIL : S_OK;
  }
  BOOL IsInputConnected() override { return TRUE; }

 private:
  IMemAllocator *m_alloc[2] = {};
  robust::GroupChecker m_checker;
  bool m_bRefuse;
  long m_nDelivered = 0;
  long m_nHandedOut = 0;
  LONGLONG m_llDiscarded = 0;
};

StreamFileHeader Header(BYTE mode) {
  static const WORD types[] = {STREAM_VIDEO, STREAM_AUDIO, STREAM_BOTH, 7};
  static const DWORD formats[] = {audio_adpcm, audio_g722_16, audio_g722_32, 7};
  StreamFileHeader h;
  h.dwFileCode = FILECODE_H264;
  h.dwVersion = 0x20020309;
  h.wStreamType = types[(mode >> 1) & 3];
  h.wAudioChannels = 1;
  h.wAudioBits = 16;
  h.dwAudioSamplesPerSec = 8000;
  h.SetSize(704, 576);
  h.dwAudioFormat = formats[(mode >> 3) & 3];
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  constexpr size_t kControl = 8;
  if (size < kControl) return 0;
  static IMemAllocator *bigVideo = MakeAllocator(OUTPUT_BUFFER_SIZE);
  static IMemAllocator *smallVideo = MakeAllocator(4096);
  static IMemAllocator *audio = MakeAllocator(OUTPUT_BUFFER_SIZE);

  const BYTE mode = data[0];
  const bool net = mode & 1;
  FuzzDemux demux((mode & 0x40) ? smallVideo : bigVideo, audio, mode & 0x20);
  CMediaType mt;
  mt.majortype = MEDIATYPE_Stream;
  mt.subtype = MEDIASUBTYPE_Urvo;
  mt.formattype = FORMAT_UrvoHeader;
  BYTE block[StreamFileHeader::kSize];
  Header(mode).Store(block);
  mt.SetFormat(block, sizeof block);
  if (demux.SetInputPinMediaType(0, &mt) != S_OK) Die("header refused");

  const uint8_t *p = data + kControl;
  const uint8_t *const end = data + size;
  bool first = true;
  LONGLONG llFed = 0;
  static const DWORD levels[] = {20000, 600000, 60000, 5000, 90000, 51200, 10240, 512000};
  for (size_t i = 0; p < end || first; ++i) {
    const BYTE cut = data[1 + i % 7];
    if (cut == 254 || cut == 253) {
      demux.Reset(cut == 253);
      if (i > 64 + 4 * size) break;
      continue;
    }
    size_t want = cut == 255 ? 0 : cut == 0 ? 16384 : size_t(cut) * cut + 1;
    if (net && want > 16380) want = 16380;
    const size_t take = std::min(want, size_t(end - p));
    // The per-buffer cost must not grow with the buffer's nominal size, or
    // inputs cut into many small net-play buffers crawl: net play reuses
    // one 16384-byte sample and writes only its stream bytes and level.
    static TestSample netSample(16384, 0);
    std::optional<TestSample> fileSample;
    TestSample *pSample;
    if (net) {
      std::copy(p, p + take, netSample.data.begin());
      StoreLE32(netSample.data.data() + 16380, first ? NET_PLAY_MARK : levels[i % 8]);
      netSample.actual = LONG(take + 4);
      pSample = &netSample;
    } else {
      // Exactly as long as the data, so that reading past it is caught.
      fileSample.emplace(p, take);
      pSample = &*fileSample;
    }
    TestSample &sample = *pSample;
    if (demux.ProcessBuffer(&sample) != S_OK) Die("ProcessBuffer failed on a readable sample");
    const LONGLONG llActual = sample.actual;
    llFed += demux.GetDemuxState().bNetPlay ? std::max<LONGLONG>(llActual - 4, 0) : llActual;
    demux.CheckByteAccount(llFed);
    p += take;
    first = false;
    if (i > 64 + 4 * size) break;
  }
  demux.OnStreamEnd();
  demux.CheckByteAccount(llFed);
  return 0;
}
