/*
 * Keeps a set of filters, joins their pins and moves the whole set between stopped, paused and
 * running. State changes walk the filters in an order derived from the live pin connections, with
 * one shared clock supplying the start time. Filters report back through Notify, which feeds the
 * completion state that WaitForCompletion sleeps on. Seeks are passed to connected output pins and
 * bracketed by BeginSeek and EndSeek, which sort out completions that arrive meanwhile. Two locks
 * are used: m_csGraph for filters, clock and state, m_csEvents for events and completion; where
 * both are held, m_csGraph is taken first.
 */
#include "framework/graph.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>

#include "framework/mapper.h"
#include "framework/modload.h"
#include "framework/refclock.h"
#include "framework/registry.h"

namespace {

// Returns the pins with a reference on each, so they outlive the enumerator. A filter that cannot
// enumerate gives an empty list, and the first Next that does not deliver a pin ends the list with
// what was gathered so far.
std::vector<CComPtr<IPin>> PinsOf(IBaseFilter *pFilter) {
  std::vector<CComPtr<IPin>> pins;
  IEnumPins *pEnum = nullptr;
  if (FAILED(pFilter->EnumPins(&pEnum)) || !pEnum) return pins;
  for (;;) {
    IPin *pPin = nullptr;
    ULONG fetched = 0;
    if (pEnum->Next(1, &pPin, &fetched) != S_OK || fetched != 1 || !pPin) break;
    CComPtr<IPin> held;
    // Attach takes over the reference that Next handed out; assigning the pointer instead would
    // add a second one and leak the pin.
    held.Attach(pPin);
    pins.push_back(held);
  }
  pEnum->Release();
  return pins;
}

// A pin whose query fails without writing a direction counts as an input, because the result is
// preset.
PIN_DIRECTION DirectionOf(IPin *pPin) {
  PIN_DIRECTION dir = PINDIR_INPUT;
  pPin->QueryDirection(&dir);
  return dir;
}

// Null means not connected. The reset makes a failed ConnectedTo give null whatever it left in the
// pointer.
CComPtr<IPin> PeerOf(IPin *pPin) {
  CComPtr<IPin> peer;
  if (FAILED(pPin->ConnectedTo(&peer))) peer.Reset();
  return peer;
}

// The filter a pin belongs to; no reference is kept.
IBaseFilter *OwnerOf(IPin *pPin) {
  PIN_INFO info{};
  if (FAILED(pPin->QueryPinInfo(&info)) || !info.pFilter) return nullptr;
  IBaseFilter *f = info.pFilter;
  // QueryPinInfo hands out the filter with a reference. It is given back here, so the returned
  // pointer is good only while something else, normally the graph's own entry, holds the filter.
  f->Release();
  return f;
}

// Walks a snapshot of the filter list. Each filter in it is referenced, so filters added to or
// removed from the graph later neither change the walk nor leave it with dead pointers. The count
// starts at 0, so whoever creates one must AddRef it before handing it out.
class CFilterEnum : public IEnumFilters {
 public:
  CFilterEnum(std::vector<CComPtr<IBaseFilter>> filters, size_t pos) : m_Filters(std::move(filters)), m_nPos(pos) {}
  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown) return GetInterface(this, ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ULONG(++m_cRef); }
  STDMETHODIMP_(ULONG) Release() override {
    // The new count is kept in a local because the object, and m_cRef with it, is gone after the
    // delete.
    long n = --m_cRef;
    if (n == 0) delete this;
    return ULONG(n);
  }
  // Hands out up to c filters, each with a reference the caller must release. With 3 filters and
  // the position at 2, Next(2) gives one filter, sets the fetched count to 1 and returns S_FALSE.
  STDMETHODIMP Next(ULONG c, IBaseFilter **pp, ULONG *pFetched) override {
    if (!pp) return E_POINTER;
    ULONG n = 0;
    while (n < c && m_nPos < m_Filters.size()) {
      pp[n] = m_Filters[m_nPos++].get();
      pp[n++]->AddRef();
    }
    if (pFetched) *pFetched = n;
    return n == c ? S_OK : S_FALSE;
  }
  STDMETHODIMP Skip(ULONG c) override {
    m_nPos = std::min(m_Filters.size(), m_nPos + c);
    return m_nPos < m_Filters.size() ? S_OK : S_FALSE;
  }
  STDMETHODIMP Reset() override {
    m_nPos = 0;
    return S_OK;
  }
  // The copy starts at the current position, not at the beginning, and holds its own references.
  STDMETHODIMP Clone(IEnumFilters **pp) override {
    if (!pp) return E_POINTER;
    *pp = new (std::nothrow) CFilterEnum(m_Filters, m_nPos);
    if (!*pp) return E_OUTOFMEMORY;
    (*pp)->AddRef();
    return S_OK;
  }

 private:
  std::atomic<long> m_cRef{0};
  std::vector<CComPtr<IBaseFilter>> m_Filters;
  size_t m_nPos;
};

}  // namespace

