/*
 * Connects a source filter to a sink filter and checks the protocol between their pins. The
 * fixture builds both filters around one call log, and the tests set fields on the pins to choose
 * offered types, lent allocators or forced failures. Connecting settles a media type and then an
 * allocator; activating the filters commits that allocator, after which samples, flushes and the
 * end of stream travel from output to input. Tests drain the log between phases, so each
 * comparison covers just the hooks run since the last one. Teardown undoes all of it and checks
 * that no object is left alive.
 */
#include <gtest/gtest.h>

#include <future>

#include "tests/framework/testfilters.h"

using namespace fwtest;

namespace {

// Holds one reference to a newly made object for the test's life.
template <class T>
class Owned {
 public:
  template <class... A>
  explicit Owned(A &&...a) : m_p(new T(std::forward<A>(a)...)) {
    // Takes the object's own count, not that of an outer object. The destructor's matching release
    // is what lets the object go, so it is never deleted directly.
    m_p->NonDelegatingAddRef();
  }
  ~Owned() { m_p->NonDelegatingRelease(); }
  // A copy would release the one reference twice.
  Owned(const Owned &) = delete;
  Owned &operator=(const Owned &) = delete;
  T *operator->() const { return m_p; }
  T *get() const { return m_p; }

 private:
  T *m_p;
};

// Gives each test a fresh, unconnected pair of stopped filters, with shortcuts to their pins.
class FilterTest : public ::testing::Test {
 public:
  void SetUp() override {
    m_objects = CBaseObject::ObjectsActive();
    src = std::make_unique<Owned<CSourceFilter>>(&log);
    sink = std::make_unique<Owned<CSinkFilter>>(&log);
    Out()->m_offered = {VideoType(MEDIASUBTYPE_YV12), VideoType(MEDIASUBTYPE_RGB32)};
    // RGB24 is accepted but not offered, so a connection in RGB24 can only come from the
    // receiver's preference or from a type the caller gives.
    Out()->m_accepted = {VideoType(MEDIASUBTYPE_RGB24)};
  }
  // The order matters: pins refuse to disconnect unless stopped, and samples kept by the sink
  // would hold objects alive past the final count.
  void TearDown() override {
    (*src)->Stop();
    (*sink)->Stop();
    Out()->Disconnect();
    In()->Disconnect();
    In()->ReleaseHeld();
    src.reset();
    sink.reset();
    EXPECT_EQ(CBaseObject::ObjectsActive(), m_objects);
  }
  CSourcePin *Out() { return (*src)->Pin(); }
  CSinkPin *In() { return (*sink)->Pin(); }
  // The output pin drives the connection; the input pin is only ever the one being asked.
  HRESULT Connect(const AM_MEDIA_TYPE *pmt = nullptr) { return Out()->Connect(In(), pmt); }
  // Checks the output pin's allocator and input pin pointers as well, since a failed attempt may
  // have got far enough to set them.
  void ExpectUnconnected() {
    EXPECT_FALSE(Out()->IsConnected());
    EXPECT_FALSE(In()->IsConnected());
    EXPECT_EQ(Out()->m_pAllocator, nullptr);
    EXPECT_EQ(Out()->m_pInputPin, nullptr);
  }
  // Pushes one 10-byte sample through the connection as a streaming thread would. It can block
  // while all buffers are out, and it returns the first failure or whatever delivery answered.
  HRESULT Send(REFERENCE_TIME start, BYTE fill, bool sync = false, bool disc = false) {
    IMediaSample *s = nullptr;
    HRESULT hr = Out()->GetDeliveryBuffer(&s, nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    BYTE *p = nullptr;
    s->GetPointer(&p);
    std::memset(p, fill, 10);
    s->SetActualDataLength(10);
    // Reference times count 100 ns units, so each sample lasts 40 ms.
    REFERENCE_TIME stop = start + 400000;
    s->SetTime(&start, &stop);
    s->SetSyncPoint(sync);
    s->SetDiscontinuity(disc);
    hr = Out()->Deliver(s);
    // Drops the sender's reference whatever delivery returned; a sink that wants to keep the
    // sample needs its own.
    s->Release();
    return hr;
  }

  // Declared before the filters that point to it, so it is destroyed after them.
  CallLog log;
  std::unique_ptr<Owned<CSourceFilter>> src;
  std::unique_ptr<Owned<CSinkFilter>> sink;
  long m_objects = 0;
};

TEST_F(FilterTest, ReceiversPreferredTypeComesFirstAndHooksRunInProtocolOrder) {
  In()->m_preferred = {VideoType(MEDIASUBTYPE_RGB24, 7)};
  ASSERT_EQ(Connect(), S_OK);
  EXPECT_EQ(*Out()->CurrentMediaType().Subtype(), MEDIASUBTYPE_RGB24);
  EXPECT_TRUE(Out()->CurrentMediaType() == In()->CurrentMediaType());
  // The receiver is told the type and completes first; only then does the output pin set its own
  // type and complete.
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"in.CheckConnect", "in.SetMediaType", "in.CompleteConnect",
                                                  "out.SetMediaType", "out.CompleteConnect"}));
  AM_MEDIA_TYPE mt{};
  ASSERT_EQ(In()->ConnectionMediaType(&mt), S_OK);
  EXPECT_TRUE(CMediaType(mt) == VideoType(MEDIASUBTYPE_RGB24, 7));
  FreeMediaType(mt);
  CComPtr<IPin> peer;
  ASSERT_EQ(In()->ConnectedTo(&peer), S_OK);
  EXPECT_EQ(peer.get(), static_cast<IPin *>(Out()));

  EXPECT_EQ(Connect(), VFW_E_ALREADY_CONNECTED);
  EXPECT_EQ(In()->ReceiveConnection(Out(), &mt), VFW_E_ALREADY_CONNECTED);

  // Without a preference of the receiver, our own list is walked in order;
  // the receiver refuses YV12 here, so RGB32 is agreed.
  ASSERT_EQ(Out()->Disconnect(), S_OK);
  ASSERT_EQ(In()->Disconnect(), S_OK);
  EXPECT_EQ(In()->Disconnect(), S_FALSE);
  In()->m_preferred.clear();
  // Subtypes are now limited to RGB32. The offered list starts with YV12, so the first attempt is
  // refused and the second one succeeds.
  In()->m_acceptSubtypes = {MEDIASUBTYPE_RGB32};
  ASSERT_EQ(Connect(), S_OK);
  EXPECT_EQ(*In()->CurrentMediaType().Subtype(), MEDIASUBTYPE_RGB32);
}

