/*
 * Drives one-in, one-out streaming: the pins hand connection, media type and streaming calls to
 * the filter that owns them, and the filter sends its results out through the output pin. A sample
 * reaching the input pin takes the receive lock, passes the base pin's checks, has an output
 * buffer obtained and stamped for it, goes through Transform and is delivered downstream. The
 * output side leans on the input side: it refuses connections and types until the input is
 * connected, because its types are judged against the input's. Where both locks are needed, the
 * filter lock is taken first.
 */
#include "framework/transfrm.h"

#include <new>

// ---------------------------------------------------------------- input pin

CTransformInputPin::CTransformInputPin(LPCWSTR pObjectName, CTransformFilter *pTransformFilter, HRESULT *phr,
                                       LPCWSTR pName)
    : CBaseInputPin(pObjectName, pTransformFilter, &pTransformFilter->m_csFilter, phr, pName),
      m_pTransformFilter(pTransformFilter) {}

HRESULT CTransformInputPin::CheckConnect(IPin *pPin) {
  // The filter can veto the connection before the base pin starts its own checks.
  HRESULT hr = m_pTransformFilter->CheckConnect(PINDIR_INPUT, pPin);
  if (FAILED(hr)) return hr;
  return CBaseInputPin::CheckConnect(pPin);
}

HRESULT CTransformInputPin::BreakConnect() {
  // The hook's result is ignored: a disconnection cannot be refused, and the base pin must still
  // do its part.
  m_pTransformFilter->BreakConnect(PINDIR_INPUT);
  return CBaseInputPin::BreakConnect();
}

HRESULT CTransformInputPin::CompleteConnect(IPin *pReceivePin) {
  HRESULT hr = m_pTransformFilter->CompleteConnect(PINDIR_INPUT, pReceivePin);
  if (FAILED(hr)) return hr;
  return CBaseInputPin::CompleteConnect(pReceivePin);
}

HRESULT CTransformInputPin::CheckMediaType(const CMediaType *mtIn) {
  HRESULT hr = m_pTransformFilter->CheckInputType(mtIn);
  // FAILED would not do here: S_FALSE from the filter is a refusal too and goes back to the caller
  // unchanged.
  if (hr != S_OK) return hr;
  // A new input type must still suit an output that is already connected.
  CTransformOutputPin *pOut = m_pTransformFilter->m_pOutput;
  if (pOut && pOut->IsConnected()) return m_pTransformFilter->CheckTransform(mtIn, &pOut->CurrentMediaType());
  return S_OK;
}

HRESULT CTransformInputPin::SetMediaType(const CMediaType *mt) {
  // The base pin goes first, so the filter's hook never hears of a type the pin failed to take.
  HRESULT hr = CBasePin::SetMediaType(mt);
  if (FAILED(hr)) return hr;
  return m_pTransformFilter->SetMediaType(PINDIR_INPUT, mt);
}

STDMETHODIMP CTransformInputPin::Receive(IMediaSample *pSample) {
  // Held until the sample is transformed and delivered, which is what lets Stop wait for a sample
  // in progress before it calls StopStreaming.
  CAutoLock lock(&m_pTransformFilter->m_csReceive);
  HRESULT hr = CBaseInputPin::Receive(pSample);
  // Any result but S_OK ends the sample here, success codes included, so a sample the base pin
  // turns away never reaches Transform.
  if (hr != S_OK) return hr;
  return m_pTransformFilter->Receive(pSample);
}

STDMETHODIMP CTransformInputPin::EndOfStream() {
  // The same lock as Receive, so the end of the stream cannot overtake a sample still being
  // transformed.
  CAutoLock lock(&m_pTransformFilter->m_csReceive);
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  return m_pTransformFilter->EndOfStream();
}

