/*
 * Base classes for filters, their pins and the enumerators over pins and media types. A filter
 * moves its connected pins through stop, pause and run; an output pin negotiates a media type with
 * a peer, then an allocator, and later hands samples to the peer's Receive. Connecting runs from
 * Connect through AgreeMediaType to AttemptConnection, which calls the peer's ReceiveConnection,
 * so each side records the other and runs its own hooks. Derived classes supply the pins, the type
 * checks and the buffer sizes. References to a pin count on its filter, while graph, event sink
 * and quality sink are held without references.
 */
#include "framework/amfilter.h"

#include <cwchar>
#include <new>

namespace {

std::atomic<PFN_FILTER_SETUP> g_pfnFilterSetup{nullptr};

// Type refusals are expected while walking candidates; anything else
// (a state or resource failure) is worth reporting instead of the
// generic "no acceptable types".
void NoteFailure(HRESULT hr, HRESULT *phrFailure) {
  // These four codes mean a candidate was merely unsuitable, so the walk goes on without recording
  // them.
  if (hr == VFW_E_TYPE_NOT_ACCEPTED || hr == VFW_E_NO_ACCEPTABLE_TYPES || hr == E_FAIL || hr == VFW_E_INVALIDMEDIATYPE)
    return;
  // The caller starts with VFW_E_NO_ACCEPTABLE_TYPES, so this test keeps the first real failure:
  // if one candidate gives E_OUTOFMEMORY and a later one VFW_E_NOT_STOPPED, E_OUTOFMEMORY is
  // reported.
  if (*phrFailure == VFW_E_NO_ACCEPTABLE_TYPES) *phrFailure = hr;
}

// Copies a wide name into a fixed array, always terminated.
void CopyName(WCHAR *dst, size_t cch, const std::wstring &src) {
  // Long names are cut to leave room for the terminator: with cch 8, a 10 character name copies 7
  // and puts the zero at index 7, while a 3 character name copies 3. cch must be at least 1, or
  // cch - 1 wraps around.
  size_t n = src.size() < cch - 1 ? src.size() : cch - 1;
  wmemcpy(dst, src.data(), n);
  dst[n] = L'\0';
}

}  // namespace

// Returns the handler that was installed before, so a caller can put it back. Passing null removes
// the handler, after which Register and Unregister give E_NOTIMPL for filters that have setup
// data. The pointer is atomic because it may be swapped while another thread registers a filter.
PFN_FILTER_SETUP SetFilterSetupHandler(PFN_FILTER_SETUP pfn) { return g_pfnFilterSetup.exchange(pfn); }

// ------------------------------------------------------------------ filter

CBaseFilter::CBaseFilter(LPCWSTR pName, LPUNKNOWN pUnk, CCritSec *pLock, REFCLSID clsid, HRESULT *phr)
    : CUnknown(pName, pUnk, phr), m_clsid(clsid), m_pLock(pLock) {}

CBaseFilter::~CBaseFilter() {
  if (m_pClock) m_pClock->Release();
}

