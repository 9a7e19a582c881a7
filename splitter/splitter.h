// The splitter filter: one input pin that pulls the recorder's stream from
// an upstream IAsyncReader on a reader thread of its own, and two output
// pins ("Video Out", "Audio Out") through which the demultiplexer delivers.
//
// LOCK ORDER (every path keeps to it; all locks are re-entrant):
//   1. m_csFilter (filter and pins)  or  m_csAccess (reader: connect,
//      disconnect, seek); m_csFilter may be held when m_csAccess is taken
//      (Disconnect runs under the filter lock), never the other way round;
//   2. m_csThread (reader: start and stop of the thread);
//   3. m_csStopFlag (reader: the stop request and the delivery gate), a leaf.
// The reader thread takes only m_csStopFlag, and never while it calls out.
// The output pins' m_csSeeking is a leaf of its own, held only while the
// seeking pass-through is made.
#pragma once

#include <atomic>
#include <condition_variable>

#include "demux/demux.h"
#include "demux/pacing.h"
#include "splitter/control.h"
#include "framework/amfilter.h"
#include "framework/seeking.h"

// {9AE308B2-1789-45D6-8473-1313E6E89F14}
URVO_GUID(CLSID_UrvoSplitter, 0x9AE308B2, 0x1789, 0x45D6, 0x84, 0x73, 0x13, 0x13, 0xE6, 0xE8, 0x9F, 0x14);

class CUrvoSplitter;
class CSplitterInputPin;

// The pull reader: reads the upstream stream front to back on its own
// thread, one read queued ahead of the one being collected, and hands each
// finished buffer to Receive.
class CMyPullPin {
 public:
  CMyPullPin();
  virtual ~CMyPullPin();
  CMyPullPin(const CMyPullPin &) = delete;
  CMyPullPin &operator=(const CMyPullPin &) = delete;

  HRESULT Connect(IUnknown *pUnk, IMemAllocator *pAlloc);
  HRESULT Disconnect();
  virtual HRESULT DecideAllocator(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pProps);
  HRESULT StartThread();
  HRESULT StopThread();
  HRESULT Seek(REFERENCE_TIME tPosition, REFERENCE_TIME tDuration);
  // Restarts the reading at one byte (E_INVALIDARG past the end).
  HRESULT SeekToByte(LONGLONG llByte);

  // The thread waits here until its owner says the outputs can take
  // samples (their allocators are committed), so that no group of a fresh
  // run is dropped for want of a buffer. A stop request also wakes it.
  void AllowDelivery(BOOL bAllow);

  // For tests and diagnostics.
  BOOL ThreadExists();
  REFERENCE_TIME StartPosition();
  REFERENCE_TIME StopPosition();
  IMemAllocator *Allocator() const { return m_pAlloc; }

  // Callbacks that a subclass supplies.
  virtual HRESULT Receive(IMediaSample *pSample) = 0;
  virtual HRESULT EndOfStream() = 0;
  virtual void OnError(HRESULT hr) = 0;
  virtual HRESULT BeginFlush() = 0;
  virtual HRESULT EndFlush() = 0;
  // On the reader thread, before the first read of a run: the stream
  // byte the reads begin at.
  virtual void StartsAt(LONGLONG /*llByte*/) {}
  // The reads reached the stream's end (not a stop position), just
  // before EndOfStream.
  virtual void ReachedStreamEnd() {}

 protected:
  BOOL IsStopRequested();

 private:
  void RestartAt(LONGLONG llByte);
  static DWORD ThreadEntry(LPVOID pv);
  DWORD ThreadProc();
  // 0 at the end of the stream, 1 on a forced stop, -1 on an error.
  int Process();
  HRESULT QueueSample(REFERENCE_TIME &tCurrent, REFERENCE_TIME tAlignStop, BOOL bDiscontinuity);
  HRESULT CollectAndDeliver(REFERENCE_TIME tStart, REFERENCE_TIME tStop);
  HRESULT DeliverSample(IMediaSample *pSample, REFERENCE_TIME tStart, REFERENCE_TIME tStop);
  void CleanupCancelled();
  // TRUE (and the request consumed) when a stop has been asked for.
  BOOL TakeStopRequest();
  // FALSE when a stop came before the outputs were ready.
  BOOL WaitUntilDeliveryAllowed();

  IAsyncReader *m_pReader = nullptr;
  REFERENCE_TIME m_tStart = 0;
  REFERENCE_TIME m_tStop = 0;
  REFERENCE_TIME m_tDuration = 0;
  HANDLE m_hThread = nullptr;
  CCritSec m_csThread;
  BYTE m_bStopRequested = 0;
  CCritSec m_csStopFlag;
  CCritSec m_csAccess;
  IMemAllocator *m_pAlloc = nullptr;
  BOOL m_bDeliveryAllowed = FALSE;  // under m_csStopFlag
  std::condition_variable_any m_cvStopFlag;

 protected:
  // Destruction must disconnect while the subclass's callbacks still exist;
  // each subclass calls this from its own destructor.
  void DisconnectForDestruction() { Disconnect(); }
};

class CSplitterPullPin : public CMyPullPin {
 public:
  explicit CSplitterPullPin(CSplitterInputPin *pOwnerPin) : m_pOwnerPin(pOwnerPin) {}
  ~CSplitterPullPin() override { DisconnectForDestruction(); }

