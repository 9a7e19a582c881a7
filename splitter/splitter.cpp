// The splitter filter object: its pins, state changes, and the fan-out of
// end of stream and flush to the outputs. The demultiplexer state and
// operations come from CUrvoDemux.
#include "splitter/splitter.h"

#include <new>

#include "framework/debug.h"

CUnknown *CUrvoSplitter::CreateInstance(LPUNKNOWN pUnk, HRESULT *phr) {
  auto *pFilter = new (std::nothrow) CUrvoSplitter(pUnk, phr);
  if (!pFilter && phr) *phr = E_OUTOFMEMORY;
  return pFilter;
}

// Every host but one that asks otherwise gets the stream's own pacing.
CUrvoSplitter::CUrvoSplitter(LPUNKNOWN pUnk, HRESULT *phr)
    : CBaseFilter(nullptr, pUnk, &m_csFilter, CLSID_UrvoSplitter, phr) {
  SetPacingPolicy(&m_Pacing);
}

STDMETHODIMP CUrvoSplitter::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUrvoSplitterControl) return GetInterface(static_cast<IUrvoSplitterControl *>(this), ppv);
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CUrvoSplitter::GetStatistics(DemuxStatistics *pStatistics) {
  if (!pStatistics) return E_POINTER;
  CUrvoDemux::GetStatistics(pStatistics);
  return S_OK;
}

STDMETHODIMP CUrvoSplitter::SetPacing(BOOL bPacing) {
  SetPacingPolicy(bPacing ? &m_Pacing : nullptr);
  return S_OK;
}

STDMETHODIMP CUrvoSplitter::GetPacing(BOOL *pbPacing) {
  if (!pbPacing) return E_POINTER;
  *pbPacing = PacingPolicy() != nullptr;
  return S_OK;
}

STDMETHODIMP CUrvoSplitter::SeekToStreamByte(LONGLONG llByte) {
  CSplitterInputPin *pInput = m_pInputPin.load();
  if (!pInput || !pInput->IsConnected()) return VFW_E_NOT_CONNECTED;
  return pInput->m_Reader.SeekToByte(llByte);
}

CUrvoSplitter::~CUrvoSplitter() {
  delete m_pInputPin.exchange(nullptr);
  delete m_pAudioPin.exchange(nullptr);
  delete m_pVideoPin.exchange(nullptr);
}

int CUrvoSplitter::GetPinCount() {
  OutputDebugStringA("GetPinCount ...");
  return 3;
}

CBasePin *CUrvoSplitter::GetPin(int n) {
  CAutoLock lock(&m_csFilter);
  HRESULT hr = S_OK;
  switch (n) {
    case 0:
      if (!m_pInputPin.load())
        m_pInputPin.store(new (std::nothrow) CSplitterInputPin(nullptr, this, &m_csFilter, &hr, L"Split In"));
      return m_pInputPin.load();
    case 1:
      if (!m_pVideoPin.load())
        m_pVideoPin.store(
            new (std::nothrow) CSplitterOutputPin(nullptr, this, &m_csFilter, &hr, L"Video Out", OUTPUT_VIDEO));
      return m_pVideoPin.load();
    case 2:
      if (!m_pAudioPin.load())
        m_pAudioPin.store(
            new (std::nothrow) CSplitterOutputPin(nullptr, this, &m_csFilter, &hr, L"Audio Out", OUTPUT_AUDIO));
      return m_pAudioPin.load();
    default:
      return nullptr;
  }
}

// The module registers the filter itself, so the filter's own
// IAMovieSetup has nothing to do.
const AMOVIESETUP_FILTER *CUrvoSplitter::GetSetupData() { return nullptr; }

STDMETHODIMP CUrvoSplitter::Run(REFERENCE_TIME tStart) {
  CAutoLock lock(&m_csFilter);
  OutputDebugStringA(" CUrvoSplitter::Run !!!!!!!!");
  HRESULT hr = CBaseFilter::Run(tStart);
  return FAILED(hr) ? hr : S_OK;
}

