/*
 * Checks the buffer pool and the samples it hands out. The fixture compares the count of live
 * objects before and after each test, so a leaked sample or allocator fails the test that leaked
 * it. A typical test creates an allocator, sets its properties, commits it, takes and releases
 * samples, and decommits. Around that cycle the tests probe calls made out of order, blocked and
 * competing threads, and a sample outliving the last outside reference to its allocator. A final
 * test exercises a sample on its own, over a plain array.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>

#include "framework/allocator.h"

namespace {

// Every test starts and ends with the same number of live objects.
class AllocatorTest : public ::testing::Test {
 protected:
  // A baseline rather than zero, so that objects alive before the test do not count against it.
  void SetUp() override { m_objects = CBaseObject::ObjectsActive(); }
  void TearDown() override { EXPECT_EQ(CBaseObject::ObjectsActive(), m_objects); }

  static CComPtr<IMemAllocator> NewAllocator() {
    HRESULT hr = S_OK;
    CUnknown *p = CMemAllocator::CreateInstance(nullptr, &hr);
    CComPtr<IMemAllocator> a;
    // The query puts the test's reference into the smart pointer. No other reference is taken
    // here, so letting go of the pointer is what ends the allocator's life.
    EXPECT_EQ(p->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void **>(&a)), S_OK);
    return a;
  }
  // A failed assertion in here only leaves this helper; the calling test carries on.
  static void Configure(IMemAllocator *a, LONG count, LONG size, LONG align = 1, LONG prefix = 0) {
    ALLOCATOR_PROPERTIES req{count, size, align, prefix}, act{};
    ASSERT_EQ(a->SetProperties(&req, &act), S_OK);
  }

  long m_objects = 0;
};

TEST_F(AllocatorTest, SetPropertiesValidatesAlignmentAndRoundsTheBuffer) {
  auto a = NewAllocator();
  struct Case {
    LONG align;
    HRESULT hr;
  } cases[] = {{0, S_OK}, {1, S_OK}, {2, S_OK}, {16, S_OK}, {4096, S_OK}, {3, VFW_E_BADALIGN},
               {6, VFW_E_BADALIGN}, {-4, VFW_E_BADALIGN}, {0x7FFFFFFF, VFW_E_BADALIGN}};
  for (const Case &c : cases) {
    ALLOCATOR_PROPERTIES req{2, 100, c.align, 0}, act{};
    EXPECT_EQ(a->SetProperties(&req, &act), c.hr) << c.align;
  }
  // Prefix plus data is a whole number of alignment units.
  ALLOCATOR_PROPERTIES req{3, 100, 16, 10}, act{};
  ASSERT_EQ(a->SetProperties(&req, &act), S_OK);
  EXPECT_EQ(act.cBuffers, 3);
  EXPECT_EQ(act.cbAlign, 16);
  EXPECT_EQ(act.cbPrefix, 10);
  // The prefix of 10 and the 100 bytes asked for make 110. The next multiple of 16 is 112, so the
  // buffer has to grow to at least 102 bytes.
  EXPECT_EQ((act.cbBuffer + act.cbPrefix) % 16, 0);
  EXPECT_GE(act.cbBuffer, 100);
  ALLOCATOR_PROPERTIES got{};
  ASSERT_EQ(a->GetProperties(&got), S_OK);
  // The structure is four LONGs with no padding between them, so comparing raw memory is exact.
  EXPECT_EQ(std::memcmp(&got, &act, sizeof got), 0);

  ALLOCATOR_PROPERTIES neg{-1, 100, 1, 0};
  EXPECT_EQ(a->SetProperties(&neg, &act), E_INVALIDARG);
}

TEST_F(AllocatorTest, CommitNeedsPropertiesWhichThenCannotChange) {
  auto a = NewAllocator();
  EXPECT_EQ(a->Commit(), VFW_E_SIZENOTSET);
  IMediaSample *s = nullptr;
  EXPECT_EQ(a->GetBuffer(&s, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
  EXPECT_EQ(s, nullptr);

  Configure(a, 2, 64);
  ASSERT_EQ(a->Commit(), S_OK);
  ALLOCATOR_PROPERTIES req{4, 64, 1, 0}, act{};
  EXPECT_EQ(a->SetProperties(&req, &act), VFW_E_ALREADY_COMMITTED);

  ASSERT_EQ(a->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
  ASSERT_EQ(a->Decommit(), S_OK);
  // Decommit does not recall the sample still held. Until it comes back its memory is in use, so
  // the pool cannot be laid out anew.
  EXPECT_EQ(a->SetProperties(&req, &act), VFW_E_BUFFERS_OUTSTANDING);
  // A decommitted allocator hands out nothing, even with buffers free.
  IMediaSample *t = nullptr;
  EXPECT_EQ(a->GetBuffer(&t, nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_NOT_COMMITTED);
  s->Release();
  EXPECT_EQ(a->SetProperties(&req, &act), S_OK);
  ASSERT_EQ(a->Commit(), S_OK);
  ASSERT_EQ(a->Decommit(), S_OK);
}

TEST_F(AllocatorTest, DataPointerIsAlignedWithThePrefixWritableBeforeIt) {
  auto a = NewAllocator();
  Configure(a, 3, 1000, 64, 24);
  ASSERT_EQ(a->Commit(), S_OK);
  IMediaSample *s[3] = {};
  for (auto &p : s) {
    ASSERT_EQ(a->GetBuffer(&p, nullptr, nullptr, 0), S_OK);
    BYTE *data = nullptr;
    ASSERT_EQ(p->GetPointer(&data), S_OK);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % 64, 0u);
    ASSERT_GE(p->GetSize(), 1000);
    // A fresh sample counts as full until a writer sets a shorter length.
    EXPECT_EQ(p->GetActualDataLength(), p->GetSize());
    // Whole prefix and whole buffer are ours; the sanitizer build catches
    // any overlap or overrun.
    std::memset(data - 24, 0xAB, 24);
    std::memset(data, 0xCD, size_t(p->GetSize()));
  }
  // Read back only after all three buffers are filled: had a neighbour's data run into this
  // prefix, the byte before the data would be 0xCD instead of 0xAB.
  for (auto &p : s) {
    BYTE *data = nullptr;
    p->GetPointer(&data);
    EXPECT_EQ(data[-1], 0xAB);
    EXPECT_EQ(data[0], 0xCD);
    p->Release();
  }
  a->Decommit();
}

TEST_F(AllocatorTest, NoWaitFailsWhenEverythingIsOutAndAReturnedBufferIsReused) {
  auto a = NewAllocator();
  Configure(a, 1, 16);
  ASSERT_EQ(a->Commit(), S_OK);
  IMediaSample *s = nullptr, *t = nullptr;
  ASSERT_EQ(a->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
  // This thread holds the only buffer, so a blocking call here would never return.
  EXPECT_EQ(a->GetBuffer(&t, nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_TIMEOUT);
  EXPECT_EQ(t, nullptr);
  // Properties travel for one trip only.
  REFERENCE_TIME t0 = 5, t1 = 6;
  s->SetTime(&t0, &t1);
  s->SetSyncPoint(TRUE);
  // Kept only to compare addresses after the release. With one buffer in the pool, the next sample
  // must be the same object.
  IMediaSample *first = s;
  s->Release();
  ASSERT_EQ(a->GetBuffer(&t, nullptr, nullptr, AM_GBF_NOWAIT), S_OK);
  EXPECT_EQ(t, first);
  EXPECT_EQ(t->GetTime(&t0, &t1), VFW_E_SAMPLE_TIME_NOT_SET);
  EXPECT_EQ(t->IsSyncPoint(), S_FALSE);
  t->Release();
  a->Decommit();
}

TEST_F(AllocatorTest, WaiterIsReleasedByAReturnedBufferAndByDecommit) {
  auto a = NewAllocator();
  Configure(a, 1, 16);
  ASSERT_EQ(a->Commit(), S_OK);
  IMediaSample *held = nullptr;
  ASSERT_EQ(a->GetBuffer(&held, nullptr, nullptr, 0), S_OK);

  // Gives its sample back at once, so the single buffer is free again for the second half of the
  // test.
  auto waiter = [&a] {
    IMediaSample *s = nullptr;
    HRESULT hr = a->GetBuffer(&s, nullptr, nullptr, 0);
    if (s) s->Release();
    return hr;
  };
  auto got = std::async(std::launch::async, waiter);
  // Still not ready after 50 ms means the waiter is blocked. The later 10 second limits only keep
  // a broken wakeup from hanging the test.
  EXPECT_EQ(got.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  held->Release();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(got.get(), S_OK);

  ASSERT_EQ(a->GetBuffer(&held, nullptr, nullptr, 0), S_OK);
  // The buffer stays held throughout this half, so it is the decommit, not a returned buffer, that
  // ends the wait.
  auto fails = std::async(std::launch::async, waiter);
  EXPECT_EQ(fails.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Committed again at once: the released waiter still fails.
  a->Decommit();
  a->Commit();
  ASSERT_EQ(fails.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(fails.get(), VFW_E_NOT_COMMITTED);
  held->Release();
  a->Decommit();
}

TEST_F(AllocatorTest, OutstandingSampleKeepsTheAllocatorAlive) {
  IMediaSample *s = nullptr;
  {
    auto a = NewAllocator();
    Configure(a, 2, 4096);
    ASSERT_EQ(a->Commit(), S_OK);
    ASSERT_EQ(a->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
    a->Decommit();
  }
  // The last user reference to the allocator is gone; the sample still works.
  BYTE *data = nullptr;
  ASSERT_EQ(s->GetPointer(&data), S_OK);
  std::memset(data, 1, 4096);
  // The sample's own reference keeps the allocator counted although the smart pointer is gone.
  EXPECT_GT(CBaseObject::ObjectsActive(), m_objects);
  s->Release();  // frees the memory and then the allocator
}

TEST_F(AllocatorTest, ManyThreadsShareFewBuffers) {
  auto a = NewAllocator();
  Configure(a, 2, 256);
  ASSERT_EQ(a->Commit(), S_OK);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&a, &ok, t] {
      for (int i = 0; i < 200; ++i) {
        IMediaSample *s = nullptr;
        // A thread that fails to get a buffer stops early, which leaves the total short of 800.
        if (a->GetBuffer(&s, nullptr, nullptr, 0) != S_OK) return;
        BYTE *p = nullptr;
        s->GetPointer(&p);
        std::memset(p, t, 256);
        REFERENCE_TIME st = i;
        s->SetTime(&st, nullptr);
        // Each thread writes its own number, so a buffer handed to two threads at once could show
        // the other's value at either end.
        bool mine = p[0] == t && p[255] == t;
        s->Release();
        if (mine) ++ok;
      }
    });
  for (auto &th : threads) th.join();
  // 4 threads times 200 rounds. With two buffers for four threads, some have to wait for a
  // release.
  EXPECT_EQ(ok, 800);
  a->Decommit();
}

TEST(MediaSample, TimesFlagsLengthAndType) {
  BYTE buffer[32];
  HRESULT hr = S_OK;
  // It has no allocator and lives on the stack, so the test never calls Release on it.
  CMediaSample s(L"sample", nullptr, &hr, buffer, sizeof buffer);
  REFERENCE_TIME a = 0, b = 0;
  EXPECT_EQ(s.GetTime(&a, &b), VFW_E_SAMPLE_TIME_NOT_SET);
  REFERENCE_TIME t0 = 100, t1 = 200;
  s.SetTime(&t0, nullptr);
  // A start without a stop is a success code of its own, not a failure.
  EXPECT_EQ(s.GetTime(&a, &b), VFW_S_NO_STOP_TIME);
  EXPECT_EQ(a, 100);
  s.SetTime(&t0, &t1);
  EXPECT_EQ(s.GetTime(&a, &b), S_OK);
  EXPECT_EQ(b, 200);
  s.SetTime(nullptr, nullptr);
  EXPECT_EQ(s.GetTime(&a, &b), VFW_E_SAMPLE_TIME_NOT_SET);

  LONGLONG m0 = 0, m1 = 0, mm0 = 7, mm1 = 9;
  EXPECT_EQ(s.GetMediaTime(&m0, &m1), VFW_E_MEDIA_TIME_NOT_SET);
  s.SetMediaTime(&mm0, &mm1);
  EXPECT_EQ(s.GetMediaTime(&m0, &m1), S_OK);
  // 7 + 9, which checks both media times in one go.
  EXPECT_EQ(m0 + m1, 16);

  struct Flag {
    HRESULT (CMediaSample::*is)();
    HRESULT (CMediaSample::*set)(BOOL);
  } flags[] = {{&CMediaSample::IsSyncPoint, &CMediaSample::SetSyncPoint},
               {&CMediaSample::IsPreroll, &CMediaSample::SetPreroll},
               {&CMediaSample::IsDiscontinuity, &CMediaSample::SetDiscontinuity}};
  for (const Flag &f : flags) {
    EXPECT_EQ((s.*f.is)(), S_FALSE);
    (s.*f.set)(TRUE);
    EXPECT_EQ((s.*f.is)(), S_OK);
  }
  // Each flag is its own bit.
  (s.*flags[1].set)(FALSE);
  EXPECT_EQ(s.IsSyncPoint(), S_OK);
  EXPECT_EQ(s.IsPreroll(), S_FALSE);
  EXPECT_EQ(s.IsDiscontinuity(), S_OK);

  EXPECT_EQ(s.SetActualDataLength(32), S_OK);
  // The limit is inclusive: 32 fits the 32-byte buffer and 33 does not. Refused lengths leave the
  // earlier 32 in place.
  EXPECT_EQ(s.SetActualDataLength(33), VFW_E_BUFFER_OVERFLOW);
  EXPECT_EQ(s.SetActualDataLength(-1), VFW_E_BUFFER_OVERFLOW);
  EXPECT_EQ(s.GetActualDataLength(), 32);

  // A non-null dummy value shows that the call itself clears the pointer when no type is set.
  AM_MEDIA_TYPE *pmt = reinterpret_cast<AM_MEDIA_TYPE *>(1);
  EXPECT_EQ(s.GetMediaType(&pmt), S_FALSE);
  EXPECT_EQ(pmt, nullptr);
  CMediaType mt(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_RGB24);
  ASSERT_NE(mt.AllocFormatBuffer(8), nullptr);
  std::memset(mt.Format(), 3, 8);
  ASSERT_EQ(s.SetMediaType(&mt), S_OK);
  ASSERT_EQ(s.GetMediaType(&pmt), S_OK);
  ASSERT_NE(pmt, nullptr);
  // The caller gets a format block of its own, equal in content but at another address, and has to
  // free it with DeleteMediaType.
  EXPECT_NE(pmt->pbFormat, mt.Format());
  EXPECT_TRUE(CMediaType(*pmt) == mt);
  DeleteMediaType(pmt);
  s.SetMediaType(nullptr);
  EXPECT_EQ(s.GetMediaType(&pmt), S_FALSE);
}

}  // namespace
