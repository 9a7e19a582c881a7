// The recorded-file source and the live (net play) source: one filter
// class with one output pin, "Output", which offers
//   MEDIATYPE_Stream / MEDIASUBTYPE_Urvo / FORMAT_UrvoHeader
// whose format block is the recording's 40-byte StreamFileHeader, and
// IAsyncReader over the stream. The pin does not push: it commits no
// allocator of its own; the reader downstream asks for one with
// RequestAllocator and pulls.
//
// File play (LoadFile): reader byte 0 is file byte 40.
// SetByteRange (before the pin connects) narrows the stream to bytes
// [begin, end): reader byte 0 is then stream byte begin, in file and in
// net play, and the length, duration and positions are the range's.
// Net play (LoadLive): reader positions are in 16384-byte buffers, each
// 16380 stream bytes and a fill-level word (io/livelayout.h).
//
// IMediaSeeking on the pin, in TIME_FORMAT_MEDIA_TIME:
//   duration = reader length in bytes x 10000000, so a seek to a fraction
//              of the duration is a seek to that fraction of the stream
//              (the splitter turns positions into that fraction);
//   current  = end of the last completed read in bytes x 10000000 / 160000000,
//              i.e. bytes / 16: the splitter multiplies the current
//              position by 160000000, which brings it back to the
//              duration's units (bytes x 10000000).
// SetPositions records the new positions; moving the reading is the
// business of the reader downstream, which pulls from wherever it likes.
//
// Follow mode (SetFollow before LoadFile): a recording still being
// written is read as it grows (io/follow.h); Length answers
// FOLLOW_LENGTH_BOUND and the bytes there now, with VFW_S_ESTIMATED, until
// the file has stopped growing for the stall timeout, and the duration is
// that of the bytes there now. A seek is a fraction of that duration (the
// splitter's reader applies it to the bytes there now while the length is
// an estimate), and a reader that flushes the source on its stop releases
// a waiting read at once without ending the recording.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "framework/amfilter.h"
#include "io/asyncio.h"
#include "io/follow.h"
#include "io/livelayout.h"
#include "io/recording.h"

// {5C1F3E27-9B44-4D0B-8E6A-1F2D3C4B5A69}
URVO_GUID(CLSID_UrvoFileSource, 0x5C1F3E27, 0x9B44, 0x4D0B, 0x8E, 0x6A, 0x1F, 0x2D, 0x3C, 0x4B, 0x5A, 0x69);

// The factor the splitter applies to the source's current position.
constexpr LONGLONG SOURCE_POSITION_FACTOR = 160000000;

class CUrvoSourceFilter;

class CUrvoSourcePin : public CBasePin, public IAsyncReader, public IMediaSeeking {
 public:
  CUrvoSourcePin(CUrvoSourceFilter *pFilter, CCritSec *pLock, HRESULT *phr);
  ~CUrvoSourcePin() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  HRESULT CheckMediaType(const CMediaType *pmt) override;
  HRESULT GetMediaType(int iPosition, CMediaType *pMediaType) override;

  // IAsyncReader (its BeginFlush / EndFlush are also the pin's, as on the
  // platform: nothing else would flush an output pin)
  STDMETHODIMP RequestAllocator(IMemAllocator *pPreferred, ALLOCATOR_PROPERTIES *pProps,
                                IMemAllocator **ppActual) override;
  STDMETHODIMP Request(IMediaSample *pSample, DWORD_PTR dwUser) override;
  STDMETHODIMP WaitForNext(DWORD dwTimeout, IMediaSample **ppSample, DWORD_PTR *pdwUser) override;
  STDMETHODIMP SyncReadAligned(IMediaSample *pSample) override;
  STDMETHODIMP SyncRead(LONGLONG llPosition, LONG lLength, BYTE *pBuffer) override;
  STDMETHODIMP Length(LONGLONG *pTotal, LONGLONG *pAvailable) override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;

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

 private:
  CAsyncIo *Io() const;
  CUrvoSourceFilter *m_pSource;
  std::atomic<LONGLONG> m_llStartPos{0};
  std::atomic<double> m_dSeekRate{1.0};
};