// The object is returned even if the constructor put a failure in phr, so a caller has to look at
// both the pointer and phr.
CUnknown *CFilterGraph::CreateInstance(LPUNKNOWN pUnkOuter, HRESULT *phr) {
  auto *p = new (std::nothrow) CFilterGraph(pUnkOuter, phr);
  if (!p && phr) *phr = E_OUTOFMEMORY;
  return p;
}

CFilterGraph::CFilterGraph(LPUNKNOWN pUnkOuter, HRESULT *phr)
    : CUnknown(L"CFilterGraph", pUnkOuter, phr), m_pRegistry(&CRegistry::Current()) {}

CFilterGraph::~CFilterGraph() {
  Stop();
  // Pins hold their peers; disconnecting breaks those cycles so every
  // filter can go.
  std::vector<CEntry> filters;
  {
    // The list is moved out under the lock, so the teardown below works on a private copy and the
    // graph already looks empty to anything that asks.
    std::lock_guard lock(m_csGraph);
    filters.swap(m_Filters);
  }
  // All filters are disconnected before the first one is released, so every peer inside the graph
  // is still alive when its pin is told to disconnect.
  for (CEntry &e : filters) DisconnectAllPins(e.m_pFilter);
  for (CEntry &e : filters) {
    // A filter that is its own clock would otherwise hold itself.
    e.m_pFilter->SetSyncSource(nullptr);
    e.m_pFilter->JoinFilterGraph(nullptr, nullptr);
    e.m_pFilter->Release();
  }
  if (m_pClock) m_pClock->Release();
}

STDMETHODIMP CFilterGraph::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  // IGraphControl extends IFilterGraph, so one pointer answers for both.
  if (riid == IID_IFilterGraph || riid == IID_IGraphControl)
    return GetInterface(static_cast<IGraphControl *>(this), ppv);
  if (riid == IID_IMediaFilter) return GetInterface(static_cast<IMediaFilter *>(this), ppv);
  if (riid == IID_IMediaEventSink) return GetInterface(static_cast<IMediaEventSink *>(this), ppv);
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking *>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// Compares raw IBaseFilter pointers. Null never matches, since AddFilter refuses it, and
// ConnectDirect relies on that when OwnerOf finds no filter. The caller holds m_csGraph.
bool CFilterGraph::InGraphLocked(IBaseFilter *pFilter) const {
  return std::any_of(m_Filters.begin(), m_Filters.end(), [&](const CEntry &e) { return e.m_pFilter == pFilter; });
}

// Adds a filter under a unique name and takes a reference on it. The same filter twice is refused
// with VFW_E_DUPLICATE_NAME, while a name that is merely taken is altered and reported with the
// success code VFW_S_DUPLICATE_NAME.
STDMETHODIMP CFilterGraph::AddFilter(IBaseFilter *pFilter, LPCWSTR pName) {
  if (!pFilter) return E_POINTER;
  std::lock_guard lock(m_csGraph);
  if (InGraphLocked(pFilter)) return VFW_E_DUPLICATE_NAME;
  // Names are unique in a graph: a taken one gets a number.
  std::wstring name = pName && *pName ? pName : L"Filter";
  const std::wstring base = name;
  // Numbering starts at 1 and always extends the base name: adding "Audio" three times gives
  // "Audio", "Audio 1" and "Audio 2".
  for (int n = 1; std::any_of(m_Filters.begin(), m_Filters.end(), [&](const CEntry &e) { return e.m_strName == name; });
       ++n)
    name = base + L" " + std::to_wstring(n);
  // The filter is asked before anything is recorded, so one that refuses to join leaves the
  // graph's list and clock untouched.
  HRESULT hr = pFilter->JoinFilterGraph(static_cast<IGraphControl *>(this), name.c_str());
  if (FAILED(hr)) return hr;
  pFilter->AddRef();
  m_Filters.push_back({pFilter, name});
  if (!m_bClockChosenByApp && m_pClock) {
    // The new filter may offer a clock that should win: choose again at
    // the next run.
    UseClockLocked(nullptr, nullptr);
  } else if (m_pClock) {
    // The application's clock stays in force, so the newcomer simply gets it.
    pFilter->SetSyncSource(m_pClock);
  }
  return name == base ? S_OK : VFW_S_DUPLICATE_NAME;
}

// Both ends are told, because each pin holds a reference to its peer and disconnecting one side
// does not by itself clear the other.
void CFilterGraph::DisconnectAllPins(IBaseFilter *pFilter) {
  for (auto &pin : PinsOf(pFilter)) {
    if (auto peer = PeerOf(pin)) {
      peer->Disconnect();
      pin->Disconnect();
    }
  }
}