// Each row breaks one thing, tries to connect and expects both the right error and two unconnected
// pins. Since the pair is reused from row to row, anything left behind by one failure would also
// disturb the next.
TEST_F(FilterTest, GivenTypesAndFailedConnectionsLeaveBothPinsClean) {
  struct Case {
    const char *what;
    std::function<void(FilterTest *)> setup;
    std::function<CMediaType()> type;  // empty: no type given
    HRESULT expected;
  } cases[] = {
      {"full type only", [](FilterTest *t) { t->In()->m_acceptSubtypes = {MEDIASUBTYPE_YV12}; },
       [] { return VideoType(MEDIASUBTYPE_RGB32); }, VFW_E_TYPE_NOT_ACCEPTED},
      {"nothing acceptable", [](FilterTest *t) { t->In()->m_acceptSubtypes.clear(); }, nullptr,
       VFW_E_NO_ACCEPTABLE_TYPES},
      {"partial type with no match", [](FilterTest *) {},
       [] {
         CMediaType mt(&MEDIATYPE_Audio);
         return mt;
       },
       VFW_E_NO_ACCEPTABLE_TYPES},
      // A failure other than a type refusal is what the caller hears.
      {"receiver fails late", [](FilterTest *t) { t->In()->m_completeResult = E_ACCESSDENIED; }, nullptr,
       E_ACCESSDENIED},
      {"allocator sizing fails", [](FilterTest *t) { t->Out()->m_sizeResult = E_OUTOFMEMORY; }, nullptr,
       E_OUTOFMEMORY},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.setup(this);
    HRESULT hr;
    // A row with nullptr has an empty function here, which stands for connecting without a type.
    if (c.type) {
      CMediaType mt = c.type();
      hr = Connect(&mt);
    } else {
      hr = Connect();
    }
    EXPECT_EQ(hr, c.expected);
    ExpectUnconnected();
    // Restore the defaults for the next case.
    In()->m_acceptSubtypes = {MEDIASUBTYPE_YV12, MEDIASUBTYPE_RGB24, MEDIASUBTYPE_RGB32};
    In()->m_completeResult = S_OK;
    Out()->m_sizeResult = S_OK;
  }
  // A full type the receiver takes is used as given; a partial one picks
  // the first offered type that fits it.
  CMediaType rgb24 = VideoType(MEDIASUBTYPE_RGB24, 3);
  ASSERT_EQ(Connect(&rgb24), S_OK);
  EXPECT_TRUE(In()->CurrentMediaType() == rgb24);
  Out()->Disconnect();
  In()->Disconnect();
  // Only major type and subtype are set. The offered YV12 does not match and is passed over, and
  // RGB32 is taken.
  CMediaType partial(&MEDIATYPE_Video);
  partial.SetSubtype(&MEDIASUBTYPE_RGB32);
  ASSERT_EQ(Connect(&partial), S_OK);
  EXPECT_EQ(*In()->CurrentMediaType().Subtype(), MEDIASUBTYPE_RGB32);
}

