// The output pins: types and buffers from the filter, and seeking, which
// is answered by the stream's source upstream and turned into the
// reader's byte-proportional seek.
#include <cstdint>

#include "framework/debug.h"
#include "splitter/splitter.h"

namespace {
// The source's current position comes in units this much coarser than
// its duration.
constexpr LONGLONG CURRENT_POSITION_FACTOR = 160000000;
}  // namespace

CSplitterOutputPin::CSplitterOutputPin(LPCWSTR pObjectName, CUrvoSplitter *pFilter, CCritSec *pLock, HRESULT *phr,
                                       LPCWSTR pName, int nPinIndex)
    : CBaseOutputPin(pObjectName, pFilter, pLock, phr, pName), m_pSplitter(pFilter), m_nPinIndex(nPinIndex) {}

CSplitterOutputPin::~CSplitterOutputPin() {
  CSeekingPassThru *pPassThru = m_pPassThru.exchange(nullptr);
  m_pUpstreamSeeking.store(nullptr);
  // The pass-through's reference to itself, taken by the query, is ours;
  // giving it back destroys the object.
  if (pPassThru) pPassThru->NonDelegatingRelease();
}

STDMETHODIMP CSplitterOutputPin::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (riid == IID_IMediaSeeking) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    HRESULT hr = MakeUpstreamSeeking();
    if (FAILED(hr)) return hr;
    return GetInterface(static_cast<IMediaSeeking *>(this), ppv);
  }
  return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CSplitterOutputPin::MakeUpstreamSeeking() {
  CAutoLock lock(&m_csSeeking);
  if (m_pUpstreamSeeking.load()) return S_OK;
  HRESULT hr = S_OK;
  auto *pPassThru = new (std::nothrow) CSeekingPassThru(L"Seeking Pass Thru", nullptr, &hr);
  if (!pPassThru) return E_OUTOFMEMORY;
  // Held through its own IUnknown for as long as the pin lives.
  pPassThru->NonDelegatingAddRef();
  if (SUCCEEDED(hr)) {
    CSplitterInputPin *pInput = m_pSplitter->m_pInputPin.load();
    hr = pPassThru->Init(FALSE, pInput ? static_cast<IPin *>(pInput) : nullptr);
  }
  IMediaSeeking *pSeeking = nullptr;
  if (SUCCEEDED(hr)) hr = pPassThru->NonDelegatingQueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&pSeeking));
  if (FAILED(hr)) {
    pPassThru->NonDelegatingRelease();
    return hr;
  }
  // The pass-through is part of this pin: one reference (the one above)
  // keeps it, the query's is not kept.
  pSeeking->Release();
  m_pPassThru.store(pPassThru);
  m_pUpstreamSeeking.store(pSeeking);
  return S_OK;
}

HRESULT CSplitterOutputPin::CheckMediaType(const CMediaType *pmt) {
  return m_pSplitter->CheckOutputPinMediaType(m_nPinIndex, pmt);
}

HRESULT CSplitterOutputPin::GetMediaType(int iPosition, CMediaType *pMediaType) {
  return m_pSplitter->GetOutputPinMediaType(m_nPinIndex, iPosition, pMediaType);
}

HRESULT CSplitterOutputPin::DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pProperties) {
  return m_pSplitter->DecideBufferSize(pAlloc, pProperties);
}

// Quality messages are taken and dropped: the reader goes at the pace the
// stream sets.
STDMETHODIMP CSplitterOutputPin::Notify(IBaseFilter *, Quality) { return S_OK; }

#define URVO_FORWARD_SEEKING(call)                     \
  IMediaSeeking *pSeeking = m_pUpstreamSeeking.load(); \
  if (!pSeeking) return E_FAIL;                        \
  return pSeeking->call

