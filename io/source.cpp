/*
 * Serves a recording to a downstream reader that pulls from it. Loading opens the file, and
 * BuildReaders stacks the readers over it, with the CAsyncIo worker on top. The pin forwards its
 * IAsyncReader calls to that worker, and its lengths and seeking positions come from the same
 * chain, so a narrowed range changes them all. SetFollow must come before loading, and
 * SetByteRange after loading but before the pin connects. The filter lock covers these calls, and
 * m_pIo being set is what marks the source as loaded.
 */
#include "io/source.h"

#include <sys/stat.h>

#include <chrono>
#include <new>
#include <thread>

CUnknown *CUrvoSourceFilter::CreateInstance(LPUNKNOWN pUnk, HRESULT *phr) {
  auto *p = new (std::nothrow) CUrvoSourceFilter(pUnk, phr);
  if (!p && phr) *phr = E_OUTOFMEMORY;
  return p;
}

CUrvoSourceFilter::CUrvoSourceFilter(LPUNKNOWN pUnk, HRESULT *phr)
    : CBaseFilter(L"Urvo Source", pUnk, &m_csFilter, CLSID_UrvoFileSource, phr) {}

CUrvoSourceFilter::~CUrvoSourceFilter() {
  delete m_pPin;
  m_pIo.reset();  // the worker goes before what it reads
}

HRESULT CUrvoSourceFilter::SetFollow(DWORD dwStallTimeoutMs) {
  CAutoLock lock(&m_csFilter);
  // The choice is fixed once loaded, because Load has by then opened the file and built the
  // readers for one mode or the other.
  if (m_pIo) return E_UNEXPECTED;
  m_dwFollowMs = dwStallTimeoutMs;
  return S_OK;
}

HRESULT CUrvoSourceFilter::LoadFile(const std::string &path, std::string *pReason) {
  return Load(path, false, nullptr, pReason);
}

HRESULT CUrvoSourceFilter::LoadLive(const std::string &path, LiveLevelFn fnLevel, std::string *pReason) {
  return Load(path, true, std::move(fnLevel), pReason);
}

HRESULT CUrvoSourceFilter::Load(const std::string &path, bool bLive, LiveLevelFn fnLevel, std::string *pReason) {
  CAutoLock lock(&m_csFilter);
  if (m_pIo) {
    if (pReason) *pReason = path + ": the source already has a file";
    return E_UNEXPECTED;
  }
  if (bLive && m_dwFollowMs) {
    if (pReason) *pReason = path + ": a live source cannot follow a growing file";
    return E_INVALIDARG;
  }
  // With a follow timeout the open may wait for the header, and m_csFilter stays held for that
  // wait; other calls that take the lock wait too.
  HRESULT hr = m_dwFollowMs ? OpenGrowing(path, pReason) : m_File.Open(path, pReason);
  if (FAILED(hr)) return hr;
  // Has to exist before BuildReaders, which reads through it whenever it is set.
  if (m_dwFollowMs) m_pFollow = std::make_unique<CFollowTarget>(&m_File, m_dwFollowMs);
  m_bLive = bLive;
  m_fnLevel = std::move(fnLevel);
  BuildReaders(0, CByteRange::OPEN_END);
  return S_OK;
}

// Tears the chain down from the top and builds it from the bottom, since each reader is given a
// plain pointer to the one beneath. The file and m_pFollow survive, so SetByteRange can rebuild
// without opening again.
void CUrvoSourceFilter::BuildReaders(LONGLONG llBegin, LONGLONG llEnd) {
  m_pIo.reset();  // the worker goes before what it reads
  m_pTarget.reset();
  m_pLive.reset();
  CAsyncIo::CReadTarget *file = m_pFollow ? static_cast<CAsyncIo::CReadTarget *>(m_pFollow.get()) : &m_File;
  m_pRange = std::make_unique<CByteRange>(file, llBegin, llEnd);
  CAsyncIo::CReadTarget *inner = m_pRange.get();
  // The layout sits above the range, so a range is counted in stream bytes and not in the
  // positions of the live buffers.
  if (m_bLive) {
    m_pLive = std::make_unique<CLiveLayout>(inner, m_fnLevel);
    inner = m_pLive.get();
  }
  // A new chain has new byte positions; the end of a read through the old one would give a false
  // current position.
  m_llLastReadEnd = 0;
  m_pTarget = std::make_unique<CTrackingTarget>(inner, &m_llLastReadEnd);
  m_pIo = std::make_unique<CAsyncIo>(m_pTarget.get());
}

