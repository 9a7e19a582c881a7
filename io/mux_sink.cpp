/*
 * Turns the samples arriving at one pin into a finished container file. Receive passes a sample to
 * OnReceive, which finds the coded picture, starts the writer on the first one with parameter
 * sets, asks the timeline for its time and writes it. FinishLocked is the one path to the trailer,
 * shared by end of stream, a reached limit and an explicit Finish, while FailLocked makes the
 * first failure permanent. Methods ending in Locked expect m_lock to be held; where a method takes
 * both locks, m_csFilter comes first. An output must be set before samples arrive.
 */
#include "io/mux_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "demux/format.h"
#include "demux/header.h"
#include "io/sample_picture.h"

CMuxSinkInputPin::CMuxSinkInputPin(CMuxSinkFilter *pFilter, CCritSec *pLock, HRESULT *phr)
    : CBaseInputPin(L"Mux sink input", pFilter, pLock, phr, L"In"), m_pSink(pFilter) {}

HRESULT CMuxSinkInputPin::CheckMediaType(const CMediaType *pmt) {
  if (!pmt) return E_POINTER;
  const std::string why = CMuxSinkFilter::RefusalOf(*pmt);
  if (why.empty()) return S_OK;
  std::lock_guard lock(m_pSink->m_lock);
  // The sentence is stored without a failure code, which GetResult reports as a refused type. Once
  // connected or failed, a probe with another type must not overwrite it.
  if (!IsConnected() && m_pSink->m_hrResult == S_OK) m_pSink->m_strReason = why;
  return VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CMuxSinkInputPin::GetMediaType(int iPosition, CMediaType *pMediaType) {
  if (!pMediaType) return E_POINTER;
  // The sink proposes no types of its own, so the list ends at once and the type has to come from
  // the other pin.
  return iPosition < 0 ? E_INVALIDARG : VFW_S_NO_MORE_ITEMS;
}

HRESULT CMuxSinkInputPin::SetMediaType(const CMediaType *pmt) {
  HRESULT hr = CBaseInputPin::SetMediaType(pmt);
  if (FAILED(hr)) return hr;
  std::lock_guard lock(m_pSink->m_lock);
  // OnReceive takes the coding and the field mode from this copy, not from the samples.
  m_pSink->m_Header = StreamFileHeader::Load(pmt->Format());
  // An accepted type drops the sentence of an earlier refusal, so GetResult gives S_OK again.
  if (m_pSink->m_hrResult == S_OK) m_pSink->m_strReason.clear();
  return S_OK;
}

STDMETHODIMP CMuxSinkInputPin::Receive(IMediaSample *pSample) {
  HRESULT hr = CBaseInputPin::Receive(pSample);
  if (hr != S_OK) return hr;
  return m_pSink->OnReceive(pSample);
}

STDMETHODIMP CMuxSinkInputPin::EndOfStream() {
  if (CheckStreaming() != S_OK) return S_OK;  // flushing or stopped: nothing ends
  m_pSink->OnEndOfStream();
  return S_OK;
}

STDMETHODIMP CMuxSinkInputPin::BeginFlush() {
  m_pSink->OnFlush();
  return CBaseInputPin::BeginFlush();
}

CUnknown *CMuxSinkFilter::CreateInstance(LPUNKNOWN pUnk, HRESULT *phr) {
  auto *p = new (std::nothrow) CMuxSinkFilter(pUnk, phr);
  if (!p && phr) *phr = E_OUTOFMEMORY;
  return p;
}

CMuxSinkFilter::CMuxSinkFilter(LPUNKNOWN pUnk, HRESULT *phr)
    : CBaseFilter(L"Urvo Mux Sink", pUnk, &m_csFilter, CLSID_UrvoMuxSink, phr) {}

CMuxSinkFilter::~CMuxSinkFilter() {
  delete m_pPin;
  // Only a file with its trailer written and no failure is kept. The unlink works while the
  // descriptor is still open; one given to SetOutputDescriptor is never in m_fdOwn and is left
  // open.
  if (!m_bFinished || FAILED(m_hrResult)) DiscardOwnOutput();
  if (m_fdOwn >= 0) ::close(m_fdOwn);
}

STDMETHODIMP CMuxSinkFilter::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IStreamEndState) return GetInterface(static_cast<IStreamEndState *>(this), ppv);
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CMuxSinkFilter::QueryEndOfStream() {
  std::lock_guard lock(m_lock);
  return m_bEndOfStream ? S_OK : S_FALSE;
}

