/*
 * Takes samples on one input pin, shows the accepted ones to the owner's callback and can refuse
 * or hold delivery on demand. The pin does the connection work and passes samples, end of stream,
 * flushes, starts and stops to the filter. The filter keeps its settings, flags and counts behind
 * m_lock, and m_cv wakes both a held Receive and the owner's waits. The filter lock m_csFilter
 * covers the creation of the pin and its allocator; where both locks are needed, it is taken
 * first.
 */
#include "io/sink.h"

#include <chrono>

STDMETHODIMP CSinkAllocator::GetBuffer(IMediaSample **ppBuffer, REFERENCE_TIME *pStartTime, REFERENCE_TIME *pEndTime,
                                       DWORD dwFlags) {
  // Runs before m_lock is taken, since the base call may wait for a free buffer and
  // AttachTypeToNextSample must not wait with it. If it fails, the pending type stays for the next
  // buffer.
  HRESULT hr = CMemAllocator::GetBuffer(ppBuffer, pStartTime, pEndTime, dwFlags);
  if (FAILED(hr)) return hr;
  std::optional<CMediaType> type;
  {
    std::lock_guard lock(m_lock);
    type.swap(m_Pending);
  }
  if (type) (*ppBuffer)->SetMediaType(&*type);
  return hr;
}

void CSinkAllocator::AttachTypeToNextSample(const CMediaType &mt) {
  std::lock_guard lock(m_lock);
  m_Pending = mt;
}

CSinkInputPin::CSinkInputPin(CSinkFilter *pFilter, CCritSec *pLock, HRESULT *phr)
    : CBaseInputPin(L"Sink input", pFilter, pLock, phr, L"In"), m_pSink(pFilter) {}

CSinkInputPin::~CSinkInputPin() {
  if (m_pOwnAllocator) m_pOwnAllocator->Release();
}

