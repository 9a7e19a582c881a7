/*
 * Holds each decoded picture on the streaming thread until the clock, a step or a change of state
 * lets it go. The pin passes its calls on to the filter, and OnReceive blocks inside Receive,
 * which is what keeps the upstream from running ahead. One auto-reset event ends its waits; after
 * each wake it reads the state, the flush count and the step counts again. m_lock guards the
 * picture data and is released around waits and around calls to the clock, the presenter and the
 * sample callback. Where a method needs both locks, it takes m_csFilter before m_lock.
 */
#include "io/renderer.h"

#include <cstdlib>
#include <new>

#include "demux/format.h"

namespace {

// Pictures larger than this on a side are no recording's.
constexpr LONG kLargestSide = 16384;

}  // namespace

// ------------------------------------------------------------------ pin

CVideoRendererInputPin::CVideoRendererInputPin(CVideoRenderer *pRenderer, CCritSec *pLock, HRESULT *phr)
    : CBaseInputPin(L"Video renderer input", pRenderer, pLock, phr, L"In"), m_pRenderer(pRenderer) {}

HRESULT CVideoRendererInputPin::CheckMediaType(const CMediaType *pmt) {
  if (!pmt) return E_POINTER;
  return m_pRenderer->Accepts(*pmt) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CVideoRendererInputPin::SetMediaType(const CMediaType *pmt) {
  // The base class goes first, so the renderer's format changes only for a type the pin has taken.
  HRESULT hr = CBaseInputPin::SetMediaType(pmt);
  return FAILED(hr) ? hr : m_pRenderer->TakeFormat(*pmt);
}

STDMETHODIMP CVideoRendererInputPin::Receive(IMediaSample *pSample) {
  HRESULT hr = CBaseInputPin::Receive(pSample);
  // Compared with S_OK and not tested with FAILED: the base answers S_FALSE during a flush, and
  // such a picture must go no further.
  if (hr != S_OK) return hr;
  return m_pRenderer->OnReceive(pSample);
}

STDMETHODIMP CVideoRendererInputPin::EndOfStream() {
  if (CheckStreaming() != S_OK) return S_OK;  // flushing or stopped: nothing ends
  m_pRenderer->OnEndOfStream();
  return S_OK;
}

STDMETHODIMP CVideoRendererInputPin::BeginFlush() {
  // The base marks the pin as flushing before OnFlush wakes a waiting picture; in the other order
  // the picture could look too early and go back to waiting.
  HRESULT hr = CBaseInputPin::BeginFlush();
  m_pRenderer->OnFlush(true);
  return hr;
}

STDMETHODIMP CVideoRendererInputPin::EndFlush() {
  // The end flags are cleared before the base lets data in again, so an end belonging to the new
  // stream is not wiped out.
  m_pRenderer->OnFlush(false);
  return CBaseInputPin::EndFlush();
}

HRESULT CVideoRendererInputPin::Active() {
  // The counts, the log and the numbering are reset before the pin becomes active, so the first
  // picture is number 0.
  m_pRenderer->OnStart();
  return CBaseInputPin::Active();
}

HRESULT CVideoRendererInputPin::Inactive() {
  HRESULT hr = CBaseInputPin::Inactive();
  m_pRenderer->Wake();
  return hr;
}

// ------------------------------------------------------------------ filter

CUnknown *CVideoRenderer::CreateInstance(LPUNKNOWN pUnk, HRESULT *phr) {
  auto *p = new (std::nothrow) CVideoRenderer(pUnk, phr);
  if (!p && phr) *phr = E_OUTOFMEMORY;
  return p;
}

CVideoRenderer::CVideoRenderer(LPUNKNOWN pUnk, HRESULT *phr)
    : CBaseFilter(L"Urvo Video Renderer", pUnk, &m_csFilter, CLSID_UrvoVideoRenderer, phr),
      m_Accepted{MEDIASUBTYPE_YV12, MEDIASUBTYPE_UYVY} {
  // Auto-reset and initially unset: a signal sent while nobody waits stays set until the next
  // wait, so a wake between an unlock and the wait is not lost.
  m_hWake = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  if (!m_hWake && phr) *phr = E_OUTOFMEMORY;
}

CVideoRenderer::~CVideoRenderer() {
  delete m_pPin;
  if (m_pStreamClock) m_pStreamClock->Release();
  if (m_hWake) CloseHandle(m_hWake);
}

STDMETHODIMP CVideoRenderer::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IStreamEndState) return GetInterface(static_cast<IStreamEndState *>(this), ppv);
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CVideoRenderer::QueryEndOfStream() {
  std::lock_guard lock(m_lock);
  return m_bEndOfStream ? S_OK : S_FALSE;
}