HRESULT CUrvoSourceFilter::SetByteRange(LONGLONG llBegin, LONGLONG llEnd, std::string *pReason) {
  CAutoLock lock(&m_csFilter);
  auto fail = [&](HRESULT hr, const std::string &why) {
    if (pReason) *pReason = m_File.Path() + ": " + why;
    return hr;
  };
  if (!m_pIo) return fail(E_UNEXPECTED, "no recording loaded");
  // Replacing the readers under a connected reader would change lengths and positions it has
  // already used, hence stopped and unconnected only.
  if (m_State != State_Stopped || (m_pPin && m_pPin->IsConnected()))
    return fail(VFW_E_ALREADY_CONNECTED, "the byte range is set before the source connects");
  const LONGLONG llLength = m_File.StreamLength();
  // A begin equal to the length passes: with 1000 stream bytes, 1000 is accepted and 1001 refused.
  if (llBegin < 0 || llBegin > llLength)
    return fail(E_INVALIDARG, "byte " + std::to_string(llBegin) + " is past the end of the stream (" +
                                  std::to_string(llLength) + " bytes)");
  // OPEN_END is a marker, not a position, so it skips the order check. An end past the stream is
  // not refused here.
  if (llEnd != CByteRange::OPEN_END && llEnd < llBegin)
    return fail(E_INVALIDARG, "the byte range ends (" + std::to_string(llEnd) + ") before it begins (" +
                                  std::to_string(llBegin) + ")");
  BuildReaders(llBegin, llEnd);
  if (pReason) pReason->clear();
  return S_OK;
}

// A recorder creates the file before it writes the header: wait, within
// the stall timeout, for the header to be whole.
HRESULT CUrvoSourceFilter::OpenGrowing(const std::string &path, std::string *pReason) {
  using Clock = std::chrono::steady_clock;
  const auto stall = std::chrono::milliseconds(m_dwFollowMs);
  auto lastGrowth = Clock::now();
  // -1 also stands for a file that stat cannot read, so such a file does not count as a change on
  // the first pass.
  LONGLONG llSeen = -1;
  for (;;) {
    HRESULT hr = m_File.Open(path, pReason);
    if (hr != HRESULT_FROM_WIN32(ERROR_BAD_FORMAT)) return hr;  // opened, or a fault no waiting mends
    struct stat st {};
    const LONGLONG llSize = ::stat(path.c_str(), &st) == 0 ? LONGLONG(st.st_size) : -1;
    const auto now = Clock::now();
    // Any change of size restarts the stall clock. With a timeout of 2000 ms and a header begun at
    // 0 ms, a write at 1500 ms moves the earliest give-up to about 3500 ms.
    if (llSize != llSeen) {
      llSeen = llSize;
      lastGrowth = now;
    } else if (now - lastGrowth >= stall) {
      return hr;  // *pReason names the short header
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(CFollowTarget::kPollMs));
  }
}

LONGLONG CUrvoSourceFilter::ReaderLength() const { return m_pTarget ? m_pTarget->TotalLength() : 0; }

LONGLONG CUrvoSourceFilter::AvailableLength() const { return m_pTarget ? m_pTarget->AvailableLength() : 0; }

int CUrvoSourceFilter::GetPinCount() { return 1; }

CBasePin *CUrvoSourceFilter::GetPin(int n) {
  if (n != 0) return nullptr;
  CAutoLock lock(&m_csFilter);
  if (!m_pPin) {
    HRESULT hr = S_OK;
    m_pPin = new (std::nothrow) CUrvoSourcePin(this, &m_csFilter, &hr);
    if (m_pPin && FAILED(hr)) {
      delete m_pPin;
      m_pPin = nullptr;
    }
  }
  return m_pPin;
}