STDMETHODIMP CBaseFilter::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  // IBaseFilter derives from IMediaFilter, which derives from IPersist, so one pointer serves
  // these three interfaces.
  if (riid == IID_IBaseFilter || riid == IID_IMediaFilter || riid == IID_IPersist)
    return GetInterface(static_cast<IBaseFilter *>(this), ppv);
  if (riid == IID_IAMovieSetup) return GetInterface(static_cast<IAMovieSetup *>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseFilter::GetClassID(CLSID *pClsID) {
  if (!pClsID) return E_POINTER;
  *pClsID = m_clsid;
  return S_OK;
}

// Stopping carries on past a pin that fails: each connected pin still gets Inactive, the first
// error is kept for the return value, and the state becomes State_Stopped regardless. Pins are
// visited only when leaving paused or running, so a second Stop does not call Inactive again.
STDMETHODIMP CBaseFilter::Stop() {
  CAutoLock lock(m_pLock);
  HRESULT hr = S_OK;
  if (m_State != State_Stopped) {
    const int cPins = GetPinCount();
    for (int i = 0; i < cPins; ++i) {
      CBasePin *pPin = GetPin(i);
      if (!pPin) break;
      if (pPin->IsConnected()) {
        HRESULT hrPin = pPin->Inactive();
        if (FAILED(hrPin) && SUCCEEDED(hr)) hr = hrPin;
      }
    }
  }
  m_State = State_Stopped;
  return hr;
}

// Connected pins are activated only when coming from State_Stopped; going from running to paused
// changes just the state. The first pin that fails ends the walk and its error is returned.
STDMETHODIMP CBaseFilter::Pause() {
  CAutoLock lock(m_pLock);
  if (m_State == State_Stopped) {
    const int cPins = GetPinCount();
    for (int i = 0; i < cPins; ++i) {
      CBasePin *pPin = GetPin(i);
      if (!pPin) break;
      if (pPin->IsConnected()) {
        HRESULT hr = pPin->Active();
        if (FAILED(hr)) return hr;
      }
    }
  }
  m_State = State_Paused;
  return S_OK;
}

// A stopped filter passes through Pause first, so pins see Active before Run. Calling Run on a
// filter that is already running only replaces m_tStart; the pins are not told again.
STDMETHODIMP CBaseFilter::Run(REFERENCE_TIME tStart) {
  CAutoLock lock(m_pLock);
  if (m_State == State_Stopped) {
    // Pause takes m_pLock again on the same thread, so the lock has to be recursive. The call is
    // virtual, so a derived class's Pause runs here too.
    HRESULT hr = Pause();
    if (FAILED(hr)) return hr;
  }
  m_tStart = tStart;
  if (m_State == State_Paused) {
    const int cPins = GetPinCount();
    for (int i = 0; i < cPins; ++i) {
      CBasePin *pPin = GetPin(i);
      if (!pPin) break;
      if (pPin->IsConnected()) {
        HRESULT hr = pPin->Run(tStart);
        if (FAILED(hr)) return hr;
      }
    }
  }
  m_State = State_Running;
  return S_OK;
}

// The timeout is ignored because the transitions above finish before they return, leaving no
// intermediate state to wait for.
STDMETHODIMP CBaseFilter::GetState(DWORD, FILTER_STATE *State) {
  if (!State) return E_POINTER;
  *State = m_State;
  return S_OK;
}

STDMETHODIMP CBaseFilter::SetSyncSource(IReferenceClock *pClock) {
  CAutoLock lock(m_pLock);
  // The new clock is referenced before the old one is released, so setting the same clock again
  // cannot drop its last reference in between.
  if (pClock) pClock->AddRef();
  if (m_pClock) m_pClock->Release();
  m_pClock = pClock;
  return S_OK;
}

// Succeeds with a null clock when none is set, so callers must test the pointer as well as the
// result. A clock that is returned carries a reference the caller must release.
STDMETHODIMP CBaseFilter::GetSyncSource(IReferenceClock **pClock) {
  if (!pClock) return E_POINTER;
  CAutoLock lock(m_pLock);
  *pClock = m_pClock;
  if (m_pClock) m_pClock->AddRef();
  return S_OK;
}

STDMETHODIMP CBaseFilter::EnumPins(IEnumPins **ppEnum) {
  if (!ppEnum) return E_POINTER;
  auto *p = new (std::nothrow) CEnumPins(this);
  if (!p) {
    *ppEnum = nullptr;
    return E_OUTOFMEMORY;
  }
  return GetInterface(static_cast<IEnumPins *>(p), reinterpret_cast<void **>(ppEnum));
}

// Matches on the pin's name, which is also what CBasePin::QueryId returns, so an id obtained there
// finds the same pin here. When two pins share a name, the one with the lower index wins.
STDMETHODIMP CBaseFilter::FindPin(LPCWSTR Id, IPin **ppPin) {
  if (!ppPin || !Id) return E_POINTER;
  CAutoLock lock(m_pLock);
  const int cPins = GetPinCount();
  for (int i = 0; i < cPins; ++i) {
    CBasePin *pPin = GetPin(i);
    if (!pPin) continue;
    if (std::wcscmp(pPin->Name(), Id) == 0) return GetInterface(static_cast<IPin *>(pPin), reinterpret_cast<void **>(ppPin));
  }
  *ppPin = nullptr;
  return VFW_E_NOT_FOUND;
}

STDMETHODIMP CBaseFilter::QueryFilterInfo(FILTER_INFO *pInfo) {
  if (!pInfo) return E_POINTER;
  CAutoLock lock(m_pLock);
  CopyName(pInfo->achName, MAX_FILTER_NAME, m_pName);
  pInfo->pGraph = m_pGraph;
  // This reference belongs to the caller, even though the filter itself holds none on the graph.
  if (m_pGraph) m_pGraph->AddRef();
  return S_OK;
}

// Called with a null graph when the filter leaves it: graph, sink and name are then cleared
// together. Since neither pointer is referenced, they must be cleared this way before the graph
// goes away.
STDMETHODIMP CBaseFilter::JoinFilterGraph(IFilterGraph *pGraph, LPCWSTR pName) {
  CAutoLock lock(m_pLock);
  m_pGraph = pGraph;
  m_pSink = nullptr;
  if (pGraph) {
    // Kept without a reference, like the graph itself: the graph owns us.
    IMediaEventSink *pSink = nullptr;
    if (SUCCEEDED(pGraph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void **>(&pSink))) && pSink) {
      m_pSink = pSink;
      pSink->Release();
    }
  }
  m_pName = (pGraph && pName) ? pName : L"";
  return S_OK;
}

STDMETHODIMP CBaseFilter::QueryVendorInfo(LPWSTR *pVendorInfo) {
  if (pVendorInfo) *pVendorInfo = nullptr;
  return E_NOTIMPL;
}

// A filter without setup data has nothing to register and succeeds. Otherwise the work goes to the
// installed handler, with TRUE here and FALSE from Unregister.
STDMETHODIMP CBaseFilter::Register() {
  const AMOVIESETUP_FILTER *pSetup = GetSetupData();
  if (!pSetup) return S_OK;
  PFN_FILTER_SETUP pfn = g_pfnFilterSetup.load();
  return pfn ? pfn(pSetup, TRUE) : E_NOTIMPL;
}

STDMETHODIMP CBaseFilter::Unregister() {
  const AMOVIESETUP_FILTER *pSetup = GetSetupData();
  if (!pSetup) return S_OK;
  PFN_FILTER_SETUP pfn = g_pfnFilterSetup.load();
  return pfn ? pfn(pSetup, FALSE) : E_NOTIMPL;
}

