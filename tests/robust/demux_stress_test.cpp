// The demultiplexer over real allocators, with its streaming thread
// stopped, flushed, seeked and restarted many times by a controlling
// thread while a consumer thread holds and returns the samples, as a
// renderer would. Run under ThreadSanitizer in CI: no race, no deadlock,
// every delivered sample matches its group, and every sample returns to
// its allocator so that the allocators can be freed.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "demux/demux.h"
#include "framework/allocator.h"
#include "tests/demux/test_sample.h"
#include "tests/robust/fixtures.h"
#include "tests/robust/group_check.h"
#include "tests/robust/watchdog.h"

namespace {

using robust::Bytes;

class StressDemux : public CUrvoDemux {
 public:
  StressDemux() : m_checker([this](const std::string &what) { m_firstFault = m_firstFault.empty() ? what : m_firstFault; }) {
    for (auto &a : m_alloc) {
      HRESULT hr = S_OK;
      auto *p = new CMemAllocator(L"stress allocator", nullptr, &hr);
      p->AddRef();
      a = p;
      ALLOCATOR_PROPERTIES props = {};
      EXPECT_EQ(S_OK, DecideBufferSize(a, &props));
    }
    m_consumer = std::thread([this] { Consume(); });
  }
  ~StressDemux() override {
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      m_bQuit = true;
    }
    m_cv.notify_all();
    m_consumer.join();
  }

  // Each allocator's last reference: 0 once every sample is back.
  ULONG ReleaseAllocator(int n) { return m_alloc[n]->Release(); }
  HRESULT Commit() {
    HRESULT hr = m_alloc[0]->Commit();
    return SUCCEEDED(hr) ? m_alloc[1]->Commit() : hr;
  }
  void Decommit() {
    m_alloc[0]->Decommit();
    m_alloc[1]->Decommit();
  }
  // A renderer that stops taking samples, as a paused one does.
  void HoldSamples(bool hold) {
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      m_bHold = hold;
    }
    m_cv.notify_all();
  }
  // Waits until the consumer has given back everything it was handed,
  // including the sample it has taken off the queue but not yet released.
  void Drain() {
    std::unique_lock<std::mutex> lock(m_mtx);
    m_cv.wait(lock, [this] { return m_queued[0] == 0 && m_queued[1] == 0; });
  }
  // Waits until the consumer holds every buffer of one allocator, so
  // that the reader is blocked in GetDeliveryBuffer (or about to be).
  void WaitUntilDry() {
    std::unique_lock<std::mutex> lock(m_mtx);
    m_cv.wait(lock, [this] { return m_queued[0] >= OUTPUT_BUFFER_COUNT || m_queued[1] >= OUTPUT_BUFFER_COUNT; });
  }
  // Waits until at least n more samples have been delivered.
  void WaitForSamples(long n) {
    std::unique_lock<std::mutex> lock(m_mtx);
    const long target = m_delivered + n;
    m_cv.wait(lock, [&] { return m_delivered >= target; });
  }

  robust::GroupChecker &Checker() { return m_checker; }
  const std::string &FirstFault() const { return m_firstFault; }

  HRESULT DeliverGroup(const Extent &group) override {
    m_checker.BeginGroup(group.head, group.end, m_bCheatAudio);
    return CUrvoDemux::DeliverGroup(group);
  }

 protected:
  HRESULT GetDeliveryBuffer(int n, IMediaSample **pp) override {
    return m_alloc[n]->GetBuffer(pp, nullptr, nullptr, 0);
  }
  HRESULT Deliver(int n, IMediaSample *p) override {
    BYTE *data = nullptr;
    p->GetPointer(&data);
    REFERENCE_TIME start = 0, stop = 0;
    const bool timed = p->GetTime(&start, &stop) == S_OK;
    m_checker.OnSample(n, data, p->GetActualDataLength(), timed, start, stop, p->IsSyncPoint() == S_OK,
                       p->IsPreroll() == S_OK, p->IsDiscontinuity() == S_OK);
    p->AddRef();
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      m_queue.push_back({n, p});
      ++m_queued[n];
      ++m_delivered;
    }
    m_cv.notify_all();
    return S_OK;
  }
  BOOL IsInputConnected() override { return TRUE; }

 private:
  void Consume() {
    std::unique_lock<std::mutex> lock(m_mtx);
    for (;;) {
      m_cv.wait(lock, [this] { return m_bQuit || (!m_bHold && !m_queue.empty()); });
      if (m_bQuit && m_queue.empty()) return;
      if (m_queue.empty()) continue;
      const auto [n, p] = m_queue.front();
      m_queue.pop_front();
      lock.unlock();
      p->Release();  // back to its allocator, from this thread
      lock.lock();
      --m_queued[n];
      m_cv.notify_all();
    }
  }

  IMemAllocator *m_alloc[2] = {};
  robust::GroupChecker m_checker;
  std::string m_firstFault;
  std::mutex m_mtx;
  std::condition_variable m_cv;
  std::deque<std::pair<int, IMediaSample *>> m_queue;
  int m_queued[2] = {0, 0};
  long m_delivered = 0;
  bool m_bHold = false;
  bool m_bQuit = false;
  std::thread m_consumer;
};