CUrvoSourcePin::CUrvoSourcePin(CUrvoSourceFilter *pFilter, CCritSec *pLock, HRESULT *phr)
    : CBasePin(L"Urvo Source Pin", pFilter, pLock, phr, L"Output", PINDIR_OUTPUT), m_pSource(pFilter) {}

CUrvoSourcePin::~CUrvoSourcePin() = default;

STDMETHODIMP CUrvoSourcePin::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IAsyncReader) return GetInterface(static_cast<IAsyncReader *>(this), ppv);
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking *>(this), ppv);
  return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

// Null until a file is loaded, and replaced by SetByteRange, so callers fetch it anew for each
// call instead of keeping it.
CAsyncIo *CUrvoSourcePin::Io() const { return m_pSource->m_pIo.get(); }

HRESULT CUrvoSourcePin::CheckMediaType(const CMediaType *pmt) {
  if (!pmt) return E_POINTER;
  CMediaType mine;
  HRESULT hr = GetMediaType(0, &mine);
  if (hr != S_OK) return hr;
  if (*pmt->Type() != MEDIATYPE_Stream || *pmt->Subtype() != MEDIASUBTYPE_Urvo) return VFW_E_TYPE_NOT_ACCEPTED;
  if (*pmt->FormatType() != FORMAT_UrvoHeader && *pmt->FormatType() != GUID_NULL) return VFW_E_TYPE_NOT_ACCEPTED;
  return S_OK;
}

HRESULT CUrvoSourcePin::GetMediaType(int iPosition, CMediaType *pMediaType) {
  if (!pMediaType) return E_POINTER;
  if (iPosition < 0) return E_INVALIDARG;
  if (!m_pSource->IsLoaded()) return VFW_E_NO_TYPES;  // nothing to describe yet
  if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
  pMediaType->InitMediaType();
  pMediaType->SetType(&MEDIATYPE_Stream);
  pMediaType->SetSubtype(&MEDIASUBTYPE_Urvo);
  pMediaType->SetFormatType(&FORMAT_UrvoHeader);
  pMediaType->SetVariableSize();
  pMediaType->SetTemporalCompression(FALSE);
  if (!pMediaType->SetFormat(m_pSource->m_File.HeaderBytes(), ULONG(StreamFileHeader::kSize))) return E_OUTOFMEMORY;
  return S_OK;
}

STDMETHODIMP CUrvoSourcePin::RequestAllocator(IMemAllocator *pPreferred, ALLOCATOR_PROPERTIES *pProps,
                                              IMemAllocator **ppActual) {
  if (!pProps || !ppActual) return E_POINTER;
  *ppActual = nullptr;
  if (!Io()) return VFW_E_NOT_CONNECTED;
  ALLOCATOR_PROPERTIES request = *pProps;
  if (request.cbAlign == 0) request.cbAlign = 1;

  auto tryAllocator = [&](IMemAllocator *pAlloc) -> HRESULT {
    ALLOCATOR_PROPERTIES actual{};
    HRESULT hr = pAlloc->SetProperties(&request, &actual);
    if (FAILED(hr)) return hr;
    if (actual.cbAlign < 1 || (request.cbAlign % actual.cbAlign) != 0) return VFW_E_BADALIGN;
    Io()->SetAlignment(actual.cbAlign);
    pAlloc->AddRef();
    *ppActual = pAlloc;
    return S_OK;
  };
  // A preferred allocator that fails is passed over without an error; a new memory allocator then
  // gets the same request.
  if (pPreferred && SUCCEEDED(tryAllocator(pPreferred))) return S_OK;

  HRESULT hr = S_OK;
  CUnknown *pObj = CMemAllocator::CreateInstance(nullptr, &hr);
  if (!pObj) return FAILED(hr) ? hr : E_OUTOFMEMORY;
  // The reference keeps the object alive through the query. After the release below only pAlloc
  // holds it, and if the query failed the object is gone.
  pObj->NonDelegatingAddRef();
  IMemAllocator *pAlloc = nullptr;
  if (SUCCEEDED(hr)) hr = pObj->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void **>(&pAlloc));
  pObj->NonDelegatingRelease();
  if (FAILED(hr)) return hr;
  hr = tryAllocator(pAlloc);
  // Drops the query's reference. On success the one taken in tryAllocator stays with the caller;
  // on failure this destroys the allocator.
  pAlloc->Release();
  return hr;
}

