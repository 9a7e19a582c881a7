// Base filter and base pins.
//
// STATES. A filter is Stopped, Paused or Running (m_State).
//   Stopped -> Paused   Pause(): Active() on every connected pin, in pin
//                       index order; the first failure is returned and the
//                       state stays Stopped.
//   Paused  -> Running  Run(t): Run(t) on every connected pin, in index
//                       order; Run from Stopped first pauses through the
//                       virtual Pause().
//   any     -> Stopped  Stop(): Inactive() on every connected pin, in index
//                       order; every pin is asked, the first failure is
//                       returned, and the filter is Stopped afterwards.
// An output pin's Active commits its allocator and Inactive decommits it,
// which releases a streaming thread waiting in GetDeliveryBuffer. An input
// pin's Inactive decommits its allocator too and ends a flush.
// Pins connect and disconnect only while their filter is Stopped.
//
// LOCKS. Each filter has one filter lock (a re-entrant CCritSec given to
// the filter's constructor and to each of its pins). Order:
//   1. the upstream filter's lock, then the downstream filter's lock
//      (Connect holds its own lock while it calls ReceiveConnection);
//   2. a filter's lock, then its streaming locks (a transform's receive
//      lock), then an allocator's internal lock, which is a leaf.
// Under the filter lock: state changes, Connect / ReceiveConnection /
// Disconnect, ConnectionMediaType, NotifyAllocator, BeginFlush / EndFlush
// on input pins, JoinFilterGraph, SetSyncSource, EnumPins / FindPin.
// Never under the filter lock: the streaming calls Receive, Deliver,
// GetDeliveryBuffer, EndOfStream, NewSegment; a streaming thread never
// takes a filter lock, so a state change may wait for it. What the
// streaming thread reads of the state (m_State, m_bFlushing,
// m_bRunTimeError) is atomic; the connection (peer, type, allocator)
// changes only while stopped, before streaming starts.
#pragma once

#include <string>

#include "framework/allocator.h"
#include "framework/interfaces.h"
#include "framework/wxutil.h"

class CBaseFilter;
class CBasePin;

class CBaseFilter : public CUnknown, public IBaseFilter, public IAMovieSetup {
 public:
  CBaseFilter(LPCWSTR pName, LPUNKNOWN pUnk, CCritSec *pLock, REFCLSID clsid, HRESULT *phr = nullptr);
  ~CBaseFilter() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  // IPersist
  STDMETHODIMP GetClassID(CLSID *pClsID) override;
  // IMediaFilter
  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Run(REFERENCE_TIME tStart) override;
  STDMETHODIMP GetState(DWORD dwMSecs, FILTER_STATE *State) override;
  STDMETHODIMP SetSyncSource(IReferenceClock *pClock) override;
  STDMETHODIMP GetSyncSource(IReferenceClock **pClock) override;
  // IBaseFilter
  STDMETHODIMP EnumPins(IEnumPins **ppEnum) override;
  STDMETHODIMP FindPin(LPCWSTR Id, IPin **ppPin) override;
  STDMETHODIMP QueryFilterInfo(FILTER_INFO *pInfo) override;
  // Keeps the graph without a reference (the graph holds the filter).
  STDMETHODIMP JoinFilterGraph(IFilterGraph *pGraph, LPCWSTR pName) override;
  STDMETHODIMP QueryVendorInfo(LPWSTR *pVendorInfo) override;
  // IAMovieSetup: registers GetSetupData through the setup handler;
  // nothing to do without setup data.
  STDMETHODIMP Register() override;
  STDMETHODIMP Unregister() override;

  virtual int GetPinCount() = 0;
  virtual CBasePin *GetPin(int n) = 0;
  virtual const AMOVIESETUP_FILTER *GetSetupData() { return nullptr; }

  // Passes an event to the graph's IMediaEventSink; E_NOTIMPL when the
  // filter is in no graph or the graph takes no events. EC_COMPLETE
  // carries the filter as its second parameter.
  HRESULT NotifyEvent(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2);

  BOOL IsActive() const { return m_State != State_Stopped; }
  BOOL IsStopped() const { return m_State == State_Stopped; }
  IFilterGraph *GetFilterGraph() const { return m_pGraph; }
  CCritSec *pStateLock() const { return m_pLock; }

 protected:
  std::atomic<FILTER_STATE> m_State{State_Stopped};
  IReferenceClock *m_pClock = nullptr;  // holds a reference
  REFERENCE_TIME m_tStart = 0;
  CLSID m_clsid;
  CCritSec *m_pLock;
  std::wstring m_pName;  // the name given by JoinFilterGraph
  IFilterGraph *m_pGraph = nullptr;  // no reference
  IMediaEventSink *m_pSink = nullptr;  // the graph's, no reference

  friend class CBasePin;
};