// The pin is made on first request and belongs to the filter. If its constructor fails it is freed
// and null is returned, and the next call tries again.
CBasePin *CVideoRenderer::GetPin(int n) {
  if (n != 0) return nullptr;
  CAutoLock lock(&m_csFilter);
  if (!m_pPin) {
    HRESULT hr = S_OK;
    m_pPin = new (std::nothrow) CVideoRendererInputPin(this, &m_csFilter, &hr);
    if (m_pPin && FAILED(hr)) {
      delete m_pPin;
      m_pPin = nullptr;
    }
  }
  return m_pPin;
}

// Carries no reason with it; the woken thread finds out what changed by looking at the shared
// state. Call it after the change, not before.
void CVideoRenderer::Wake() { SetEvent(m_hWake); }

STDMETHODIMP CVideoRenderer::Stop() {
  HRESULT hr = CBaseFilter::Stop();
  {
    std::lock_guard lock(m_lock);
    m_bEndOfStream = false;  // what ended was this run's stream
    m_bCompleteSent = false;
  }
  // The state reads Stopped only now: a picture that waits sees it.
  Wake();
  return hr;
}

STDMETHODIMP CVideoRenderer::Pause() {
  HRESULT hr = CBaseFilter::Pause();
  // A picture waiting for its clock time looks again, finds the filter paused and is held instead.
  Wake();
  return hr;
}

STDMETHODIMP CVideoRenderer::Run(REFERENCE_TIME tStart) {
  HRESULT hr = CBaseFilter::Run(tStart);
  if (FAILED(hr)) return hr;
  bool bComplete = false;
  {
    std::lock_guard lock(m_lock);
    // Stored before the wake below, so the picture that it releases measures stream time from this
    // run's start.
    m_rtRunStart = tStart;
    // An end that came while paused completes once the stream runs.
    if (m_bEndOfStream && !m_bCompleteSent) bComplete = m_bCompleteSent = true;
  }
  Wake();
  if (bComplete) NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter *>(this)));
  return hr;
}

STDMETHODIMP CVideoRenderer::SetSyncSource(IReferenceClock *pClock) {
  HRESULT hr = CBaseFilter::SetSyncSource(pClock);
  if (FAILED(hr)) return hr;
  std::lock_guard lock(m_lock);
  // AddRef comes before Release, so setting the same clock again cannot drop its last reference in
  // between.
  if (pClock) pClock->AddRef();
  if (m_pStreamClock) m_pStreamClock->Release();
  m_pStreamClock = pClock;
  return hr;
}

// The pointer is borrowed: the renderer does not delete it. Clearing m_bFormatSent makes Show send
// the format before the new presenter's first picture.
HRESULT CVideoRenderer::SetPresenter(IPicturePresenter *pPresenter) {
  CAutoLock filter(&m_csFilter);
  if (!IsStopped()) return VFW_E_NOT_STOPPED;
  std::lock_guard lock(m_lock);
  m_pPresenter = pPresenter;
  m_bFormatSent = false;
  return S_OK;
}

HRESULT CVideoRenderer::SetSampleCallback(SinkSampleFn fn) {
  CAutoLock filter(&m_csFilter);
  if (!IsStopped()) return VFW_E_NOT_STOPPED;
  std::lock_guard lock(m_lock);
  m_fnSample = std::move(fn);
  return S_OK;
}

// The whole list is checked before anything changes. An empty list passes, and the pin then
// accepts no type.
HRESULT CVideoRenderer::SetAcceptedSubtypes(std::vector<GUID> subtypes) {
  for (const GUID &g : subtypes)
    if (g != MEDIASUBTYPE_YV12 && g != MEDIASUBTYPE_UYVY) return E_INVALIDARG;
  CAutoLock filter(&m_csFilter);
  if (!IsStopped()) return VFW_E_NOT_STOPPED;
  std::lock_guard lock(m_lock);
  m_Accepted = std::move(subtypes);
  return S_OK;
}