STDMETHODIMP CSplitterOutputPin::GetCapabilities(DWORD *p) { URVO_FORWARD_SEEKING(GetCapabilities(p)); }
STDMETHODIMP CSplitterOutputPin::CheckCapabilities(DWORD *p) { URVO_FORWARD_SEEKING(CheckCapabilities(p)); }
STDMETHODIMP CSplitterOutputPin::IsFormatSupported(const GUID *p) { URVO_FORWARD_SEEKING(IsFormatSupported(p)); }
STDMETHODIMP CSplitterOutputPin::QueryPreferredFormat(GUID *p) { URVO_FORWARD_SEEKING(QueryPreferredFormat(p)); }
STDMETHODIMP CSplitterOutputPin::GetTimeFormat(GUID *p) { URVO_FORWARD_SEEKING(GetTimeFormat(p)); }
STDMETHODIMP CSplitterOutputPin::IsUsingTimeFormat(const GUID *p) { URVO_FORWARD_SEEKING(IsUsingTimeFormat(p)); }
STDMETHODIMP CSplitterOutputPin::SetTimeFormat(const GUID *p) { URVO_FORWARD_SEEKING(SetTimeFormat(p)); }
STDMETHODIMP CSplitterOutputPin::GetDuration(LONGLONG *p) { URVO_FORWARD_SEEKING(GetDuration(p)); }
STDMETHODIMP CSplitterOutputPin::ConvertTimeFormat(LONGLONG *pTarget, const GUID *pTargetFormat, LONGLONG Source,
                                                   const GUID *pSourceFormat) {
  URVO_FORWARD_SEEKING(ConvertTimeFormat(pTarget, pTargetFormat, Source, pSourceFormat));
}
STDMETHODIMP CSplitterOutputPin::GetPositions(LONGLONG *pCurrent, LONGLONG *pStop) {
  URVO_FORWARD_SEEKING(GetPositions(pCurrent, pStop));
}
STDMETHODIMP CSplitterOutputPin::GetAvailable(LONGLONG *pEarliest, LONGLONG *pLatest) {
  URVO_FORWARD_SEEKING(GetAvailable(pEarliest, pLatest));
}
STDMETHODIMP CSplitterOutputPin::GetPreroll(LONGLONG *p) { URVO_FORWARD_SEEKING(GetPreroll(p)); }

#undef URVO_FORWARD_SEEKING

STDMETHODIMP CSplitterOutputPin::GetStopPosition(LONGLONG *pStop) {
  if (!m_pUpstreamSeeking.load()) return E_FAIL;
  return GetDuration(pStop);
}

STDMETHODIMP CSplitterOutputPin::GetCurrentPosition(LONGLONG *pCurrent) {
  IMediaSeeking *pSeeking = m_pUpstreamSeeking.load();
  if (!pSeeking) return E_FAIL;
  HRESULT hr = pSeeking->GetCurrentPosition(pCurrent);
  // Saturates: past about 96 minutes of positions the product leaves 64 bits.
  if (SUCCEEDED(hr) && pCurrent) {
    const __int128 llWide = __int128(*pCurrent) * CURRENT_POSITION_FACTOR;
    *pCurrent = llWide > INT64_MAX ? INT64_MAX : llWide < INT64_MIN ? INT64_MIN : LONGLONG(llWide);
  }
  return hr;
}

STDMETHODIMP CSplitterOutputPin::SetPositions(LONGLONG *pCurrent, DWORD, LONGLONG *, DWORD) {
  OutputDebugStringA("SetPositions\n");
  if (!m_pUpstreamSeeking.load()) return E_FAIL;
  LONGLONG llDuration = 0;
  if (FAILED(GetDuration(&llDuration))) llDuration = 0;
  // Without a position there is nowhere to go; the reader stays put.
  CSplitterInputPin *pInput = m_pSplitter->m_pInputPin.load();
  if (pCurrent && pInput) pInput->Seek(*pCurrent, llDuration);
  return S_OK;
}

STDMETHODIMP CSplitterOutputPin::SetRate(double dRate) {
  if (!m_pUpstreamSeeking.load()) return E_FAIL;
  m_dRate.store(dRate);
  LONGLONG llDuration = 0;
  if (FAILED(GetDuration(&llDuration))) llDuration = 0;
  CBasePin::NewSegment(0, llDuration, dRate);
  return S_OK;
}

STDMETHODIMP CSplitterOutputPin::GetRate(double *pdRate) {
  if (!m_pUpstreamSeeking.load()) return E_FAIL;
  if (!pdRate) return E_POINTER;
  *pdRate = m_dRate.load();
  return S_OK;
}