STDMETHODIMP CUrvoSourcePin::Request(IMediaSample *pSample, DWORD_PTR dwUser) {
  return Io() ? Io()->Request(pSample, dwUser) : VFW_E_NOT_CONNECTED;
}

STDMETHODIMP CUrvoSourcePin::WaitForNext(DWORD dwTimeout, IMediaSample **ppSample, DWORD_PTR *pdwUser) {
  if (!Io()) {
    if (ppSample) *ppSample = nullptr;
    return VFW_E_NOT_CONNECTED;
  }
  return Io()->WaitForNext(dwTimeout, ppSample, pdwUser);
}

STDMETHODIMP CUrvoSourcePin::SyncReadAligned(IMediaSample *pSample) {
  return Io() ? Io()->SyncReadAligned(pSample) : VFW_E_NOT_CONNECTED;
}

STDMETHODIMP CUrvoSourcePin::SyncRead(LONGLONG llPosition, LONG lLength, BYTE *pBuffer) {
  return Io() ? Io()->SyncRead(llPosition, lLength, pBuffer) : VFW_E_NOT_CONNECTED;
}

STDMETHODIMP CUrvoSourcePin::Length(LONGLONG *pTotal, LONGLONG *pAvailable) {
  if (!pTotal || !pAvailable) return E_POINTER;
  if (!Io()) return VFW_E_NOT_CONNECTED;
  *pTotal = m_pSource->ReaderLength();
  *pAvailable = m_pSource->AvailableLength();
  // VFW_S_ESTIMATED is a success code, so callers must compare for it and not rely on SUCCEEDED to
  // know the length is final.
  return m_pSource->IsFollowing() ? VFW_S_ESTIMATED : S_OK;
}

STDMETHODIMP CUrvoSourcePin::BeginFlush() { return Io() ? Io()->BeginFlush() : S_OK; }
STDMETHODIMP CUrvoSourcePin::EndFlush() { return Io() ? Io()->EndFlush() : S_OK; }

// Seeking.

static constexpr DWORD kCaps = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanSeekForwards | AM_SEEKING_CanSeekBackwards |
                               AM_SEEKING_CanGetCurrentPos | AM_SEEKING_CanGetStopPos | AM_SEEKING_CanGetDuration;