void CVideoRenderer::SetFrameRateCode(DWORD dwFrameRateCode) {
  // The :: is needed, as the member of the same name hides the free function. Code 4121 gives
  // 10000000 / 25 = 400000, or 40 ms; a result of 0 leaves the duration as it was.
  const REFERENCE_TIME rt = ::PictureDuration(dwFrameRateCode);
  if (rt > 0) SetPictureDuration(rt);
}

void CVideoRenderer::SetPictureDuration(REFERENCE_TIME rtPicture) {
  if (rtPicture <= 0) return;
  std::lock_guard lock(m_lock);
  m_rtPicture = rtPicture;
}

REFERENCE_TIME CVideoRenderer::PictureDuration() {
  std::lock_guard lock(m_lock);
  return m_rtPicture;
}

CMediaType CVideoRenderer::ConnectedType() {
  CAutoLock lock(&m_csFilter);
  return m_pPin ? m_pPin->CurrentMediaType() : CMediaType();
}

RENDERER_STATISTICS CVideoRenderer::Statistics() {
  std::lock_guard lock(m_lock);
  return m_Stats;
}

std::vector<RENDER_LOG_ENTRY> CVideoRenderer::Log() {
  std::lock_guard lock(m_lock);
  return m_Log;
}

HRESULT CVideoRenderer::LastPresented(std::vector<BYTE> *pPicture, LONG *plPicture) {
  if (!pPicture || !plPicture) return E_POINTER;
  std::lock_guard lock(m_lock);
  *plPicture = m_lLastPicture;
  if (m_lLastPicture < 0) {
    pPicture->clear();
    return S_FALSE;
  }
  *pPicture = m_LastPicture;
  return S_OK;
}

bool CVideoRenderer::WaitEndOfStream(DWORD dwTimeoutMs) {
  std::unique_lock lock(m_lock);
  return m_cv.wait_for(lock, std::chrono::milliseconds(dwTimeoutMs), [this] { return m_bEndOfStream; });
}

// Each call takes a ticket. With both counts at 3, m_nStepsAsked becomes 4; OnReceive sees the
// difference, shows a picture and raises m_nStepsDone to 4, which ends the wait. If the held
// picture was already previewed, OnReceive lets it go without answering the ticket, and the next
// picture answers it.
HRESULT CVideoRenderer::Step(DWORD dwTimeoutMs, LONG *plPicture, REFERENCE_TIME *prtDue) {
  std::unique_lock lock(m_lock);
  if (m_State.load() != State_Paused) return VFW_E_WRONG_STATE;
  const unsigned nWanted = ++m_nStepsAsked;
  lock.unlock();
  Wake();
  lock.lock();
  const bool bDone = m_cv.wait_for(lock, std::chrono::milliseconds(dwTimeoutMs), [&] {
    return m_nStepsDone >= nWanted || m_State.load() != State_Paused;
  });
  if (!bDone || m_nStepsDone < nWanted) {
    // Nothing to show: the step is not left for a later picture.
    m_nStepsAsked = m_nStepsDone;
    return S_FALSE;
  }
  if (plPicture) *plPicture = m_lStepPicture;
  if (prtDue) *prtDue = m_rtStepDue;
  return S_OK;
}

bool CVideoRenderer::WaitHeld(DWORD dwTimeoutMs) {
  std::unique_lock lock(m_lock);
  return m_cv.wait_for(lock, std::chrono::milliseconds(dwTimeoutMs), [this] { return m_bHeld; });
}

bool CVideoRenderer::Accepts(const CMediaType &mt) {
  if (*mt.Type() != MEDIATYPE_Video || *mt.FormatType() != FORMAT_VideoInfo) return false;
  // The format block must be long enough before it is read as a VIDEOINFOHEADER.
  if (!mt.Format() || mt.FormatLength() < sizeof(VIDEOINFOHEADER)) return false;
  {
    std::lock_guard lock(m_lock);
    bool bKnown = false;
    for (const GUID &g : m_Accepted) bKnown = bKnown || g == *mt.Subtype();
    if (!bKnown) return false;
  }
  const auto *pvi = reinterpret_cast<const VIDEOINFOHEADER *>(mt.Format());
  const LONG lWidth = pvi->bmiHeader.biWidth;
  // The sign of biHeight only gives the row order, so both signs are taken. INT32_MIN has no
  // positive counterpart for abs to return; it becomes 0 and fails the range check.
  const LONG lHeight = pvi->bmiHeader.biHeight == INT32_MIN ? 0 : std::abs(pvi->bmiHeader.biHeight);
  // Both layouts share one chroma sample between two columns, YV12 also
  // between two rows.
  return lWidth >= 2 && lWidth <= kLargestSide && lWidth % 2 == 0 && lHeight >= 2 && lHeight <= kLargestSide &&
         lHeight % 2 == 0;
}

