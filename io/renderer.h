// The video renderer: one input pin, "In", that takes the decoder's YV12
// or UYVY pictures and hands each to a presenter (io/presenter.h) at its
// time on the graph's reference clock.
//
// When a picture is due, in stream time (clock time - the run's tStart):
//  - a timed picture at its start time;
//  - an untimed one (the splitter leaves the pictures of audio-heavy
//    groups untimed) one picture duration after the picture before it;
//    the first after a start or a flush, at once.
// The picture duration is the frame rate code's (SetFrameRateCode), 40 ms
// (25 pictures a second) until one is given.
//
// Each picture is presented once the clock reaches its due time, never
// before; a picture that is already more than one picture duration late
// when its turn comes is dropped (counted, logged). Without a clock
// (SetSyncSource(nullptr)) every picture is presented as it comes.
//
// States: while paused, Receive holds its picture until the graph runs,
// flushes or stops; the first picture after a start or a flush is shown
// at once as it arrives (so a seek made while paused shows where it
// went) and again, logged, at its time. Step, while paused, shows the
// next picture not shown yet at once and holds the one after it: one
// picture forward, whatever its time. A flush or a stop releases a
// held or waiting picture at once; it is not shown. End of stream signals
// EC_COMPLETE once the renderer runs (IStreamEndState tells the graph
// whether that end still stands).
//
// For tests and tools: the log of every picture's due time and the
// stream time it was presented or dropped at, the counts, and a copy of
// the last picture shown. A sample callback (as the sink's, io/sink.h)
// sees every picture as it arrives, before it waits, so that outputs
// beside the window get every picture the decoder delivered.
//
// Threads: the presenter and the sample callback run on the streaming
// thread. Set the presenter, the callback and the accepted subtypes while
// stopped.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "demux/presentation.h"
#include "framework/amfilter.h"
#include "framework/graph.h"
#include "io/presenter.h"
#include "io/sink.h"

// {4C8E2B71-6D3A-4F09-B5E1-2A7D9C3E8F16}
URVO_GUID(CLSID_UrvoVideoRenderer, 0x4C8E2B71, 0x6D3A, 0x4F09, 0xB5, 0xE1, 0x2A, 0x7D, 0x9C, 0x3E, 0x8F, 0x16);

constexpr REFERENCE_TIME RENDERER_DEFAULT_PICTURE = UNITS / 25;

// One picture as the renderer dealt with it.
struct RENDER_LOG_ENTRY {
  LONG lPicture;               // counted from 0 at the start of the run
  BOOL bTimed;                 // the sample carried a start time
  REFERENCE_TIME rtDue;        // stream time it was due at
  REFERENCE_TIME rtAt;         // stream time it was presented or dropped at
  BOOL bDropped;               // late by more than one picture duration
  BOOL bClocked;               // there was a clock (else rtAt is rtDue)
};

struct RENDERER_STATISTICS {
  LONG cReceived;   // pictures that reached the renderer
  LONG cPresented;  // shown at their time
  LONG cDropped;    // too late
  LONG cDiscarded;  // let go by a flush or a stop before their time
  LONG cRefused;    // shorter than their format says
  LONG cPreviews;   // first pictures shown at once while paused
  LONG cStepped;    // shown one at a time by Step while paused
};

class CVideoRenderer;

class CVideoRendererInputPin : public CBaseInputPin {
 public:
  CVideoRendererInputPin(CVideoRenderer *pRenderer, CCritSec *pLock, HRESULT *phr);

  HRESULT CheckMediaType(const CMediaType *pmt) override;
  HRESULT SetMediaType(const CMediaType *pmt) override;
  STDMETHODIMP Receive(IMediaSample *pSample) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  HRESULT Active() override;
  HRESULT Inactive() override;

 private:
  CVideoRenderer *m_pRenderer;
};

class CVideoRenderer : public CBaseFilter, public IStreamEndState {
 public:
  static CUnknown *CreateInstance(LPUNKNOWN pUnk, HRESULT *phr);
  CVideoRenderer(LPUNKNOWN pUnk, HRESULT *phr);
  ~CVideoRenderer() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;
  STDMETHODIMP QueryEndOfStream() override;