HRESULT CBaseFilter::NotifyEvent(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) {
  IMediaEventSink *pSink = m_pSink;
  if (!pSink) return E_NOTIMPL;
  // For EC_COMPLETE the second parameter is replaced with this filter's IBaseFilter pointer,
  // whatever the caller passed, so the receiver can tell which filter has finished.
  if (EventCode == EC_COMPLETE) EventParam2 = reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter *>(this));
  return pSink->Notify(EventCode, EventParam1, EventParam2);
}

// -------------------------------------------------------------------- pins

CBasePin::CBasePin(LPCWSTR pObjectName, CBaseFilter *pFilter, CCritSec *pLock, HRESULT *, LPCWSTR pName,
                   PIN_DIRECTION dir)
    : CUnknown(pObjectName, nullptr), m_pName(pName ? pName : L""), m_pFilter(pFilter), m_pLock(pLock), m_dir(dir) {}

CBasePin::~CBasePin() {
  // A connected pin keeps its filter alive, so a pin being destroyed is
  // normally unconnected; release whatever is left without calling hooks.
  if (m_Connected) m_Connected->Release();
}

STDMETHODIMP CBasePin::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IPin) return GetInterface(static_cast<IPin *>(this), ppv);
  if (riid == IID_IQualityControl) return GetInterface(static_cast<IQualityControl *>(this), ppv);
  // A pin answers IID_IUnknown with its own pointer and not the filter's, so it keeps a separate
  // COM identity although the two share a reference count.
  if (riid == IID_IUnknown) return GetInterface(static_cast<IPin *>(this), ppv);
  *ppv = nullptr;
  return E_NOINTERFACE;
}

// A pin has no count of its own: both calls go to the filter. Holding a pin therefore keeps the
// whole filter alive, and the pin must be destroyed by its filter, not by its own last Release.
STDMETHODIMP_(ULONG) CBasePin::NonDelegatingAddRef() { return m_pFilter->AddRef(); }
STDMETHODIMP_(ULONG) CBasePin::NonDelegatingRelease() { return m_pFilter->Release(); }

// Needs an unconnected pin and a stopped filter. The type may be null for any type, partial to
// narrow the choice, or complete to allow just that one; it is copied before the negotiation
// starts.
STDMETHODIMP CBasePin::Connect(IPin *pReceivePin, const AM_MEDIA_TYPE *pmt) {
  if (!pReceivePin) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (m_Connected) return VFW_E_ALREADY_CONNECTED;
  if (!IsStopped()) return VFW_E_NOT_STOPPED;
  CMediaType mt;
  if (pmt) {
    HRESULT hr = mt.Set(*pmt);
    if (FAILED(hr)) return hr;
  }
  return AgreeMediaType(pReceivePin, pmt ? &mt : nullptr);
}

// A complete type gets a single attempt, whose own error is returned. With a partial type or none,
// the receiver's types are tried and then this pin's, and the result on failure is the first
// noteworthy error, or VFW_E_NO_ACCEPTABLE_TYPES when there were just refusals.
HRESULT CBasePin::AgreeMediaType(IPin *pReceivePin, const CMediaType *pmt) {
  if (pmt && !pmt->IsPartiallySpecified()) return AttemptConnection(pReceivePin, pmt);

  // The receiver's own types go first, so that a downstream pin can have
  // its preferred type even when this pin would not offer it.
  HRESULT hrFailure = VFW_E_NO_ACCEPTABLE_TYPES;
  IEnumMediaTypes *pEnum = nullptr;
  if (SUCCEEDED(pReceivePin->EnumMediaTypes(&pEnum)) && pEnum) {
    HRESULT hr = TryMediaTypes(pReceivePin, pmt, pEnum, &hrFailure);
    pEnum->Release();
    if (SUCCEEDED(hr)) return S_OK;
  }
  HRESULT hr = TryOwnMediaTypes(pReceivePin, pmt, &hrFailure);
  if (SUCCEEDED(hr)) return S_OK;
  return hrFailure;
}

// Attempts a connection with each enumerated type that fits the partial type, until one succeeds.
// Real failures leave through phrFailure; the return value on failure only says that the list ran
// out.
HRESULT CBasePin::TryMediaTypes(IPin *pReceivePin, const CMediaType *pmt, IEnumMediaTypes *pEnum,
                                HRESULT *phrFailure) {
  if (FAILED(pEnum->Reset())) return VFW_E_NO_ACCEPTABLE_TYPES;
  for (;;) {
    AM_MEDIA_TYPE *pCandidate = nullptr;
    ULONG cFetched = 0;
    if (pEnum->Next(1, &pCandidate, &cFetched) != S_OK || cFetched != 1 || !pCandidate) {
      if (pCandidate) DeleteMediaType(pCandidate);
      return VFW_E_NO_ACCEPTABLE_TYPES;
    }
    HRESULT hr = E_FAIL;
    CMediaType candidate;
    // The candidate is a separate copy, so the enumerated type can be freed below whatever the
    // attempt did.
    if (SUCCEEDED(candidate.Set(*pCandidate)) && (!pmt || candidate.MatchesPartial(pmt)))
      hr = AttemptConnection(pReceivePin, &candidate);
    DeleteMediaType(pCandidate);
    if (SUCCEEDED(hr)) return hr;
    NoteFailure(hr, phrFailure);
  }
}