// For 720x576, YV12 has stride 720 and 414720 / 2 * 3 = 622080 bytes; UYVY has stride 1440 and
// 829440 bytes. The side limit in Accepts keeps these products inside a LONG: the largest, 16384 *
// 2 * 16384, is 536870912.
HRESULT CVideoRenderer::TakeFormat(const CMediaType &mt) {
  if (!Accepts(mt)) return VFW_E_TYPE_NOT_ACCEPTED;
  const auto *pvi = reinterpret_cast<const VIDEOINFOHEADER *>(mt.Format());
  PRESENTER_FORMAT f{};
  f.subtype = *mt.Subtype();
  f.lWidth = pvi->bmiHeader.biWidth;
  f.lHeight = std::abs(pvi->bmiHeader.biHeight);
  if (f.subtype == MEDIASUBTYPE_YV12) {
    f.lStride = f.lWidth;
    f.cbPicture = f.lWidth * f.lHeight / 2 * 3;
  } else {
    f.lStride = f.lWidth * 2;
    f.cbPicture = f.lStride * f.lHeight;
  }
  std::lock_guard lock(m_lock);
  m_Format = f;
  m_bFormatKnown = true;
  m_bFormatSent = false;
  return S_OK;
}

void CVideoRenderer::OnStart() {
  std::lock_guard lock(m_lock);
  m_lNextPicture = 0;
  // Makes the first picture of the run anchor m_Clock afresh in OnReceive.
  m_bHaveLastDue = false;
  m_bShownSinceStart = false;
  m_bEndOfStream = false;
  m_bCompleteSent = false;
  m_Stats = {};
  m_Log.clear();
  m_LastPicture.clear();
  m_lLastPicture = -1;
}

void CVideoRenderer::OnFlush(bool bBegin) {
  {
    std::lock_guard lock(m_lock);
    if (bBegin) {
      // A waiting picture compares this count with its own copy, so it is let go even if the flush
      // has ended before its thread gets to look.
      ++m_nFlushes;
      // The stream starts again: its first picture is shown at once, the
      // untimed ones count from it.
      m_bHaveLastDue = false;
      m_bShownSinceStart = false;
    }
    m_bEndOfStream = false;
    m_bCompleteSent = false;
  }
  if (bBegin) Wake();
}

void CVideoRenderer::OnEndOfStream() {
  bool bComplete = false;
  {
    std::lock_guard lock(m_lock);
    if (m_bEndOfStream) return;
    m_bEndOfStream = true;
    // An end that comes while paused is left for Run to report. Both places set m_bCompleteSent
    // under m_lock, so one end does not send EC_COMPLETE twice.
    if (m_State == State_Running) bComplete = m_bCompleteSent = true;
    m_cv.notify_all();
  }
  if (bComplete) NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter *>(this)));
}

// The reference is taken under m_lock, so SetSyncSource may replace the clock while GetTime runs
// outside it. With the clock at 5000000 and the run started at 3000000 the stream time is 2000000;
// it is negative while the start still lies ahead. On FALSE the caller gets no reference.
bool CVideoRenderer::StreamTime(REFERENCE_TIME *prtNow, IReferenceClock **ppClock) {
  IReferenceClock *pClock = nullptr;
  REFERENCE_TIME rtStart = 0;
  {
    std::lock_guard lock(m_lock);
    pClock = m_pStreamClock;
    if (pClock) pClock->AddRef();
    rtStart = m_rtRunStart;
  }
  if (!pClock) return false;
  REFERENCE_TIME rtClock = 0;
  if (FAILED(pClock->GetTime(&rtClock))) {
    pClock->Release();
    return false;
  }
  *prtNow = rtClock - rtStart;
  *ppClock = pClock;  // the caller's reference
  return true;
}

