/*
 * Answers seeking calls on a filter by passing them upstream, to whatever is connected to its
 * input pin. CSeekingPassThru is the object a client creates; its Init builds a CPosPassThru for
 * the pin, and from then on queries for IMediaSeeking go to that helper. The helper looks up the
 * connected pin on each call, forwards the call and returns the peer's result unchanged.
 */
#include "framework/seeking.h"

#include <new>

// phr is written only on failure, so the caller must set it to a success code beforehand, as Init
// does.
CPosPassThru::CPosPassThru(LPCWSTR pName, LPUNKNOWN pUnk, HRESULT *phr, IPin *pPin)
    : CUnknown(pName, pUnk, phr), m_pPin(pPin) {
  if (!pPin && phr) *phr = E_POINTER;
}

STDMETHODIMP CPosPassThru::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking *>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// On success the caller owns a reference and must release it. No pin, no connection and a peer
// without seeking all give E_NOTIMPL, so callers see one answer for "cannot seek".
HRESULT CPosPassThru::GetPeerSeeking(IMediaSeeking **ppMS) {
  *ppMS = nullptr;
  if (!m_pPin) return E_NOTIMPL;
  IPin *pConnected = nullptr;
  if (FAILED(m_pPin->ConnectedTo(&pConnected)) || !pConnected) return E_NOTIMPL;
  HRESULT hr = pConnected->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(ppMS));
  // The pin can be let go here because the interface obtained from it carries its own reference.
  pConnected->Release();
  if (FAILED(hr) || !*ppMS) {
    *ppMS = nullptr;
    return E_NOTIMPL;
  }
  return S_OK;
}

// Each method asks the peer afresh, so a reconnected input is followed.
#define URVO_FORWARD_SEEKING(call)      \
  IMediaSeeking *pMS = nullptr;         \
  HRESULT hr = GetPeerSeeking(&pMS);    \
  if (FAILED(hr)) return hr;            \
  hr = pMS->call;                       \
  pMS->Release();                       \
  return hr

// The macro declares locals and returns, so it must be the whole body of a method, and no argument
// may be called pMS or hr. Arguments are not checked here; without a peer the result is E_NOTIMPL
// even for a null pointer.
STDMETHODIMP CPosPassThru::GetCapabilities(DWORD *p) { URVO_FORWARD_SEEKING(GetCapabilities(p)); }
STDMETHODIMP CPosPassThru::CheckCapabilities(DWORD *p) { URVO_FORWARD_SEEKING(CheckCapabilities(p)); }
STDMETHODIMP CPosPassThru::IsFormatSupported(const GUID *p) { URVO_FORWARD_SEEKING(IsFormatSupported(p)); }
STDMETHODIMP CPosPassThru::QueryPreferredFormat(GUID *p) { URVO_FORWARD_SEEKING(QueryPreferredFormat(p)); }
STDMETHODIMP CPosPassThru::GetTimeFormat(GUID *p) { URVO_FORWARD_SEEKING(GetTimeFormat(p)); }
STDMETHODIMP CPosPassThru::IsUsingTimeFormat(const GUID *p) { URVO_FORWARD_SEEKING(IsUsingTimeFormat(p)); }
STDMETHODIMP CPosPassThru::SetTimeFormat(const GUID *p) { URVO_FORWARD_SEEKING(SetTimeFormat(p)); }
STDMETHODIMP CPosPassThru::GetDuration(LONGLONG *p) { URVO_FORWARD_SEEKING(GetDuration(p)); }
STDMETHODIMP CPosPassThru::GetStopPosition(LONGLONG *p) { URVO_FORWARD_SEEKING(GetStopPosition(p)); }
STDMETHODIMP CPosPassThru::GetCurrentPosition(LONGLONG *p) { URVO_FORWARD_SEEKING(GetCurrentPosition(p)); }
STDMETHODIMP CPosPassThru::ConvertTimeFormat(LONGLONG *pTarget, const GUID *pTargetFormat, LONGLONG Source,
                                             const GUID *pSourceFormat) {
  URVO_FORWARD_SEEKING(ConvertTimeFormat(pTarget, pTargetFormat, Source, pSourceFormat));
}
// The pointers go straight to the peer, so anything it writes back reaches the caller without
// adjustment.
STDMETHODIMP CPosPassThru::SetPositions(LONGLONG *pCurrent, DWORD dwCurrentFlags, LONGLONG *pStop,
                                        DWORD dwStopFlags) {
  URVO_FORWARD_SEEKING(SetPositions(pCurrent, dwCurrentFlags, pStop, dwStopFlags));
}
STDMETHODIMP CPosPassThru::GetPositions(LONGLONG *pCurrent, LONGLONG *pStop) {
  URVO_FORWARD_SEEKING(GetPositions(pCurrent, pStop));
}
STDMETHODIMP CPosPassThru::GetAvailable(LONGLONG *pEarliest, LONGLONG *pLatest) {
  URVO_FORWARD_SEEKING(GetAvailable(pEarliest, pLatest));
}
STDMETHODIMP CPosPassThru::SetRate(double dRate) { URVO_FORWARD_SEEKING(SetRate(dRate)); }
STDMETHODIMP CPosPassThru::GetRate(double *pdRate) { URVO_FORWARD_SEEKING(GetRate(pdRate)); }
STDMETHODIMP CPosPassThru::GetPreroll(LONGLONG *p) { URVO_FORWARD_SEEKING(GetPreroll(p)); }

#undef URVO_FORWARD_SEEKING

CSeekingPassThru::CSeekingPassThru(LPCWSTR pName, LPUNKNOWN pUnk, HRESULT *phr) : CUnknown(pName, pUnk, phr) {}

// Deleted rather than released: the helper is aggregated, so its references are counted by the
// owner and its lifetime is tied to this object.
CSeekingPassThru::~CSeekingPassThru() { delete m_pPosPassThru; }

// Returns null when memory runs out, without touching phr.
CUnknown *CSeekingPassThru::CreateInstance(LPUNKNOWN pUnk, HRESULT *phr) {
  return new (std::nothrow) CSeekingPassThru(L"Seeking pass-through", pUnk, phr);
}

STDMETHODIMP CSeekingPassThru::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_ISeekingPassThru) return GetInterface(static_cast<ISeekingPassThru *>(this), ppv);
  // Asks the non-delegating version, since the helper's ordinary QueryInterface would lead back to
  // the owner. Before a successful Init the request falls through to the base class.
  if (riid == IID_IMediaSeeking && m_pPosPassThru) return m_pPosPassThru->NonDelegatingQueryInterface(riid, ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CSeekingPassThru::Init(BOOL, IPin *pPin) {
  if (!pPin) return E_POINTER;
  // The helper is bound to one pin for good; a second Init fails and leaves the first in place.
  if (m_pPosPassThru) return E_FAIL;
  HRESULT hr = S_OK;
  // Passing GetOwner() as the outer unknown makes the helper share the identity and reference
  // count of the object, or of whatever aggregates it.
  auto *p = new (std::nothrow) CPosPassThru(L"Seeking pass-through position", GetOwner(), &hr, pPin);
  if (!p) return E_OUTOFMEMORY;
  if (FAILED(hr)) {
    delete p;
    return hr;
  }
  // Stored only once construction has succeeded, so a failed Init can be tried again.
  m_pPosPassThru = p;
  return S_OK;
}