CBasePin *CMuxSinkFilter::GetPin(int n) {
  if (n != 0) return nullptr;
  CAutoLock lock(&m_csFilter);
  // The pin is made on first request and then kept. A failed construction resets the pointer, so a
  // later call tries again.
  if (!m_pPin) {
    HRESULT hr = S_OK;
    m_pPin = new (std::nothrow) CMuxSinkInputPin(this, &m_csFilter, &hr);
    if (m_pPin && FAILED(hr)) {
      delete m_pPin;
      m_pPin = nullptr;
    }
  }
  return m_pPin;
}

std::string CMuxSinkFilter::RefusalOf(const CMediaType &mt) {
  if (*mt.Type() != MEDIATYPE_Video || *mt.Subtype() != MEDIASUBTYPE_Urvo) return "not a recording's video";
  // The block's length is checked before Load reads the stream header out of it.
  if (*mt.FormatType() != FORMAT_VideoInfo || !mt.Format() || mt.FormatLength() < VIDEO_FORMAT_BLOCK_SIZE)
    return "the video type carries no stream header";
  const StreamFileHeader header = StreamFileHeader::Load(mt.Format());
  if (header.wStreamType == STREAM_AUDIO) return "the recording has no video";
  if (header.dwFileCode != FILECODE_H264 && header.dwFileCode != FILECODE_MPEG4) {
    char text[64];
    std::snprintf(text, sizeof text, "unknown video coding 0x%08X", unsigned(header.dwFileCode));
    return text;
  }
  return "";
}

HRESULT CMuxSinkFilter::OpenWriter(int fd, MUX_CONTAINER container, std::string *pReason) {
  if (m_bHaveOutput) {
    if (pReason) *pReason = "the mux sink already has an output";
    return E_UNEXPECTED;
  }
  HRESULT hr = m_Writer.Open(container, fd, pReason);
  if (SUCCEEDED(hr)) m_bHaveOutput = true;
  return hr;
}

HRESULT CMuxSinkFilter::SetOutputPath(const std::string &path, MUX_CONTAINER container, std::string *pReason) {
  CAutoLock filter(&m_csFilter);
  if (m_State != State_Stopped) return VFW_E_NOT_STOPPED;
  std::lock_guard lock(m_lock);
  if (m_bHaveOutput) {
    if (pReason) *pReason = "the mux sink already has an output";
    return E_UNEXPECTED;
  }
  if (container == MUX_NONE) {
    if (pReason) *pReason = path + ": no container chosen";
    return E_INVALIDARG;
  }
  // O_EXCL makes the test for an existing file and the creation one step, so a file appearing in
  // between is not overwritten.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    // errno is saved first because building the strings below may change it.
    const int e = errno;
    if (pReason)
      *pReason = path + (e == EEXIST ? std::string(": already exists, not replaced")
                                     : std::string(": cannot create: ") + std::strerror(e));
    return e == EACCES || e == EPERM ? E_ACCESSDENIED : HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  }
  // Recorded before OpenWriter, so that DiscardOwnOutput can remove the new file if the muxer
  // cannot be set up.
  m_fdOwn = fd;
  m_strOwnPath = path;
  std::string why;
  HRESULT hr = OpenWriter(fd, container, &why);
  if (FAILED(hr)) {
    if (pReason) *pReason = path + ": " + why;
    DiscardOwnOutput();
  }
  return hr;
}

HRESULT CMuxSinkFilter::SetLimit(LONGLONG cPictures, REFERENCE_TIME rtDuration) {
  CAutoLock filter(&m_csFilter);
  if (m_State != State_Stopped) return VFW_E_NOT_STOPPED;
  if (cPictures < 0 || rtDuration < 0) return E_INVALIDARG;
  std::lock_guard lock(m_lock);
  m_cLimitPictures = cPictures;
  m_rtLimitDuration = rtDuration;
  return S_OK;
}