// Only a stopped graph gives up a filter. The filter is disconnected, loses its clock and leaves
// the graph before its entry is erased and the graph's reference dropped, so it is alive for each
// of those calls.
STDMETHODIMP CFilterGraph::RemoveFilter(IBaseFilter *pFilter) {
  if (!pFilter) return E_POINTER;
  std::lock_guard lock(m_csGraph);
  auto it = std::find_if(m_Filters.begin(), m_Filters.end(), [&](const CEntry &e) { return e.m_pFilter == pFilter; });
  if (it == m_Filters.end()) return VFW_E_NOT_FOUND;
  if (m_State != State_Stopped) return VFW_E_NOT_STOPPED;
  DisconnectAllPins(pFilter);
  if (pFilter == m_pClockFilter || (!m_bClockChosenByApp && m_pClock)) {
    // The clock goes with its filter; a clock the graph chose is chosen
    // again at the next run.
    if (pFilter == m_pClockFilter) m_bClockChosenByApp = false;
    UseClockLocked(nullptr, nullptr);
  }
  // Still needed when the block above was skipped: a clock set by the application stays with the
  // graph, but the departing filter must let go of it.
  pFilter->SetSyncSource(nullptr);
  pFilter->JoinFilterGraph(nullptr, nullptr);
  m_Filters.erase(it);
  pFilter->Release();
  return S_OK;
}

STDMETHODIMP CFilterGraph::EnumFilters(IEnumFilters **ppEnum) {
  if (!ppEnum) return E_POINTER;
  std::vector<CComPtr<IBaseFilter>> filters;
  {
    std::lock_guard lock(m_csGraph);
    for (const CEntry &e : m_Filters) filters.emplace_back(e.m_pFilter);
  }
  *ppEnum = new (std::nothrow) CFilterEnum(std::move(filters), 0);
  if (!*ppEnum) return E_OUTOFMEMORY;
  (*ppEnum)->AddRef();
  return S_OK;
}

// The match is exact, including case, and is made against the name the graph gave, which may carry
// a number added by AddFilter. The filter found is handed out with a reference.
STDMETHODIMP CFilterGraph::FindFilterByName(LPCWSTR pName, IBaseFilter **ppFilter) {
  if (!pName || !ppFilter) return E_POINTER;
  *ppFilter = nullptr;
  std::lock_guard lock(m_csGraph);
  for (const CEntry &e : m_Filters) {
    if (e.m_strName == pName) {
      *ppFilter = e.m_pFilter;
      e.m_pFilter->AddRef();
      return S_OK;
    }
  }
  return VFW_E_NOT_FOUND;
}

// Membership and state are checked under the lock, which is released before the pins negotiate. A
// pin whose owner cannot be found is treated as not in the graph.
STDMETHODIMP CFilterGraph::ConnectDirect(IPin *ppinOut, IPin *ppinIn, const AM_MEDIA_TYPE *pmt) {
  if (!ppinOut || !ppinIn) return E_POINTER;
  {
    std::lock_guard lock(m_csGraph);
    if (!InGraphLocked(OwnerOf(ppinOut)) || !InGraphLocked(OwnerOf(ppinIn))) return VFW_E_NOT_IN_GRAPH;
    if (m_State != State_Stopped) return VFW_E_NOT_STOPPED;
  }
  if (DirectionOf(ppinOut) != PINDIR_OUTPUT || DirectionOf(ppinIn) != PINDIR_INPUT) return VFW_E_INVALID_DIRECTION;
  return ppinOut->Connect(ppinIn, pmt);
}

STDMETHODIMP CFilterGraph::Connect(IPin *ppinOut, IPin *ppinIn) { return ConnectDirect(ppinOut, ppinIn, nullptr); }

// Breaks a connection and makes it again with the same media type; either end may be passed. If
// the new connection is refused, the pins stay disconnected and that error is returned.
STDMETHODIMP CFilterGraph::Reconnect(IPin *ppin) {
  if (!ppin) return E_POINTER;
  // Holding the peer matters: once both pins have disconnected, nothing else here keeps it alive
  // for the new connection.
  CComPtr<IPin> peer = PeerOf(ppin);
  if (!peer) return VFW_E_NOT_CONNECTED;
  IPin *out = DirectionOf(ppin) == PINDIR_OUTPUT ? ppin : peer.get();
  IPin *in = out == ppin ? peer.get() : ppin;
  AM_MEDIA_TYPE mt{};
  HRESULT hr = out->ConnectionMediaType(&mt);
  if (FAILED(hr)) return hr;
  // The type is copied before disconnecting so that it does not depend on the connection, and the
  // block that ConnectionMediaType allocated can be freed at once.
  CMediaType type(mt);
  FreeMediaType(mt);
  out->Disconnect();
  in->Disconnect();
  return ConnectDirect(out, in, &type);
}

STDMETHODIMP CFilterGraph::Disconnect(IPin *ppin) {
  if (!ppin) return E_POINTER;
  return ppin->Disconnect();
}

void CFilterGraph::UseClockLocked(IReferenceClock *pClock, IBaseFilter *pFrom) {
  // The new clock is referenced before the old one is released, so setting the clock already in
  // use cannot destroy it in between.
  if (pClock) pClock->AddRef();
  if (m_pClock) m_pClock->Release();
  m_pClock = pClock;
  // The giving filter is remembered without a reference. That holds because RemoveFilter compares
  // against it and clears it before the filter goes.
  m_pClockFilter = pClock ? pFrom : nullptr;
  for (const CEntry &e : m_Filters) e.m_pFilter->SetSyncSource(pClock);
}