// Registration of setup data is the registry's business; it installs a
// handler here. Without one, Register and Unregister of a filter that has
// setup data return E_NOTIMPL.
typedef HRESULT (*PFN_FILTER_SETUP)(const AMOVIESETUP_FILTER *pSetup, BOOL bRegister);
PFN_FILTER_SETUP SetFilterSetupHandler(PFN_FILTER_SETUP pfn);

class CBasePin : public CUnknown, public IPin, public IQualityControl {
 public:
  CBasePin(LPCWSTR pObjectName, CBaseFilter *pFilter, CCritSec *pLock, HRESULT *phr, LPCWSTR pName,
           PIN_DIRECTION dir);
  ~CBasePin() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;
  // A pin's references are its filter's.
  STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
  STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

  // IPin
  STDMETHODIMP Connect(IPin *pReceivePin, const AM_MEDIA_TYPE *pmt) override;
  STDMETHODIMP ReceiveConnection(IPin *pConnector, const AM_MEDIA_TYPE *pmt) override;
  STDMETHODIMP Disconnect() override;
  STDMETHODIMP ConnectedTo(IPin **pPin) override;
  STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE *pmt) override;
  STDMETHODIMP QueryPinInfo(PIN_INFO *pInfo) override;
  STDMETHODIMP QueryDirection(PIN_DIRECTION *pPinDir) override;
  STDMETHODIMP QueryId(LPWSTR *Id) override;
  STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE *pmt) override;
  STDMETHODIMP EnumMediaTypes(IEnumMediaTypes **ppEnum) override;
  STDMETHODIMP QueryInternalConnections(IPin **apPin, ULONG *nPin) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override = 0;
  STDMETHODIMP EndFlush() override = 0;
  // Records the segment; an input pin that passes it on does so itself.
  STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

  // IQualityControl: passed to the sink set with SetSink, else E_NOTIMPL.
  STDMETHODIMP Notify(IBaseFilter *pSelf, Quality q) override;
  STDMETHODIMP SetSink(IQualityControl *piqc) override;

  // Connection hooks, in the order the protocol calls them.
  virtual HRESULT CheckConnect(IPin *pPin);  // the peer's direction must be the opposite
  virtual HRESULT CheckMediaType(const CMediaType *pmt) = 0;
  virtual HRESULT SetMediaType(const CMediaType *pmt);
  virtual HRESULT CompleteConnect(IPin *pReceivePin);
  virtual HRESULT BreakConnect();
  // Position 0, 1, ...: S_OK with a type, VFW_S_NO_MORE_ITEMS past the end.
  virtual HRESULT GetMediaType(int iPosition, CMediaType *pMediaType);

  // State hooks, called by the filter under its lock.
  virtual HRESULT Active() { return S_OK; }
  virtual HRESULT Inactive() { return S_OK; }
  virtual HRESULT Run(REFERENCE_TIME) { return S_OK; }

  BOOL IsConnected() const { return m_Connected != nullptr; }
  IPin *GetConnected() const { return m_Connected; }
  BOOL IsStopped() const { return m_pFilter->IsStopped(); }
  const CMediaType &CurrentMediaType() const { return m_mt; }
  LPCWSTR Name() const { return m_pName.c_str(); }
  CBaseFilter *GetFilter() const { return m_pFilter; }
  REFERENCE_TIME CurrentStartTime() const { return m_tStart; }
  REFERENCE_TIME CurrentStopTime() const { return m_tStop; }
  double CurrentRate() const { return m_dRate; }

 protected:
  // The protocol's steps; Connect holds the lock throughout.
  HRESULT AgreeMediaType(IPin *pReceivePin, const CMediaType *pmt);
  // These two return S_OK once connected; else they leave in *phrFailure
  // the first failure that says more than "type refused".
  HRESULT TryMediaTypes(IPin *pReceivePin, const CMediaType *pmt, IEnumMediaTypes *pEnum, HRESULT *phrFailure);
  HRESULT TryOwnMediaTypes(IPin *pReceivePin, const CMediaType *pmt, HRESULT *phrFailure);
  HRESULT AttemptConnection(IPin *pReceivePin, const CMediaType *pmt);
  HRESULT DisconnectInternal();

  std::wstring m_pName;
  CBaseFilter *m_pFilter;
  CCritSec *m_pLock;
  PIN_DIRECTION m_dir;
  IPin *m_Connected = nullptr;  // holds a reference
  CMediaType m_mt;
  IQualityControl *m_pQSink = nullptr;  // no reference
  REFERENCE_TIME m_tStart = 0;
  REFERENCE_TIME m_tStop = 0;
  double m_dRate = 1.0;
};