// Call without m_lock: it is taken here and is not recursive. The caller has made sure that pData
// holds at least cbPicture bytes.
void CVideoRenderer::Show(const BYTE *pData, LONG lPicture) {
  IPicturePresenter *pPresenter = nullptr;
  PRESENTER_FORMAT format{};
  bool bSendFormat = false;
  {
    std::lock_guard lock(m_lock);
    m_LastPicture.assign(pData, pData + m_Format.cbPicture);
    m_lLastPicture = lPicture;
    pPresenter = m_pPresenter;
    format = m_Format;
    bSendFormat = !m_bFormatSent;
    m_bFormatSent = true;
  }
  // The presenter is set only while stopped and outlives the run.
  if (!pPresenter) return;
  if (bSendFormat) pPresenter->SetFormat(format);
  pPresenter->Present(pData, lPicture);
}

// Returns S_OK when the stream should go on, even if the picture was refused or dropped, and
// S_FALSE when a flush or a stop took it.
HRESULT CVideoRenderer::OnReceive(IMediaSample *pSample) {
  AM_MEDIA_TYPE *pmt = nullptr;
  // S_OK here means the sample carries a new type, which the caller must free; it is copied first
  // and then used from the copy.
  if (pSample->GetMediaType(&pmt) == S_OK && pmt) {
    // The base pin has checked it: a new size or layout from here on.
    CMediaType mt(*pmt);
    DeleteMediaType(pmt);
    HRESULT hr = TakeFormat(mt);
    if (FAILED(hr)) return hr;
  }
  BYTE *pData = nullptr;
  if (FAILED(pSample->GetPointer(&pData)) || !pData) return E_POINTER;
  const LONG lActual = pSample->GetActualDataLength();
  REFERENCE_TIME rtStart = 0, rtStop = 0;
  const HRESULT hrTime = pSample->GetTime(&rtStart, &rtStop);
  // A sample with a start but no stop time answers with a success code, so it counts as timed.
  const bool bTimed = SUCCEEDED(hrTime);

  SinkSampleFn fn;
  {
    std::lock_guard lock(m_lock);
    // Copied so that the callback runs without m_lock and may call the renderer's locking getters.
    fn = m_fnSample;
  }
  if (fn) {
    SINK_SAMPLE s;
    s.pData = pData;
    s.lActual = lActual;
    s.lSize = pSample->GetSize();
    s.hrTime = hrTime;
    s.tStart = rtStart;
    s.tStop = rtStop;
    s.bSyncPoint = pSample->IsSyncPoint() == S_OK;
    s.bPreroll = pSample->IsPreroll() == S_OK;
    s.bDiscontinuity = pSample->IsDiscontinuity() == S_OK;
    HRESULT hr = fn(s);
    // A callback that returns anything but S_OK ends the call before the picture is numbered or
    // counted.
    if (hr != S_OK) return hr;
  }

  std::unique_lock lock(m_lock);
  const LONG lPicture = m_lNextPicture++;
  ++m_Stats.cReceived;
  // Refused before m_Clock is touched, so a short picture uses up a number but no time: the next
  // untimed picture follows the last one placed.
  if (!m_bFormatKnown || lActual < m_Format.cbPicture) {
    ++m_Stats.cRefused;
    return S_OK;  // a picture cut short is not shown, the stream goes on
  }
  const unsigned nFlushes = m_nFlushes;
  bool bDueKnown = false;
  REFERENCE_TIME rtDue = 0;
  bool bPreviewed = false;
  REFERENCE_TIME rtDuration = 0;
  // The presentation clock: untimed pictures are due a picture after the
  // one before, from the first one's arrival.
  auto decideDue = [&](bool bClocked, REFERENCE_TIME rtNow) {
    // Placed once per picture: the loop can come by here several times, and each Place moves the
    // clock on.
    if (bDueKnown) return;
    // The first picture sets the origin: its own start if timed, else the stream time now, or 0 if
    // that is negative or unknown. An untimed first picture arriving at 1200000 is due then, and
    // an untimed one after it at 1600000 with 40 ms pictures.
    if (!m_bHaveLastDue)
      m_Clock.Restart(bTimed ? rtStart : bClocked && rtNow > 0 ? rtNow : 0, CPresentationClock::Anchor::StreamTime);
    const PresentedPicture presented = m_Clock.Place(bTimed, rtStart, rtStart + m_rtPicture, m_rtPicture);
    rtDue = presented.rtStart;
    rtDuration = presented.rtDuration;
    bDueKnown = true;
    m_bHaveLastDue = true;
  };
  // Each pass starts with m_lock held and decides from scratch, since a wake may be stale or meant
  // for another reason.
  for (;;) {
    const FILTER_STATE state = m_State.load();
    if (state == State_Stopped || m_pPin->IsFlushing() || nFlushes != m_nFlushes) {
      ++m_Stats.cDiscarded;
      return S_FALSE;
    }
    if (state == State_Paused) {
      if (m_nStepsAsked != m_nStepsDone) {
        // A previewed picture has been seen: the step is the next one.
        if (bPreviewed) return S_OK;
        // Stream time does not run while paused, so an untimed first picture is placed at 0.
        decideDue(false, 0);
        ++m_nStepsDone;
        ++m_Stats.cStepped;
        m_lStepPicture = lPicture;
        m_rtStepDue = rtDue;
        m_bShownSinceStart = true;
        lock.unlock();
        Show(pData, lPicture);
        lock.lock();
        m_cv.notify_all();
        return S_OK;
      }
      // The preview does not end the loop: the picture stays held and is presented again, and
      // logged, at its time. Once any picture has been shown, a later pause previews nothing until
      // a flush or a new start.
      if (!m_bShownSinceStart) {
        m_bShownSinceStart = true;
        bPreviewed = true;
        ++m_Stats.cPreviews;
        lock.unlock();
        Show(pData, lPicture);
        lock.lock();
      }
      m_bHeld = true;
      m_cv.notify_all();
      lock.unlock();
      // There is no timeout, so whatever changes the state, begins a flush or asks for a step must
      // call Wake, or the picture stays here.
      WaitForSingleObject(m_hWake, INFINITE);
      lock.lock();
      m_bHeld = false;
      continue;
    }

    // StreamTime takes m_lock itself, so it must be free here.
    lock.unlock();
    REFERENCE_TIME rtNow = 0;
    CComPtr<IReferenceClock> clock;
    IReferenceClock *pClock = nullptr;
    const bool bClocked = StreamTime(&rtNow, &pClock);
    // Attach takes over the reference StreamTime handed out without adding another; it is released
    // when this pass ends.
    clock.Attach(pClock);
    lock.lock();
    decideDue(bClocked, rtNow);
    if (!bClocked || rtNow >= rtDue) {
      // Exactly one picture late is still shown: due at 2000000 with 400000 a picture, it is
      // presented at 2400000 and dropped at 2400001.
      const bool bDropped = bClocked && rtNow - rtDue > m_rtPicture;
      m_Log.push_back({lPicture, bTimed, rtDue, bClocked ? rtNow : rtDue, bDropped, bClocked});
      if (bDropped) {
        ++m_Stats.cDropped;
        return S_OK;
      }
      ++m_Stats.cPresented;
      m_bShownSinceStart = true;
      lock.unlock();
      Show(pData, lPicture);
      return S_OK;
    }
    // Early: wait for the clock, or for a change of state.
    const REFERENCE_TIME rtBase = m_rtRunStart;
    lock.unlock();
    DWORD_PTR dwCookie = 0;
    // The advise signals the same event as Wake, so the next pass reads the clock again and does
    // not assume the time has come. Unadvise cancels the request if something else ended the wait;
    // a signal left over costs only one more pass.
    if (SUCCEEDED(clock->AdviseTime(rtBase, rtDue, HEVENT(m_hWake), &dwCookie))) {
      WaitForSingleObject(m_hWake, INFINITE);
      clock->Unadvise(dwCookie);
    } else {
      // No time the clock could wait for: show it now.
      lock.lock();
      // Due now, so the next pass presents it. The clock restarts at this picture's end: shown at
      // 1000000 for 400000, it makes a following untimed picture due at 1400000.
      rtDue = rtNow;
      m_Clock.Restart(rtDue + rtDuration, CPresentationClock::Anchor::StreamTime);
      continue;
    }
    lock.lock();
  }
}