// The reader: 16384-byte buffers from a byte position on, wrapping at
// the end of the stream, until told to stop. In net play each buffer
// carries 16380 stream bytes and a fill level word (3 in the first
// buffer the filter ever sees).
class Reader {
 public:
  Reader(StressDemux *demux, const Bytes *stream, bool netPlay) : m_demux(demux), m_stream(stream), m_bNet(netPlay) {}
  void Start(size_t position) {
    m_bStop = false;
    m_thread = std::thread([this, position] { Run(position); });
  }
  void Stop() {
    m_bStop = true;
    m_thread.join();
  }

 private:
  void Run(size_t position) {
    static const DWORD levels[] = {20000, 600000, 60000, 5000, 90000};
    constexpr size_t kBuffer = 16384;
    const size_t payload = m_bNet ? kBuffer - 4 : kBuffer;
    Bytes buffer(kBuffer);
    while (!m_bStop) {
      for (size_t i = 0; i < payload; ++i) buffer[i] = (*m_stream)[(position + i) % m_stream->size()];
      position = (position + payload) % m_stream->size();
      if (m_bNet) StoreLE32(buffer.data() + 16380, m_nBuffers == 0 ? 3 : levels[m_nBuffers % 5]);
      TestSample sample(buffer.data(), buffer.size());
      EXPECT_EQ(S_OK, m_demux->ProcessBuffer(&sample));
      ++m_nBuffers;
    }
  }

  StressDemux *m_demux;
  const Bytes *m_stream;
  bool m_bNet;
  std::atomic<bool> m_bStop{false};
  long m_nBuffers = 0;
  std::thread m_thread;
};

struct StressCase {
  const char *recording;
  bool netPlay;
  friend void PrintTo(const StressCase &c, std::ostream *os) { *os << c.recording << (c.netPlay ? " net" : " file"); }
};

class DemuxStress : public ::testing::TestWithParam<StressCase> {};

TEST_P(DemuxStress, StopsSeeksAndPausesWhileDataFlows) {
  robust::Watchdog watchdog(std::chrono::seconds(120), "demux stress");
  const robust::Recording rec = robust::LoadRecording(GetParam().recording);
  ASSERT_FALSE(rec.stream.empty());
  {
    StressDemux demux;
    CMediaType mt;
    robust::MakeInputType(rec.header, &mt);
    ASSERT_EQ(S_OK, demux.SetInputPinMediaType(0, &mt));
    Reader reader(&demux, &rec.stream, GetParam().netPlay);
    ASSERT_EQ(S_OK, demux.Commit());
    constexpr int kCycles = 150;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
      // A seek lands anywhere, aligned down to 4 bytes as the reader does.
      const size_t position = (size_t(cycle) * 7919 * 4) % rec.stream.size() & ~size_t(3);
      reader.Start(position);
      demux.WaitForSamples(3);
      if (cycle % 3 == 2) {
        // Pause: the renderer holds its samples until the allocators run
        // dry and the reader blocks in GetDeliveryBuffer, then resumes.
        demux.HoldSamples(true);
        demux.WaitUntilDry();
        demux.HoldSamples(false);
        demux.WaitForSamples(2);
      }
      // Stop or flush: decommitting releases a reader blocked on a
      // buffer; only then can it see its stop flag.
      demux.Decommit();
      reader.Stop();
      demux.Drain();
      if (cycle % 2 == 0)
        demux.ResetForStop();
      else
        demux.ResetForEndFlush();
      demux.Checker().Reset();
      ASSERT_EQ(S_OK, demux.Commit());
    }
    demux.Decommit();
    demux.Drain();
    EXPECT_EQ(0, demux.Checker().Faults()) << demux.FirstFault();
    EXPECT_GE(demux.Checker().Groups(), kCycles);
    EXPECT_EQ(0u, demux.ReleaseAllocator(0));
    EXPECT_EQ(0u, demux.ReleaseAllocator(1));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, DemuxStress,
                         ::testing::Values(StressCase{"mpeg4_352x288.urvo", false}, StressCase{"mpeg4_352x288.urvo", true},
                                           StressCase{"h264_704x576_damaged.urvo", false},
                                           StressCase{"h264_704x576.urvo", true}),
                         [](const auto &info) {
                           std::string name = info.param.recording;
                           name = name.substr(0, name.find('.'));
                           return name + (info.param.netPlay ? "_net" : "_file");
                         });

}  // namespace
