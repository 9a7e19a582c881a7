// The graph's clock: which clock the filters get, and the start times
// their Run gets across run, pause, resume, seek and stop. Stream time is
// checked on a clock the test sets, so every start time is exact.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "framework/graph.h"
#include "framework/seeking.h"
#include "tests/common/manual_clock.h"
#include "tests/framework/testfilters.h"

using namespace fwtest;
using urvo::test::CManualClock;
using urvo::test::ManualClockPtr;

namespace {

// A source whose output seeks by running what the test gives it, the way
// a splitter flushes and restarts its stream inside SetPositions.
class CScriptedSeekingPin : public CSourcePin, public IMediaSeeking {
 public:
  using CSourcePin::CSourcePin;
  // Needed because both bases bring IUnknown methods: this one set serves them both and passes
  // each call to the pin's owner.
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override {
    // Answered before the base class is asked, so a query on the pin for seeking reaches the
    // scripted methods below.
    if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking *>(this), ppv);
    return CSourcePin::NonDelegatingQueryInterface(riid, ppv);
  }
  // Ignores the positions and flags it is given. The callback runs first and m_hrSeek is read
  // after it, so a seek told to fail still does all that the callback does.
  STDMETHODIMP SetPositions(LONGLONG *, DWORD, LONGLONG *, DWORD) override {
    if (m_fnSeek) m_fnSeek();
    return m_hrSeek;
  }
  STDMETHODIMP GetCapabilities(DWORD *p) override {
    *p = AM_SEEKING_CanSeekAbsolute;
    return S_OK;
  }
  STDMETHODIMP CheckCapabilities(DWORD *) override { return S_OK; }
  STDMETHODIMP IsFormatSupported(const GUID *) override { return S_OK; }
  STDMETHODIMP QueryPreferredFormat(GUID *g) override {
    *g = TIME_FORMAT_MEDIA_TIME;
    return S_OK;
  }
  STDMETHODIMP GetTimeFormat(GUID *g) override { return QueryPreferredFormat(g); }
  STDMETHODIMP IsUsingTimeFormat(const GUID *) override { return S_OK; }
  STDMETHODIMP SetTimeFormat(const GUID *) override { return S_OK; }
  // A fixed length, which GetStopPosition reports too; the stop position of 500 used further down
  // lies inside it.
  STDMETHODIMP GetDuration(LONGLONG *p) override {
    *p = 1000;
    return S_OK;
  }
  STDMETHODIMP GetStopPosition(LONGLONG *p) override { return GetDuration(p); }
  STDMETHODIMP GetCurrentPosition(LONGLONG *p) override {
    *p = 0;
    return S_OK;
  }
  STDMETHODIMP ConvertTimeFormat(LONGLONG *, const GUID *, LONGLONG, const GUID *) override { return E_NOTIMPL; }
  STDMETHODIMP GetPositions(LONGLONG *, LONGLONG *) override { return E_NOTIMPL; }
  STDMETHODIMP GetAvailable(LONGLONG *, LONGLONG *) override { return E_NOTIMPL; }
  STDMETHODIMP SetRate(double) override { return S_OK; }
  STDMETHODIMP GetRate(double *r) override {
    *r = 1.0;
    return S_OK;
  }
  STDMETHODIMP GetPreroll(LONGLONG *p) override {
    *p = 0;
    return S_OK;
  }

  // Runs on the thread that calls SetPositions, before that call returns. While it is empty, a
  // seek only returns m_hrSeek.
  std::function<void()> m_fnSeek;
  HRESULT m_hrSeek = S_OK;
};

class CSeekingSource : public CBaseFilter {
 public:
  explicit CSeekingSource(CallLog *log)
      : CBaseFilter(L"seeking source", nullptr, &m_csFilter, GUID_NULL), m_pin(this, &m_csFilter, nullptr, log) {
    m_pin.m_offered = {VideoType(MEDIASUBTYPE_YV12)};
  }
  int GetPinCount() override { return 1; }
  CBasePin *GetPin(int n) override { return n == 0 ? static_cast<CBasePin *>(&m_pin) : nullptr; }
  // Declared before m_pin so that it is built first and destroyed last, as the pin is given its
  // address.
  CCritSec m_csFilter;
  CScriptedSeekingPin m_pin;
};