TEST_F(FilterTest, DirectionAndStateAreChecked) {
  // Output to output.
  Owned<CSourceFilter> other(&log);
  other->Pin()->m_offered = Out()->m_offered;
  CMediaType yv12 = VideoType(MEDIASUBTYPE_YV12);
  // Both pins are outputs, so the attempt must end on direction even though the type is one both
  // of them offer.
  EXPECT_EQ(Out()->Connect(other->Pin(), &yv12), VFW_E_INVALID_DIRECTION);
  EXPECT_FALSE(Out()->IsConnected());

  // The filters are paused one at a time, which shows that either side alone is enough to refuse
  // the connection.
  ASSERT_EQ((*src)->Pause(), S_OK);
  EXPECT_EQ(Connect(), VFW_E_NOT_STOPPED);
  ASSERT_EQ((*src)->Stop(), S_OK);
  ASSERT_EQ((*sink)->Pause(), S_OK);
  EXPECT_EQ(Connect(), VFW_E_NOT_STOPPED);
  ExpectUnconnected();
  ASSERT_EQ((*sink)->Stop(), S_OK);
  ASSERT_EQ(Connect(), S_OK);
  ASSERT_EQ((*sink)->Pause(), S_OK);
  // Once connected, a paused filter also holds on to its connection.
  EXPECT_EQ(In()->Disconnect(), VFW_E_NOT_STOPPED);
  EXPECT_TRUE(In()->IsConnected());
}

TEST_F(FilterTest, AllocatorIsTheReceiversWhenLentElseOurOwn) {
  In()->m_hasRequirements = true;
  // In order: buffer count, buffer size, alignment and prefix. The values all differ, so a mix-up
  // between fields would show.
  In()->m_requirements = {3, 5000, 16, 8};
  ASSERT_EQ(Connect(), S_OK);
  EXPECT_EQ(Out()->m_seenRequest.cBuffers, 3);
  EXPECT_EQ(Out()->m_seenRequest.cbBuffer, 5000);
  EXPECT_EQ(Out()->m_seenRequest.cbAlign, 16);
  EXPECT_EQ(Out()->m_seenRequest.cbPrefix, 8);
  ASSERT_NE(Out()->m_pAllocator, nullptr);
  // Both pins must end up with the same allocator object, not two with equal properties.
  EXPECT_EQ(Out()->m_pAllocator, In()->Allocator());
  CComPtr<IMemAllocator> lent;
  ASSERT_EQ(In()->GetAllocator(&lent), S_OK);
  EXPECT_EQ(lent.get(), Out()->m_pAllocator);
  ALLOCATOR_PROPERTIES props{};
  Out()->m_pAllocator->GetProperties(&props);
  EXPECT_EQ(props.cBuffers, 3);
  EXPECT_GE(props.cbBuffer, 5000);
  // Lets go of the test's reference before the pins are connected again with another allocator.
  lent.Reset();

  Out()->Disconnect();
  In()->Disconnect();
  In()->m_lendAllocator = false;
  In()->m_hasRequirements = false;
  ASSERT_EQ(Connect(), S_OK);
  // Without requirements from the receiver the request starts at zero buffers and alignment 1, so
  // the 2 buffers of 1024 bytes below are not its doing.
  EXPECT_EQ(Out()->m_seenRequest.cBuffers, 0);
  EXPECT_EQ(Out()->m_seenRequest.cbAlign, 1);
  ASSERT_NE(Out()->m_pAllocator, nullptr);
  // The output pin's own allocator is passed on to the receiver, so the two still share one.
  EXPECT_EQ(Out()->m_pAllocator, In()->Allocator());
  Out()->m_pAllocator->GetProperties(&props);
  EXPECT_EQ(props.cBuffers, 2);
  EXPECT_EQ(props.cbBuffer, 1024);
}