class CBaseInputPin : public CBasePin, public IMemInputPin {
 public:
  CBaseInputPin(LPCWSTR pObjectName, CBaseFilter *pFilter, CCritSec *pLock, HRESULT *phr, LPCWSTR pName);
  ~CBaseInputPin() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  // IMemInputPin
  // Offers this pin's own memory allocator, made on the first request.
  STDMETHODIMP GetAllocator(IMemAllocator **ppAllocator) override;
  STDMETHODIMP NotifyAllocator(IMemAllocator *pAllocator, BOOL bReadOnly) override;
  STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES *pProps) override;
  // Checks the state (CheckStreaming) and a type change on the sample;
  // a derived pin does its work after this returns S_OK.
  STDMETHODIMP Receive(IMediaSample *pSample) override;
  STDMETHODIMP ReceiveMultiple(IMediaSample **pSamples, LONG nSamples, LONG *nSamplesProcessed) override;
  STDMETHODIMP ReceiveCanBlock() override;

  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  STDMETHODIMP Notify(IBaseFilter *pSelf, Quality q) override;

  HRESULT BreakConnect() override;
  HRESULT Inactive() override;

  // S_OK to go on; VFW_E_WRONG_STATE when stopped, S_FALSE while
  // flushing, VFW_E_RUNTIME_ERROR after a run-time error.
  virtual HRESULT CheckStreaming();

  BOOL IsReadOnly() const { return m_bReadOnly; }
  BOOL IsFlushing() const { return m_bFlushing; }
  IMemAllocator *Allocator() const { return m_pAllocator; }

 protected:
  IMemAllocator *m_pAllocator = nullptr;  // holds a reference
  BOOL m_bReadOnly = FALSE;
  std::atomic<BOOL> m_bFlushing{FALSE};
  std::atomic<BOOL> m_bRunTimeError{FALSE};
};

class CBaseOutputPin : public CBasePin {
 public:
  CBaseOutputPin(LPCWSTR pObjectName, CBaseFilter *pFilter, CCritSec *pLock, HRESULT *phr, LPCWSTR pName);
  ~CBaseOutputPin() override;

  // Needs the peer's IMemInputPin.
  HRESULT CheckConnect(IPin *pPin) override;
  // Agrees the allocator (DecideAllocator).
  HRESULT CompleteConnect(IPin *pReceivePin) override;
  HRESULT BreakConnect() override;
  HRESULT Active() override;
  HRESULT Inactive() override;

  // The peer's allocator when it offers one, else a new memory allocator;
  // DecideBufferSize sizes it starting from the peer's requirements, then
  // the peer is told with NotifyAllocator.
  virtual HRESULT DecideAllocator(IMemInputPin *pPin, IMemAllocator **ppAlloc);
  virtual HRESULT InitAllocator(IMemAllocator **ppAlloc);
  virtual HRESULT DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *ppropInputRequest) = 0;

  virtual HRESULT GetDeliveryBuffer(IMediaSample **ppSample, REFERENCE_TIME *pStartTime, REFERENCE_TIME *pEndTime,
                                    DWORD dwFlags);
  virtual HRESULT Deliver(IMediaSample *pSample);
  virtual HRESULT DeliverEndOfStream();
  virtual HRESULT DeliverBeginFlush();
  virtual HRESULT DeliverEndFlush();
  virtual HRESULT DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);

  // Nothing is pushed into an output pin.
  STDMETHODIMP EndOfStream() override { return E_UNEXPECTED; }
  STDMETHODIMP BeginFlush() override { return E_UNEXPECTED; }
  STDMETHODIMP EndFlush() override { return E_UNEXPECTED; }

  IMemInputPin *m_pInputPin = nullptr;    // the peer's, holds a reference
  IMemAllocator *m_pAllocator = nullptr;  // holds a reference
};

class CEnumPins : public CUnknown, public IEnumPins {
 public:
  CEnumPins(CBaseFilter *pFilter, int nPosition = 0);
  ~CEnumPins() override;
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;
  STDMETHODIMP Next(ULONG cPins, IPin **ppPins, ULONG *pcFetched) override;
  STDMETHODIMP Skip(ULONG cPins) override;
  STDMETHODIMP Reset() override;
  STDMETHODIMP Clone(IEnumPins **ppEnum) override;

 private:
  CBaseFilter *m_pFilter;  // holds a reference
  int m_Position;
};

class CEnumMediaTypes : public CUnknown, public IEnumMediaTypes {
 public:
  CEnumMediaTypes(CBasePin *pPin, int nPosition = 0);
  ~CEnumMediaTypes() override;
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;
  STDMETHODIMP Next(ULONG cMediaTypes, AM_MEDIA_TYPE **ppMediaTypes, ULONG *pcFetched) override;
  STDMETHODIMP Skip(ULONG cMediaTypes) override;
  STDMETHODIMP Reset() override;
  STDMETHODIMP Clone(IEnumMediaTypes **ppEnum) override;

 private:
  CBasePin *m_pPin;  // holds a reference (its filter's)
  int m_Position;
};