HRESULT CBasePin::TryOwnMediaTypes(IPin *pReceivePin, const CMediaType *pmt, HRESULT *phrFailure) {
  // A bound on the walk, against a GetMediaType that never ends.
  constexpr int kMaxPositions = 4096;
  for (int i = 0; i < kMaxPositions; ++i) {
    CMediaType candidate;
    HRESULT hr = GetMediaType(i, &candidate);
    // Anything but S_OK ends the walk, including the success code VFW_S_NO_MORE_ITEMS that the
    // default GetMediaType returns.
    if (hr != S_OK) break;
    if (pmt && !candidate.MatchesPartial(pmt)) continue;
    hr = AttemptConnection(pReceivePin, &candidate);
    if (SUCCEEDED(hr)) return S_OK;
    NoteFailure(hr, phrFailure);
  }
  return VFW_E_NO_ACCEPTABLE_TYPES;
}

// Makes one complete attempt with one type and undoes it on failure, so the caller can go straight
// on to the next candidate. BreakConnect runs on every failure, even when CheckConnect refused the
// peer and nothing was connected, so overrides must cope with being called early and repeatedly.
// It runs here after m_Connected is cleared.
HRESULT CBasePin::AttemptConnection(IPin *pReceivePin, const CMediaType *pmt) {
  HRESULT hr = CheckConnect(pReceivePin);
  if (FAILED(hr)) {
    BreakConnect();
    return hr;
  }
  hr = CheckMediaType(pmt);
  if (hr == S_OK) {
    // The peer is recorded first, so that the receiver (and our own hooks)
    // see whom they are connecting to.
    m_Connected = pReceivePin;
    m_Connected->AddRef();
    hr = pReceivePin->ReceiveConnection(static_cast<IPin *>(this), pmt);
    if (SUCCEEDED(hr)) {
      hr = SetMediaType(pmt);
      if (SUCCEEDED(hr)) {
        hr = CompleteConnect(pReceivePin);
        if (SUCCEEDED(hr)) return S_OK;
      }
      // The receiver has already accepted and recorded this pin, so its side has to be undone
      // separately when our SetMediaType or CompleteConnect fails.
      pReceivePin->Disconnect();
    }
  } else if (SUCCEEDED(hr)) {
    // CheckMediaType may refuse with S_FALSE, which is a success code. Returned unchanged, it
    // would make the callers' SUCCEEDED tests report a connection that does not exist.
    hr = VFW_E_TYPE_NOT_ACCEPTED;
  }
  if (m_Connected) {
    m_Connected->Release();
    m_Connected = nullptr;
  }
  m_mt = CMediaType();
  BreakConnect();
  return hr;
}

// The receiving half of AttemptConnection, with the same order of hooks: CheckConnect,
// CheckMediaType, SetMediaType, CompleteConnect. On failure it cleans up this side only; the
// connector sees the error and cleans up its own.
STDMETHODIMP CBasePin::ReceiveConnection(IPin *pConnector, const AM_MEDIA_TYPE *pmt) {
  if (!pConnector || !pmt) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (m_Connected) return VFW_E_ALREADY_CONNECTED;
  if (!IsStopped()) return VFW_E_NOT_STOPPED;
  HRESULT hr = CheckConnect(pConnector);
  if (FAILED(hr)) {
    BreakConnect();
    return hr;
  }
  CMediaType mt;
  hr = mt.Set(*pmt);
  if (SUCCEEDED(hr)) {
    hr = CheckMediaType(&mt);
    if (hr == S_OK) {
      m_Connected = pConnector;
      m_Connected->AddRef();
      hr = SetMediaType(&mt);
      if (SUCCEEDED(hr)) {
        hr = CompleteConnect(pConnector);
        if (SUCCEEDED(hr)) return S_OK;
      }
    } else if (SUCCEEDED(hr)) {
      hr = VFW_E_TYPE_NOT_ACCEPTED;
    }
  }
  if (m_Connected) {
    m_Connected->Release();
    m_Connected = nullptr;
  }
  m_mt = CMediaType();
  BreakConnect();
  return hr;
}

STDMETHODIMP CBasePin::Disconnect() {
  CAutoLock lock(m_pLock);
  if (!IsStopped()) return VFW_E_NOT_STOPPED;
  return DisconnectInternal();
}

// Drops this side of the connection only, so the peer needs its own Disconnect. Unlike on the
// failure paths above, BreakConnect runs while m_Connected is still set, and an error from it
// leaves the connection in place. Returns S_FALSE when there was no connection.
HRESULT CBasePin::DisconnectInternal() {
  if (!m_Connected) return S_FALSE;
  HRESULT hr = BreakConnect();
  if (FAILED(hr)) return hr;
  m_Connected->Release();
  m_Connected = nullptr;
  m_mt = CMediaType();
  return S_OK;
}

STDMETHODIMP CBasePin::ConnectedTo(IPin **pPin) {
  if (!pPin) return E_POINTER;
  CAutoLock lock(m_pLock);
  *pPin = m_Connected;
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  m_Connected->AddRef();
  return S_OK;
}

STDMETHODIMP CBasePin::ConnectionMediaType(AM_MEDIA_TYPE *pmt) {
  if (!pmt) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (!m_Connected) {
    *pmt = {};
    pmt->majortype = GUID_NULL;
    return VFW_E_NOT_CONNECTED;
  }
  // The caller gets its own copy of the type and has to free what it holds.
  return CopyMediaType(pmt, &m_mt);
}