TEST_F(FilterTest, StreamsFlushesAndStops) {
  ASSERT_EQ(Connect(), S_OK);
  log.Take();
  // Connecting only agrees on the allocator; it is committed when the filters become active.
  EXPECT_EQ(Send(0, 1), VFW_E_NOT_COMMITTED);  // not yet active
  // The downstream filter starts first, so it is ready before the source can deliver.
  ASSERT_EQ((*sink)->Run(0), S_OK);
  ASSERT_EQ((*src)->Run(1000), S_OK);
  // Running from stopped passes through pause: the source pauses and its pin becomes active before
  // the pin is told to run with the start time 1000.
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"in.Active", "source.Pause", "out.Active", "out.Run 1000"}));
  FILTER_STATE st;
  ASSERT_EQ((*src)->GetState(0, &st), S_OK);
  EXPECT_EQ(st, State_Running);

  ASSERT_EQ(Out()->DeliverNewSegment(0, 5000000, 1.0), S_OK);
  EXPECT_EQ(In()->CurrentStopTime(), 5000000);
  ASSERT_EQ(Send(0, 1, true, true), S_OK);
  ASSERT_EQ(Send(400000, 2), S_OK);
  ASSERT_EQ(Out()->DeliverBeginFlush(), S_OK);
  EXPECT_EQ(Send(800000, 3), S_FALSE);  // dropped while flushing
  ASSERT_EQ(Out()->DeliverEndFlush(), S_OK);
  ASSERT_EQ(Send(1200000, 4, true), S_OK);
  ASSERT_EQ(Out()->DeliverEndOfStream(), S_OK);

  auto got = In()->TakeReceived();
  // Four samples were sent, and the one filled with 3 fell into the flush. The third entry is
  // therefore the one filled with 4.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].start, 0);
  EXPECT_EQ(got[0].stop, 400000);
  EXPECT_TRUE(got[0].sync);
  EXPECT_TRUE(got[0].discontinuity);
  // The second sample was sent without flags, so neither may linger from the first.
  EXPECT_FALSE(got[1].sync);
  EXPECT_FALSE(got[1].discontinuity);
  EXPECT_EQ(got[1].data, std::vector<BYTE>(10, 2));
  EXPECT_EQ(got[2].start, 1200000);
  EXPECT_EQ(got[2].data, std::vector<BYTE>(10, 4));
  EXPECT_EQ(In()->m_beginFlush, 1);
  EXPECT_EQ(In()->m_endFlush, 1);
  EXPECT_EQ(In()->m_endOfStream, 1);

  ASSERT_EQ((*sink)->Stop(), S_OK);
  IMediaSample *s = nullptr;
  // The allocator is shared, so the downstream stop already decommitted it.
  EXPECT_EQ(Out()->GetDeliveryBuffer(&s, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
  // A sample that still arrives at a stopped pin is refused.
  BYTE buf[4];
  CMediaSample loose(L"loose", nullptr, nullptr, buf, 4);
  // The sample comes from a local array rather than the pool, so it can reach the pin although the
  // allocator no longer hands any out.
  EXPECT_EQ(In()->Receive(&loose), VFW_E_WRONG_STATE);
  ASSERT_EQ((*src)->Stop(), S_OK);
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"in.NewSegment", "in.Inactive", "out.Inactive"}));
}