  int GetPinCount() override { return 1; }
  CBasePin *GetPin(int n) override;

  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Run(REFERENCE_TIME tStart) override;
  STDMETHODIMP SetSyncSource(IReferenceClock *pClock) override;

  // VFW_E_NOT_STOPPED unless stopped. Null presents nowhere (the log and
  // the last picture still follow).
  HRESULT SetPresenter(IPicturePresenter *pPresenter);
  HRESULT SetSampleCallback(SinkSampleFn fn);
  // The subtypes the pin takes, of YV12 and UYVY; both by default. An
  // upstream that offers both connects with the first it offers that is
  // here, so a host that wants one gives only that one.
  HRESULT SetAcceptedSubtypes(std::vector<GUID> subtypes);
  // 10000000 / (code - 4096); a code without a rate keeps 40 ms.
  void SetFrameRateCode(DWORD dwFrameRateCode);
  void SetPictureDuration(REFERENCE_TIME rtPicture);
  REFERENCE_TIME PictureDuration();

  CMediaType ConnectedType();
  RENDERER_STATISTICS Statistics();
  std::vector<RENDER_LOG_ENTRY> Log();
  // The last picture shown (as it was delivered) and its number; S_FALSE
  // when none has been shown since the run began.
  HRESULT LastPresented(std::vector<BYTE> *pPicture, LONG *plPicture);
  bool WaitEndOfStream(DWORD dwTimeoutMs);
  // While paused: shows the next picture that has not been shown (the one
  // held, or the one after a held preview) and holds the one after it.
  // Waits up to the timeout for that picture; S_OK with its number and
  // due stream time, S_FALSE when none came (the stream ended),
  // VFW_E_WRONG_STATE unless paused.
  HRESULT Step(DWORD dwTimeoutMs, LONG *plPicture, REFERENCE_TIME *prtDue);
  // TRUE once a picture waits for the graph to run (it was shown if it
  // was the first), within the timeout.
  bool WaitHeld(DWORD dwTimeoutMs);

 private:
  friend class CVideoRendererInputPin;
  bool Accepts(const CMediaType &mt);
  HRESULT TakeFormat(const CMediaType &mt);
  HRESULT OnReceive(IMediaSample *pSample);
  void OnEndOfStream();
  void OnFlush(bool bBegin);
  void OnStart();
  void Wake();
  // Shows the picture and keeps it as the last one shown.
  void Show(const BYTE *pData, LONG lPicture);
  // The stream time now on the clock; FALSE without a clock.
  bool StreamTime(REFERENCE_TIME *prtNow, IReferenceClock **ppClock);

  CCritSec m_csFilter;
  CVideoRendererInputPin *m_pPin = nullptr;
  HANDLE m_hWake = nullptr;  // auto-reset: the clock's advises and every state change

  std::mutex m_lock;  // everything below
  std::condition_variable m_cv;
  IReferenceClock *m_pStreamClock = nullptr;  // holds a reference; what the streaming thread waits on
  REFERENCE_TIME m_rtRunStart = 0;
  IPicturePresenter *m_pPresenter = nullptr;
  SinkSampleFn m_fnSample;
  std::vector<GUID> m_Accepted;
  PRESENTER_FORMAT m_Format{};
  bool m_bFormatKnown = false;
  bool m_bFormatSent = false;
  REFERENCE_TIME m_rtPicture = RENDERER_DEFAULT_PICTURE;
  // The run.
  LONG m_lNextPicture = 0;
  bool m_bHaveLastDue = false;
  // The due times since the start or the last flush: a late picture keeps
  // its time (and is dropped), and every picture is due for one picture
  // duration, so the untimed ones after it go on from its start.
  CPresentationClock m_Clock{CPresentationClock::Late::Kept};
  bool m_bShownSinceStart = false;
  bool m_bHeld = false;
  bool m_bEndOfStream = false;
  bool m_bCompleteSent = false;
  unsigned m_nFlushes = 0;  // a flush since a picture began to wait lets it go
  unsigned m_nStepsAsked = 0, m_nStepsDone = 0;
  LONG m_lStepPicture = -1;
  REFERENCE_TIME m_rtStepDue = 0;
  RENDERER_STATISTICS m_Stats{};
  std::vector<RENDER_LOG_ENTRY> m_Log;
  std::vector<BYTE> m_LastPicture;
  LONG m_lLastPicture = -1;
};