STDMETHODIMP CUrvoSplitter::Pause() {
  CAutoLock lock(&m_csFilter);
  OutputDebugStringA(" CUrvoSplitter::Pause !!!!!!!!");
  const BOOL bWasStopped = IsStopped();
  HRESULT hr = CBaseFilter::Pause();
  CSplitterInputPin *pInput = m_pInputPin.load();
  if (SUCCEEDED(hr)) {
    // Every connected output has committed its allocator now.
    if (pInput) pInput->m_Reader.AllowDelivery(TRUE);
  } else if (bWasStopped) {
    // The platform leaves the pins activated before the one that failed;
    // the filter is still stopped, so no Stop would ever end the reader
    // thread or decommit the allocators. Undo them here.
    const int cPins = GetPinCount();
    for (int i = 0; i < cPins; ++i) {
      CBasePin *pPin = GetPin(i);
      if (pPin && pPin->IsConnected()) pPin->Inactive();
    }
  }
  return hr;
}

STDMETHODIMP CUrvoSplitter::Stop() {
  CAutoLock lock(&m_csFilter);
  OutputDebugStringA("CUrvoSplitter::Stop!!!!!!!!");
  CSplitterInputPin *pInput = m_pInputPin.load();
  // A thread started from here on waits until the next Pause.
  if (pInput) pInput->m_Reader.AllowDelivery(FALSE);
  HRESULT hr = CBaseFilter::Stop();
  if (FAILED(hr)) return hr;
  ResetForStop();
  return S_OK;
}

CSplitterOutputPin *CUrvoSplitter::OutputPin(int nOutput) const {
  if (nOutput == OUTPUT_VIDEO) return m_pVideoPin.load();
  if (nOutput == OUTPUT_AUDIO) return m_pAudioPin.load();
  return nullptr;
}

// An output pin that was never made has nobody downstream to tell.
HRESULT CUrvoSplitter::EndOfStream() {
  OutputDebugStringA("CUrvoSplitter::EndOfStream");
  for (int nOutput : {OUTPUT_VIDEO, OUTPUT_AUDIO})
    if (CSplitterOutputPin *pPin = OutputPin(nOutput)) pPin->DeliverEndOfStream();
  return S_OK;
}

HRESULT CUrvoSplitter::BeginFlush() {
  OutputDebugStringA("CUrvoSplitter::BeginFlush");
  for (int nOutput : {OUTPUT_VIDEO, OUTPUT_AUDIO})
    if (CSplitterOutputPin *pPin = OutputPin(nOutput)) pPin->DeliverBeginFlush();
  return S_OK;
}

HRESULT CUrvoSplitter::EndFlush() {
  OutputDebugStringA("CUrvoSplitter::EndFlush");
  for (int nOutput : {OUTPUT_VIDEO, OUTPUT_AUDIO})
    if (CSplitterOutputPin *pPin = OutputPin(nOutput)) pPin->DeliverEndFlush();
  ResetForEndFlush();
  return S_OK;
}

HRESULT CUrvoSplitter::GetDeliveryBuffer(int nOutput, IMediaSample **ppSample) {
  if (!ppSample) return E_POINTER;
  *ppSample = nullptr;
  CSplitterOutputPin *pPin = OutputPin(nOutput);
  if (!pPin) return VFW_E_NOT_CONNECTED;
  return pPin->GetDeliveryBuffer(ppSample, nullptr, nullptr, 0);
}

HRESULT CUrvoSplitter::Deliver(int nOutput, IMediaSample *pSample) {
  CSplitterOutputPin *pPin = OutputPin(nOutput);
  if (!pPin) return VFW_E_NOT_CONNECTED;
  return pPin->Deliver(pSample);
}

BOOL CUrvoSplitter::IsInputConnected() {
  CSplitterInputPin *pInput = m_pInputPin.load();
  return pInput && pInput->IsConnected();
}
