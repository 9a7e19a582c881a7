// A filter with one input and one output that turns each input sample into
// one output sample.
//
// Locks, on top of the base filter's rules: m_csFilter is the filter lock;
// m_csReceive serialises the streaming calls (Receive, EndOfStream) and is
// taken after m_csFilter by Stop and by the first Pause, so that streaming
// is not running while StartStreaming / StopStreaming do their work.
// The streaming thread holds only m_csReceive.
#pragma once

#include "framework/amfilter.h"

class CTransformFilter;

class CTransformInputPin : public CBaseInputPin {
 public:
  CTransformInputPin(LPCWSTR pObjectName, CTransformFilter *pTransformFilter, HRESULT *phr, LPCWSTR pName);

  HRESULT CheckConnect(IPin *pPin) override;
  HRESULT BreakConnect() override;
  HRESULT CompleteConnect(IPin *pReceivePin) override;
  HRESULT CheckMediaType(const CMediaType *mtIn) override;
  HRESULT SetMediaType(const CMediaType *mt) override;

  STDMETHODIMP Receive(IMediaSample *pSample) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

  CMediaType &CurrentMediaType() { return m_mt; }

 protected:
  CTransformFilter *m_pTransformFilter;
};

class CTransformOutputPin : public CBaseOutputPin {
 public:
  CTransformOutputPin(LPCWSTR pObjectName, CTransformFilter *pTransformFilter, HRESULT *phr, LPCWSTR pName);

  // Only once the input is connected.
  HRESULT CheckConnect(IPin *pPin) override;
  HRESULT BreakConnect() override;
  HRESULT CompleteConnect(IPin *pReceivePin) override;
  HRESULT DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pProp) override;
  HRESULT CheckMediaType(const CMediaType *mtOut) override;
  HRESULT SetMediaType(const CMediaType *pmt) override;
  HRESULT GetMediaType(int iPosition, CMediaType *pMediaType) override;

  // A quality message the filter does not handle goes upstream.
  STDMETHODIMP Notify(IBaseFilter *pSender, Quality q) override;

  CMediaType &CurrentMediaType() { return m_mt; }

 protected:
  CTransformFilter *m_pTransformFilter;
};

class CTransformFilter : public CBaseFilter {
 public:
  CTransformFilter(LPCWSTR pName, LPUNKNOWN pUnk, REFCLSID clsid);
  ~CTransformFilter() override;

  int GetPinCount() override;
  // Both pins are made on the first request ("XForm In", "XForm Out").
  CBasePin *GetPin(int n) override;

  // Stop and Pause add StartStreaming / StopStreaming around the base
  // filter's state changes; a derived filter may still call the plain
  // CBaseFilter::Stop / Pause / Run.
  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;

  // The derived filter's work.
  virtual HRESULT Transform(IMediaSample *pIn, IMediaSample *pOut);
  virtual HRESULT CheckInputType(const CMediaType *mtIn) = 0;
  virtual HRESULT CheckTransform(const CMediaType *mtIn, const CMediaType *mtOut) = 0;
  virtual HRESULT DecideBufferSize(IMemAllocator *pAllocator, ALLOCATOR_PROPERTIES *pprop) = 0;
  virtual HRESULT GetMediaType(int iPosition, CMediaType *pMediaType) = 0;

  // Optional hooks.
  virtual HRESULT StartStreaming() { return S_OK; }
  virtual HRESULT StopStreaming() { return S_OK; }
  virtual HRESULT AlterQuality(Quality) { return S_FALSE; }
  virtual HRESULT SetMediaType(PIN_DIRECTION, const CMediaType *) { return S_OK; }
  virtual HRESULT CheckConnect(PIN_DIRECTION, IPin *) { return S_OK; }
  virtual HRESULT BreakConnect(PIN_DIRECTION) { return S_OK; }
  virtual HRESULT CompleteConnect(PIN_DIRECTION, IPin *) { return S_OK; }

  // One input sample: an output sample from the output allocator, stamped
  // by InitializeOutputSample, then Transform; S_OK delivers it, S_FALSE
  // drops it quietly, a failure goes back upstream.
  virtual HRESULT Receive(IMediaSample *pSample);
  virtual HRESULT EndOfStream();
  virtual HRESULT BeginFlush();
  virtual HRESULT EndFlush();
  virtual HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);

  CCritSec *pReceiveLock() { return &m_csReceive; }

 protected:
  // Copies times, media times, sync point, discontinuity and preroll from
  // the input sample. A media type that downstream attached to the new
  // sample stays on it, for Transform to see.
  virtual HRESULT InitializeOutputSample(IMediaSample *pSample, IMediaSample **ppOutSample);

  std::atomic<BOOL> m_bEOSDelivered{FALSE};
  std::atomic<BOOL> m_bSampleSkipped{FALSE};
  std::atomic<BOOL> m_bQualityChanged{FALSE};

  CCritSec m_csFilter;
  CCritSec m_csReceive;

  friend class CTransformInputPin;
  friend class CTransformOutputPin;

 public:
  CTransformInputPin *m_pInput = nullptr;
  CTransformOutputPin *m_pOutput = nullptr;
};