STDMETHODIMP CUrvoSourcePin::GetCapabilities(DWORD *p) {
  if (!p) return E_POINTER;
  *p = kCaps;
  return S_OK;
}
STDMETHODIMP CUrvoSourcePin::CheckCapabilities(DWORD *p) {
  if (!p) return E_POINTER;
  const DWORD asked = *p;
  *p &= kCaps;
  // Masking first leaves the supported part in *p. All asked bits present, or none asked, gives
  // S_OK; some missing gives S_FALSE; none of them supported gives E_FAIL.
  return *p == asked ? S_OK : (*p ? S_FALSE : E_FAIL);
}
STDMETHODIMP CUrvoSourcePin::IsFormatSupported(const GUID *p) {
  if (!p) return E_POINTER;
  return *p == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
}
STDMETHODIMP CUrvoSourcePin::QueryPreferredFormat(GUID *p) {
  if (!p) return E_POINTER;
  *p = TIME_FORMAT_MEDIA_TIME;
  return S_OK;
}
STDMETHODIMP CUrvoSourcePin::GetTimeFormat(GUID *p) { return QueryPreferredFormat(p); }
STDMETHODIMP CUrvoSourcePin::IsUsingTimeFormat(const GUID *p) { return IsFormatSupported(p); }
STDMETHODIMP CUrvoSourcePin::SetTimeFormat(const GUID *p) {
  if (!p) return E_POINTER;
  return *p == TIME_FORMAT_MEDIA_TIME || *p == TIME_FORMAT_NONE ? S_OK : E_INVALIDARG;
}
// Uses the bytes available now, so the duration grows while a file is followed. 1000 bytes give
// 10000000000.
STDMETHODIMP CUrvoSourcePin::GetDuration(LONGLONG *p) {
  if (!p) return E_POINTER;
  if (!Io()) return VFW_E_NOT_CONNECTED;
  // Formed wide: a recording past about 859 GiB would overflow 64 bits.
  const __int128 llWide = __int128(m_pSource->AvailableLength()) * UNITS;
  *p = llWide > INT64_MAX ? INT64_MAX : LONGLONG(llWide);
  return S_OK;
}
// SetPositions keeps no stop position, so the end is the stop.
STDMETHODIMP CUrvoSourcePin::GetStopPosition(LONGLONG *p) { return GetDuration(p); }
// 1600000 bytes read give 100000, and the splitter's factor of 160000000 brings that to
// 16000000000000, the duration units for the same bytes. The division drops up to 15 bytes.
STDMETHODIMP CUrvoSourcePin::GetCurrentPosition(LONGLONG *p) {
  if (!p) return E_POINTER;
  if (!Io()) return VFW_E_NOT_CONNECTED;
  *p = LONGLONG(__int128(m_pSource->LastReadEnd()) * UNITS / SOURCE_POSITION_FACTOR);
  return S_OK;
}
STDMETHODIMP CUrvoSourcePin::ConvertTimeFormat(LONGLONG *pTarget, const GUID *pTargetFormat, LONGLONG Source,
                                               const GUID *pSourceFormat) {
  if (!pTarget) return E_POINTER;
  auto ours = [](const GUID *g) { return !g || *g == TIME_FORMAT_MEDIA_TIME; };
  if (!ours(pTargetFormat) || !ours(pSourceFormat)) return E_INVALIDARG;
  *pTarget = Source;
  return S_OK;
}
STDMETHODIMP CUrvoSourcePin::SetPositions(LONGLONG *pCurrent, DWORD dwCurrentFlags, LONGLONG *, DWORD) {
  if ((dwCurrentFlags & AM_SEEKING_PositioningBitsMask) == AM_SEEKING_AbsolutePositioning) {
    if (!pCurrent) return E_POINTER;
    m_llStartPos = *pCurrent;
  }
  return S_OK;
}
STDMETHODIMP CUrvoSourcePin::GetPositions(LONGLONG *pCurrent, LONGLONG *pStop) {
  HRESULT hr = S_OK;
  if (pCurrent) hr = GetCurrentPosition(pCurrent);
  // The stop is filled only if the current position did not fail; either pointer may be null.
  if (SUCCEEDED(hr) && pStop) hr = GetDuration(pStop);
  return hr;
}
STDMETHODIMP CUrvoSourcePin::GetAvailable(LONGLONG *pEarliest, LONGLONG *pLatest) {
  if (pEarliest) *pEarliest = 0;
  return pLatest ? GetDuration(pLatest) : S_OK;
}
STDMETHODIMP CUrvoSourcePin::SetRate(double dRate) {
  // Zero and reverse rates are refused. An accepted rate is kept for GetRate; reading does not
  // change with it.
  if (dRate <= 0) return E_INVALIDARG;
  m_dSeekRate = dRate;
  return S_OK;
}
STDMETHODIMP CUrvoSourcePin::GetRate(double *p) {
  if (!p) return E_POINTER;
  *p = m_dSeekRate;
  return S_OK;
}
STDMETHODIMP CUrvoSourcePin::GetPreroll(LONGLONG *p) {
  if (!p) return E_POINTER;
  *p = 0;
  return S_OK;
}