TEST_F(FilterTest, StopReleasesAStreamingThreadBlockedInGetDeliveryBuffer) {
  ASSERT_EQ(Connect(), S_OK);
  In()->m_holdSamples = true;  // downstream keeps every buffer
  ASSERT_EQ((*sink)->Pause(), S_OK);
  ASSERT_EQ((*src)->Pause(), S_OK);
  // Manual reset: once set it stays set, so the main thread cannot miss it by waiting late.
  CAMEvent bothOut(TRUE);
  auto streaming = std::async(std::launch::async, [&] {
    HRESULT hr = S_OK;
    for (int i = 0; SUCCEEDED(hr); ++i) {
      // With i at 2, two sends have succeeded and the sink holds both buffers, so the next Send
      // has to block.
      if (i == 2) bothOut.Set();
      hr = Send(i, BYTE(i));
    }
    return hr;
  });
  ASSERT_TRUE(bothOut.Wait(10000));
  // The event is set just before the blocking call, so this short wait confirms that the thread is
  // really stuck in it.
  EXPECT_EQ(streaming.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  // The sink still holds both samples, so no returned buffer can wake the thread; stopping the
  // source has to do it by decommitting.
  ASSERT_EQ((*src)->Stop(), S_OK);
  ASSERT_EQ(streaming.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(streaming.get(), VFW_E_NOT_COMMITTED);
  // The third round never got a buffer, so nothing was delivered for it.
  EXPECT_EQ(In()->TakeReceived().size(), 2u);
}

TEST_F(FilterTest, StateChangesStopAtTheFirstFailingPin) {
  ASSERT_EQ(Connect(), S_OK);
  log.Take();
  Out()->m_activeResult = E_OUTOFMEMORY;
  // Run has to activate the pin first. When that fails, the filter stays stopped and the log shows
  // no run call.
  EXPECT_EQ((*src)->Run(0), E_OUTOFMEMORY);
  FILTER_STATE st;
  (*src)->GetState(0, &st);
  EXPECT_EQ(st, State_Stopped);
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"source.Pause", "out.Active"}));
  Out()->m_activeResult = S_OK;
  ASSERT_EQ((*src)->Pause(), S_OK);
  ASSERT_EQ((*src)->Pause(), S_OK);  // Paused to Paused activates nothing
  // The second pause still reaches the filter, but its pin is not activated again.
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"source.Pause", "out.Active", "source.Pause"}));
  ASSERT_EQ((*src)->Stop(), S_OK);
  ASSERT_EQ((*src)->Stop(), S_OK);  // already stopped: no pin is asked
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"out.Inactive"}));
}

