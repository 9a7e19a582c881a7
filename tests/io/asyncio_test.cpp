#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <numeric>
#include <thread>
#include <tuple>
#include <vector>

#include "io/asyncio.h"

namespace {

// Memory-backed stream whose reads can be held at a gate, so a test can
// decide when the worker finishes a read.
class MemoryTarget : public CAsyncIo::CReadTarget {
 public:
  explicit MemoryTarget(size_t n) : data_(n) { std::iota(data_.begin(), data_.end(), BYTE(0)); }
  HRESULT ReadAt(LONGLONG pos, LONG cb, BYTE *p, LONG *read) override {
    {
      std::unique_lock lock(m_);
      ++entered_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return open_; });
    }
    std::copy(data_.begin() + pos, data_.begin() + pos + cb, p);
    *read = cb;
    return S_OK;
  }
  LONGLONG TotalLength() const override { return LONGLONG(data_.size()); }
  void Close() {
    std::lock_guard lock(m_);
    open_ = false;
  }
  void Open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= n; });
  }
  BYTE At(size_t i) const { return data_[i]; }

 private:
  std::vector<BYTE> data_;
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = true;
  int entered_ = 0;
};

// Just enough of a sample for the reader: buffer, times, actual length.
class TestSample : public IMediaSample {
 public:
  explicit TestSample(LONG size, size_t misalign = 0) : storage_(size_t(size) + 64), size_(size) {
    const uintptr_t base = reinterpret_cast<uintptr_t>(storage_.data());
    data_ = storage_.data() + ((64 - base % 64) % 64) + misalign;
  }
  STDMETHODIMP QueryInterface(REFIID, void **) override { return E_NOINTERFACE; }
  STDMETHODIMP_(ULONG) AddRef() override { return ULONG(++refs_); }
  STDMETHODIMP_(ULONG) Release() override { return ULONG(--refs_); }
  STDMETHODIMP GetPointer(BYTE **pp) override {
    *pp = data_;
    return S_OK;
  }
  STDMETHODIMP_(LONG) GetSize() override { return size_; }
  STDMETHODIMP GetTime(REFERENCE_TIME *s, REFERENCE_TIME *e) override {
    if (!timed_) return VFW_E_SAMPLE_TIME_NOT_SET;
    *s = start_;
    *e = stop_;
    return S_OK;
  }
  STDMETHODIMP SetTime(REFERENCE_TIME *s, REFERENCE_TIME *e) override {
    timed_ = s && e;
    if (timed_) start_ = *s, stop_ = *e;
    return S_OK;
  }
  STDMETHODIMP IsSyncPoint() override { return S_FALSE; }
  STDMETHODIMP SetSyncPoint(BOOL) override { return S_OK; }
  STDMETHODIMP IsPreroll() override { return S_FALSE; }
  STDMETHODIMP SetPreroll(BOOL) override { return S_OK; }
  STDMETHODIMP_(LONG) GetActualDataLength() override { return actual_; }
  STDMETHODIMP SetActualDataLength(LONG n) override {
    actual_ = n;
    return S_OK;
  }
  STDMETHODIMP GetMediaType(AM_MEDIA_TYPE **pp) override {
    *pp = nullptr;
    return S_FALSE;
  }
  STDMETHODIMP SetMediaType(AM_MEDIA_TYPE *) override { return S_OK; }
  STDMETHODIMP IsDiscontinuity() override { return S_FALSE; }
  STDMETHODIMP SetDiscontinuity(BOOL) override { return S_OK; }
  STDMETHODIMP GetMediaTime(LONGLONG *, LONGLONG *) override { return VFW_E_MEDIA_TIME_NOT_SET; }
  STDMETHODIMP SetMediaTime(LONGLONG *, LONGLONG *) override { return S_OK; }

  void Range(LONGLONG from, LONGLONG to) {
    REFERENCE_TIME s = from * UNITS, e = to * UNITS;
    SetTime(&s, &e);
  }
  BYTE *data() { return data_; }
  long refs() const { return refs_; }

 private:
  std::vector<BYTE> storage_;
  BYTE *data_;
  LONG size_;
  bool timed_ = false;
  REFERENCE_TIME start_ = 0, stop_ = 0;
  LONG actual_ = -1;
  std::atomic<long> refs_{0};
};

