/*
 * Runs a small transform filter between a test source and a test sink and checks how the base
 * transform connects, streams, flushes and stops. The fixture builds the three filters, connects
 * them from the source down and starts them from the sink up. Send then pushes one sample from the
 * source pin on the test's own thread, so its result is what the transform and sink returned, and
 * the sink's records can be read straight afterwards. The sink lends an allocator that can attach
 * a new media type to a buffer, which lets downstream change the format while streaming.
 */
#include <gtest/gtest.h>

#include "framework/transfrm.h"
#include "tests/framework/testfilters.h"

using namespace fwtest;

namespace {

// Adds one to every byte; returns S_FALSE for samples whose first byte is
// 0xFF; records the media type it finds on each output sample.
class CAddOne : public CTransformFilter {
 public:
  CAddOne() : CTransformFilter(L"add one", nullptr, GUID_NULL) {}

  HRESULT CheckInputType(const CMediaType *mt) override {
    return *mt->Subtype() == MEDIASUBTYPE_YV12 ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  // RGB24 is accepted here although GetMediaType lists RGB32 alone, so it can be reached only when
  // the other side proposes it.
  HRESULT CheckTransform(const CMediaType *in, const CMediaType *out) override {
    if (*in->Subtype() != MEDIASUBTYPE_YV12) return VFW_E_TYPE_NOT_ACCEPTED;
    return (*out->Subtype() == MEDIASUBTYPE_RGB32 || *out->Subtype() == MEDIASUBTYPE_RGB24) ? S_OK
                                                                                             : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT GetMediaType(int i, CMediaType *mt) override {
    if (i < 0) return E_INVALIDARG;
    if (i > 0) return VFW_S_NO_MORE_ITEMS;
    *mt = VideoType(MEDIASUBTYPE_RGB32);
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator *a, ALLOCATOR_PROPERTIES *p) override {
    // Output buffers are asked for at 64 bytes, far below the 1024 of the source, so that a full
    // input sample fails the size check in Transform.
    ALLOCATOR_PROPERTIES want{2, 64, p->cbAlign, 0}, act{};
    return a->SetProperties(&want, &act);
  }
  HRESULT SetMediaType(PIN_DIRECTION dir, const CMediaType *mt) override {
    (dir == PINDIR_INPUT ? m_in : m_out) = *mt;
    return S_OK;
  }
  HRESULT StartStreaming() override {
    ++m_starts;
    return S_OK;
  }
  HRESULT StopStreaming() override {
    ++m_stops;
    return S_OK;
  }
  // A type attached to the output sample is taken in before the data is looked at, so it is kept
  // even if the sample is then dropped or fails.
  HRESULT Transform(IMediaSample *in, IMediaSample *out) override {
    BYTE *src = nullptr, *dst = nullptr;
    in->GetPointer(&src);
    out->GetPointer(&dst);
    AM_MEDIA_TYPE *pmt = nullptr;
    // S_OK means that a type is attached; without one the sample answers S_FALSE. The structure
    // belongs to the caller, so it is copied and then freed.
    if (out->GetMediaType(&pmt) == S_OK) {
      m_out = CMediaType(*pmt);
      DeleteMediaType(pmt);
      ++m_typeChanges;
    }
    LONG n = in->GetActualDataLength();
    if (n > out->GetSize()) return E_FAIL;
    // The length is tested first so that an empty sample is not read. S_FALSE drops the sample
    // without stopping the stream.
    if (n > 0 && src[0] == 0xFF) return S_FALSE;
    // The sum is cut to a byte, so 0xFF after the first position wraps to 0.
    for (LONG i = 0; i < n; ++i) dst[i] = BYTE(src[i] + 1);
    out->SetActualDataLength(n);
    return S_OK;
  }

  CMediaType m_in, m_out;
  int m_starts = 0, m_stops = 0, m_typeChanges = 0;
};

// An allocator that puts a new type on the next sample it hands out, as a
// renderer does when it wants a different format.
class CTypeChangingAllocator : public CMemAllocator {
 public:
  CTypeChangingAllocator() : CMemAllocator(L"type changing", nullptr, nullptr) {}
  // The type goes on after the base class has handed out a sample, and is then cleared, so one
  // buffer carries it and the next does not.
  STDMETHODIMP GetBuffer(IMediaSample **pp, REFERENCE_TIME *s, REFERENCE_TIME *e, DWORD f) override {
    HRESULT hr = CMemAllocator::GetBuffer(pp, s, e, f);
    if (hr == S_OK && m_pending.IsValid()) {
      (*pp)->SetMediaType(&m_pending);
      m_pending = CMediaType();
    }
    return hr;
  }
  CMediaType m_pending;
};

class CTypeChangingSinkPin : public CSinkPin {
 public:
  using CSinkPin::CSinkPin;
  // Installs the special allocator before the base class looks for one. The reference added here
  // is the one held by m_pAllocator; later calls find it set and lend the same object again.
  STDMETHODIMP GetAllocator(IMemAllocator **pp) override {
    if (!m_pAllocator) {
      auto *a = new CTypeChangingAllocator;
      a->NonDelegatingAddRef();
      m_pAllocator = a;
      m_pTypeAllocator = a;
    }
    return CSinkPin::GetAllocator(pp);
  }
  // Borrowed: valid just as long as the pin keeps its allocator.
  CTypeChangingAllocator *m_pTypeAllocator = nullptr;
};

class CTypeChangingSink : public CBaseFilter {
 public:
  explicit CTypeChangingSink(CallLog *log)
      : CBaseFilter(L"sink", nullptr, &m_csFilter, GUID_NULL), m_pin(this, &m_csFilter, nullptr, log) {}
  int GetPinCount() override { return 1; }
  CBasePin *GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
  CCritSec m_csFilter;
  CTypeChangingSinkPin m_pin;
};

class TransformTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Counted before the filters exist, so TearDown can tell whether all of them were destroyed.
    m_objects = CBaseObject::ObjectsActive();
    src = new CSourceFilter(&log);
    xf = new CAddOne;
    sink = new CTypeChangingSink(&log);
    src->NonDelegatingAddRef();
    xf->NonDelegatingAddRef();
    sink->NonDelegatingAddRef();
    src->Pin()->m_offered = {VideoType(MEDIASUBTYPE_YV12)};
  }
  void TearDown() override {
    for (CBaseFilter *f : {static_cast<CBaseFilter *>(src), static_cast<CBaseFilter *>(xf),
                           static_cast<CBaseFilter *>(sink)}) {
      // Stopping comes first because pins of a running filter refuse to disconnect. The inner loop
      // ends at the first index for which GetPin returns null.
      f->Stop();
      for (int i = 0; f->GetPin(i); ++i) f->GetPin(i)->Disconnect();
    }
    src->NonDelegatingRelease();
    xf->NonDelegatingRelease();
    sink->NonDelegatingRelease();
    EXPECT_EQ(CBaseObject::ObjectsActive(), m_objects);
  }
  // The order matters: the transform's output has no type to offer until its input is connected.
  void ConnectAll() {
    ASSERT_EQ(src->Pin()->Connect(xf->GetPin(0), nullptr), S_OK);
    ASSERT_EQ(xf->GetPin(1)->Connect(&sink->m_pin, nullptr), S_OK);
  }
  // Started from the sink upwards, so that whatever receives is ready before the source runs.
  void RunAll() {
    ASSERT_EQ(sink->Run(0), S_OK);
    ASSERT_EQ(xf->Run(0), S_OK);
    ASSERT_EQ(src->Run(0), S_OK);
  }
  // Sends the bytes first, 10, 20 with a length of 100 time units. For a start of 1000 the stop is
  // 1100 and the media times, if wanted, are 10 and 11. Failing to get a buffer is returned in the
  // same way as a failed delivery.
  HRESULT Send(BYTE first, REFERENCE_TIME start, bool sync, bool preroll, bool disc, bool mediaTime) {
    IMediaSample *s = nullptr;
    HRESULT hr = src->Pin()->GetDeliveryBuffer(&s, nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    BYTE *p = nullptr;
    s->GetPointer(&p);
    p[0] = first;
    p[1] = 10;
    p[2] = 20;
    s->SetActualDataLength(3);
    REFERENCE_TIME stop = start + 100;
    s->SetTime(&start, &stop);
    s->SetSyncPoint(sync);
    s->SetPreroll(preroll);
    s->SetDiscontinuity(disc);
    LONGLONG m0 = start / 100, m1 = m0 + 1;
    if (mediaTime) s->SetMediaTime(&m0, &m1);
    hr = src->Pin()->Deliver(s);
    // Released whatever Deliver returned; the sink copies the bytes or takes its own reference.
    s->Release();
    return hr;
  }

  CallLog log;
  CSourceFilter *src = nullptr;
  CAddOne *xf = nullptr;
  CTypeChangingSink *sink = nullptr;
  long m_objects = 0;
};

TEST_F(TransformTest, PinsAreNamedAndTheOutputWaitsForTheInput) {
  IPin *in = nullptr, *out = nullptr;
  ASSERT_EQ(xf->FindPin(L"XForm In", &in), S_OK);
  ASSERT_EQ(xf->FindPin(L"XForm Out", &out), S_OK);
  EXPECT_EQ(in, static_cast<IPin *>(xf->m_pInput));
  EXPECT_EQ(out, static_cast<IPin *>(xf->m_pOutput));
  EXPECT_EQ(xf->GetPinCount(), 2);
  EXPECT_EQ(xf->GetPin(2), nullptr);
  CMediaType rgb = VideoType(MEDIASUBTYPE_RGB32);
  // A given type and an open search fail differently while the input is unconnected: the first
  // with E_UNEXPECTED, the second because no type could be found.
  EXPECT_EQ(out->Connect(&sink->m_pin, &rgb), E_UNEXPECTED);
  EXPECT_EQ(out->Connect(&sink->m_pin, nullptr), VFW_E_NO_ACCEPTABLE_TYPES);  // offers nothing yet
  EXPECT_FALSE(xf->m_pOutput->IsConnected());
  // The input refuses what CheckInputType refuses.
  src->Pin()->m_accepted = {rgb};
  EXPECT_EQ(src->Pin()->Connect(in, &rgb), VFW_E_TYPE_NOT_ACCEPTED);
  // FindPin returned counted references, which would otherwise show up as leaked objects in
  // TearDown.
  in->Release();
  out->Release();

  ConnectAll();
  EXPECT_EQ(*xf->m_in.Subtype(), MEDIASUBTYPE_YV12);
  EXPECT_EQ(*xf->m_out.Subtype(), MEDIASUBTYPE_RGB32);
  // The sink proposes its preferred RGB24 first, which the transform does
  // not offer but accepts.
  xf->GetPin(1)->Disconnect();
  sink->m_pin.Disconnect();
  sink->m_pin.m_preferred = {VideoType(MEDIASUBTYPE_RGB24)};
  ASSERT_EQ(xf->GetPin(1)->Connect(&sink->m_pin, nullptr), S_OK);
  EXPECT_EQ(*xf->m_out.Subtype(), MEDIASUBTYPE_RGB24);
}

TEST_F(TransformTest, ReceiveTransformsCopiesPropertiesAndDropsOnSFalse) {
  ConnectAll();
  RunAll();
  EXPECT_EQ(xf->m_starts, 1);
  ASSERT_EQ(Send(1, 1000, true, false, true, true), S_OK);
  ASSERT_EQ(Send(0xFF, 2000, true, false, false, false), S_OK);  // dropped, no error
  ASSERT_EQ(Send(5, 3000, false, true, false, false), S_OK);
  auto got = sink->m_pin.TakeReceived();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, (std::vector<BYTE>{2, 11, 21}));
  EXPECT_EQ(got[0].start, 1000);
  EXPECT_EQ(got[0].stop, 1100);
  EXPECT_TRUE(got[0].sync);
  EXPECT_TRUE(got[0].discontinuity);
  EXPECT_FALSE(got[0].preroll);
  EXPECT_EQ(got[1].data, (std::vector<BYTE>{6, 11, 21}));
  EXPECT_EQ(got[1].start, 3000);
  EXPECT_FALSE(got[1].sync);
  EXPECT_TRUE(got[1].preroll);
  // The sample after a dropped one is marked as following a gap.
  EXPECT_TRUE(got[1].discontinuity);