// A sink that keeps the start time of every Run, and can be a clock: its
// clock is aggregated, so holding the clock holds the filter, as with a
// renderer that is the graph's clock.
class CProbeSink : public fwtest::CSinkFilter {
 public:
  // pDestroyed may be null; otherwise the flag must outlive the filter, since the destructor
  // writes to it.
  CProbeSink(CallLog *log, bool bOffersClock, bool *pDestroyed = nullptr)
      : fwtest::CSinkFilter(log), m_pDestroyed(pDestroyed) {
    // With the filter as its owner, the clock has its AddRef and Release counted on the filter.
    // Without this step m_pClock stays null and the query below falls through to the base class.
    if (bOffersClock) m_pClock = std::make_unique<CManualClock>(GetOwner());
  }
  ~CProbeSink() override {
    if (m_pDestroyed) *m_pDestroyed = true;
  }
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override {
    // Must be the non-delegating query: the clock's plain QueryInterface goes to its owner, which
    // is this filter, and would come back here without end.
    if (riid == IID_IReferenceClock && m_pClock) return m_pClock->NonDelegatingQueryInterface(riid, ppv);
    return fwtest::CSinkFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  STDMETHODIMP Run(REFERENCE_TIME tStart) override {
    // Noted before the base class runs, so a start time is kept whatever the base class returns.
    m_runs.push_back(tStart);
    return fwtest::CSinkFilter::Run(tStart);
  }
  std::vector<REFERENCE_TIME> m_runs;
  // Deleted with the filter and not by its own reference count, because references to the clock
  // count on the filter.
  std::unique_ptr<CManualClock> m_pClock;
  bool *m_pDestroyed;
};

// Takes the first reference to a newly made filter, whose count starts at zero. From then on the
// returned pointer, and whoever copies it, keeps the filter alive.
template <class T>
CComPtr<IBaseFilter> AsFilter(T *p) {
  CComPtr<IBaseFilter> f;
  p->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void **>(&f));
  return f;
}

// Holds a filter graph through three of its interfaces, with the filters the test puts in it. Each
// test sets a clock or leaves the choice to the graph, then reads the start times from its sink.
struct Graph {
  Graph() {
    HRESULT hr = S_OK;
    CUnknown *p = CFilterGraph::CreateInstance(nullptr, &hr);
    // EXPECT and not ASSERT, because gtest's fatal checks cannot be used in a constructor.
    EXPECT_EQ(hr, S_OK);
    // The new graph has no reference yet, so this query gives it the first; the two after it go
    // through control.
    EXPECT_EQ(p->NonDelegatingQueryInterface(IID_IGraphControl, reinterpret_cast<void **>(&control)), S_OK);
    control->QueryInterface(IID_IMediaFilter, reinterpret_cast<void **>(&media));
    control->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&seeking));
  }
  // A source connected to a sink, both in the graph.
  void Build(CProbeSink *sink) {
    source = new CSeekingSource(&log);
    sourceFilter = AsFilter(source);
    sinkFilter = AsFilter(sink);
    ASSERT_EQ(control->AddFilter(sourceFilter, L"source"), S_OK);
    ASSERT_EQ(control->AddFilter(sinkFilter, L"sink"), S_OK);
    // Connecting comes last, when both filters are already in the graph.
    ASSERT_EQ(control->Connect(source->GetPin(0), sink->GetPin(0)), S_OK);
  }
  // Goes to position 0 and leaves the stop position alone. The position matters little, as the
  // scripted pin ignores it; what counts is that the current position is being set.
  HRESULT Seek() {
    LONGLONG pos = 0;
    return seeking->SetPositions(&pos, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
  }
  // Declared first so that it is destroyed last: the filters write to it and are let go when the
  // members below it are destroyed.
  CallLog log;
  CComPtr<IGraphControl> control;
  CComPtr<IMediaFilter> media;
  CComPtr<IMediaSeeking> seeking;
  CSeekingSource *source = nullptr;
  CComPtr<IBaseFilter> sourceFilter, sinkFilter;
};

// The result carries no reference, as c drops its own on return. The tests only compare the
// address and never call through it.
IReferenceClock *ClockOf(IBaseFilter *f) {
  CComPtr<IReferenceClock> c;
  EXPECT_EQ(f->GetSyncSource(&c), S_OK);
  return c.get();
}