// A caller's reference travels with a request and comes back through
// WaitForNext; a refused request leaves it with the caller, who gives it
// back. The test samples count only those references.
HRESULT Hand(CAsyncIo &io, TestSample &sample, DWORD_PTR user) {
  sample.AddRef();
  const HRESULT hr = io.Request(&sample, user);
  if (FAILED(hr)) sample.Release();
  return hr;
}

TEST(AsyncIo, RequestsCompleteInOrderWithTheirUserValuesAndData) {
  MemoryTarget target(1000);
  CAsyncIo io(&target);
  TestSample a(100), b(100), c(100);
  a.Range(0, 100);
  b.Range(100, 200);
  c.Range(500, 600);
  ASSERT_EQ(Hand(io, a, 1), S_OK);
  ASSERT_EQ(Hand(io, b, 2), S_OK);
  ASSERT_EQ(Hand(io, c, 3), S_OK);
  TestSample *expected[] = {&a, &b, &c};
  const LONGLONG starts[] = {0, 100, 500};
  for (int i = 0; i < 3; ++i) {
    IMediaSample *got = nullptr;
    DWORD_PTR user = 0;
    ASSERT_EQ(io.WaitForNext(INFINITE, &got, &user), S_OK);
    EXPECT_EQ(got, expected[i]);
    EXPECT_EQ(user, DWORD_PTR(i + 1));
    EXPECT_EQ(got->GetActualDataLength(), 100);
    EXPECT_EQ(expected[i]->data()[0], target.At(size_t(starts[i])));
    EXPECT_EQ(expected[i]->data()[99], target.At(size_t(starts[i] + 99)));
    got->Release();
  }
  EXPECT_EQ(a.refs(), 0);
  IMediaSample *none = nullptr;
  EXPECT_EQ(io.WaitForNext(0, &none, nullptr), VFW_E_TIMEOUT);
  EXPECT_EQ(none, nullptr);
}

TEST(AsyncIo, BadRequestsGetThePlatformsErrors) {
  MemoryTarget target(1000);
  CAsyncIo io(&target);
  io.SetAlignment(4);
  struct Case {
    const char *what;
    LONGLONG from, to;
    size_t misalign;
    HRESULT hr;
  };
  const Case cases[] = {
      {"misaligned start", 2, 102, 0, VFW_E_BADALIGN},
      {"misaligned length", 0, 99, 0, VFW_E_BADALIGN},
      {"misaligned buffer", 0, 100, 2, VFW_E_BADALIGN},
      {"start at the end", 1000, 1100, 0, HRESULT_FROM_WIN32(ERROR_HANDLE_EOF)},
      {"start past the end", 2000, 2100, 0, HRESULT_FROM_WIN32(ERROR_HANDLE_EOF)},
      {"longer than the buffer", 0, 200, 0, E_INVALIDARG},
      {"end before start", 100, 96, 0, E_INVALIDARG},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TestSample s(100, c.misalign);
    s.Range(c.from, c.to);
    EXPECT_EQ(Hand(io, s, 0), c.hr);
    EXPECT_EQ(io.SyncReadAligned(&s), c.hr);
    EXPECT_EQ(s.refs(), 0);
  }
  TestSample untimed(100);
  EXPECT_EQ(Hand(io, untimed, 0), VFW_E_SAMPLE_TIME_NOT_SET);
}

TEST(AsyncIo, ReadRunningPastTheEndIsShortWithSFalse) {
  MemoryTarget target(1002);
  CAsyncIo io(&target);
  io.SetAlignment(4);
  TestSample s(100);
  s.Range(996, 1096);  // aligned request, 6 bytes left in the stream
  ASSERT_EQ(Hand(io, s, 7), S_OK);
  IMediaSample *got = nullptr;
  ASSERT_EQ(io.WaitForNext(INFINITE, &got, nullptr), S_FALSE);
  EXPECT_EQ(got->GetActualDataLength(), 6);
  EXPECT_EQ(s.data()[5], target.At(1001));
  got->Release();

  TestSample t(100);
  t.Range(996, 1096);
  EXPECT_EQ(io.SyncReadAligned(&t), S_FALSE);
  EXPECT_EQ(t.GetActualDataLength(), 6);

  BYTE buf[10] = {};
  EXPECT_EQ(io.SyncRead(1000, 10, buf), S_FALSE);
  EXPECT_EQ(buf[1], target.At(1001));
  EXPECT_EQ(io.SyncRead(0, 10, buf), S_OK);
  EXPECT_EQ(io.SyncRead(1002, 1, buf), HRESULT_FROM_WIN32(ERROR_HANDLE_EOF));
}