HRESULT CSinkInputPin::CheckMediaType(const CMediaType *pmt) {
  if (!pmt) return E_POINTER;
  return m_pSink->Accepts(*pmt) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CSinkInputPin::GetMediaType(int iPosition, CMediaType *pMediaType) {
  if (!pMediaType) return E_POINTER;
  if (iPosition < 0) return E_INVALIDARG;
  std::lock_guard lock(m_pSink->m_lock);
  if (size_t(iPosition) >= m_pSink->m_Preferred.size()) return VFW_S_NO_MORE_ITEMS;
  *pMediaType = m_pSink->m_Preferred[size_t(iPosition)];
  return S_OK;
}

STDMETHODIMP CSinkInputPin::GetAllocator(IMemAllocator **ppAllocator) {
  if (!ppAllocator) return E_POINTER;
  CAutoLock lock(m_pLock);
  *ppAllocator = nullptr;
  if (!m_pOwnAllocator) {
    HRESULT hr = S_OK;
    auto *p = new (std::nothrow) CSinkAllocator(&hr);
    if (!p) return E_OUTOFMEMORY;
    // A new object starts with no reference, so one is taken first: on failure the matching
    // release destroys it, on success m_pOwnAllocator keeps it until the pin's destructor.
    p->NonDelegatingAddRef();
    if (FAILED(hr)) {
      p->NonDelegatingRelease();
      return hr;
    }
    m_pOwnAllocator = p;
    // A type attached before the allocator existed waits for it.
    std::lock_guard settings(m_pSink->m_lock);
    if (m_pSink->m_PendingType) {
      p->AttachTypeToNextSample(*m_pSink->m_PendingType);
      m_pSink->m_PendingType.reset();
    }
  }
  m_pOwnAllocator->AddRef();
  *ppAllocator = m_pOwnAllocator;
  return S_OK;
}

STDMETHODIMP CSinkInputPin::Receive(IMediaSample *pSample) {
  HRESULT hr = CBaseInputPin::Receive(pSample);
  // S_FALSE, the base class's answer while flushing, also ends here, so the sink neither counts
  // nor shows such a sample.
  if (hr != S_OK) return hr;
  return m_pSink->OnReceive(pSample);
}

STDMETHODIMP CSinkInputPin::EndOfStream() {
  if (CheckStreaming() != S_OK) return S_OK;  // flushing or stopped: nothing ends
  m_pSink->OnEndOfStream();
  return S_OK;
}

STDMETHODIMP CSinkInputPin::BeginFlush() {
  // Comes before the base call so that a Receive held in OnReceive is let go before the base class
  // flushes.
  m_pSink->OnFlush(true);
  return CBaseInputPin::BeginFlush();
}

STDMETHODIMP CSinkInputPin::EndFlush() {
  m_pSink->OnFlush(false);
  return CBaseInputPin::EndFlush();
}

HRESULT CSinkInputPin::Active() {
  // Undoes the release left by the last Inactive; without it later Receives would go on returning
  // S_FALSE.
  m_pSink->HoldAgain();
  return CBaseInputPin::Active();
}

HRESULT CSinkInputPin::Inactive() {
  m_pSink->ReleaseHeld();
  return CBaseInputPin::Inactive();
}

CUnknown *CSinkFilter::CreateInstance(LPUNKNOWN pUnk, HRESULT *phr) {
  auto *p = new (std::nothrow) CSinkFilter(pUnk, phr);
  if (!p && phr) *phr = E_OUTOFMEMORY;
  return p;
}

CSinkFilter::CSinkFilter(LPUNKNOWN pUnk, HRESULT *phr)
    : CBaseFilter(L"Urvo Sink", pUnk, &m_csFilter, CLSID_UrvoSink, phr) {}

CSinkFilter::~CSinkFilter() { delete m_pPin; }

CBasePin *CSinkFilter::GetPin(int n) {
  if (n != 0) return nullptr;
  CAutoLock lock(&m_csFilter);
  if (!m_pPin) {
    HRESULT hr = S_OK;
    m_pPin = new (std::nothrow) CSinkInputPin(this, &m_csFilter, &hr);
    if (m_pPin && FAILED(hr)) {
      delete m_pPin;
      m_pPin = nullptr;
    }
  }
  return m_pPin;
}

void CSinkFilter::SetAcceptedTypes(std::vector<CMediaType> types) {
  std::lock_guard lock(m_lock);
  m_Accepted = std::move(types);
}

void CSinkFilter::SetPreferredTypes(std::vector<CMediaType> types) {
  std::lock_guard lock(m_lock);
  m_Preferred = std::move(types);
}

void CSinkFilter::SetSampleCallback(SinkSampleFn fn) {
  std::lock_guard lock(m_lock);
  m_fnSample = std::move(fn);
}

void CSinkFilter::AttachTypeToNextSample(const CMediaType &mt) {
  CAutoLock filter(&m_csFilter);
  if (m_pPin) {
    IMemAllocator *p = nullptr;
    // GetAllocator locks m_csFilter again on the same thread, so that lock must be recursive. It
    // hands out the pin's own CSinkAllocator, which is what makes the cast below valid.
    if (SUCCEEDED(m_pPin->GetAllocator(&p)) && p) {
      static_cast<CSinkAllocator *>(p)->AttachTypeToNextSample(mt);
      p->Release();
      return;
    }
  }
  std::lock_guard lock(m_lock);
  // GetAllocator passes this on when it creates the allocator. A second call before then replaces
  // the type.
  m_PendingType = mt;
}

void CSinkFilter::SetReceiveResult(HRESULT hr) {
  std::lock_guard lock(m_lock);
  m_hrReceive = hr;
}

void CSinkFilter::SetBlocking(bool bBlock) {
  std::lock_guard lock(m_lock);
  m_bBlock = bBlock;
  m_cv.notify_all();
}

STDMETHODIMP CSinkFilter::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IStreamEndState) return GetInterface(static_cast<IStreamEndState *>(this), ppv);
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

bool CSinkFilter::WaitBlocked(DWORD dwTimeoutMs) {
  std::unique_lock lock(m_lock);
  // The predicate is tested before waiting and after each wake, so a hold that began before the
  // call counts and a spurious wake does not.
  return m_cv.wait_for(lock, std::chrono::milliseconds(dwTimeoutMs), [this] { return m_bBlocked; });
}

bool CSinkFilter::WaitEndOfStream(DWORD dwTimeoutMs) {
  std::unique_lock lock(m_lock);
  return m_cv.wait_for(lock, std::chrono::milliseconds(dwTimeoutMs), [this] { return m_bEndOfStream; });
}

bool CSinkFilter::IsEndOfStream() {
  std::lock_guard lock(m_lock);
  return m_bEndOfStream;
}

LONG CSinkFilter::SampleCount() {
  std::lock_guard lock(m_lock);
  return m_cSamples;
}