  ASSERT_EQ(src->Pin()->DeliverEndOfStream(), S_OK);
  EXPECT_EQ(sink->m_pin.m_endOfStream, 1);
  ASSERT_EQ(src->Pin()->DeliverBeginFlush(), S_OK);
  EXPECT_EQ(sink->m_pin.m_beginFlush, 1);
  // Between begin and end of the flush a sample is refused with S_FALSE, which is not an error
  // code.
  EXPECT_EQ(Send(1, 4000, true, false, false, false), S_FALSE);
  ASSERT_EQ(src->Pin()->DeliverEndFlush(), S_OK);
  EXPECT_EQ(sink->m_pin.m_endFlush, 1);
  ASSERT_EQ(src->Pin()->DeliverNewSegment(10, 20, 1.0), S_OK);
  EXPECT_EQ(sink->m_pin.CurrentStopTime(), 20);

  ASSERT_EQ(xf->Stop(), S_OK);
  EXPECT_EQ(xf->m_stops, 1);
  // The source was not stopped; the refusal comes from the allocator it shares with the
  // transform's input, which was decommitted when the transform stopped.
  EXPECT_EQ(Send(1, 5000, true, false, false, false), VFW_E_NOT_COMMITTED);
}

TEST_F(TransformTest, ATypeAttachedByDownstreamReachesTransform) {
  ConnectAll();
  RunAll();
  ASSERT_NE(sink->m_pin.m_pTypeAllocator, nullptr);
  // The fill of 9 gives the format block a content of its own, so the comparison below shows that
  // the whole type arrived and not just the subtype.
  sink->m_pin.m_pTypeAllocator->m_pending = VideoType(MEDIASUBTYPE_RGB24, 9);
  ASSERT_EQ(Send(1, 0, true, false, false, false), S_OK);
  ASSERT_EQ(Send(2, 100, true, false, false, false), S_OK);
  EXPECT_EQ(xf->m_typeChanges, 1);  // only the sample that carried it
  EXPECT_TRUE(xf->m_out == VideoType(MEDIASUBTYPE_RGB24, 9));
  EXPECT_EQ(sink->m_pin.TakeReceived().size(), 2u);
}

TEST_F(TransformTest, AFailingTransformFailsTheSampleUpstream) {
  ConnectAll();
  RunAll();
  IMediaSample *s = nullptr;
  ASSERT_EQ(src->Pin()->GetDeliveryBuffer(&s, nullptr, nullptr, 0), S_OK);
  // The input buffer holds at least 1024 bytes and the output was asked for at 64, so Transform
  // returns E_FAIL, which has to reach the source unchanged.
  s->SetActualDataLength(s->GetSize());  // larger than the output buffer
  EXPECT_EQ(src->Pin()->Deliver(s), E_FAIL);
  s->Release();
  EXPECT_TRUE(sink->m_pin.TakeReceived().empty());
  // A stopped transform refuses samples.
  xf->Stop();
  // Asked not to wait, so the call cannot block for a free buffer.
  ASSERT_EQ(src->Pin()->GetDeliveryBuffer(&s, nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_NOT_COMMITTED);
}

}  // namespace