bool CMuxSinkFilter::ReachedLimitLocked(REFERENCE_TIME rtNextStart) const {
  if (m_cLimitPictures > 0 && m_Stats.cPictures >= m_cLimitPictures) return true;
  // At 400000 units a picture and a limit of 10000000, the picture starting at 9600000 is still
  // taken and the one at 10000000 is not: 25 pictures.
  return m_rtLimitDuration > 0 && rtNextStart >= m_rtLimitDuration;
}

HRESULT CMuxSinkFilter::SetOutputDescriptor(int fd, MUX_CONTAINER container, std::string *pReason) {
  CAutoLock filter(&m_csFilter);
  if (m_State != State_Stopped) return VFW_E_NOT_STOPPED;
  std::lock_guard lock(m_lock);
  return OpenWriter(fd, container, pReason);
}

void CMuxSinkFilter::DiscardOwnOutput() {
  // An empty path means the output is a caller's descriptor, was never set, or has been discarded
  // already.
  if (m_strOwnPath.empty()) return;
  ::unlink(m_strOwnPath.c_str());
  m_strOwnPath.clear();
}

// Returns the first failure's code even when called with a later one, so callers report the
// original cause.
HRESULT CMuxSinkFilter::FailLocked(HRESULT hr, const std::string &why) {
  if (m_hrResult == S_OK) {
    m_hrResult = hr;
    m_strReason = why;
  }
  return m_hrResult;
}

HRESULT CMuxSinkFilter::OnReceive(IMediaSample *pSample) {
  // These carry the outcome out of the locked block. Events are sent after m_lock is released,
  // since a handler calling GetResult or GetStatistics would otherwise block on the same mutex.
  HRESULT hrAbort = S_OK;
  bool bDone = false, bComplete = false;
  {
    std::lock_guard lock(m_lock);
    if (FAILED(m_hrResult)) return m_hrResult;
    if (m_bFinished) return S_FALSE;  // nothing goes in after the trailer
    if (!m_bHaveOutput) {
      hrAbort = FailLocked(VFW_E_NOT_CONNECTED, "the mux sink has no output");
    } else {
      BYTE *p = nullptr;
      SAMPLE_PICTURE picture;
      if (FAILED(pSample->GetPointer(&p)) ||
          FAILED(FindSamplePicture(p, pSample->GetActualDataLength(), &picture))) {
        // The splitter never hands out such a sample; another upstream
        // might, and one bad sample is not worth the file.
        ++m_Stats.cSkipped;
        return S_OK;
      }
      std::string why;
      HRESULT hr = S_OK;
      if (!m_Writer.IsStarted()) {
        MUX_VIDEO_PARAMS params;
        params.dwFileCode = m_Header.dwFileCode;
        params.nFramesPerSecond = picture.Header.dwFramesPerSecond;
        // A sample aspect of 1:2 gives a 704 by 240 field the shape of 704 by 480.
        if (IsFieldMode(m_Header)) params.nAspectDen = 2;
        hr = ReadVideoParameters(picture.pPayload, picture.cbPayload, &params, &why);
        if (hr == S_FALSE) {
          // Returning before the timeline is asked means a skipped picture takes up no time in the
          // file.
          ++m_Stats.cSkipped;
          return S_OK;
        }
        if (SUCCEEDED(hr)) hr = m_Writer.Start(params, &why);
      }
      if (SUCCEEDED(hr)) {
        REFERENCE_TIME tStart = 0, tStop = 0, rtStart = 0, rtDuration = 0;
        const HRESULT hrTime = pSample->GetTime(&tStart, &tStop);
        m_Timeline.Place(hrTime, tStart, tStop, NominalPictureDuration(picture.Header.dwFramesPerSecond), &rtStart,
                         &rtDuration);
        // The time limit counts in the file's time, so the picture is placed before the test. The
        // one that reaches the limit is not written, but the first is exempt, as a file needs at
        // least one.
        if (m_Stats.cPictures > 0 && ReachedLimitLocked(rtStart)) {
          bDone = true;
        } else {
          const BOOL bKey = picture.wPacketType == PACKET_KEY_PICTURE;
          hr = m_Writer.Write(picture.pPayload, picture.cbPayload, rtStart, rtDuration, bKey, &why);
          if (SUCCEEDED(hr)) {
            if (m_Stats.cPictures == 0) m_Stats.rtFirst = rtStart;
            ++m_Stats.cPictures;
            if (bKey) ++m_Stats.cKeyPictures;
            m_Stats.rtEnd = rtStart + rtDuration;
            // A picture limit is known to be reached now; a time limit only
            // by the picture after it.
            bDone = m_cLimitPictures > 0 && m_Stats.cPictures >= m_cLimitPictures;
            if (!bDone) return S_OK;
          }
        }
        if (bDone) {
          hr = FinishLocked();
          if (SUCCEEDED(hr)) {
            // Makes the end of stream that may still follow from upstream return without a second
            // EC_COMPLETE.
            m_bEndOfStream = true;
            bComplete = true;
          } else {
            hrAbort = m_hrResult;
          }
        }
      }
      // A failed FinishLocked has already set hrAbort; this records failures from reading the
      // parameters, starting the writer or writing.
      if (!bComplete && hrAbort == S_OK) hrAbort = FailLocked(hr, why);
    }
  }
  if (bComplete) {
    NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter *>(this)));
    return S_FALSE;
  }
  NotifyEvent(EC_ERRORABORT, hrAbort, 0);
  return hrAbort;
}