STDMETHODIMP CTransformInputPin::BeginFlush() {
  // The receive lock is deliberately not taken: a Receive blocked downstream holds it, and the
  // flush passed on below is what frees that thread.
  CAutoLock lock(m_pLock);
  if (!IsConnected() || !m_pTransformFilter->m_pOutput->IsConnected()) return VFW_E_NOT_CONNECTED;
  // Our own input starts flushing before downstream does, so no new samples are let in while the
  // pipeline empties. EndFlush goes the other way round: downstream is ready again before this pin
  // accepts data.
  HRESULT hr = CBaseInputPin::BeginFlush();
  if (FAILED(hr)) return hr;
  return m_pTransformFilter->BeginFlush();
}

STDMETHODIMP CTransformInputPin::EndFlush() {
  CAutoLock lock(m_pLock);
  if (!IsConnected() || !m_pTransformFilter->m_pOutput->IsConnected()) return VFW_E_NOT_CONNECTED;
  HRESULT hr = m_pTransformFilter->EndFlush();
  if (FAILED(hr)) return hr;
  return CBaseInputPin::EndFlush();
}

STDMETHODIMP CTransformInputPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  CBasePin::NewSegment(tStart, tStop, dRate);
  return m_pTransformFilter->NewSegment(tStart, tStop, dRate);
}

// --------------------------------------------------------------- output pin

CTransformOutputPin::CTransformOutputPin(LPCWSTR pObjectName, CTransformFilter *pTransformFilter, HRESULT *phr,
                                         LPCWSTR pName)
    : CBaseOutputPin(pObjectName, pTransformFilter, &pTransformFilter->m_csFilter, phr, pName),
      m_pTransformFilter(pTransformFilter) {}

HRESULT CTransformOutputPin::CheckConnect(IPin *pPin) {
  CTransformInputPin *pIn = m_pTransformFilter->m_pInput;
  if (!pIn || !pIn->IsConnected()) return E_UNEXPECTED;
  HRESULT hr = m_pTransformFilter->CheckConnect(PINDIR_OUTPUT, pPin);
  if (FAILED(hr)) return hr;
  return CBaseOutputPin::CheckConnect(pPin);
}

HRESULT CTransformOutputPin::BreakConnect() {
  m_pTransformFilter->BreakConnect(PINDIR_OUTPUT);
  return CBaseOutputPin::BreakConnect();
}

HRESULT CTransformOutputPin::CompleteConnect(IPin *pReceivePin) {
  HRESULT hr = m_pTransformFilter->CompleteConnect(PINDIR_OUTPUT, pReceivePin);
  if (FAILED(hr)) return hr;
  return CBaseOutputPin::CompleteConnect(pReceivePin);
}

HRESULT CTransformOutputPin::DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pProp) {
  return m_pTransformFilter->DecideBufferSize(pAlloc, pProp);
}

HRESULT CTransformOutputPin::CheckMediaType(const CMediaType *mtOut) {
  CTransformInputPin *pIn = m_pTransformFilter->m_pInput;
  if (!pIn || !pIn->IsConnected()) return E_INVALIDARG;
  return m_pTransformFilter->CheckTransform(&pIn->CurrentMediaType(), mtOut);
}

HRESULT CTransformOutputPin::SetMediaType(const CMediaType *pmt) {
  HRESULT hr = CBasePin::SetMediaType(pmt);
  if (FAILED(hr)) return hr;
  return m_pTransformFilter->SetMediaType(PINDIR_OUTPUT, pmt);
}

HRESULT CTransformOutputPin::GetMediaType(int iPosition, CMediaType *pMediaType) {
  CTransformInputPin *pIn = m_pTransformFilter->m_pInput;
  // A success code, so a caller listing types sees an empty list rather than an error.
  if (!pIn || !pIn->IsConnected()) return VFW_S_NO_MORE_ITEMS;
  return m_pTransformFilter->GetMediaType(iPosition, pMediaType);
}