LONG CSinkFilter::FlushCount() {
  std::lock_guard lock(m_lock);
  return m_cFlushes;
}

CMediaType CSinkFilter::ConnectedType() {
  CAutoLock lock(&m_csFilter);
  return m_pPin ? m_pPin->CurrentMediaType() : CMediaType();
}

bool CSinkFilter::Accepts(const CMediaType &mt) {
  std::lock_guard lock(m_lock);
  if (m_Accepted.empty()) return true;
  // An entry matches when each GUID it sets equals the offered one: with only a major type set, it
  // takes that major type with any subtype and format.
  for (const CMediaType &a : m_Accepted) {
    if (*a.Type() != GUID_NULL && *a.Type() != *mt.Type()) continue;
    if (*a.Subtype() != GUID_NULL && *a.Subtype() != *mt.Subtype()) continue;
    if (*a.FormatType() != GUID_NULL && *a.FormatType() != *mt.FormatType()) continue;
    return true;
  }
  return false;
}

HRESULT CSinkFilter::OnReceive(IMediaSample *pSample) {
  SINK_SAMPLE s;
  BYTE *p = nullptr;
  pSample->GetPointer(&p);
  s.pData = p;
  s.lActual = pSample->GetActualDataLength();
  s.lSize = pSample->GetSize();
  s.hrTime = pSample->GetTime(&s.tStart, &s.tStop);
  s.bSyncPoint = pSample->IsSyncPoint() == S_OK;
  s.bPreroll = pSample->IsPreroll() == S_OK;
  s.bDiscontinuity = pSample->IsDiscontinuity() == S_OK;
  AM_MEDIA_TYPE *pmt = nullptr;
  if (pSample->GetMediaType(&pmt) == S_OK && pmt) {
    s.Type.emplace(*pmt);
    DeleteMediaType(pmt);
  }

  SinkSampleFn fn;
  HRESULT hr;
  {
    std::unique_lock lock(m_lock);
    if (m_bEndOfStream) return VFW_E_SAMPLE_REJECTED;  // nothing follows an end of stream
    // Stopping and flushing release the sink before the base classes
    // refuse samples (a filter is marked stopped only after its pins are
    // inactive): one that comes in that gap is dropped, not received.
    if (m_bRelease) return S_FALSE;
    // m_bRelease stays set from a flush's beginning to its end and from
    // Inactive to the next Active, so a sample that arrives just after
    // either is not held: a one-shot release could be lost to a Receive
    // that had passed the state check but not yet reached this lock.
    if (m_bBlock && !m_bRelease) {
      m_bBlocked = true;
      // Tells WaitBlocked that the hold has begun. The wait below gives up m_lock, so SetBlocking
      // and the flush calls can get in.
      m_cv.notify_all();
      m_cv.wait(lock, [this] { return !m_bBlock || m_bRelease; });
      m_bBlocked = false;
      if (m_bRelease) return S_FALSE;  // flushed or stopped while held
    }
    // Read after the hold, so a result set while the sample was held still applies to it.
    hr = m_hrReceive;
    if (hr != S_OK) return hr;
    ++m_cSamples;
    fn = m_fnSample;
  }
  // Called with m_lock released, on a copy: the callback may use SampleCount or SetBlocking, which
  // take this non-recursive lock, and may be replaced meanwhile.
  return fn ? fn(s) : S_OK;
}

void CSinkFilter::OnEndOfStream() {
  {
    std::lock_guard lock(m_lock);
    // A repeated end sends no second EC_COMPLETE until a flush or stop has cleared the flag.
    if (m_bEndOfStream) return;
    m_bEndOfStream = true;
    m_cv.notify_all();
  }
  // Sent without m_lock, because a graph that answers by calling QueryEndOfStream takes that lock.
  NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter *>(this)));
}

void CSinkFilter::OnFlush(bool bBegin) {
  std::lock_guard lock(m_lock);
  if (bBegin) ++m_cFlushes;
  m_bRelease = bBegin;
  m_bEndOfStream = false;  // a flushed stream has not ended
  m_cv.notify_all();
}

void CSinkFilter::HoldAgain() {
  std::lock_guard lock(m_lock);
  m_bRelease = false;
}

void CSinkFilter::ReleaseHeld() {
  std::lock_guard lock(m_lock);
  m_bRelease = true;
  // A stop clears the end too, so samples are not rejected for it after the next start.
  m_bEndOfStream = false;
  m_cv.notify_all();
}