TEST(GraphClock, WithoutAClockFilterEveryFilterGetsOneSystemClock) {
  Graph g;
  auto *sink = new CProbeSink(&g.log, false);
  g.Build(sink);
  // The graph makes its choice on leaving the stopped state, not when a filter is added.
  EXPECT_EQ(ClockOf(g.sinkFilter), nullptr) << "a clock before the first run";
  ASSERT_EQ(g.control->Run(), S_OK);

  CComPtr<IReferenceClock> graphClock;
  ASSERT_EQ(g.media->GetSyncSource(&graphClock), S_OK);
  ASSERT_TRUE(graphClock);
  EXPECT_EQ(ClockOf(g.sinkFilter), graphClock.get());
  EXPECT_EQ(ClockOf(g.sourceFilter), graphClock.get());
  // The system clock: it reads CLOCK_MONOTONIC.
  REFERENCE_TIME before = CSystemClock::MonotonicTime(), t = 0;
  // SUCCEEDED and not S_OK, because a clock answers S_FALSE when it repeats the time it gave last.
  ASSERT_TRUE(SUCCEEDED(graphClock->GetTime(&t)));
  EXPECT_GE(t, before);
  EXPECT_LE(t, CSystemClock::MonotonicTime());
  // Stream time 0 lies just after the run began.
  ASSERT_EQ(sink->m_runs.size(), 1u);
  // The variable before was read only after Run had returned, so the start may lie a little under
  // before plus the latency. Ten seconds are allowed for that.
  EXPECT_GE(sink->m_runs[0], before + GRAPH_START_LATENCY - 10 * UNITS);
  // The monotonic clock does not go back, so the time now plus the latency cannot be less than the
  // start that was computed earlier.
  EXPECT_LE(sink->m_runs[0], CSystemClock::MonotonicTime() + GRAPH_START_LATENCY);
  EXPECT_EQ(g.control->Stop(), S_OK);
}

TEST(GraphClock, AFilterThatIsAClockWinsAndIsFreedWithTheGraph) {
  // Lives outside the block because the sink's destructor writes to it when the graph goes.
  bool destroyed = false;
  {
    Graph g;
    auto *sink = new CProbeSink(&g.log, true, &destroyed);
    g.Build(sink);
    // Pause alone is enough for the graph to choose a clock, so the manual clock can be set before
    // Run reads it.
    ASSERT_EQ(g.control->Pause(), S_OK);
    EXPECT_EQ(ClockOf(g.sourceFilter), static_cast<IReferenceClock *>(sink->m_pClock.get()));
    EXPECT_EQ(ClockOf(g.sinkFilter), static_cast<IReferenceClock *>(sink->m_pClock.get()));
    sink->m_pClock->Set(50000);
    ASSERT_EQ(g.control->Run(), S_OK);
    // Nothing had been played before the pause, so the start is the clock's 50000 plus the
    // latency, with nothing taken off.
    EXPECT_EQ(sink->m_runs, std::vector<REFERENCE_TIME>{50000 + GRAPH_START_LATENCY});
    EXPECT_EQ(g.control->Stop(), S_OK);
  }
  // The filter held its own clock, and so itself: the graph lets go.
  EXPECT_TRUE(destroyed);
}

TEST(GraphClock, RemovingTheClockFilterGoesBackToTheSystemClock) {
  Graph g;
  auto *sink = new CProbeSink(&g.log, true);
  g.Build(sink);
  ASSERT_EQ(g.control->Pause(), S_OK);
  ASSERT_EQ(g.control->Stop(), S_OK);
  // Stop leaves the chosen clock in place; it is the removal below that takes it away.
  ASSERT_EQ(ClockOf(g.sourceFilter), static_cast<IReferenceClock *>(sink->m_pClock.get()));
  CComPtr<IBaseFilter> keep = g.sinkFilter;
  ASSERT_EQ(g.control->RemoveFilter(g.sinkFilter), S_OK);
  // No replacement is chosen while stopped: the source has no clock until the next run.
  EXPECT_EQ(ClockOf(g.sourceFilter), nullptr);
  EXPECT_EQ(ClockOf(keep), nullptr) << "a removed filter keeps the graph's clock";
  ASSERT_EQ(g.control->Run(), S_OK);
  IReferenceClock *now = ClockOf(g.sourceFilter);
  ASSERT_NE(now, nullptr);
  // The removed sink is still held here, so its clock is alive and no new clock can have the same
  // address.
  EXPECT_NE(now, static_cast<IReferenceClock *>(sink->m_pClock.get()));
  EXPECT_EQ(g.control->Stop(), S_OK);
}