STDMETHODIMP CTransformOutputPin::Notify(IBaseFilter *pSender, Quality q) {
  HRESULT hr = m_pTransformFilter->AlterQuality(q);
  // S_FALSE, which the default AlterQuality returns, leaves the message to others; any other
  // result, failure included, ends it here. An explicitly set sink then takes precedence over the
  // upstream pin.
  if (hr != S_FALSE) return hr;
  if (m_pQSink) return m_pQSink->Notify(m_pTransformFilter, q);
  // Pass it to whatever feeds our input.
  CTransformInputPin *pIn = m_pTransformFilter->m_pInput;
  IPin *pUp = pIn ? pIn->GetConnected() : nullptr;
  if (!pUp) return VFW_E_NOT_FOUND;
  IQualityControl *pQC = nullptr;
  hr = pUp->QueryInterface(IID_IQualityControl, reinterpret_cast<void **>(&pQC));
  if (FAILED(hr) || !pQC) return VFW_E_NOT_FOUND;
  (void)pSender;
  // The filter names itself as the sender, since to the upstream pin the message comes from here.
  hr = pQC->Notify(m_pTransformFilter, q);
  pQC->Release();
  return hr;
}

// ------------------------------------------------------------------- filter

CTransformFilter::CTransformFilter(LPCWSTR pName, LPUNKNOWN pUnk, REFCLSID clsid)
    : CBaseFilter(pName, pUnk, &m_csFilter, clsid) {}

CTransformFilter::~CTransformFilter() {
  delete m_pInput;
  delete m_pOutput;
}

int CTransformFilter::GetPinCount() { return 2; }

CBasePin *CTransformFilter::GetPin(int n) {
  CAutoLock lock(&m_csFilter);
  if (!m_pInput) {
    HRESULT hr = S_OK;
    m_pInput = new (std::nothrow) CTransformInputPin(L"Transform input pin", this, &hr, L"XForm In");
    if (!m_pInput) return nullptr;
    m_pOutput = new (std::nothrow) CTransformOutputPin(L"Transform output pin", this, &hr, L"XForm Out");
    // Both pins exist or neither does: a failure drops the pair and resets both pointers, so the
    // next call starts afresh. Other methods rely on this when they test m_pInput alone before
    // using m_pOutput.
    if (!m_pOutput || FAILED(hr)) {
      delete m_pInput;
      m_pInput = nullptr;
      delete m_pOutput;
      m_pOutput = nullptr;
      return nullptr;
    }
  }
  if (n == 0) return m_pInput;
  if (n == 1) return m_pOutput;
  return nullptr;
}

STDMETHODIMP CTransformFilter::Stop() {
  CAutoLock lock(&m_csFilter);
  if (m_State == State_Stopped) return S_OK;
  // Pause starts no streaming while a pin is unconnected, so StopStreaming is not called here;
  // only the state and the end-of-stream flag are reset.
  if (!m_pInput || !m_pInput->IsConnected() || !m_pOutput->IsConnected()) {
    m_State = State_Stopped;
    m_bEOSDelivered = FALSE;
    return S_OK;
  }
  // The input first, without the receive lock: decommitting the upstream
  // allocator releases a sender blocked there, which could otherwise be
  // holding us up inside Receive.
  m_pInput->Inactive();
  // Waits for a Receive in progress to leave, so that StopStreaming cannot pull resources from
  // under a running Transform.
  CAutoLock receive(&m_csReceive);
  m_pOutput->Inactive();
  HRESULT hr = StopStreaming();
  if (SUCCEEDED(hr)) {
    m_State = State_Stopped;
    m_bEOSDelivered = FALSE;
  }
  return hr;
}

STDMETHODIMP CTransformFilter::Pause() {
  CAutoLock lock(&m_csFilter);
  HRESULT hr = S_OK;
  if (m_State == State_Paused) {
    // nothing to do
  } else if (!m_pInput || !m_pInput->IsConnected()) {
    // Nothing can ever arrive, so tell downstream at once rather than let
    // it wait for ever.
    if (m_pOutput && m_pOutput->IsConnected() && !m_bEOSDelivered) {
      // The flag keeps a later Pause from sending this twice; Stop clears it for the next start.
      m_pOutput->DeliverEndOfStream();
      m_bEOSDelivered = TRUE;
    }
    m_State = State_Paused;
  } else if (!m_pOutput->IsConnected()) {
    m_State = State_Paused;
  } else {
    // Coming from running, streaming is already set up, so StartStreaming is called only from the
    // stopped state. If it fails, the base Pause is skipped and the state stays stopped.
    if (m_State == State_Stopped) {
      CAutoLock receive(&m_csReceive);
      hr = StartStreaming();
    }
    if (SUCCEEDED(hr)) hr = CBaseFilter::Pause();
  }
  m_bSampleSkipped = FALSE;
  m_bQualityChanged = FALSE;
  return hr;
}