// Sets the first clock found, or a new system clock, on every filter. It leaves
// m_bClockChosenByApp alone, as the callers differ in whether the choice counts as the
// application's.
HRESULT CFilterGraph::ChooseClockLocked() {
  // Downstream first: a renderer's clock is the one to follow.
  for (IBaseFilter *f : DownstreamFirstLocked()) {
    CComPtr<IReferenceClock> clock;
    if (SUCCEEDED(f->QueryInterface(IID_IReferenceClock, reinterpret_cast<void **>(&clock))) && clock) {
      UseClockLocked(clock, f);
      return S_OK;
    }
  }
  HRESULT hr = S_OK;
  CUnknown *pObj = CSystemClock::CreateInstance(nullptr, &hr);
  if (!pObj) return FAILED(hr) ? hr : E_OUTOFMEMORY;
  CComPtr<IReferenceClock> clock;
  // This temporary reference keeps the object alive during the query. Releasing it afterwards
  // leaves the clock held by the interface pointer alone, or destroys it if the query failed.
  pObj->NonDelegatingAddRef();
  if (SUCCEEDED(hr)) hr = pObj->NonDelegatingQueryInterface(IID_IReferenceClock, reinterpret_cast<void **>(&clock));
  pObj->NonDelegatingRelease();
  if (FAILED(hr)) return hr;
  UseClockLocked(clock, nullptr);
  return S_OK;
}

STDMETHODIMP CFilterGraph::SetDefaultSyncSource() {
  std::lock_guard lock(m_csGraph);
  if (m_State != State_Stopped) return VFW_E_NOT_STOPPED;
  HRESULT hr = ChooseClockLocked();
  if (SUCCEEDED(hr)) m_bClockChosenByApp = true;
  return hr;
}

STDMETHODIMP CFilterGraph::SetSyncSource(IReferenceClock *pClock) {
  std::lock_guard lock(m_csGraph);
  if (m_State != State_Stopped) return VFW_E_NOT_STOPPED;
  UseClockLocked(pClock, nullptr);
  // Set for a null clock too. That is how running without a clock is remembered, since Pause
  // chooses one only while this flag is false.
  m_bClockChosenByApp = true;
  return S_OK;
}

STDMETHODIMP CFilterGraph::GetSyncSource(IReferenceClock **pClock) {
  if (!pClock) return E_POINTER;
  std::lock_guard lock(m_csGraph);
  *pClock = m_pClock;
  if (m_pClock) m_pClock->AddRef();
  return S_OK;
}

STDMETHODIMP CFilterGraph::GetClassID(CLSID *pClassID) {
  if (!pClassID) return E_POINTER;
  *pClassID = CLSID_FilterGraph;
  return S_OK;
}

// The timeout is not used; the call waits for the graph lock, which a state change holds until it
// has finished.
STDMETHODIMP CFilterGraph::GetState(DWORD, FILTER_STATE *State) { return GetState(State); }

// A missing clock and a clock that fails both read as 0.
REFERENCE_TIME CFilterGraph::ClockTimeLocked() const {
  REFERENCE_TIME t = 0;
  if (m_pClock && FAILED(m_pClock->GetTime(&t))) t = 0;
  return t;
}

REFERENCE_TIME CFilterGraph::StreamTimeLocked() const { return m_pClock ? ClockTimeLocked() - m_tStart : 0; }

// Tries registered filters one at a time until one accepts the pin. A candidate that cannot be
// created or added is passed over, and one that will not connect is taken out again before the
// next is tried.
STDMETHODIMP CFilterGraph::ConnectToRegistered(IPin *ppinOut, IBaseFilter **ppFilter) {
  if (!ppinOut) return E_POINTER;
  if (ppFilter) *ppFilter = nullptr;
  if (DirectionOf(ppinOut) != PINDIR_OUTPUT) return VFW_E_INVALID_DIRECTION;

  // The types the pin offers, in its order of preference.
  std::vector<std::pair<GUID, GUID>> types;
  IEnumMediaTypes *pEnum = nullptr;
  if (SUCCEEDED(ppinOut->EnumMediaTypes(&pEnum)) && pEnum) {
    for (;;) {
      AM_MEDIA_TYPE *pmt = nullptr;
      ULONG fetched = 0;
      if (pEnum->Next(1, &pmt, &fetched) != S_OK || !pmt) break;
      types.emplace_back(pmt->majortype, pmt->subtype);
      DeleteMediaType(pmt);
    }
    pEnum->Release();
  }
  // A pin that lists no types is looked up once with GUID_NULL for both major type and subtype.
  if (types.empty()) types.emplace_back(GUID_NULL, GUID_NULL);

  // Makes the graph's own store current on this thread for the lookups and creations below, until
  // the method returns.
  CRegistry::CScope registry(m_pRegistry);
  std::vector<CRegisteredFilter> candidates;
  std::set<CLSID> seen;
  for (const auto &[major, sub] : types) {
    std::vector<CRegisteredFilter> found;
    CFilterMapper2::FindFiltersForInput(major, sub, &found);
    for (auto &f : found)
      if (seen.insert(f.clsid).second) candidates.push_back(std::move(f));
  }
  // A filter found for several types was kept once, at its first find. The stable sort keeps that
  // order among equal merits, so between two filters of the same merit the one matching the pin's
  // more preferred type is tried first.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const CRegisteredFilter &a, const CRegisteredFilter &b) { return a.dwMerit > b.dwMerit; });

  for (const CRegisteredFilter &c : candidates) {
    CComPtr<IBaseFilter> filter;
    if (FAILED(CoCreateInstance(c.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                reinterpret_cast<void **>(&filter))))
      continue;
    if (FAILED(AddFilter(filter, c.strName.c_str()))) continue;
    // Stands as the result when the filter has no free input pin and the loop never tries a
    // connection.
    HRESULT hr = VFW_E_NO_ACCEPTABLE_TYPES;
    for (auto &pin : PinsOf(filter)) {
      if (DirectionOf(pin) != PINDIR_INPUT || PeerOf(pin)) continue;
      hr = ConnectDirect(ppinOut, pin, nullptr);
      break;  // the first free input pin only
    }
    if (SUCCEEDED(hr)) {
      if (ppFilter) *ppFilter = filter.Detach();
      return S_OK;
    }
    RemoveFilter(filter);
  }
  return VFW_E_CANNOT_RENDER;
}

