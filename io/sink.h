// A sink filter for tests and tools: one input pin, "In", that takes the
// types it is told and shows its owner every sample through a callback.
//
//  - SetAcceptedTypes: what CheckMediaType takes (each a partial type:
//    GUID_NULL major, sub or format type matches anything); empty takes all.
//  - SetPreferredTypes: what the pin proposes first while connecting
//    (EnumMediaTypes / GetMediaType), so a downstream can ask an upstream
//    for a type the upstream does not offer itself.
//  - AttachTypeToNextSample: the next buffer handed out by the sink's own
//    allocator carries this type, as a renderer asks for a new format.
//  - SetReceiveResult / SetBlocking: refuse delivery with a result, or
//    hold Receive until unblocked, flushed or stopped.
//  - End of stream sets an event the owner can wait on and signals
//    EC_COMPLETE (S_OK, this filter) to the graph; IStreamEndState tells
//    the graph whether that end still stands (no flush or stop since).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "framework/amfilter.h"
#include "framework/graph.h"

// {A3E5C7D9-2B4F-4618-9ACE-0F1E2D3C4B5A}
URVO_GUID(CLSID_UrvoSink, 0xA3E5C7D9, 0x2B4F, 0x4618, 0x9A, 0xCE, 0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A);

struct SINK_SAMPLE {
  const BYTE *pData = nullptr;  // valid during the callback only
  LONG lActual = 0;
  LONG lSize = 0;
  HRESULT hrTime = S_OK;  // GetTime's result
  REFERENCE_TIME tStart = 0, tStop = 0;
  BOOL bSyncPoint = FALSE, bPreroll = FALSE, bDiscontinuity = FALSE;
  std::optional<CMediaType> Type;  // the type the sample carried, if any
};

// The callback's result is Receive's (S_OK to go on).
using SinkSampleFn = std::function<HRESULT(const SINK_SAMPLE &)>;

class CSinkFilter;

class CSinkAllocator : public CMemAllocator {
 public:
  CSinkAllocator(HRESULT *phr) : CMemAllocator(L"Sink allocator", nullptr, phr) {}
  STDMETHODIMP GetBuffer(IMediaSample **ppBuffer, REFERENCE_TIME *pStartTime, REFERENCE_TIME *pEndTime,
                         DWORD dwFlags) override;
  void AttachTypeToNextSample(const CMediaType &mt);

 private:
  std::mutex m_lock;
  std::optional<CMediaType> m_Pending;
};

class CSinkInputPin : public CBaseInputPin {
 public:
  CSinkInputPin(CSinkFilter *pFilter, CCritSec *pLock, HRESULT *phr);
  ~CSinkInputPin() override;

  HRESULT CheckMediaType(const CMediaType *pmt) override;
  HRESULT GetMediaType(int iPosition, CMediaType *pMediaType) override;
  STDMETHODIMP GetAllocator(IMemAllocator **ppAllocator) override;
  STDMETHODIMP Receive(IMediaSample *pSample) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  HRESULT Active() override;
  HRESULT Inactive() override;

 private:
  CSinkFilter *m_pSink;
  CSinkAllocator *m_pOwnAllocator = nullptr;  // holds a reference
};

class CSinkFilter : public CBaseFilter, public IStreamEndState {
 public:
  static CUnknown *CreateInstance(LPUNKNOWN pUnk, HRESULT *phr);
  CSinkFilter(LPUNKNOWN pUnk, HRESULT *phr);
  ~CSinkFilter() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;
  STDMETHODIMP QueryEndOfStream() override { return IsEndOfStream() ? S_OK : S_FALSE; }

  int GetPinCount() override { return 1; }
  CBasePin *GetPin(int n) override;

  void SetAcceptedTypes(std::vector<CMediaType> types);
  void SetPreferredTypes(std::vector<CMediaType> types);
  void SetSampleCallback(SinkSampleFn fn);
  void AttachTypeToNextSample(const CMediaType &mt);
  void SetReceiveResult(HRESULT hr);  // S_OK delivers normally
  void SetBlocking(bool bBlock);

  // TRUE once a Receive is held by SetBlocking, within the timeout.
  bool WaitBlocked(DWORD dwTimeoutMs);
  bool WaitEndOfStream(DWORD dwTimeoutMs);
  bool IsEndOfStream();
  LONG SampleCount();
  LONG FlushCount();
  CMediaType ConnectedType();

 private:
  friend class CSinkInputPin;
  bool Accepts(const CMediaType &mt);
  HRESULT OnReceive(IMediaSample *pSample);
  void OnEndOfStream();
  void OnFlush(bool bBegin);
  void ReleaseHeld();  // lets a held Receive go, and holds none until HoldAgain
  void HoldAgain();

  CCritSec m_csFilter;
  CSinkInputPin *m_pPin = nullptr;

  std::mutex m_lock;  // the owner's settings and the counts
  std::condition_variable m_cv;
  std::vector<CMediaType> m_Accepted, m_Preferred;
  SinkSampleFn m_fnSample;
  std::optional<CMediaType> m_PendingType;
  HRESULT m_hrReceive = S_OK;
  bool m_bBlock = false;
  bool m_bBlocked = false;
  bool m_bRelease = false;  // a flush or stop releases a held Receive
  bool m_bEndOfStream = false;
  LONG m_cSamples = 0;
  LONG m_cFlushes = 0;
};