STDMETHODIMP CBasePin::QueryPinInfo(PIN_INFO *pInfo) {
  if (!pInfo) return E_POINTER;
  pInfo->pFilter = m_pFilter;
  if (m_pFilter) m_pFilter->AddRef();
  pInfo->dir = m_dir;
  CopyName(pInfo->achName, MAX_PIN_NAME, m_pName);
  return S_OK;
}

STDMETHODIMP CBasePin::QueryDirection(PIN_DIRECTION *pPinDir) {
  if (!pPinDir) return E_POINTER;
  *pPinDir = m_dir;
  return S_OK;
}

STDMETHODIMP CBasePin::QueryId(LPWSTR *Id) {
  if (!Id) return E_POINTER;
  // The size includes the terminator: a name of 5 characters takes 6 WCHARs. The caller frees the
  // string with CoTaskMemFree.
  auto *p = static_cast<LPWSTR>(CoTaskMemAlloc((m_pName.size() + 1) * sizeof(WCHAR)));
  *Id = p;
  if (!p) return E_OUTOFMEMORY;
  wmemcpy(p, m_pName.c_str(), m_pName.size() + 1);
  return S_OK;
}

// Turns every kind of refusal or failure into S_FALSE, so callers must compare with S_OK and not
// use SUCCEEDED.
STDMETHODIMP CBasePin::QueryAccept(const AM_MEDIA_TYPE *pmt) {
  if (!pmt) return E_POINTER;
  CMediaType mt;
  if (FAILED(mt.Set(*pmt))) return S_FALSE;
  HRESULT hr = CheckMediaType(&mt);
  return hr == S_OK ? S_OK : S_FALSE;
}

STDMETHODIMP CBasePin::EnumMediaTypes(IEnumMediaTypes **ppEnum) {
  if (!ppEnum) return E_POINTER;
  auto *p = new (std::nothrow) CEnumMediaTypes(this);
  if (!p) {
    *ppEnum = nullptr;
    return E_OUTOFMEMORY;
  }
  return GetInterface(static_cast<IEnumMediaTypes *>(p), reinterpret_cast<void **>(ppEnum));
}

STDMETHODIMP CBasePin::QueryInternalConnections(IPin **, ULONG *) { return E_NOTIMPL; }

STDMETHODIMP CBasePin::EndOfStream() { return S_OK; }

STDMETHODIMP CBasePin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  m_tStart = tStart;
  m_tStop = tStop;
  m_dRate = dRate;
  return S_OK;
}

STDMETHODIMP CBasePin::Notify(IBaseFilter *pSelf, Quality q) {
  IQualityControl *pSink = m_pQSink;
  return pSink ? pSink->Notify(pSelf, q) : E_NOTIMPL;
}

// The sink is stored without a reference, so whoever sets it must keep it alive or reset it to
// null first.
STDMETHODIMP CBasePin::SetSink(IQualityControl *piqc) {
  CAutoLock lock(m_pLock);
  m_pQSink = piqc;
  return S_OK;
}

// Two pins of the same direction cannot connect. Overrides should call this version as well, as
// CBaseOutputPin does.
HRESULT CBasePin::CheckConnect(IPin *pPin) {
  PIN_DIRECTION dir;
  HRESULT hr = pPin->QueryDirection(&dir);
  if (FAILED(hr)) return hr;
  return dir == m_dir ? VFW_E_INVALID_DIRECTION : S_OK;
}

HRESULT CBasePin::SetMediaType(const CMediaType *pmt) { return m_mt.Set(*pmt); }
HRESULT CBasePin::CompleteConnect(IPin *) { return S_OK; }
HRESULT CBasePin::BreakConnect() { return S_OK; }
// By default a pin offers no types: position 0 already gives VFW_S_NO_MORE_ITEMS, so only the
// peer's list or a complete type can lead to a connection.
HRESULT CBasePin::GetMediaType(int iPosition, CMediaType *) {
  return iPosition < 0 ? E_INVALIDARG : VFW_S_NO_MORE_ITEMS;
}

// --------------------------------------------------------------- input pin

CBaseInputPin::CBaseInputPin(LPCWSTR pObjectName, CBaseFilter *pFilter, CCritSec *pLock, HRESULT *phr,
                             LPCWSTR pName)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_INPUT) {}

CBaseInputPin::~CBaseInputPin() {
  if (m_pAllocator) m_pAllocator->Release();
}

STDMETHODIMP CBaseInputPin::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMemInputPin) return GetInterface(static_cast<IMemInputPin *>(this), ppv);
  return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

// Creates the pin's own allocator on first request and returns the same one afterwards, until
// NotifyAllocator replaces it or BreakConnect drops it. The first reference belongs to the pin and
// the later AddRef to the caller.
STDMETHODIMP CBaseInputPin::GetAllocator(IMemAllocator **ppAllocator) {
  if (!ppAllocator) return E_POINTER;
  CAutoLock lock(m_pLock);
  *ppAllocator = nullptr;
  if (!m_pAllocator) {
    HRESULT hr = S_OK;
    auto *p = new (std::nothrow) CMemAllocator(L"CBaseInputPin allocator", nullptr, &hr);
    if (!p) return E_OUTOFMEMORY;
    p->NonDelegatingAddRef();
    if (FAILED(hr)) {
      p->NonDelegatingRelease();
      return hr;
    }
    m_pAllocator = p;
  }
  m_pAllocator->AddRef();
  *ppAllocator = m_pAllocator;
  return S_OK;
}

