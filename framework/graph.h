// The filter graph manager.
//
// Control goes through IGraphControl, our own small interface (the
// platform's control and event interfaces are automation interfaces we
// do not reproduce); it extends IFilterGraph. The graph also answers
// IMediaEventSink (filters reach it from JoinFilterGraph) and
// IMediaSeeking.
//
// Order of state changes: every Run, Pause and Stop reaches the filters
// downstream first and the sources last, as the platform orders it, so a
// filter never delivers into one that is not ready yet. Run from Stopped
// pauses the whole graph first.
//
// Completion: a sink (a filter with connected input pins and no connected
// output pin) signals EC_COMPLETE once its stream has ended;
// WaitForCompletion returns when every sink has, or at once when a filter
// signals EC_ERRORABORT, EC_USERABORT or EC_STREAM_ERROR_STOPPED (its
// HRESULT in GetErrorResult). Completions are forgotten on Stop, on Run
// from Stopped and before each seek.
//
// A completion that arrives while a seek is being passed on may belong to
// the stream the seek flushed away (it ended just as the seek began) or
// to the new one (it ended before the seek call came back). The graph
// holds such completions until the seek is over and then asks each sender
// through IStreamEndState whether its input is still at end of stream: a
// flush clears that, so only the new stream's end survives. A sender that
// cannot tell is not counted for that seek.
//
// Clock: when the graph leaves Stopped without a clock the application
// chose (IMediaFilter::SetSyncSource, or SetDefaultSyncSource), it takes
// the first filter, downstream first, that answers IReferenceClock, else a
// system clock of its own (framework/refclock.h), and hands it to every
// filter with SetSyncSource; a filter added later gets it too. Adding or
// removing a filter drops a clock the graph chose, so the next run chooses
// again. SetSyncSource(nullptr) runs the graph without a clock: every
// filter's Run gets 0, as before there were clocks.
//
// Stream time is clock time - tStart, the time each filter's Run gets.
// Run() starts at stream time 0, GRAPH_START_LATENCY after the call (so
// that every filter runs before its stream time begins); Pause keeps the
// stream time reached and the next Run() resumes from it; Stop forgets
// it. IMediaFilter::Run(tStart) runs at the caller's tStart instead, for
// graphs that share one clock and start together. A seek that moves the
// current position flushes the streams and restarts stream time at 0: a
// running graph pauses its filters, passes the seek on and runs them again
// from stream time 0; a paused graph resumes from 0.
//
// Registry: the graph keeps the store that was current (CRegistry::Current)
// on the thread that made it, and ConnectToRegistered looks filters up and
// creates them in that store whichever thread calls it. The store must
// outlive the graph.
//
// Seeking: IMediaSeeking calls go to the connected output pins that offer
// IMediaSeeking, nearest the sinks first, and the first pin that answers
// with success gives the answer. A seek while running is passed straight
// on: the pin's filter restarts its stream itself (the splitter flushes
// and restarts its reader).
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "framework/interfaces.h"

// How far after Run() stream time 0 lies.
constexpr REFERENCE_TIME GRAPH_START_LATENCY = 10 * 10000;

class CRegistry;

constexpr HRESULT VFW_S_DUPLICATE_NAME = MAKE_HR(0x0004022Du);
constexpr HRESULT VFW_E_DUPLICATE_NAME = MAKE_HR(0x8004022Du);

// {6F0C8E52-3B1D-4C7A-9E25-2D9A71B4C8E3}
URVO_GUID(IID_IGraphControl, 0x6F0C8E52, 0x3B1D, 0x4C7A, 0x9E, 0x25, 0x2D, 0x9A, 0x71, 0xB4, 0xC8, 0xE3);

// {2B7D4E61-8C3A-4F95-B1E0-5A6C9D3F7E24}
URVO_GUID(IID_IStreamEndState, 0x2B7D4E61, 0x8C3A, 0x4F95, 0xB1, 0xE0, 0x5A, 0x6C, 0x9D, 0x3F, 0x7E, 0x24);

// Answered by a filter that signals EC_COMPLETE.
struct IStreamEndState : IUnknown {
  // S_OK while the filter's input has ended and not been flushed or
  // stopped since; S_FALSE otherwise.
  STDMETHOD(QueryEndOfStream)() PURE;
};