  HRESULT Receive(IMediaSample *pSample) override;
  HRESULT EndOfStream() override;
  void OnError(HRESULT hr) override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  void StartsAt(LONGLONG llByte) override;
  void ReachedStreamEnd() override;

 private:
  CSplitterInputPin *m_pOwnerPin;
};

class CSplitterInputPin : public CBasePin {
 public:
  CSplitterInputPin(LPCWSTR pObjectName, CUrvoSplitter *pFilter, CCritSec *pLock, HRESULT *phr, LPCWSTR pName);
  ~CSplitterInputPin() override;

  HRESULT Active() override;
  HRESULT Inactive() override;
  HRESULT CheckMediaType(const CMediaType *pmt) override;
  HRESULT SetMediaType(const CMediaType *pmt) override;
  HRESULT CheckConnect(IPin *pPin) override;
  HRESULT BreakConnect() override;
  HRESULT CompleteConnect(IPin *pReceivePin) override;
  HRESULT GetMediaType(int iPosition, CMediaType *pMediaType) override;

  virtual HRESULT ReportEndOfStream();
  virtual void ReportStreamEnd();
  virtual HRESULT ReportBeginFlush();
  virtual HRESULT ReportEndFlush();
  virtual HRESULT ReportSample(IMediaSample *pSample);
  void ReportStart(LONGLONG llByte);
  // A read error ends the stream downstream, so that a graph waiting for
  // completion finishes.
  HRESULT ReportError(HRESULT hr);

  HRESULT Seek(REFERENCE_TIME tPosition, REFERENCE_TIME tDuration);

  // Nothing upstream pushes into this pin.
  STDMETHODIMP EndOfStream() override { return E_UNEXPECTED; }
  STDMETHODIMP BeginFlush() override { return E_UNEXPECTED; }
  STDMETHODIMP EndFlush() override { return E_UNEXPECTED; }

  CSplitterPullPin m_Reader;

 private:
  CUrvoSplitter *m_pSplitter;
  int m_nPinIndex = 0;
};

class CSplitterOutputPin : public CBaseOutputPin, public IMediaSeeking {
 public:
  CSplitterOutputPin(LPCWSTR pObjectName, CUrvoSplitter *pFilter, CCritSec *pLock, HRESULT *phr, LPCWSTR pName,
                     int nPinIndex);
  ~CSplitterOutputPin() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  HRESULT CheckMediaType(const CMediaType *pmt) override;
  HRESULT GetMediaType(int iPosition, CMediaType *pMediaType) override;
  HRESULT DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pProperties) override;
  STDMETHODIMP Notify(IBaseFilter *pSelf, Quality q) override;

  // IMediaSeeking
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

  // For tests: the pass-through made on the first IMediaSeeking request.
  CSeekingPassThru *PassThru() const { return m_pPassThru.load(); }

 private:
  HRESULT MakeUpstreamSeeking();

  std::atomic<IMediaSeeking *> m_pUpstreamSeeking{nullptr};
  std::atomic<CSeekingPassThru *> m_pPassThru{nullptr};
  CUrvoSplitter *m_pSplitter;
  int m_nPinIndex;
  std::atomic<double> m_dRate{1.0};
  CCritSec m_csSeeking;
};

class CUrvoSplitter : public CBaseFilter, public CUrvoDemux, public IUrvoSplitterControl {
 public:
  static CUnknown *CreateInstance(LPUNKNOWN pUnk, HRESULT *phr);
  CUrvoSplitter(LPUNKNOWN pUnk, HRESULT *phr);
  ~CUrvoSplitter() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  // IUrvoSplitterControl
  STDMETHODIMP GetStatistics(DemuxStatistics *pStatistics) override;
  STDMETHODIMP SetPacing(BOOL bPacing) override;
  STDMETHODIMP GetPacing(BOOL *pbPacing) override;
  STDMETHODIMP SeekToStreamByte(LONGLONG llByte) override;

  int GetPinCount() override;
  CBasePin *GetPin(int n) override;
  const AMOVIESETUP_FILTER *GetSetupData() override;

  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Run(REFERENCE_TIME tStart) override;

  // Fan-out to the outputs, reached from the input pin's reader.
  virtual HRESULT EndOfStream();
  virtual HRESULT BeginFlush();
  virtual HRESULT EndFlush();

  CSplitterInputPin *InputPin() const { return m_pInputPin.load(); }

 protected:
  HRESULT GetDeliveryBuffer(int nOutput, IMediaSample **ppSample) override;
  HRESULT Deliver(int nOutput, IMediaSample *pSample) override;
  BOOL IsInputConnected() override;

 private:
  CSplitterOutputPin *OutputPin(int nOutput) const;

  CCritSec m_csFilter;
  CSleepPacing m_Pacing;
  // Made on first request under m_csFilter; read without it by the reader
  // thread, hence atomic.
  std::atomic<CSplitterInputPin *> m_pInputPin{nullptr};
  std::atomic<CSplitterOutputPin *> m_pVideoPin{nullptr};
  std::atomic<CSplitterOutputPin *> m_pAudioPin{nullptr};

  friend class CSplitterInputPin;
  friend class CSplitterOutputPin;
};

extern const AMOVIESETUP_FILTER sudUrvoSplitter;