TEST(GraphClock, TheApplicationsChoiceStandsAndNoClockMeansRunFromZero) {
  Graph g;
  auto *sink = new CProbeSink(&g.log, true);
  g.Build(sink);
  // Setting null counts as a choice too: it keeps the graph from taking the clock that the sink
  // offers.
  ASSERT_EQ(g.media->SetSyncSource(nullptr), S_OK);
  ASSERT_EQ(g.control->Run(), S_OK);
  EXPECT_EQ(ClockOf(g.sinkFilter), nullptr) << "a clock chosen over the application's none";
  // Without a clock there is no time to add the latency to, so the start is plain 0.
  EXPECT_EQ(sink->m_runs, std::vector<REFERENCE_TIME>{0});
  // The clock can change only while stopped; even setting the same null again is refused during a
  // run.
  EXPECT_EQ(g.media->SetSyncSource(nullptr), VFW_E_NOT_STOPPED);
  ASSERT_EQ(g.control->Stop(), S_OK);

  ManualClockPtr clock(new CManualClock);
  ASSERT_EQ(g.media->SetSyncSource(clock.get()), S_OK);
  // A filter added later gets the application's clock, not its own.
  auto *late = new CProbeSink(&g.log, true);
  auto lateFilter = AsFilter(late);
  // The clock is handed over as the filter is added, so the check below needs no run in between.
  ASSERT_EQ(g.control->AddFilter(lateFilter, L"late"), S_OK);
  EXPECT_EQ(ClockOf(lateFilter), static_cast<IReferenceClock *>(clock.get()));
  ASSERT_EQ(g.control->Run(), S_OK);
  EXPECT_EQ(ClockOf(g.sinkFilter), static_cast<IReferenceClock *>(clock.get()));
  EXPECT_EQ(g.control->Stop(), S_OK);
}