struct IGraphControl : IFilterGraph {
  // Connects two pins, letting them agree a type (pmt null) or with the
  // type given; the pins must belong to filters in this graph.
  STDMETHOD(Connect)(IPin *ppinOut, IPin *ppinIn) PURE;
  // Finds the registered filters whose input takes one of ppinOut's
  // types, highest merit first; creates each by CLSID, adds it to the
  // graph and connects ppinOut to its first free input pin, until one
  // connection works. The filter is handed out with a reference (ppFilter
  // may be null). VFW_E_CANNOT_RENDER when none would connect.
  STDMETHOD(ConnectToRegistered)(IPin *ppinOut, IBaseFilter **ppFilter) PURE;
  STDMETHOD(Run)() PURE;
  STDMETHOD(Pause)() PURE;
  STDMETHOD(Stop)() PURE;
  STDMETHOD(GetState)(FILTER_STATE *pState) PURE;
  // S_OK with the event that ended the wait (EC_COMPLETE, or an abort
  // code); E_ABORT when dwTimeoutMs passes first (INFINITE waits for ever).
  STDMETHOD(WaitForCompletion)(DWORD dwTimeoutMs, LONG *pEvCode) PURE;
  // The HRESULT of the first EC_ERRORABORT / EC_STREAM_ERROR_STOPPED since
  // the last reset; S_OK when none.
  STDMETHOD(GetErrorResult)(HRESULT *phr) PURE;
};

struct GRAPH_EVENT {
  LONG lEventCode;
  LONG_PTR lParam1;
  LONG_PTR lParam2;
};

