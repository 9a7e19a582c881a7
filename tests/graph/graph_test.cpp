/*
 * Drives a filter graph from end to end: delivery to a sink, completion, stopping, seeking and
 * error events. A hand-driven source pushes samples and ends the stream on the calling thread, so
 * most steps are finished when the call returns and can be checked with a wait of zero. For seeks,
 * the source's output pin exposes a scripted seeking object that ends or flushes the stream inside
 * SetPositions. This makes the order of old and new stream events exact, which real streaming
 * threads could not promise.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "framework/graph.h"
#include "framework/modload.h"
#include "framework/seeking.h"
#include "io/sink.h"

namespace {

URVO_GUID(CLSID_TestPush, 0x7E57B05E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);

// Seeking whose SetPositions runs what the test gives it, standing in for
// a filter that flushes and restarts its stream inside the call.
class CScriptedSeeking : public CPosPassThru {
 public:
  CScriptedSeeking(LPUNKNOWN pOuter, IPin *pPin, HRESULT *phr) : CPosPassThru(L"scripted", pOuter, phr, pPin) {}
  // The positions are ignored; only the script counts. With no function set the seek just
  // succeeds.
  STDMETHODIMP SetPositions(LONGLONG *, DWORD, LONGLONG *, DWORD) override {
    if (m_fnSeek) m_fnSeek();
    return S_OK;
  }
  std::function<void()> m_fnSeek;
};

// An upstream whose output the test drives by hand: Push and End deliver
// on the calling thread.
class CPushFilter : public CBaseFilter {
 public:
  class CPin : public CBaseOutputPin {
   public:
    // The filter declares its lock before this pin, so the lock is built when the pin receives its
    // address.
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
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override {
      // Seeking is exposed only after Seeking() has been called; before that the pin answers as an
      // ordinary output pin.
      if (riid == IID_IMediaSeeking && m_pSeeking) return m_pSeeking->NonDelegatingQueryInterface(riid, ppv);
      return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
    }
    // Creates the object on first use, so phr matters on that call alone. The pin is its outer
    // object: references taken through its interfaces count on the pin, while the unique_ptr owns
    // the object itself.
    CScriptedSeeking *Seeking(HRESULT *phr) {
      if (!m_pSeeking) m_pSeeking = std::make_unique<CScriptedSeeking>(static_cast<IPin *>(this), this, phr);
      return m_pSeeking.get();
    }
    std::unique_ptr<CScriptedSeeking> m_pSeeking;
  };
  CPushFilter(HRESULT *phr) : CBaseFilter(L"push", nullptr, &m_csFilter, CLSID_TestPush, phr), m_Pin(this, phr) {}
  int GetPinCount() override { return 1; }
  CBasePin *GetPin(int n) override { return n == 0 ? &m_Pin : nullptr; }
  // Sends a one-byte sample that lasts one time unit, so Push(1, 10) covers 10 to 11. If ppType is
  // given, it receives the type the allocator attached to the buffer; the caller must free it with
  // DeleteMediaType, and it is null when nothing was attached.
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
    // The smart pointer drops the sample after delivery, on success and failure alike.
    return m_Pin.Deliver(s);
  }
  HRESULT End() { return m_Pin.DeliverEndOfStream(); }
  CCritSec m_csFilter;
  CPin m_Pin;
};

// Takes a counted reference to a newly created filter. The raw pointer stays usable for as long as
// this reference, or one held by the graph, exists.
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
  // Runs while a sample is being delivered, for one sample on the blocked thread below; the list
  // is read after that thread has been joined.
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
  // Both types are accepted by the sink, but the source offers YV12 alone.
  EXPECT_EQ(*sink->ConnectedType().Subtype(), MEDIASUBTYPE_YV12);

  ASSERT_EQ(graph->Run(), S_OK);
  FILTER_STATE state{};
  EXPECT_EQ(graph->GetState(&state), S_OK);
  EXPECT_EQ(state, State_Running);
  LONG code = 0;
  // A wait that runs out gives E_ABORT, which here means that the stream has not ended yet.
  EXPECT_EQ(graph->WaitForCompletion(0, &code), E_ABORT);

  // A type attached by the sink travels on the next buffer only.
  sink->AttachTypeToNextSample(rgb);
  AM_MEDIA_TYPE *first = nullptr, *second = nullptr;
  ASSERT_EQ(push->Push(1, 10, &first), S_OK);
  ASSERT_EQ(push->Push(2, 20, &second), S_OK);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->subtype, MEDIASUBTYPE_RGB32);
  DeleteMediaType(first);
  // Null because the first buffer used up the attached type.
  EXPECT_EQ(second, nullptr);

  // Refusal is the sink's answer to Receive.
  sink->SetReceiveResult(S_FALSE);
  // The refused sample does not reach the callback, which is why 3 is absent from the expected
  // list further down.
  EXPECT_EQ(push->Push(3, 30), S_FALSE);
  sink->SetReceiveResult(S_OK);

  // A blocked sink holds the deliverer until the graph stops it.
  sink->SetBlocking(true);
  // Needs a thread of its own, since Push does not return while the sink blocks.
  std::thread blocked([&] { push->Push(4, 40); });
  EXPECT_TRUE(sink->WaitBlocked(10000));
  // Lifting the block lets the waiting delivery finish normally, so sample 4 is still seen.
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

// What a sink reports while a seek is passed on, and whether the graph
// then counts the stream as complete.
struct SeekRaceCase {
  const char *name;
  // Read from left to right, one action for each character, all within a single SetPositions call.
  const char *script;  // E: the sink's stream ends; F: the sink is flushed
  bool complete;
};

class SeekRaceTest : public ::testing::TestWithParam<SeekRaceCase> {};

TEST_P(SeekRaceTest, OnlyAnEndThatOutlivesTheSeeksFlushCompletesTheNewRun) {
  CComPtr<IGraphControl> graph;
  ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphControl,
                             reinterpret_cast<void **>(&graph)),
            S_OK);
  HRESULT hr = S_OK;
  auto *push = new CPushFilter(&hr);
  auto pushFilter = AsFilter(push);
  auto *sink = static_cast<CSinkFilter *>(CSinkFilter::CreateInstance(nullptr, &hr));
  auto sinkFilter = AsFilter(sink);
  ASSERT_EQ(graph->AddFilter(pushFilter, L"push"), S_OK);
  ASSERT_EQ(graph->AddFilter(sinkFilter, L"sink"), S_OK);
  ASSERT_EQ(graph->Connect(push->GetPin(0), sink->GetPin(0)), S_OK);
  // Runs inside the graph's own seek. For "EFE" the old stream ends, a flush wipes that end out,
  // and the new stream ends again before SetPositions returns.
  push->m_Pin.Seeking(&hr)->m_fnSeek = [&] {
    for (const char *c = GetParam().script; *c; ++c) {
      if (*c == 'E') {
        EXPECT_EQ(push->End(), S_OK);
      } else {
        EXPECT_EQ(push->m_Pin.DeliverBeginFlush(), S_OK);
        EXPECT_EQ(push->m_Pin.DeliverEndFlush(), S_OK);
      }
    }
  };
  CComPtr<IMediaSeeking> seeking;
  ASSERT_EQ(graph->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&seeking)), S_OK);

  ASSERT_EQ(graph->Run(), S_OK);
  ASSERT_EQ(push->Push(1, 0), S_OK);
  LONGLONG pos = 0;
  ASSERT_EQ(seeking->SetPositions(&pos, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
  LONG code = 0;
  // No waiting is needed, because the script has run to its end by now. An end that was flushed
  // away must give E_ABORT, and one that still stands gives S_OK.
  EXPECT_EQ(graph->WaitForCompletion(0, &code), GetParam().complete ? S_OK : E_ABORT);
  if (!GetParam().complete) {
    // The new stream's own end still counts.
    ASSERT_EQ(push->End(), S_OK);
    EXPECT_EQ(graph->WaitForCompletion(10000, &code), S_OK);
  }
  EXPECT_EQ(code, EC_COMPLETE);
  EXPECT_EQ(graph->Stop(), S_OK);
}

// What counts is whether an E has no F after it: "EF" and "F" leave the run open, while "FE",
// "EFE" and "E" complete it. The name of each case becomes part of the test's name.
INSTANTIATE_TEST_SUITE_P(Graph, SeekRaceTest,
                         ::testing::Values(SeekRaceCase{"OldStreamsEndFlushedAway", "EF", false},
                                           SeekRaceCase{"NewStreamEndedWithinTheSeek", "FE", true},
                                           SeekRaceCase{"OldEndFlushedNewEndWithin", "EFE", true},
                                           SeekRaceCase{"EndedAndNotRestarted", "E", true},
                                           SeekRaceCase{"FlushedOnly", "F", false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Graph, ErrorAbortEndsTheWaitWithItsResult) {
  CComPtr<IGraphControl> graph;
  ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphControl,
                             reinterpret_cast<void **>(&graph)),
            S_OK);
  CComPtr<IMediaEventSink> events;
  ASSERT_EQ(graph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void **>(&events)), S_OK);
  ASSERT_EQ(graph->Run(), S_OK);
  // Sent from a second thread, so the event may arrive before the wait starts or during it; both
  // must end the wait.
  std::thread t([&] { events->Notify(EC_ERRORABORT, E_OUTOFMEMORY, 0); });
  LONG code = 0;
  // The wait itself succeeds even though the graph failed; the event code tells an abort from a
  // normal end, and the error is fetched separately.
  EXPECT_EQ(graph->WaitForCompletion(10000, &code), S_OK);
  t.join();
  EXPECT_EQ(code, EC_ERRORABORT);
  HRESULT err = S_OK;
  EXPECT_EQ(graph->GetErrorResult(&err), S_OK);
  // The result is the first parameter that was passed with the event.
  EXPECT_EQ(err, E_OUTOFMEMORY);
  EXPECT_EQ(graph->Stop(), S_OK);
}

}  // namespace