TEST(GraphClock, PauseKeepsTheStreamTimeAndRunResumesIt) {
  Graph g;
  auto *sink = new CProbeSink(&g.log, false);
  g.Build(sink);
  ManualClockPtr clock(new CManualClock);
  ASSERT_EQ(g.media->SetSyncSource(clock.get()), S_OK);
  constexpr REFERENCE_TIME L = GRAPH_START_LATENCY;

  clock->Set(1'000'000);
  ASSERT_EQ(g.control->Run(), S_OK);  // stream time 0 at 1'000'000 + L
  clock->Set(3'000'000);
  ASSERT_EQ(g.control->Pause(), S_OK);  // stream time 2'000'000 - L reached
  clock->Set(9'000'000);
  ASSERT_EQ(g.control->Run(), S_OK);
  clock->Set(9'500'000);
  ASSERT_EQ(g.control->Pause(), S_OK);
  ASSERT_EQ(g.control->Pause(), S_OK);  // pausing again moves nothing
  clock->Set(20'000'000);
  ASSERT_EQ(g.control->Run(), S_OK);
  ASSERT_EQ(sink->m_runs.size(), 3u);
  EXPECT_EQ(sink->m_runs[0], 1'000'000 + L);
  // Resumed L after the call, from the stream time it paused at.
  const REFERENCE_TIME reached1 = 3'000'000 - sink->m_runs[0];
  // In numbers: 2'000'000 - L was reached, so the start is 9'000'000 + L - (2'000'000 - L) =
  // 7'000'000 + 2L. At 9'000'000 + L the stream time is then again what it was at the pause.
  EXPECT_EQ(sink->m_runs[1], 9'000'000 + L - reached1);
  const REFERENCE_TIME reached2 = 9'500'000 - sink->m_runs[1];
  // The clock moved 500'000 after the second Run, and the first L of that only made up the delay
  // before the stream went on. That gives 2'500'000 - 2L.
  EXPECT_EQ(reached2, reached1 + 500'000 - L);
  // This comes to 17'500'000 + 3L. Had the second Pause measured again or cleared the stored time,
  // the value would differ.
  EXPECT_EQ(sink->m_runs[2], 20'000'000 + L - reached2);

  // Stop forgets the position; IMediaFilter::Run takes the caller's start.
  ASSERT_EQ(g.control->Stop(), S_OK);
  clock->Set(30'000'000);
  ASSERT_EQ(g.control->Run(), S_OK);
  EXPECT_EQ(sink->m_runs.back(), 30'000'000 + L);
  ASSERT_EQ(g.control->Stop(), S_OK);
  ASSERT_EQ(g.media->Run(31'234'567), S_OK);
  // Passed on as given: no latency is added and the clock, still at 30'000'000, plays no part.
  EXPECT_EQ(sink->m_runs.back(), 31'234'567);
  EXPECT_EQ(g.control->Stop(), S_OK);
}

TEST(GraphClock, ASeekRestartsStreamTimeWithTheFiltersHeldStillMeanwhile) {
  Graph g;
  auto *sink = new CProbeSink(&g.log, false);
  g.Build(sink);
  ManualClockPtr clock(new CManualClock);
  ASSERT_EQ(g.media->SetSyncSource(clock.get()), S_OK);
  constexpr REFERENCE_TIME L = GRAPH_START_LATENCY;

  std::vector<FILTER_STATE> statesDuringSeek;
  g.source->m_pin.m_fnSeek = [&] {
    FILTER_STATE s{};
    // A timeout of 0 reads the state without waiting for a change to finish.
    sink->GetState(0, &s);
    statesDuringSeek.push_back(s);
    clock->Advance(100'000);  // the flush and restart take time
  };

  clock->Set(1'000'000);
  ASSERT_EQ(g.control->Run(), S_OK);
  clock->Set(5'000'000);
  ASSERT_EQ(g.Seek(), S_OK);
  // One entry shows that the pin was asked once, and its value that the sink was already paused by
  // then.
  EXPECT_EQ(statesDuringSeek, std::vector<FILTER_STATE>{State_Paused});
  ASSERT_EQ(sink->m_runs.size(), 2u);
  // The seek began at 5'000'000 and the callback took 100'000. The clock must be read after the
  // pin's SetPositions returns, or the start would be 5'000'000 + L and the stream would lose the
  // time the flush took.
  EXPECT_EQ(sink->m_runs[1], 5'100'000 + L) << "stream time 0 is not just after the seek";
  FILTER_STATE state{};
  EXPECT_EQ(g.control->GetState(&state), S_OK);
  EXPECT_EQ(state, State_Running);

  // A seek that fails moved nothing: the run goes on where it was.
  g.source->m_pin.m_hrSeek = E_FAIL;
  clock->Set(6'000'000);
  const REFERENCE_TIME reached = 6'000'000 - sink->m_runs[1];
  EXPECT_EQ(g.Seek(), E_FAIL);
  ASSERT_EQ(sink->m_runs.size(), 3u);
  // The stream time is taken at 6'000'000, before the callback moves the clock: 6'000'000 -
  // (5'100'000 + L) = 900'000 - L. The clock then reads 6'100'000, so the start is 5'200'000 + 2L.
  EXPECT_EQ(sink->m_runs[2], 6'100'000 + L - reached);
  g.source->m_pin.m_hrSeek = S_OK;

  // A call that moves only the stop position flushes nothing.
  LONGLONG stop = 500;
  EXPECT_EQ(g.seeking->SetPositions(nullptr, AM_SEEKING_NoPositioning, &stop, AM_SEEKING_AbsolutePositioning), S_OK);
  // Still three: the graph did not pause and run the filters again for this call.
  EXPECT_EQ(sink->m_runs.size(), 3u);

  // Paused, a seek makes the next run start from 0.
  clock->Set(7'000'000);
  ASSERT_EQ(g.control->Pause(), S_OK);
  ASSERT_EQ(g.Seek(), S_OK);
  clock->Set(8'000'000);
  ASSERT_EQ(g.control->Run(), S_OK);
  // Nothing is taken off for the stream time reached before the pause, since the seek made it
  // void. Without the seek the start would be earlier by that amount.
  EXPECT_EQ(sink->m_runs.back(), 8'000'000 + L);
  EXPECT_EQ(g.control->Stop(), S_OK);
}

}  // namespace