TEST(AsyncIo, FlushReleasesAnInfiniteWaiterAndReturnsEveryQueuedSample) {
  MemoryTarget target(1000);
  CAsyncIo io(&target);
  // A waiter with nothing queued is released by the flush.
  auto waiter = std::async(std::launch::async, [&] {
    IMediaSample *got = nullptr;
    HRESULT hr = io.WaitForNext(INFINITE, &got, nullptr);
    return std::make_pair(hr, got);
  });
  ASSERT_EQ(io.BeginFlush(), S_OK);
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "waiter not released";
  auto [hr, got] = waiter.get();
  EXPECT_EQ(hr, VFW_E_WRONG_STATE);
  EXPECT_EQ(got, nullptr);
  TestSample x(100);
  x.Range(0, 100);
  EXPECT_EQ(Hand(io, x, 0), VFW_E_WRONG_STATE);
  ASSERT_EQ(io.EndFlush(), S_OK);

  // Hold the first read in the worker, queue two more, then flush: the
  // one being read completes normally, the queued ones come back cancelled.
  target.Close();
  TestSample a(100), b(100), c(100);
  a.Range(0, 100);
  b.Range(100, 200);
  c.Range(200, 300);
  ASSERT_EQ(Hand(io, a, 1), S_OK);
  ASSERT_TRUE(target.WaitEntered(1));
  ASSERT_EQ(Hand(io, b, 2), S_OK);
  ASSERT_EQ(Hand(io, c, 3), S_OK);
  auto flusher = std::async(std::launch::async, [&] { return io.BeginFlush(); });
  // The gate opens only once the flush has begun (Request starts failing).
  TestSample probe(100);
  probe.Range(0, 100);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  HRESULT probed = S_OK;
  while ((probed = Hand(io, probe, 0)) == S_OK && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(probed, VFW_E_WRONG_STATE) << "flush never began";
  target.Open();
  ASSERT_EQ(flusher.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(flusher.get(), S_OK);
  std::vector<std::pair<HRESULT, DWORD_PTR>> results;
  for (;;) {
    IMediaSample *s = nullptr;
    DWORD_PTR user = 0;
    HRESULT r = io.WaitForNext(0, &s, &user);
    if (!s) {
      EXPECT_EQ(r, VFW_E_WRONG_STATE);
      break;
    }
    results.emplace_back(r, user);
    s->Release();
  }
  // Probes queued before the flush began come back cancelled after c.
  ASSERT_GE(results.size(), 3u);
  EXPECT_EQ(results[0], std::make_pair(S_OK, DWORD_PTR(1)));
  EXPECT_EQ(results[1], std::make_pair(VFW_E_WRONG_STATE, DWORD_PTR(2)));
  EXPECT_EQ(results[2], std::make_pair(VFW_E_WRONG_STATE, DWORD_PTR(3)));
  for (size_t i = 3; i < results.size(); ++i) EXPECT_EQ(results[i], std::make_pair(VFW_E_WRONG_STATE, DWORD_PTR(0)));
  EXPECT_EQ(b.GetActualDataLength(), 0);
  ASSERT_EQ(io.EndFlush(), S_OK);
  EXPECT_EQ(a.refs() + b.refs() + c.refs() + probe.refs(), 0);

  // Reading works again after the flush.
  ASSERT_EQ(Hand(io, a, 9), S_OK);
  IMediaSample *s = nullptr;
  EXPECT_EQ(io.WaitForNext(INFINITE, &s, nullptr), S_OK);
  ASSERT_EQ(s, &a);
  s->Release();
}

// A reader that waits without a bound reads the oldest request itself when
// the worker has not taken it yet; one that waits with a bound always
// leaves it to the worker. Both must hand back what a synchronous read of
// the same range gives, in request order, through the short read at the
// end. The loop keeps two requests out as the splitter's pull pin does.
TEST(AsyncIo, WaitingReadersGetWhatSynchronousReadsGiveWhoeverReads) {
  struct Got {
    HRESULT hr;
    DWORD_PTR user;
    LONG length;
    std::vector<BYTE> bytes;
    bool operator==(const Got &) const = default;
  };
  MemoryTarget target(1002);
  auto pull = [&](DWORD timeout) {
    CAsyncIo io(&target);
    io.SetAlignment(4);
    TestSample samples[2] = {TestSample(64), TestSample(64)};
    std::vector<Got> got;
    LONGLONG next = 0;
    DWORD_PTR user = 0;
    auto queue = [&](TestSample &s) {
      if (next >= 1002) return;
      s.Range(next, next + 64);
      next += 64;
      EXPECT_EQ(Hand(io, s, ++user), S_OK);
    };
    queue(samples[0]);
    queue(samples[1]);
    for (size_t outstanding = 2; outstanding > 0;) {
      IMediaSample *s = nullptr;
      DWORD_PTR u = 0;
      const HRESULT hr = io.WaitForNext(timeout, &s, &u);
      if (!s) {
        ADD_FAILURE() << "no sample, hr " << hr;
        break;
      }
      auto *t = static_cast<TestSample *>(s);
      got.push_back({hr, u, t->GetActualDataLength(), std::vector<BYTE>(t->data(), t->data() + t->GetActualDataLength())});
      s->Release();
      --outstanding;
      if (next < 1002) {
        queue(*t);
        ++outstanding;
      }
    }
    return got;
  };
  std::vector<Got> expected;
  {
    CAsyncIo io(&target);
    io.SetAlignment(4);
    TestSample s(64);
    DWORD_PTR user = 0;
    for (LONGLONG at = 0; at < 1002; at += 64) {
      s.Range(at, at + 64);
      const HRESULT hr = io.SyncReadAligned(&s);
      expected.push_back({hr, ++user, s.GetActualDataLength(), std::vector<BYTE>(s.data(), s.data() + s.GetActualDataLength())});
    }
  }
  ASSERT_EQ(expected.size(), 16u);
  EXPECT_EQ(expected.back().hr, S_FALSE);
  EXPECT_EQ(expected.back().length, 1002 - 960);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(pull(INFINITE), expected);
    EXPECT_EQ(pull(10000), expected);
  }
}

// A read that waits for bytes may be made by the thread waiting for its
// result or by the worker; a flush from elsewhere must end it either way,
// and the sample comes back with what there was: to the waiter if it made
// the read, else on the finished list once BeginFlush returns.
class WaitingTarget : public CAsyncIo::CReadTarget {
 public:
  HRESULT ReadAt(LONGLONG, LONG, BYTE *, LONG *read) override {
    std::unique_lock lock(m_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return interrupted_; });
    *read = 0;
    return S_OK;
  }
  LONGLONG TotalLength() const override { return 1000; }
  void Interrupt(BOOL b) override {
    std::lock_guard lock(m_);
    interrupted_ = b != FALSE;
    cv_.notify_all();
  }
  bool WaitEntered() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ > 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool interrupted_ = false;
  int entered_ = 0;
};