class CFilterGraph : public CUnknown,
                     public IGraphControl,
                     public IMediaFilter,
                     public IMediaEventSink,
                     public IMediaSeeking {
 public:
  static CUnknown *CreateInstance(LPUNKNOWN pUnkOuter, HRESULT *phr);
  CFilterGraph(LPUNKNOWN pUnkOuter, HRESULT *phr);
  ~CFilterGraph() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  // IFilterGraph
  STDMETHODIMP AddFilter(IBaseFilter *pFilter, LPCWSTR pName) override;
  STDMETHODIMP RemoveFilter(IBaseFilter *pFilter) override;
  STDMETHODIMP EnumFilters(IEnumFilters **ppEnum) override;
  STDMETHODIMP FindFilterByName(LPCWSTR pName, IBaseFilter **ppFilter) override;
  STDMETHODIMP ConnectDirect(IPin *ppinOut, IPin *ppinIn, const AM_MEDIA_TYPE *pmt) override;
  STDMETHODIMP Reconnect(IPin *ppin) override;
  STDMETHODIMP Disconnect(IPin *ppin) override;
  STDMETHODIMP SetDefaultSyncSource() override;

  // IGraphControl
  STDMETHODIMP Connect(IPin *ppinOut, IPin *ppinIn) override;
  STDMETHODIMP ConnectToRegistered(IPin *ppinOut, IBaseFilter **ppFilter) override;
  STDMETHODIMP Run() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Stop() override;
  STDMETHODIMP GetState(FILTER_STATE *pState) override;
  STDMETHODIMP WaitForCompletion(DWORD dwTimeoutMs, LONG *pEvCode) override;
  STDMETHODIMP GetErrorResult(HRESULT *phr) override;

  // IMediaFilter (Stop and Pause are IGraphControl's)
  STDMETHODIMP GetClassID(CLSID *pClassID) override;
  STDMETHODIMP Run(REFERENCE_TIME tStart) override;
  STDMETHODIMP GetState(DWORD dwMilliSecsTimeout, FILTER_STATE *State) override;
  // Only while stopped (VFW_E_NOT_STOPPED otherwise).
  STDMETHODIMP SetSyncSource(IReferenceClock *pClock) override;
  STDMETHODIMP GetSyncSource(IReferenceClock **pClock) override;

  // IMediaEventSink
  STDMETHODIMP Notify(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) override;

  // IMediaSeeking
  STDMETHODIMP GetCapabilities(DWORD *pCapabilities) override;
  STDMETHODIMP CheckCapabilities(DWORD *pCapabilities) override;
  STDMETHODIMP IsFormatSupported(const GUID *pFormat) override;
  STDMETHODIMP QueryPreferredFormat(GUID *pFormat) override;
  STDMETHODIMP GetTimeFormat(GUID *pFormat) override;
  STDMETHODIMP IsUsingTimeFormat(const GUID *pFormat) override;
  STDMETHODIMP SetTimeFormat(const GUID *pFormat) override;
  STDMETHODIMP GetDuration(LONGLONG *pDuration) override;
  STDMETHODIMP GetStopPosition(LONGLONG *pStop) override;
  STDMETHODIMP GetCurrentPosition(LONGLONG *pCurrent) override;
  STDMETHODIMP ConvertTimeFormat(LONGLONG *pTarget, const GUID *pTargetFormat, LONGLONG Source,
                                 const GUID *pSourceFormat) override;
  STDMETHODIMP SetPositions(LONGLONG *pCurrent, DWORD dwCurrentFlags, LONGLONG *pStop, DWORD dwStopFlags) override;
  STDMETHODIMP GetPositions(LONGLONG *pCurrent, LONGLONG *pStop) override;
  STDMETHODIMP GetAvailable(LONGLONG *pEarliest, LONGLONG *pLatest) override;
  STDMETHODIMP SetRate(double dRate) override;
  STDMETHODIMP GetRate(double *pdRate) override;
  STDMETHODIMP GetPreroll(LONGLONG *pllPreroll) override;

  // Every event received since the graph was made, for diagnostics.
  std::vector<GRAPH_EVENT> Events() const;

 private:
  struct CEntry {
    IBaseFilter *m_pFilter;  // holds a reference
    std::wstring m_strName;
  };

  bool InGraphLocked(IBaseFilter *pFilter) const;
  // Filters ordered downstream first: each comes before every filter
  // that feeds it.
  std::vector<IBaseFilter *> DownstreamFirstLocked() const;
  int CountSinksLocked() const;
  void ResetCompletion();
  void BeginSeek();
  // Counts the completions held during the seek whose senders are still
  // at end of stream.
  void EndSeek();
  void DisconnectAllPins(IBaseFilter *pFilter);
  template <class F>
  HRESULT ForEachSeekingPin(F &&call);
  // Clock and stream time; all under m_csGraph.
  void UseClockLocked(IReferenceClock *pClock, IBaseFilter *pFrom);
  HRESULT ChooseClockLocked();
  REFERENCE_TIME ClockTimeLocked() const;
  REFERENCE_TIME StreamTimeLocked() const;
  HRESULT RunFiltersLocked(REFERENCE_TIME tStart);

  mutable std::recursive_mutex m_csGraph;  // filters and state
  std::vector<CEntry> m_Filters;
  FILTER_STATE m_State = State_Stopped;
  unsigned m_nStateChanges = 0;  // advanced by every Run, Pause and Stop
  IReferenceClock *m_pClock = nullptr;  // holds a reference; what the filters were given
  bool m_bClockChosenByApp = false;     // SetSyncSource or SetDefaultSyncSource was called
  IBaseFilter *m_pClockFilter = nullptr;  // the filter that gave a chosen clock, no reference
  REFERENCE_TIME m_tStart = 0;          // of the current or last run
  REFERENCE_TIME m_rtPausedAt = 0;      // the stream time a Run() resumes from

  mutable std::mutex m_csEvents;  // events and completion
  std::condition_variable m_evEvent;
  std::vector<GRAPH_EVENT> m_Events;
  std::vector<LONG_PTR> m_Completed;  // senders of EC_COMPLETE since the last reset
  LONG m_lAbortCode = 0;
  HRESULT m_hrError = S_OK;
  int m_cSinks = 0;  // counted when the graph leaves Stopped
  int m_cSeeking = 0;  // seeks being passed on
  std::vector<LONG_PTR> m_HeldCompletions;  // senders of EC_COMPLETE during a seek
  unsigned m_nGeneration = 0;  // advanced by every reset of completion
  CRegistry *m_pRegistry;  // where ConnectToRegistered looks
};