STDMETHODIMP CBaseInputPin::NotifyAllocator(IMemAllocator *pAllocator, BOOL bReadOnly) {
  if (!pAllocator) return E_POINTER;
  CAutoLock lock(m_pLock);
  // Referenced before the old one is released, because a peer often hands back the very allocator
  // that GetAllocator gave it.
  pAllocator->AddRef();
  if (m_pAllocator) m_pAllocator->Release();
  m_pAllocator = pAllocator;
  m_bReadOnly = bReadOnly;
  return S_OK;
}

STDMETHODIMP CBaseInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES *) { return E_NOTIMPL; }

// The order decides the answer: a stopped filter gives an error, flushing gives S_FALSE even after
// a run-time error, and only then does that error show. S_FALSE is a success code, so callers must
// compare with S_OK.
HRESULT CBaseInputPin::CheckStreaming() {
  if (IsStopped()) return VFW_E_WRONG_STATE;
  if (m_bFlushing) return S_FALSE;
  if (m_bRunTimeError) return VFW_E_RUNTIME_ERROR;
  return S_OK;
}

// Common checks for a derived Receive, which should process the sample only when this returns
// S_OK. A new type on the sample is checked here but not stored, so m_mt stays as it was and the
// derived class has to act on the change.
STDMETHODIMP CBaseInputPin::Receive(IMediaSample *pSample) {
  if (!pSample) return E_POINTER;
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  AM_MEDIA_TYPE *pmt = nullptr;
  hr = pSample->GetMediaType(&pmt);
  if (hr == S_OK && pmt) {
    // A type change travels on the sample; the sender should have asked
    // with QueryAccept, so a refusal here stops the stream.
    CMediaType mt;
    HRESULT hrSet = mt.Set(*pmt);
    DeleteMediaType(pmt);
    if (FAILED(hrSet) || CheckMediaType(&mt) != S_OK) {
      // Later samples are now refused with VFW_E_RUNTIME_ERROR until EndFlush or Inactive clears
      // the flag.
      m_bRunTimeError = TRUE;
      EndOfStream();
      m_pFilter->NotifyEvent(EC_ERRORABORT, VFW_E_TYPE_NOT_ACCEPTED, 0);
      return VFW_E_INVALIDMEDIATYPE;
    }
  }
  return S_OK;
}

// Stops at the first sample that does not give S_OK and returns that result. The count covers
// accepted samples and doubles as the index: if the third of 5 gives S_FALSE, it ends at 2. Zero
// or fewer samples give S_OK and a count of 0.
STDMETHODIMP CBaseInputPin::ReceiveMultiple(IMediaSample **pSamples, LONG nSamples, LONG *nSamplesProcessed) {
  if (!pSamples || !nSamplesProcessed) return E_POINTER;
  HRESULT hr = S_OK;
  *nSamplesProcessed = 0;
  while (nSamples-- > 0) {
    hr = Receive(pSamples[*nSamplesProcessed]);
    if (hr != S_OK) break;
    ++*nSamplesProcessed;
  }
  return hr;
}

STDMETHODIMP CBaseInputPin::ReceiveCanBlock() { return S_OK; }

STDMETHODIMP CBaseInputPin::BeginFlush() {
  CAutoLock lock(m_pLock);
  m_bFlushing = TRUE;
  return S_OK;
}

STDMETHODIMP CBaseInputPin::EndFlush() {
  CAutoLock lock(m_pLock);
  m_bFlushing = FALSE;
  m_bRunTimeError = FALSE;
  return S_OK;
}

// Quality messages come from downstream; nothing is downstream of an
// input pin, so there is nothing to pass on.
STDMETHODIMP CBaseInputPin::Notify(IBaseFilter *, Quality) { return S_OK; }

HRESULT CBaseInputPin::BreakConnect() {
  if (m_pAllocator) {
    m_pAllocator->Decommit();
    m_pAllocator->Release();
    m_pAllocator = nullptr;
  }
  return S_OK;
}

// Clears the flushing and error flags so that the next start begins fresh, then decommits the
// allocator, which releases threads waiting for a buffer.
HRESULT CBaseInputPin::Inactive() {
  m_bRunTimeError = FALSE;
  m_bFlushing = FALSE;
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  return m_pAllocator->Decommit();
}

// -------------------------------------------------------------- output pin

CBaseOutputPin::CBaseOutputPin(LPCWSTR pObjectName, CBaseFilter *pFilter, CCritSec *pLock, HRESULT *phr,
                               LPCWSTR pName)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_OUTPUT) {}

CBaseOutputPin::~CBaseOutputPin() {
  if (m_pAllocator) m_pAllocator->Release();
  if (m_pInputPin) m_pInputPin->Release();
}

// Besides the direction, the peer must offer IMemInputPin. That interface is fetched here and
// kept, since CompleteConnect and Deliver depend on it; BreakConnect gives it back.
HRESULT CBaseOutputPin::CheckConnect(IPin *pPin) {
  HRESULT hr = CBasePin::CheckConnect(pPin);
  if (FAILED(hr)) return hr;
  if (m_pInputPin) {
    m_pInputPin->Release();
    m_pInputPin = nullptr;
  }
  hr = pPin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void **>(&m_pInputPin));
  if (FAILED(hr)) {
    m_pInputPin = nullptr;
    return hr;
  }
  return S_OK;
}