class CUrvoSourceFilter : public CBaseFilter {
 public:
  static CUnknown *CreateInstance(LPUNKNOWN pUnk, HRESULT *phr);
  CUrvoSourceFilter(LPUNKNOWN pUnk, HRESULT *phr);
  ~CUrvoSourceFilter() override;

  // Follow the file as it grows until it has not grown for
  // dwStallTimeoutMs (0: read it as it is at open, the default). Before
  // LoadFile only (E_UNEXPECTED after). LoadFile then also waits, within
  // the same timeout, for a file that does not hold its header yet.
  HRESULT SetFollow(DWORD dwStallTimeoutMs);
  // Opens a recorded file; on failure *pReason names the file and why.
  HRESULT LoadFile(const std::string &path, std::string *pReason);
  // The same recording served as a live source with these fill levels.
  HRESULT LoadLive(const std::string &path, LiveLevelFn fnLevel, std::string *pReason);
  // Serves only stream bytes [llBegin, llEnd) (llEnd CByteRange::OPEN_END:
  // to the end of the stream). After loading, before the pin connects.
  // E_INVALIDARG, with the file and the reason in *pReason, for a begin
  // past the end of the stream or an end before the begin.
  HRESULT SetByteRange(LONGLONG llBegin, LONGLONG llEnd, std::string *pReason);
  LONGLONG RangeBegin() const { return m_pRange ? m_pRange->Begin() : 0; }

  int GetPinCount() override;
  CBasePin *GetPin(int n) override;

  const StreamFileHeader &Header() const { return m_File.Header(); }
  BOOL IsLoaded() const { return m_pIo != nullptr; }
  LONGLONG ReaderLength() const;
  // What the reader can read now: ReaderLength but while following.
  LONGLONG AvailableLength() const;
  BOOL IsFollowing() const { return m_pFollow && !m_pFollow->HasEnded(); }
  // Ends following now: the recording ends at the bytes the file holds, as
  // if it had stopped growing (a host that stops for good, or a reader
  // that does not flush its source when it stops, wants this first).
  void StopFollowing() {
    if (m_pFollow) m_pFollow->End();
  }
  // End of the last completed read, in reader bytes.
  LONGLONG LastReadEnd() const { return m_llLastReadEnd.load(); }

 private:
  friend class CUrvoSourcePin;
  // Remembers where reading got to, for the current position.
  class CTrackingTarget : public CAsyncIo::CReadTarget {
   public:
    CTrackingTarget(CAsyncIo::CReadTarget *pInner, std::atomic<LONGLONG> *pEnd) : m_pInner(pInner), m_pEnd(pEnd) {}
    HRESULT ReadAt(LONGLONG llPos, LONG cb, BYTE *p, LONG *pcbRead) override {
      HRESULT hr = m_pInner->ReadAt(llPos, cb, p, pcbRead);
      m_pEnd->store(llPos + *pcbRead);
      return hr;
    }
    LONGLONG TotalLength() const override { return m_pInner->TotalLength(); }
    LONGLONG AvailableLength() const override { return m_pInner->AvailableLength(); }
    void Interrupt(BOOL bInterrupt) override { m_pInner->Interrupt(bInterrupt); }

   private:
    CAsyncIo::CReadTarget *m_pInner;
    std::atomic<LONGLONG> *m_pEnd;
  };
  HRESULT Load(const std::string &path, bool bLive, LiveLevelFn fnLevel, std::string *pReason);
  // The reader chain: file, byte range, the live layout in net play, the
  // position tracking, and the worker over them.
  void BuildReaders(LONGLONG llBegin, LONGLONG llEnd);
  HRESULT OpenGrowing(const std::string &path, std::string *pReason);

  CCritSec m_csFilter;
  CUrvoSourcePin *m_pPin = nullptr;
  CRecordingFile m_File;
  bool m_bLive = false;
  LiveLevelFn m_fnLevel;
  DWORD m_dwFollowMs = 0;
  std::unique_ptr<CFollowTarget> m_pFollow;  // the file as it grows, when following
  std::unique_ptr<CByteRange> m_pRange;
  std::unique_ptr<CLiveLayout> m_pLive;
  std::unique_ptr<CTrackingTarget> m_pTarget;
  std::unique_ptr<CAsyncIo> m_pIo;
  std::atomic<LONGLONG> m_llLastReadEnd{0};
};
