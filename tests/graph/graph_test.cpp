#include <gtest/gtest.h>

#include <thread>

#include "framework/graph.h"
#include "framework/modload.h"
#include "io/sink.h"

namespace {

URVO_GUID(CLSID_TestPush, 0x7E57B05E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);

// An upstream whose output the test drives by hand: Push and End deliver
// on the calling thread.
class CPushFilter : public CBaseFilter {
 public:
  class CPin : public CBaseOutputPin {
   public:
    CPin(CPushFilter *f, HRESULT *phr) : CBaseOutputPin(L"push", f, &f->m_csFilter, phr, L"Out") {}
    HRESULT CheckMediaType(const CMediaType *pmt) override {
      return *pmt->Type() == MEDIATYPE_Video ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    HRESULT GetMediaType(int i, CMediaType *pmt) override {
      if (i > 0) return VFW_S_NO_MORE_ITEMS;
      pmt->InitMediaType();
      pmt->SetType(&MEDIATYPE_Video);
      pmt->SetSubtype(&MEDIASUBTYPE_YV12);
      return S_OK;
    }
    HRESULT DecideBufferSize(IMemAllocator *a, ALLOCATOR_PROPERTIES *) override {
      ALLOCATOR_PROPERTIES want{2, 1000, 1, 0}, got{};
      return a->SetProperties(&want, &got);
    }
  };
  CPushFilter(HRESULT *phr) : CBaseFilter(L"push", nullptr, &m_csFilter, CLSID_TestPush, phr), m_Pin(this, phr) {}
  int GetPinCount() override { return 1; }
  CBasePin *GetPin(int n) override { return n == 0 ? &m_Pin : nullptr; }
  HRESULT Push(BYTE value, REFERENCE_TIME t, AM_MEDIA_TYPE **ppType = nullptr) {
    CComPtr<IMediaSample> s;
    HRESULT hr = m_Pin.GetDeliveryBuffer(&s, nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    if (ppType) s->GetMediaType(ppType);
    BYTE *p = nullptr;
    s->GetPointer(&p);
    p[0] = value;
    s->SetActualDataLength(1);
    REFERENCE_TIME e = t + 1;
    s->SetTime(&t, &e);
    return m_Pin.Deliver(s);
  }
  HRESULT End() { return m_Pin.DeliverEndOfStream(); }
  CCritSec m_csFilter;
  CPin m_Pin;
};

template <class T>
CComPtr<IBaseFilter> AsFilter(T *p) {
  CComPtr<IBaseFilter> f;
  p->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void **>(&f));
  return f;
}

TEST(Graph, PushedSamplesReachTheSinkAndCompletionIsSignalled) {
  CComPtr<IGraphControl> graph;
  ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphControl,
                             reinterpret_cast<void **>(&graph)),
            S_OK);
  HRESULT hr = S_OK;
  auto *push = new CPushFilter(&hr);
  auto pushFilter = AsFilter(push);
  auto *sink = static_cast<CSinkFilter *>(CSinkFilter::CreateInstance(nullptr, &hr));
  auto sinkFilter = AsFilter(sink);
  std::vector<std::pair<BYTE, REFERENCE_TIME>> seen;
  sink->SetSampleCallback([&](const SINK_SAMPLE &s) {
    EXPECT_EQ(s.hrTime, S_OK);
    seen.emplace_back(s.pData[0], s.tStart);
    return S_OK;
  });
  CMediaType yv12(&MEDIATYPE_Video);
  yv12.SetSubtype(&MEDIASUBTYPE_YV12);
  CMediaType rgb(&MEDIATYPE_Video);
  rgb.SetSubtype(&MEDIASUBTYPE_RGB32);
  sink->SetAcceptedTypes({yv12, rgb});

  ASSERT_EQ(graph->AddFilter(pushFilter, L"push"), S_OK);
  ASSERT_EQ(graph->AddFilter(sinkFilter, L"sink"), S_OK);
  ASSERT_EQ(graph->Connect(push->GetPin(0), sink->GetPin(0)), S_OK);
  EXPECT_EQ(*sink->ConnectedType().Subtype(), MEDIASUBTYPE_YV12);

  ASSERT_EQ(graph->Run(), S_OK);
  FILTER_STATE state{};
  EXPECT_EQ(graph->GetState(&state), S_OK);
  EXPECT_EQ(state, State_Running);
  LONG code = 0;
  EXPECT_EQ(graph->WaitForCompletion(0, &code), E_ABORT);

  // A type attached by the sink travels on the next buffer only.
  sink->AttachTypeToNextSample(rgb);
  AM_MEDIA_TYPE *first = nullptr, *second = nullptr;
  ASSERT_EQ(push->Push(1, 10, &first), S_OK);
  ASSERT_EQ(push->Push(2, 20, &second), S_OK);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->subtype, MEDIASUBTYPE_RGB32);
  DeleteMediaType(first);
  EXPECT_EQ(second, nullptr);

  // Refusal is the sink's answer to Receive.
  sink->SetReceiveResult(S_FALSE);
  EXPECT_EQ(push->Push(3, 30), S_FALSE);
  sink->SetReceiveResult(S_OK);

  // A blocked sink holds the deliverer until the graph stops it.
  sink->SetBlocking(true);
  std::thread blocked([&] { push->Push(4, 40); });
  EXPECT_TRUE(sink->WaitBlocked(10000));
  sink->SetBlocking(false);
  blocked.join();

  ASSERT_EQ(push->End(), S_OK);
  EXPECT_TRUE(sink->WaitEndOfStream(10000));
  ASSERT_EQ(graph->WaitForCompletion(10000, &code), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
  EXPECT_EQ(seen, (std::vector<std::pair<BYTE, REFERENCE_TIME>>{{1, 10}, {2, 20}, {4, 40}}));

  ASSERT_EQ(graph->Stop(), S_OK);
  EXPECT_EQ(graph->WaitForCompletion(0, &code), E_ABORT) << "completion is forgotten on stop";
  EXPECT_FALSE(sink->IsEndOfStream());
}

TEST(Graph, ErrorAbortEndsTheWaitWithItsResult) {
  CComPtr<IGraphControl> graph;
  ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphControl,
                             reinterpret_cast<void **>(&graph)),
            S_OK);
  CComPtr<IMediaEventSink> events;
  ASSERT_EQ(graph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void **>(&events)), S_OK);
  ASSERT_EQ(graph->Run(), S_OK);
  std::thread t([&] { events->Notify(EC_ERRORABORT, E_OUTOFMEMORY, 0); });
  LONG code = 0;
  EXPECT_EQ(graph->WaitForCompletion(10000, &code), S_OK);
  t.join();
  EXPECT_EQ(code, EC_ERRORABORT);
  HRESULT err = S_OK;
  EXPECT_EQ(graph->GetErrorResult(&err), S_OK);
  EXPECT_EQ(err, E_OUTOFMEMORY);
  EXPECT_EQ(graph->Stop(), S_OK);
}

}  // namespace