HRESULT CBaseOutputPin::CompleteConnect(IPin *) {
  if (!m_pInputPin) return E_UNEXPECTED;
  return DecideAllocator(m_pInputPin, &m_pAllocator);
}

HRESULT CBaseOutputPin::BreakConnect() {
  if (m_pAllocator) {
    m_pAllocator->Decommit();
    m_pAllocator->Release();
    m_pAllocator = nullptr;
  }
  if (m_pInputPin) {
    m_pInputPin->Release();
    m_pInputPin = nullptr;
  }
  return S_OK;
}

HRESULT CBaseOutputPin::InitAllocator(IMemAllocator **ppAlloc) {
  HRESULT hr = S_OK;
  auto *p = new (std::nothrow) CMemAllocator(L"CBaseOutputPin allocator", nullptr, &hr);
  if (!p) return E_OUTOFMEMORY;
  p->NonDelegatingAddRef();
  if (FAILED(hr)) {
    p->NonDelegatingRelease();
    return hr;
  }
  *ppAlloc = p;
  return S_OK;
}

// Settles on an allocator that can be sized by DecideBufferSize and that the peer accepts. On
// success *ppAlloc holds a reference; on failure it is null. The error returned comes from the
// attempt with our own allocator, not from the one with the peer's.
HRESULT CBaseOutputPin::DecideAllocator(IMemInputPin *pPin, IMemAllocator **ppAlloc) {
  if (*ppAlloc) {
    (*ppAlloc)->Release();
    *ppAlloc = nullptr;
  }
  // The result is ignored on purpose: an input pin may answer E_NOTIMPL, and the zeroed structure
  // then means no wishes, with the alignment raised from 0 to 1. It is asked afresh for each
  // attempt because DecideBufferSize may have changed the structure.
  auto request = [pPin] {
    ALLOCATOR_PROPERTIES prop{};
    pPin->GetAllocatorRequirements(&prop);
    if (prop.cbAlign == 0) prop.cbAlign = 1;
    return prop;
  };

  // The peer's allocator first; if it cannot be sized or the peer will not
  // take it back, our own.
  HRESULT hr = pPin->GetAllocator(ppAlloc);
  if (SUCCEEDED(hr) && *ppAlloc) {
    ALLOCATOR_PROPERTIES prop = request();
    hr = DecideBufferSize(*ppAlloc, &prop);
    if (SUCCEEDED(hr)) {
      hr = pPin->NotifyAllocator(*ppAlloc, FALSE);
      if (SUCCEEDED(hr)) return S_OK;
    }
  }
  if (*ppAlloc) {
    (*ppAlloc)->Release();
    *ppAlloc = nullptr;
  }

  hr = InitAllocator(ppAlloc);
  if (SUCCEEDED(hr)) {
    ALLOCATOR_PROPERTIES prop = request();
    hr = DecideBufferSize(*ppAlloc, &prop);
    if (SUCCEEDED(hr)) {
      hr = pPin->NotifyAllocator(*ppAlloc, FALSE);
      if (SUCCEEDED(hr)) return S_OK;
    }
  }
  if (*ppAlloc) {
    (*ppAlloc)->Release();
    *ppAlloc = nullptr;
  }
  return hr;
}

// Buffers exist only between Commit here and Decommit in Inactive. CBaseFilter::Pause calls this
// when leaving the stopped state.
HRESULT CBaseOutputPin::Active() {
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  return m_pAllocator->Commit();
}

HRESULT CBaseOutputPin::Inactive() {
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  return m_pAllocator->Decommit();
}

// Waits while every buffer is out unless dwFlags has AM_GBF_NOWAIT. Inactive ends such a wait
// through Decommit, and the caller then gets VFW_E_NOT_COMMITTED.
HRESULT CBaseOutputPin::GetDeliveryBuffer(IMediaSample **ppSample, REFERENCE_TIME *pStartTime,
                                          REFERENCE_TIME *pEndTime, DWORD dwFlags) {
  if (!ppSample) return E_POINTER;
  *ppSample = nullptr;
  if (!m_pAllocator) return E_NOINTERFACE;
  return m_pAllocator->GetBuffer(ppSample, pStartTime, pEndTime, dwFlags);
}

HRESULT CBaseOutputPin::Deliver(IMediaSample *pSample) {
  if (!m_pInputPin) return VFW_E_NOT_CONNECTED;
  return m_pInputPin->Receive(pSample);
}

// Stream events go through the peer's IPin, while samples go through its IMemInputPin.
HRESULT CBaseOutputPin::DeliverEndOfStream() {
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  return m_Connected->EndOfStream();
}

HRESULT CBaseOutputPin::DeliverBeginFlush() {
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  return m_Connected->BeginFlush();
}

HRESULT CBaseOutputPin::DeliverEndFlush() {
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  return m_Connected->EndFlush();
}

HRESULT CBaseOutputPin::DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  return m_Connected->NewSegment(tStart, tStop, dRate);
}

// -------------------------------------------------------------- enumerators