// Repeatedly places each filter whose downstream neighbours are all placed. With source, decoder
// and renderer added in that order, the first pass places only the renderer, the second the
// decoder and the third the source. Connections are read afresh on each call, so the order follows
// the current wiring.
std::vector<IBaseFilter *> CFilterGraph::DownstreamFirstLocked() const {
  std::vector<IBaseFilter *> all;
  for (const CEntry &e : m_Filters) all.push_back(e.m_pFilter);
  std::map<IBaseFilter *, std::vector<IBaseFilter *>> downstream;
  for (IBaseFilter *f : all)
    for (auto &pin : PinsOf(f))
      if (DirectionOf(pin) == PINDIR_OUTPUT)
        if (auto peer = PeerOf(pin))
          if (IBaseFilter *d = OwnerOf(peer); d && d != f) downstream[f].push_back(d);

  std::vector<IBaseFilter *> order;
  std::set<IBaseFilter *> placed;
  while (order.size() < all.size()) {
    bool progress = false;
    for (IBaseFilter *f : all) {
      if (placed.count(f)) continue;
      const auto &ds = downstream[f];
      // A neighbour outside this graph will never be placed, so it must not hold a filter back. A
      // filter with no downstream neighbours passes at once.
      if (std::all_of(ds.begin(), ds.end(), [&](IBaseFilter *d) { return placed.count(d) || !InGraphLocked(d); })) {
        order.push_back(f);
        placed.insert(f);
        progress = true;
      }
    }
    if (!progress) {  // a cycle: nothing sensible to order, keep insertion order
      for (IBaseFilter *f : all)
        if (placed.insert(f).second) order.push_back(f);
    }
  }
  return order;
}

// A filter with no connections is not a sink; counting it would make WaitForCompletion wait for a
// completion that has no stream behind it.
int CFilterGraph::CountSinksLocked() const {
  int sinks = 0;
  for (const CEntry &e : m_Filters) {
    bool connectedIn = false, connectedOut = false;
    for (auto &pin : PinsOf(e.m_pFilter)) {
      if (!PeerOf(pin)) continue;
      (DirectionOf(pin) == PINDIR_OUTPUT ? connectedOut : connectedIn) = true;
    }
    if (connectedIn && !connectedOut) ++sinks;
  }
  return sinks;
}

// The new generation tells an EndSeek in progress that the completions it collected are out of
// date. The event log and the sink count are left as they are.
void CFilterGraph::ResetCompletion() {
  std::lock_guard lock(m_csEvents);
  m_Completed.clear();
  m_HeldCompletions.clear();
  m_lAbortCode = 0;
  m_hrError = S_OK;
  ++m_nGeneration;
}

void CFilterGraph::BeginSeek() {
  ResetCompletion();
  // The lock is taken only after ResetCompletion has returned, because m_csEvents is not recursive
  // and that method locks it itself.
  std::lock_guard lock(m_csEvents);
  ++m_cSeeking;
}