// Not pure, so a filter that replaces Receive need not supply it.
HRESULT CTransformFilter::Transform(IMediaSample *, IMediaSample *) { return E_UNEXPECTED; }

HRESULT CTransformFilter::InitializeOutputSample(IMediaSample *pSample, IMediaSample **ppOutSample) {
  *ppOutSample = nullptr;
  DWORD dwFlags = 0;
  if (m_bSampleSkipped) dwFlags |= AM_GBF_PREVFRAMESKIPPED;
  if (pSample->IsSyncPoint() != S_OK) dwFlags |= AM_GBF_NOTASYNCPOINT;
  REFERENCE_TIME tStart = 0, tStop = 0;
  HRESULT hrTime = pSample->GetTime(&tStart, &tStop);
  IMediaSample *pOut = nullptr;
  HRESULT hr = m_pOutput->GetDeliveryBuffer(&pOut, SUCCEEDED(hrTime) ? &tStart : nullptr,
                                            SUCCEEDED(hrTime) ? &tStop : nullptr, dwFlags);
  if (FAILED(hr)) return hr;
  // Tested by exact value because VFW_S_NO_STOP_TIME is a success code as well, and then only the
  // start time may be copied.
  if (hrTime == S_OK)
    pOut->SetTime(&tStart, &tStop);
  else if (hrTime == VFW_S_NO_STOP_TIME)
    pOut->SetTime(&tStart, nullptr);
  else
    pOut->SetTime(nullptr, nullptr);
  LONGLONG mStart = 0, mStop = 0;
  if (pSample->GetMediaTime(&mStart, &mStop) == S_OK)
    pOut->SetMediaTime(&mStart, &mStop);
  else
    pOut->SetMediaTime(nullptr, nullptr);
  pOut->SetSyncPoint(pSample->IsSyncPoint() == S_OK);
  // A dropped sample leaves a gap: if sample 5 is dropped, sample 6 goes out marked as a
  // discontinuity even when it arrived without the mark, and sample 7 is plain again.
  pOut->SetDiscontinuity(pSample->IsDiscontinuity() == S_OK || m_bSampleSkipped);
  pOut->SetPreroll(pSample->IsPreroll() == S_OK);
  *ppOutSample = pOut;
  return S_OK;
}

HRESULT CTransformFilter::Receive(IMediaSample *pSample) {
  IMediaSample *pOut = nullptr;
  HRESULT hr = InitializeOutputSample(pSample, &pOut);
  if (FAILED(hr)) return hr;
  hr = Transform(pSample, pOut);
  if (hr == S_OK) {
    hr = m_pOutput->Deliver(pOut);
    // Cleared whatever Deliver returns. A failed Transform takes neither branch and leaves the
    // flag as it was.
    m_bSampleSkipped = FALSE;
  } else if (hr == S_FALSE) {
    // The filter chose to drop this one; upstream has done nothing wrong.
    m_bSampleSkipped = TRUE;
    hr = S_OK;
  }
  // Gives up the reference from GetDeliveryBuffer whether the sample was delivered, dropped or
  // failed; otherwise the buffer could not return to its allocator.
  pOut->Release();
  return hr;
}

HRESULT CTransformFilter::EndOfStream() { return m_pOutput->DeliverEndOfStream(); }
HRESULT CTransformFilter::BeginFlush() { return m_pOutput->DeliverBeginFlush(); }
HRESULT CTransformFilter::EndFlush() { return m_pOutput->DeliverEndFlush(); }
HRESULT CTransformFilter::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  return m_pOutput->DeliverNewSegment(tStart, tStop, dRate);
}