// An earlier failure wins over everything, and a repeated call after success gives S_OK without
// touching the writer, so the different ways to end a run can overlap.
HRESULT CMuxSinkFilter::FinishLocked() {
  if (FAILED(m_hrResult)) return m_hrResult;
  if (m_bFinished) return S_OK;
  if (!m_bHaveOutput) return FailLocked(VFW_E_NOT_CONNECTED, "the mux sink has no output");
  if (!m_Writer.IsStarted()) {
    return FailLocked(VFW_E_UNSUPPORTED_STREAM, m_Stats.cSkipped ? "no picture of the recording carries the "
                                                                   "stream's parameter sets"
                                                                 : "the recording gave no picture to write");
  }
  std::string why;
  HRESULT hr = m_Writer.Finish(&why);
  if (FAILED(hr)) return FailLocked(hr, why);
  m_bFinished = true;
  return S_OK;
}

void CMuxSinkFilter::OnEndOfStream() {
  HRESULT hr;
  {
    std::lock_guard lock(m_lock);
    if (m_bEndOfStream) return;
    hr = FinishLocked();
    // Set even when finishing failed, because the stream did end; a second call then signals
    // nothing.
    m_bEndOfStream = true;
  }
  if (FAILED(hr))
    NotifyEvent(EC_ERRORABORT, hr, 0);
  else
    NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter *>(this)));
}

void CMuxSinkFilter::OnFlush() {
  std::lock_guard lock(m_lock);
  // Only the clock and the end mark change. Output, counts and limits carry on, so later samples
  // go into the same file unless its trailer is written.
  m_Timeline.OnFlush();
  m_bEndOfStream = false;
}

// Unlike the end of stream, this sends no event and leaves m_bEndOfStream alone; the caller gets
// the result directly.
HRESULT CMuxSinkFilter::Finish(std::string *pReason) {
  std::lock_guard lock(m_lock);
  HRESULT hr = FinishLocked();
  if (FAILED(hr) && pReason) *pReason = m_strReason;
  return hr;
}

HRESULT CMuxSinkFilter::GetResult(std::string *pReason) {
  std::lock_guard lock(m_lock);
  if (pReason) *pReason = m_strReason;
  if (FAILED(m_hrResult)) return m_hrResult;
  // A sentence without a failure code can only come from CheckMediaType.
  return m_strReason.empty() ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

MUX_SINK_STATISTICS CMuxSinkFilter::GetStatistics() {
  std::lock_guard lock(m_lock);
  return m_Stats;
}