// Works in three steps so that no filter is called under m_csEvents: take the held senders, ask
// them, then record the answers if nothing has been reset meanwhile. QueryEndOfStream is called
// with neither lock held, on interfaces that keep their filters alive.
void CFilterGraph::EndSeek() {
  std::vector<LONG_PTR> held;
  unsigned generation;
  {
    std::lock_guard lock(m_csEvents);
    if (--m_cSeeking > 0) return;  // the last seek to end decides
    held.swap(m_HeldCompletions);
    generation = m_nGeneration;
  }
  if (held.empty()) return;

  // Only filters still in the graph are asked: a sender is known by its
  // pointer, which is alive only while the graph holds it.
  std::vector<std::pair<LONG_PTR, CComPtr<IStreamEndState>>> senders;
  {
    std::lock_guard lock(m_csGraph);
    for (LONG_PTR id : held)
      for (const CEntry &e : m_Filters)
        if (reinterpret_cast<LONG_PTR>(e.m_pFilter) == id) {
          CComPtr<IStreamEndState> state;
          if (SUCCEEDED(e.m_pFilter->QueryInterface(IID_IStreamEndState, reinterpret_cast<void **>(&state))) && state)
            senders.emplace_back(id, state);
          break;
        }
  }
  std::vector<LONG_PTR> ended;
  for (auto &[id, state] : senders)
    if (state->QueryEndOfStream() == S_OK) ended.push_back(id);

  std::lock_guard lock(m_csEvents);
  // A stop, a run from stopped or another seek since: these belong to a
  // stream that is gone too.
  if (generation != m_nGeneration || m_cSeeking > 0) return;
  for (LONG_PTR id : ended)
    if (std::find(m_Completed.begin(), m_Completed.end(), id) == m_Completed.end()) m_Completed.push_back(id);
  m_evEvent.notify_all();
}

// Also serves as the first half of a run from stopped, where it resets completion, counts the
// sinks and settles the clock before any filter is touched. Pausing a paused graph pauses the
// filters again but keeps the stream time already recorded.
STDMETHODIMP CFilterGraph::Pause() {
  std::lock_guard lock(m_csGraph);
  ++m_nStateChanges;
  if (m_State == State_Stopped) {
    ResetCompletion();
    const int sinks = CountSinksLocked();
    {
      std::lock_guard ev(m_csEvents);
      m_cSinks = sinks;
    }
    if (!m_bClockChosenByApp && !m_pClock) {
      HRESULT hr = ChooseClockLocked();
      if (FAILED(hr)) return hr;
    }
    m_rtPausedAt = 0;
  } else if (m_State == State_Running) {
    // Read before the filters are paused, while m_tStart still describes the current run.
    m_rtPausedAt = StreamTimeLocked();
  }
  for (IBaseFilter *f : DownstreamFirstLocked()) {
    HRESULT hr = f->Pause();
    if (FAILED(hr)) {
      // A graph half paused would deliver into stopped filters.
      for (IBaseFilter *g : DownstreamFirstLocked()) g->Stop();
      m_State = State_Stopped;
      return hr;
    }
  }
  m_State = State_Paused;
  return S_OK;
}

// Starts every filter with the same tStart. m_tStart and the running state are recorded only when
// all have accepted; one refusal stops the whole graph and returns that filter's error.
HRESULT CFilterGraph::RunFiltersLocked(REFERENCE_TIME tStart) {
  ++m_nStateChanges;
  for (IBaseFilter *f : DownstreamFirstLocked()) {
    HRESULT hr = f->Run(tStart);
    if (FAILED(hr)) {
      for (IBaseFilter *g : DownstreamFirstLocked()) g->Stop();
      m_State = State_Stopped;
      return hr;
    }
  }
  m_tStart = tStart;
  m_State = State_Running;
  return S_OK;
}

STDMETHODIMP CFilterGraph::Run() {
  std::lock_guard lock(m_csGraph);
  if (m_State == State_Running) return S_OK;
  if (m_State == State_Stopped) {
    // Pause takes m_csGraph again on this thread, which works because that mutex is recursive.
    HRESULT hr = Pause();
    if (FAILED(hr)) return hr;
  }
  // Without a clock every filter runs free from 0.
  const REFERENCE_TIME tStart = m_pClock ? ClockTimeLocked() + GRAPH_START_LATENCY - m_rtPausedAt : 0;
  // With the clock at 50,000,000 and 30,000,000 of stream time reached before the pause, tStart is
  // 20,100,000. When the clock reads 50,100,000, 10 ms later, stream time is again 30,000,000.
  return RunFiltersLocked(tStart);
}

STDMETHODIMP CFilterGraph::Run(REFERENCE_TIME tStart) {
  std::lock_guard lock(m_csGraph);
  if (m_State == State_Running) return S_OK;
  if (m_State == State_Stopped) {
    HRESULT hr = Pause();
    if (FAILED(hr)) return hr;
  }
  return RunFiltersLocked(tStart);
}

// Every filter is told to stop even if an earlier one fails, and the first failure is what the
// caller gets. The graph counts as stopped either way.
STDMETHODIMP CFilterGraph::Stop() {
  std::lock_guard lock(m_csGraph);
  ++m_nStateChanges;
  m_rtPausedAt = 0;
  HRESULT first = S_OK;
  for (IBaseFilter *f : DownstreamFirstLocked()) {
    HRESULT hr = f->Stop();
    if (FAILED(hr) && SUCCEEDED(first)) first = hr;
  }
  m_State = State_Stopped;
  ResetCompletion();
  return first;
}

STDMETHODIMP CFilterGraph::GetState(FILTER_STATE *pState) {
  if (!pState) return E_POINTER;
  std::lock_guard lock(m_csGraph);
  *pState = m_State;
  return S_OK;
}