TEST(AsyncIo, FlushEndsAReadThatWaitsForBytesWhicheverThreadMakesIt) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    WaitingTarget target;
    CAsyncIo io(&target);
    TestSample a(100);
    a.Range(0, 100);
    ASSERT_EQ(Hand(io, a, 5), S_OK);
    auto waiter = std::async(std::launch::async, [&] {
      IMediaSample *got = nullptr;
      DWORD_PTR user = 0;
      HRESULT hr = io.WaitForNext(INFINITE, &got, &user);
      return std::make_tuple(hr, got, user);
    });
    ASSERT_TRUE(target.WaitEntered());
    ASSERT_EQ(io.BeginFlush(), S_OK);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "read not ended";
    auto [hr, got, user] = waiter.get();
    if (!got) {
      EXPECT_EQ(hr, VFW_E_WRONG_STATE);
      hr = io.WaitForNext(0, &got, &user);
    }
    EXPECT_EQ(hr, S_FALSE);
    EXPECT_EQ(got, &a);
    EXPECT_EQ(user, DWORD_PTR(5));
    EXPECT_EQ(a.GetActualDataLength(), 0);
    if (got) got->Release();
    EXPECT_EQ(io.EndFlush(), S_OK);
    EXPECT_EQ(a.refs(), 0);
  }
}

TEST(AsyncIo, DestructionReleasesUncollectedSamples) {
  MemoryTarget target(1000);
  TestSample a(100);
  a.Range(0, 100);
  {
    CAsyncIo io(&target);
    ASSERT_EQ(Hand(io, a, 0), S_OK);
  }
  EXPECT_EQ(a.refs(), 0);
}

}  // namespace