// A graph that takes events, to see NotifyEvent reach it.
class CEventGraph : public CUnknown, public IFilterGraph, public IMediaEventSink {
 public:
  CEventGraph() : CUnknown(L"graph", nullptr) {}
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override {
    if (riid == IID_IFilterGraph) return GetInterface(static_cast<IFilterGraph *>(this), ppv);
    // With the flag off, the graph denies having an event sink, so one class can play both kinds
    // of graph.
    if (riid == IID_IMediaEventSink && m_bTakesEvents) return GetInterface(static_cast<IMediaEventSink *>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  STDMETHODIMP AddFilter(IBaseFilter *, LPCWSTR) override { return E_NOTIMPL; }
  STDMETHODIMP RemoveFilter(IBaseFilter *) override { return E_NOTIMPL; }
  STDMETHODIMP EnumFilters(IEnumFilters **) override { return E_NOTIMPL; }
  STDMETHODIMP FindFilterByName(LPCWSTR, IBaseFilter **) override { return E_NOTIMPL; }
  STDMETHODIMP ConnectDirect(IPin *, IPin *, const AM_MEDIA_TYPE *) override { return E_NOTIMPL; }
  STDMETHODIMP Reconnect(IPin *) override { return E_NOTIMPL; }
  STDMETHODIMP Disconnect(IPin *) override { return E_NOTIMPL; }
  STDMETHODIMP SetDefaultSyncSource() override { return E_NOTIMPL; }
  // Keeps the arguments as they arrive, so the test can see what the filter changed on the way.
  STDMETHODIMP Notify(LONG code, LONG_PTR p1, LONG_PTR p2) override {
    m_events.push_back({code, p1, p2});
    return S_OK;
  }
  bool m_bTakesEvents = true;
  std::vector<std::tuple<LONG, LONG_PTR, LONG_PTR>> m_events;
};

TEST_F(FilterTest, IdentityPinsAndGraphMembership) {
  CComPtr<IPin> pin;
  EXPECT_EQ((*sink)->FindPin(L"In", &pin), S_OK);
  EXPECT_EQ(pin.get(), static_cast<IPin *>(In()));
  EXPECT_EQ((*sink)->FindPin(L"Out", &pin), VFW_E_NOT_FOUND);
  // A failed search must also clear the pin found by the previous one.
  EXPECT_EQ(pin.get(), nullptr);

  LPWSTR id = nullptr;
  ASSERT_EQ(In()->QueryId(&id), S_OK);
  EXPECT_STREQ(id, L"In");
  // The string was allocated for the caller, who has to free it.
  CoTaskMemFree(id);
  PIN_INFO info{};
  ASSERT_EQ(Out()->QueryPinInfo(&info), S_OK);
  EXPECT_EQ(info.dir, PINDIR_OUTPUT);
  EXPECT_STREQ(info.achName, L"Out");
  EXPECT_EQ(info.pFilter, static_cast<IBaseFilter *>(src->get()));
  // The returned info carries a reference to the filter; without this release the final object
  // count would be off.
  info.pFilter->Release();

  CComPtr<IEnumPins> e;
  ASSERT_EQ((*src)->EnumPins(&e), S_OK);
  IPin *pins[2] = {};
  ULONG n = 0;
  // Two pins are asked for and one exists: S_FALSE marks the shortfall, while n tells how many
  // entries are valid and need releasing.
  EXPECT_EQ(e->Next(2, pins, &n), S_FALSE);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(pins[0], static_cast<IPin *>(Out()));
  pins[0]->Release();
  e->Reset();
  EXPECT_EQ(e->Skip(2), S_FALSE);

  CComPtr<IEnumMediaTypes> types;
  ASSERT_EQ(Out()->EnumMediaTypes(&types), S_OK);
  AM_MEDIA_TYPE *mts[3] = {};
  ASSERT_EQ(types->Next(3, mts, &n), S_FALSE);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(mts[0]->subtype, MEDIASUBTYPE_YV12);
  EXPECT_EQ(mts[1]->subtype, MEDIASUBTYPE_RGB32);
  DeleteMediaType(mts[0]);
  DeleteMediaType(mts[1]);
  CMediaType rgb24 = VideoType(MEDIASUBTYPE_RGB24);
  CMediaType audio(&MEDIATYPE_Audio);
  // RGB24 is absent from the two types just listed, yet accepted: the list is what the pin
  // proposes, not the limit of what it takes.
  EXPECT_EQ(Out()->QueryAccept(&rgb24), S_OK);
  EXPECT_EQ(In()->QueryAccept(&audio), S_FALSE);

  EXPECT_EQ((*src)->NotifyEvent(EC_COMPLETE, 0, 0), E_NOTIMPL);  // in no graph
  Owned<CEventGraph> graph;
  // The graph inherits from several interfaces whose addresses can differ, so later comparisons
  // use this exact base pointer.
  IFilterGraph *g = static_cast<IFilterGraph *>(graph.get());
  ASSERT_EQ((*src)->JoinFilterGraph(g, L"my source"), S_OK);
  FILTER_INFO fi{};
  ASSERT_EQ((*src)->QueryFilterInfo(&fi), S_OK);
  EXPECT_STREQ(fi.achName, L"my source");
  EXPECT_EQ(fi.pGraph, g);
  fi.pGraph->Release();
  EXPECT_EQ((*src)->NotifyEvent(EC_COMPLETE, S_OK, 0), S_OK);
  EXPECT_EQ((*src)->NotifyEvent(EC_ERRORABORT, E_FAIL, 5), S_OK);
  ASSERT_EQ(graph->m_events.size(), 2u);
  EXPECT_EQ(std::get<0>(graph->m_events[0]), EC_COMPLETE);
  // The caller passed 0 as second parameter, but for EC_COMPLETE the graph receives the filter's
  // own interface pointer. For EC_ERRORABORT the 5 goes through unchanged.
  EXPECT_EQ(std::get<2>(graph->m_events[0]), reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter *>(src->get())));
  EXPECT_EQ(std::get<1>(graph->m_events[1]), E_FAIL);
  EXPECT_EQ(std::get<2>(graph->m_events[1]), 5);
  (*src)->JoinFilterGraph(nullptr, nullptr);
  EXPECT_EQ((*src)->NotifyEvent(EC_COMPLETE, 0, 0), E_NOTIMPL);
  // Switched off while the filter is outside the graph, so the filter meets a graph without an
  // event sink when it joins again.
  graph->m_bTakesEvents = false;
  (*src)->JoinFilterGraph(g, L"again");
  // Being in a graph is not enough: without an event sink the answer is the same as in no graph.
  EXPECT_EQ((*src)->NotifyEvent(EC_COMPLETE, 0, 0), E_NOTIMPL);
  (*src)->JoinFilterGraph(nullptr, nullptr);

  // No setup data: registration does nothing and succeeds.
  CComPtr<IAMovieSetup> setup;
  ASSERT_EQ((*src)->QueryInterface(IID_IAMovieSetup, reinterpret_cast<void **>(&setup)), S_OK);
  EXPECT_EQ(setup->Register(), S_OK);
  EXPECT_EQ(setup->Unregister(), S_OK);
}

}  // namespace