// Takes only m_csEvents, so a streaming thread can report while another thread holds the graph
// lock in a state change. Every event is logged, whether or not it affects completion.
STDMETHODIMP CFilterGraph::Notify(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) {
  std::lock_guard lock(m_csEvents);
  m_Events.push_back({EventCode, EventParam1, EventParam2});
  switch (EventCode) {
    case EC_COMPLETE:
      if (m_cSeeking > 0) {
        // Which stream it ended is known only once the seek is over.
        if (EventParam2 != 0) m_HeldCompletions.push_back(EventParam2);
        break;
      }
      // One completion a sink; a sender that gives no filter counts each time.
      if (EventParam2 == 0 || std::find(m_Completed.begin(), m_Completed.end(), EventParam2) == m_Completed.end())
        m_Completed.push_back(EventParam2);
      break;
    case EC_ERRORABORT:
    case EC_STREAM_ERROR_STOPPED:
    case EC_USERABORT:
      // The first abort wins: later ones are logged but change neither the code nor the error. A
      // user abort leaves m_hrError as it was.
      if (m_lAbortCode == 0) {
        m_lAbortCode = EventCode;
        if (EventCode != EC_USERABORT) m_hrError = HRESULT(EventParam1);
      }
      break;
    default:
      break;
  }
  m_evEvent.notify_all();
  return S_OK;
}

// Returns at once if the condition already holds, and a timeout of 0 only polls. An abort code
// takes precedence over completions that are also present.
STDMETHODIMP CFilterGraph::WaitForCompletion(DWORD dwTimeoutMs, LONG *pEvCode) {
  if (!pEvCode) return E_POINTER;
  *pEvCode = 0;
  std::unique_lock lock(m_csEvents);
  auto done = [this] {
    if (m_lAbortCode) return true;
    // With no sinks counted, one completion is still required; otherwise the wait would end before
    // anything had played.
    const size_t need = m_cSinks > 0 ? size_t(m_cSinks) : 1;
    return m_Completed.size() >= need;
  };
  if (dwTimeoutMs == INFINITE)
    m_evEvent.wait(lock, done);
  else if (!m_evEvent.wait_for(lock, std::chrono::milliseconds(dwTimeoutMs), done))
    return E_ABORT;
  *pEvCode = m_lAbortCode ? m_lAbortCode : EC_COMPLETE;
  return S_OK;
}

STDMETHODIMP CFilterGraph::GetErrorResult(HRESULT *phr) {
  if (!phr) return E_POINTER;
  std::lock_guard lock(m_csEvents);
  *phr = m_hrError;
  return S_OK;
}

std::vector<GRAPH_EVENT> CFilterGraph::Events() const {
  std::lock_guard lock(m_csEvents);
  return m_Events;
}

template <class F>
HRESULT CFilterGraph::ForEachSeekingPin(F &&call) {
  std::vector<CComPtr<IMediaSeeking>> seekers;
  {
    std::lock_guard lock(m_csGraph);
    for (IBaseFilter *f : DownstreamFirstLocked())
      for (auto &pin : PinsOf(f)) {
        if (DirectionOf(pin) != PINDIR_OUTPUT || !PeerOf(pin)) continue;
        CComPtr<IMediaSeeking> s;
        if (SUCCEEDED(pin->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&s))) && s)
          seekers.push_back(s);
      }
  }
  // Called without the graph lock: a seek may restart a streaming thread
  // that reports back to the graph.
  HRESULT hr = E_NOTIMPL;
  for (auto &s : seekers) {
    hr = call(s.get());
    if (SUCCEEDED(hr)) return hr;
  }
  return hr;
}