CEnumPins::CEnumPins(CBaseFilter *pFilter, int nPosition)
    : CUnknown(L"CEnumPins", nullptr), m_pFilter(pFilter), m_Position(nPosition) {
  // Keeps the filter alive for as long as the enumerator exists.
  m_pFilter->AddRef();
}

CEnumPins::~CEnumPins() { m_pFilter->Release(); }

STDMETHODIMP CEnumPins::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IEnumPins || riid == IID_IUnknown) return GetInterface(static_cast<IEnumPins *>(this), ppv);
  *ppv = nullptr;
  return E_NOINTERFACE;
}

// Returns S_OK only when the full number was fetched: with 3 pins, Next(5) from the start gives 3
// and S_FALSE. Each returned pin carries a reference for the caller. pcFetched may be null only
// when at most one pin is asked for.
STDMETHODIMP CEnumPins::Next(ULONG cPins, IPin **ppPins, ULONG *pcFetched) {
  if (!ppPins) return E_POINTER;
  if (cPins > 1 && !pcFetched) return E_INVALIDARG;
  ULONG cFetched = 0;
  CAutoLock lock(m_pFilter->pStateLock());
  const int cTotal = m_pFilter->GetPinCount();
  while (cFetched < cPins && m_Position < cTotal) {
    CBasePin *pPin = m_pFilter->GetPin(m_Position++);
    if (!pPin) continue;
    ppPins[cFetched] = static_cast<IPin *>(pPin);
    pPin->AddRef();
    ++cFetched;
  }
  if (pcFetched) *pcFetched = cFetched;
  return cFetched == cPins ? S_OK : S_FALSE;
}

STDMETHODIMP CEnumPins::Skip(ULONG cPins) {
  const int cTotal = m_pFilter->GetPinCount();
  // Widened to 64 bits so that a huge cPins cannot overflow. With 3 pins and position 1, Skip(2)
  // lands on 3 and gives S_OK, while Skip(3) would reach 4, so it stops at 3 with S_FALSE.
  if (m_Position + int64_t(cPins) > cTotal) {
    m_Position = cTotal;
    return S_FALSE;
  }
  m_Position += int(cPins);
  return S_OK;
}

STDMETHODIMP CEnumPins::Reset() {
  m_Position = 0;
  return S_OK;
}

// The copy starts at the current position and then moves independently.
STDMETHODIMP CEnumPins::Clone(IEnumPins **ppEnum) {
  if (!ppEnum) return E_POINTER;
  auto *p = new (std::nothrow) CEnumPins(m_pFilter, m_Position);
  if (!p) {
    *ppEnum = nullptr;
    return E_OUTOFMEMORY;
  }
  return GetInterface(static_cast<IEnumPins *>(p), reinterpret_cast<void **>(ppEnum));
}

CEnumMediaTypes::CEnumMediaTypes(CBasePin *pPin, int nPosition)
    : CUnknown(L"CEnumMediaTypes", nullptr), m_pPin(pPin), m_Position(nPosition) {
  m_pPin->AddRef();
}

CEnumMediaTypes::~CEnumMediaTypes() { m_pPin->Release(); }

STDMETHODIMP CEnumMediaTypes::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IEnumMediaTypes || riid == IID_IUnknown)
    return GetInterface(static_cast<IEnumMediaTypes *>(this), ppv);
  *ppv = nullptr;
  return E_NOINTERFACE;
}

// Asks the pin for its type at each position, so the list is not a snapshot and follows what
// GetMediaType answers at the time. The caller frees each returned type with DeleteMediaType.
STDMETHODIMP CEnumMediaTypes::Next(ULONG cMediaTypes, AM_MEDIA_TYPE **ppMediaTypes, ULONG *pcFetched) {
  if (!ppMediaTypes) return E_POINTER;
  if (cMediaTypes > 1 && !pcFetched) return E_INVALIDARG;
  ULONG cFetched = 0;
  while (cFetched < cMediaTypes) {
    CMediaType mt;
    if (m_pPin->GetMediaType(m_Position, &mt) != S_OK) break;
    ++m_Position;
    AM_MEDIA_TYPE *p = CreateMediaType(&mt);
    if (!p) break;
    ppMediaTypes[cFetched++] = p;
  }
  if (pcFetched) *pcFetched = cFetched;
  return cFetched == cMediaTypes ? S_OK : S_FALSE;
}

// The number of types is not known beforehand, so each position is probed with GetMediaType.
// Running out leaves the position just after the last type.
STDMETHODIMP CEnumMediaTypes::Skip(ULONG cMediaTypes) {
  while (cMediaTypes-- > 0) {
    CMediaType mt;
    if (m_pPin->GetMediaType(m_Position, &mt) != S_OK) return S_FALSE;
    ++m_Position;
  }
  return S_OK;
}

STDMETHODIMP CEnumMediaTypes::Reset() {
  m_Position = 0;
  return S_OK;
}

STDMETHODIMP CEnumMediaTypes::Clone(IEnumMediaTypes **ppEnum) {
  if (!ppEnum) return E_POINTER;
  auto *p = new (std::nothrow) CEnumMediaTypes(m_pPin, m_Position);
  if (!p) {
    *ppEnum = nullptr;
    return E_OUTOFMEMORY;
  }
  return GetInterface(static_cast<IEnumMediaTypes *>(p), reinterpret_cast<void **>(ppEnum));
}
