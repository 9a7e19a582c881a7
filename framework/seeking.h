// Seeking handed upstream. A filter that does not seek by itself answers
// IMediaSeeking on its output pin by asking the pin connected to its input
// pin. IMediaPosition, the automation flavour of the same, is not offered:
// nothing here uses automation.
#pragma once

#include "framework/interfaces.h"

// Forwards every IMediaSeeking call to the IMediaSeeking of the pin that is
// connected to m_pPin, looked up at call time; E_NOTIMPL when m_pPin is
// unconnected or its peer does not seek.
class CPosPassThru : public CUnknown, public IMediaSeeking {
 public:
  // pPin is the filter's input pin, held without a reference (the filter
  // that owns both outlives this object).
  CPosPassThru(LPCWSTR pName, LPUNKNOWN pUnk, HRESULT *phr, IPin *pPin);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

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

 protected:
  // The upstream IMediaSeeking with a reference, or E_NOTIMPL.
  HRESULT GetPeerSeeking(IMediaSeeking **ppMS);

  IPin *m_pPin;
};

// The stand-alone pass-through object: Init gives it the input pin, and
// from then on it hands out the IMediaSeeking of a CPosPassThru over that
// pin (part of this object: same references). bSupportRendering is
// accepted and makes no difference here.
class CSeekingPassThru : public CUnknown, public ISeekingPassThru {
 public:
  CSeekingPassThru(LPCWSTR pName, LPUNKNOWN pUnk, HRESULT *phr);
  ~CSeekingPassThru() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  // E_POINTER without a pin; E_FAIL when already initialised.
  STDMETHODIMP Init(BOOL bSupportRendering, IPin *pPin) override;

  static CUnknown *CreateInstance(LPUNKNOWN pUnk, HRESULT *phr);

 private:
  CPosPassThru *m_pPosPassThru = nullptr;
};