STDMETHODIMP CFilterGraph::GetCapabilities(DWORD *p) {
  if (!p) return E_POINTER;
  return ForEachSeekingPin([&](IMediaSeeking *s) { return s->GetCapabilities(p); });
}
STDMETHODIMP CFilterGraph::CheckCapabilities(DWORD *p) {
  if (!p) return E_POINTER;
  return ForEachSeekingPin([&](IMediaSeeking *s) { return s->CheckCapabilities(p); });
}
STDMETHODIMP CFilterGraph::IsFormatSupported(const GUID *p) {
  return ForEachSeekingPin([&](IMediaSeeking *s) { return s->IsFormatSupported(p); });
}
STDMETHODIMP CFilterGraph::QueryPreferredFormat(GUID *p) {
  return ForEachSeekingPin([&](IMediaSeeking *s) { return s->QueryPreferredFormat(p); });
}
STDMETHODIMP CFilterGraph::GetTimeFormat(GUID *p) {
  return ForEachSeekingPin([&](IMediaSeeking *s) { return s->GetTimeFormat(p); });
}
STDMETHODIMP CFilterGraph::IsUsingTimeFormat(const GUID *p) {
  return ForEachSeekingPin([&](IMediaSeeking *s) { return s->IsUsingTimeFormat(p); });
}
STDMETHODIMP CFilterGraph::SetTimeFormat(const GUID *p) {
  return ForEachSeekingPin([&](IMediaSeeking *s) { return s->SetTimeFormat(p); });
}
STDMETHODIMP CFilterGraph::GetDuration(LONGLONG *p) {
  if (!p) return E_POINTER;
  return ForEachSeekingPin([&](IMediaSeeking *s) { return s->GetDuration(p); });
}
STDMETHODIMP CFilterGraph::GetStopPosition(LONGLONG *p) {
  if (!p) return E_POINTER;
  return ForEachSeekingPin([&](IMediaSeeking *s) { return s->GetStopPosition(p); });
}
STDMETHODIMP CFilterGraph::GetCurrentPosition(LONGLONG *p) {
  if (!p) return E_POINTER;
  return ForEachSeekingPin([&](IMediaSeeking *s) { return s->GetCurrentPosition(p); });
}
STDMETHODIMP CFilterGraph::ConvertTimeFormat(LONGLONG *pTarget, const GUID *pTargetFormat, LONGLONG Source,
                                             const GUID *pSourceFormat) {
  return ForEachSeekingPin(
      [&](IMediaSeeking *s) { return s->ConvertTimeFormat(pTarget, pTargetFormat, Source, pSourceFormat); });
}
// Passes a seek on and, if the graph was running and the position moves, pauses the filters around
// it and restarts them. The graph lock is not held during the seek itself, so m_nStateChanges is
// used afterwards to notice whether someone else changed the state.
STDMETHODIMP CFilterGraph::SetPositions(LONGLONG *pCurrent, DWORD dwCurrentFlags, LONGLONG *pStop,
                                        DWORD dwStopFlags) {
  // A call that sets only the stop position does not move the stream, so it neither pauses nor
  // restarts the filters.
  const bool bMoves = (dwCurrentFlags & AM_SEEKING_PositioningBitsMask) != AM_SEEKING_NoPositioning;
  // A running graph holds still while its streams restart, so that the
  // first samples after the seek meet filters that wait for the new start.
  bool bWasRunning = false;
  unsigned nChanges = 0;
  REFERENCE_TIME rtReached = 0;
  if (bMoves) {
    std::lock_guard lock(m_csGraph);
    if (m_State == State_Running) {
      bWasRunning = true;
      rtReached = StreamTimeLocked();
      // The filters are paused directly rather than through Pause(), so m_State stays running and
      // m_rtPausedAt is not overwritten.
      for (IBaseFilter *f : DownstreamFirstLocked()) f->Pause();
      // Advancing the counter also marks this seek: a second moving seek on the running graph
      // advances it again, and then only the later one restarts the filters.
      nChanges = ++m_nStateChanges;
    }
  }
  // The streams start again, so must their completions.
  BeginSeek();
  HRESULT hr = ForEachSeekingPin(
      [&](IMediaSeeking *s) { return s->SetPositions(pCurrent, dwCurrentFlags, pStop, dwStopFlags); });
  // Held completions are settled before the filters run again, so those of the new stream are
  // counted even if the seek ended it immediately.
  EndSeek();
  if (bMoves) {
    std::lock_guard lock(m_csGraph);
    // Stream time restarts with the streams; a seek that failed moved
    // nothing, so the run goes on from where it was.
    const REFERENCE_TIME rtFrom = SUCCEEDED(hr) ? 0 : rtReached;
    if (bWasRunning && m_nStateChanges == nChanges) {
      // With the clock at 80,000,000, a successful seek starts the filters at 80,100,000. After a
      // failed one that had reached 30,000,000, tStart is 50,100,000, which resumes at the old
      // stream time.
      const REFERENCE_TIME tStart = m_pClock ? ClockTimeLocked() + GRAPH_START_LATENCY - rtFrom : 0;
      HRESULT hrRun = RunFiltersLocked(tStart);
      // The seek's own error is kept in preference to one from the restart.
      if (SUCCEEDED(hr) && FAILED(hrRun)) hr = hrRun;
    } else if (m_State == State_Paused && SUCCEEDED(hr)) {
      m_rtPausedAt = 0;
    }
  }
  return hr;
}
STDMETHODIMP CFilterGraph::GetPositions(LONGLONG *pCurrent, LONGLONG *pStop) {
  return ForEachSeekingPin([&](IMediaSeeking *s) { return s->GetPositions(pCurrent, pStop); });
}
STDMETHODIMP CFilterGraph::GetAvailable(LONGLONG *pEarliest, LONGLONG *pLatest) {
  return ForEachSeekingPin([&](IMediaSeeking *s) { return s->GetAvailable(pEarliest, pLatest); });
}
// As with the other setters, only the first pin that accepts the rate receives it.
STDMETHODIMP CFilterGraph::SetRate(double dRate) {
  return ForEachSeekingPin([&](IMediaSeeking *s) { return s->SetRate(dRate); });
}
STDMETHODIMP CFilterGraph::GetRate(double *p) {
  if (!p) return E_POINTER;
  return ForEachSeekingPin([&](IMediaSeeking *s) { return s->GetRate(p); });
}
STDMETHODIMP CFilterGraph::GetPreroll(LONGLONG *p) {
  if (!p) return E_POINTER;
  return ForEachSeekingPin([&](IMediaSeeking *s) { return s->GetPreroll(p); });
}
