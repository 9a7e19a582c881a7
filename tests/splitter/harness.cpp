/*
 * Serves a recording to the splitter through a pull source pin, keeps what reaches the sinks, and
 * works out separately what should have reached them. The source pin hands reads to its filter's
 * Io() and takes length and position from Log(); both are null until one of the filter's Load
 * calls has run, so loading comes before connecting. The sink pin copies samples into its filter
 * under m_lock and signals m_cv, which the test thread waits on. Expect walks the same bytes with
 * an audio and a video clock, moving the audio clock over a group before timing that group's
 * pictures.
 */
#include "tests/splitter/harness.h"

#include <cstdlib>
#include <span>

#include "framework/debug.h"

#include "demux/endian.h"
#include "tools/common/scan.h"

namespace splittest {

// ------------------------------------------------------------------ source

CTestSourcePin::CTestSourcePin(CTestSource *pFilter, CCritSec *pLock, HRESULT *phr)
    : CBasePin(L"test source pin", pFilter, pLock, phr, L"Output", PINDIR_OUTPUT), m_pSource(pFilter) {}

STDMETHODIMP CTestSourcePin::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IAsyncReader) return GetInterface(static_cast<IAsyncReader *>(this), ppv);
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking *>(this), ppv);
  return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CTestSourcePin::CheckMediaType(const CMediaType *pmt) {
  return *pmt->Type() == MEDIATYPE_Stream && *pmt->Subtype() == MEDIASUBTYPE_Urvo ? S_OK : S_FALSE;
}

HRESULT CTestSourcePin::GetMediaType(int iPosition, CMediaType *pmt) {
  if (iPosition < 0) return E_INVALIDARG;
  if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
  pmt->SetType(&MEDIATYPE_Stream);
  pmt->SetSubtype(&MEDIASUBTYPE_Urvo);
  pmt->SetFormatType(&FORMAT_UrvoHeader);
  // The recording's file header travels as the format block, so the other pin gets it at
  // connection. Stream position 0 is therefore the first byte after the header.
  pmt->SetFormat(m_pSource->HeaderBytes(), StreamFileHeader::kSize);
  return S_OK;
}

STDMETHODIMP CTestSourcePin::RequestAllocator(IMemAllocator *pPreferred, ALLOCATOR_PROPERTIES *pProps,
                                              IMemAllocator **ppActual) {
  if (!pProps || !ppActual) return E_POINTER;
  *ppActual = nullptr;
  IMemAllocator *pAlloc = pPreferred;
  if (pAlloc) {
    // Either branch leaves one reference held here. It passes to the caller on success and is
    // released when SetProperties fails.
    pAlloc->AddRef();
  } else {
    HRESULT hr = S_OK;
    auto *pMem = new CMemAllocator(L"test source allocator", nullptr, &hr);
    pMem->QueryInterface(IID_IMemAllocator, reinterpret_cast<void **>(&pAlloc));
  }
  ALLOCATOR_PROPERTIES request = *pProps, actual = {};
  // Raises a smaller alignment to the one the reader works with, and leaves a larger one as asked.
  if (request.cbAlign < m_pSource->Io()->Alignment()) request.cbAlign = m_pSource->Io()->Alignment();
  HRESULT hr = pAlloc->SetProperties(&request, &actual);
  if (FAILED(hr)) {
    pAlloc->Release();
    return hr;
  }
  *ppActual = pAlloc;
  return S_OK;
}

STDMETHODIMP CTestSourcePin::Request(IMediaSample *pSample, DWORD_PTR dwUser) {
  return m_pSource->Io()->Request(pSample, dwUser);
}
STDMETHODIMP CTestSourcePin::WaitForNext(DWORD dwTimeout, IMediaSample **ppSample, DWORD_PTR *pdwUser) {
  return m_pSource->Io()->WaitForNext(dwTimeout, ppSample, pdwUser);
}
STDMETHODIMP CTestSourcePin::SyncReadAligned(IMediaSample *pSample) { return m_pSource->Io()->SyncReadAligned(pSample); }
STDMETHODIMP CTestSourcePin::SyncRead(LONGLONG llPosition, LONG lLength, BYTE *pBuffer) {
  return m_pSource->Io()->SyncRead(llPosition, lLength, pBuffer);
}
STDMETHODIMP CTestSourcePin::Length(LONGLONG *pTotal, LONGLONG *pAvailable) {
  if (!pTotal || !pAvailable) return E_POINTER;
  *pTotal = *pAvailable = m_pSource->Log()->TotalLength();
  return S_OK;
}
STDMETHODIMP CTestSourcePin::BeginFlush() { return m_pSource->Io()->BeginFlush(); }
STDMETHODIMP CTestSourcePin::EndFlush() { return m_pSource->Io()->EndFlush(); }

STDMETHODIMP CTestSourcePin::GetCapabilities(DWORD *p) {
  if (!p) return E_POINTER;
  *p = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanGetDuration | AM_SEEKING_CanGetCurrentPos;
  return S_OK;
}
STDMETHODIMP CTestSourcePin::CheckCapabilities(DWORD *p) {
  if (!p) return E_POINTER;
  return S_OK;
}
STDMETHODIMP CTestSourcePin::GetDuration(LONGLONG *p) {
  if (!p) return E_POINTER;
  // Each byte counts as one second of UNITS, so 16384 bytes give 163840000000. The product passes
  // 64 bits at about 922 GB, hence the wide type and the cap.
  const __int128 llWide = __int128(m_pSource->Log()->TotalLength()) * UNITS;
  *p = llWide > INT64_MAX ? INT64_MAX : LONGLONG(llWide);
  return S_OK;
}
// In units of 16 bytes: the splitter scales it back by 160000000.
STDMETHODIMP CTestSourcePin::GetCurrentPosition(LONGLONG *p) {
  // A position set by the test is reported as it stands. Otherwise the end of the last logged read
  // is divided, so 32768 gives 2048.
  if (!p) return E_POINTER;
  *p = m_pSource->currentPosition.value_or(m_pSource->Log()->LastEnd() / 16);
  return S_OK;
}

// -------------------------------------------------------------------- sink

CTestSinkPin::CTestSinkPin(CTestSink *pFilter, CCritSec *pLock, HRESULT *phr, const GUID &major)
    : CBaseInputPin(L"test sink pin", pFilter, pLock, phr, L"In"), m_pSink(pFilter), m_major(major) {}

HRESULT CTestSinkPin::CheckMediaType(const CMediaType *pmt) {
  return *pmt->Type() == m_major && *pmt->Subtype() == MEDIASUBTYPE_Urvo ? S_OK : S_FALSE;
}

STDMETHODIMP CTestSinkPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES *pProps) {
  if (!pProps) return E_POINTER;
  std::lock_guard<std::mutex> g(m_pSink->m_lock);
  // Zero buffers means the test asked for nothing, and upstream is told that the pin has no
  // requirements.
  if (m_pSink->m_requirements.cBuffers == 0) return E_NOTIMPL;
  *pProps = m_pSink->m_requirements;
  return S_OK;
}

STDMETHODIMP CTestSinkPin::Receive(IMediaSample *pSample) {
  // The base class decides first whether the pin may take the sample. Any answer but S_OK goes
  // back upstream and nothing is recorded.
  HRESULT hr = CBaseInputPin::Receive(pSample);
  if (hr != S_OK) return hr;
  Received r;
  BYTE *p = nullptr;
  pSample->GetPointer(&p);
  // The bytes are copied because the sample's buffer returns to the allocator for reuse after
  // delivery.
  r.bytes.assign(p, p + pSample->GetActualDataLength());
  r.timed = pSample->GetTime(&r.start, &r.stop) == S_OK;
  std::unique_lock<std::mutex> g(m_pSink->m_lock);
  if (m_pSink->m_bBlockNext) {
    // Held like a renderer waiting for its clock, until a flush.
    m_pSink->m_bBlockNext = false;
    // Lets a test see that the delivery is held. The wait gives up m_lock, so BeginFlush can set
    // the flag that ends it. The held sample is dropped, and S_FALSE tells upstream to stop
    // sending.
    m_pSink->m_bBlocked = true;
    m_pSink->m_cv.notify_all();
    m_pSink->m_cv.wait(g, [&] { return m_pSink->m_bFlushing; });
    m_pSink->m_bBlocked = false;
    return S_FALSE;
  }
  r.segment = m_pSink->m_nSegment;
  m_pSink->m_received.push_back(std::move(r));
  m_pSink->m_cv.notify_all();
  return S_OK;
}

STDMETHODIMP CTestSinkPin::EndOfStream() {
  std::lock_guard<std::mutex> g(m_pSink->m_lock);
  ++m_pSink->m_nEndOfStream;
  m_pSink->m_cv.notify_all();
  return S_OK;
}

STDMETHODIMP CTestSinkPin::BeginFlush() {
  // The base starts refusing samples before the held Receive is woken, so none slips in between.
  CBaseInputPin::BeginFlush();
  std::lock_guard<std::mutex> g(m_pSink->m_lock);
  ++m_pSink->m_nBeginFlush;
  m_pSink->m_bFlushing = true;
  m_pSink->m_cv.notify_all();
  return S_OK;
}

STDMETHODIMP CTestSinkPin::EndFlush() {
  CBaseInputPin::EndFlush();
  std::lock_guard<std::mutex> g(m_pSink->m_lock);
  ++m_pSink->m_nEndFlush;
  // Samples recorded from here on carry the next number: 0 before any flush, 1 after the first.
  ++m_pSink->m_nSegment;
  m_pSink->m_bFlushing = false;
  m_pSink->m_cv.notify_all();
  return S_OK;
}

// ---------------------------------------------------------------- expected

std::vector<GroupInfo> GroupsOf(const Bytes &file) {
  const StreamFileHeader header = StreamFileHeader::Load(file.data());
  const urvo::tools::ScanReport report = urvo::tools::ScanRecording(std::span<const uint8_t>(file), header, false);
  std::vector<GroupInfo> groups;
  // The scan counts offsets from the start of the file; taking off the header makes them stream
  // offsets.
  for (const auto &g : report.groups)
    groups.push_back({g.offset - StreamFileHeader::kSize, g.length, g.key, g.pictures, g.audio_blocks});
  return groups;
}

ExpectedOutput Expect(const Bytes &file, size_t first, LONG cheatSize, const LiveLevelFn &level) {
  const StreamFileHeader header = StreamFileHeader::Load(file.data());
  const REFERENCE_TIME B = 400000;
  ExpectedOutput out;
  REFERENCE_TIME rtVideo = 0, rtAudio = 0;
  bool manyAudio = false;
  if (cheatSize > 0) {
    Bytes cheat(16 + size_t(cheatSize), 0x0F);
    StoreLE32(cheat.data(), 4098);
    std::fill(cheat.begin() + 4, cheat.begin() + 16, BYTE(0));
    out.audio.push_back({cheat, true, 0, B});
    // The cheat block is timed for one B, but the clock moves on by five, so the first real block
    // starts at 2000000.
    rtAudio = 5 * B;
  }
  const std::vector<GroupInfo> groups = GroupsOf(file);
  const bool net = bool(level);
  const LONGLONG buffers = CLiveLayout::ReaderLength(LONGLONG(file.size() - StreamFileHeader::kSize)) / LIVE_BUFFER_SIZE;
  for (size_t gi = first; gi < groups.size(); ++gi) {
    // The group's last byte picks the buffer. Without the -1, a group ending exactly on a payload
    // boundary would be counted in the next buffer. Buffer 0 has a fixed level and never asks the
    // callback.
    const LONGLONG buffer = LONGLONG(groups[gi].offset + groups[gi].length - 1) / LIVE_PAYLOAD_SIZE;
    const DWORD netLevel = !net ? 0 : buffer == 0 ? LIVE_FIRST_LEVEL : level(buffer, buffers);
    const BYTE *g = file.data() + StreamFileHeader::kSize + groups[gi].offset;
    const GroupHeader gh = GroupHeader::Load(g);
    Bytes video;
    std::vector<Bytes> audio;
    const BYTE *p = g + GroupHeader::kSize;
    for (DWORD k = 0; k < gh.PacketCount(); ++k) {
      const PacketHeader ph = PacketHeader::Load(p);
      // dwBlockSize leaves out the packet header. Video packets keep theirs and are joined into
      // one run; each audio packet swaps its own for 16 bytes holding the type and zeros.
      const size_t n = PacketHeader::kSize + ph.dwBlockSize;
      if (ph.wPacketType >= PACKET_VIDEO_FIRST) {
        video.insert(video.end(), p, p + n);
      } else {
        Bytes a(16, 0);
        StoreLE32(a.data(), ph.wPacketType);
        a.insert(a.end(), p + PacketHeader::kSize, p + n);
        audio.push_back(std::move(a));
      }
      p += n;
    }
    // A group without audio keeps the verdict of the last group that had some.
    if (!audio.empty()) manyAudio = audio.size() >= 4;
    for (const Bytes &a : audio) {
      // In net play at a level of 51200 or less a block lasts 500000 instead of 400000, and the
      // next block starts at that later stop.
      const REFERENCE_TIME stop = rtAudio + B + (net && netLevel <= 51200 ? 100000 : 0);
      out.audio.push_back({a, true, rtAudio, stop});
      rtAudio = stop;
    }
    const int pictures = groups[gi].pictures;
    // The code is 4096 plus the pictures per second, so it must be above 4096: 4121 gives 400000.
    // The division drops any fraction.
    const REFERENCE_TIME duration = REFERENCE_TIME(10000000u / (gh.dwFrameRateCode - 4096u));
    for (int k = 1; k <= pictures; ++k) {
      Bytes s(VideoSampleHeader::kSize);
      // Every picture repeats the group's whole video data; only the second word, counting from 1,
      // tells the samples apart.
      const DWORD words[8] = {DWORD(pictures),     DWORD(k),           gh.dwGroupType,           gh.dwQuantValue1,
                              gh.dwQuantValue2,    gh.dwQuantValue3,   gh.dwFrameRateCode - 4096, 1};
      for (int w = 0; w < 8; ++w) StoreLE32(s.data() + 4 * w, words[w]);
      s.insert(s.end(), video.begin(), video.end());
      REFERENCE_TIME correction = 0;
      if (header.wStreamType == STREAM_BOTH && rtAudio != 0) {
        // Pulls the video clock towards the audio clock by 10 ms a picture. With audio at 3600000
        // and video at 0, a 400000 picture is stretched to 500000; the gap is then 3100000 and the
        // next picture is left alone.
        if (rtVideo - rtAudio > 1600000)
          correction = -100000;
        else if (rtAudio - rtVideo > 3200000)
          correction = 100000;
      } else if (net && (rtAudio == 0 || header.wStreamType == STREAM_VIDEO)) {
        // With no audio clock to follow, the fill level sets the pace: a 400000 picture lasts
        // 500000 at 10240 or less and 300000 at 512000 or more.
        if (netLevel <= 10240)
          correction = 100000;
        else if (netLevel >= 512000)
          correction = -100000;
      }
      const REFERENCE_TIME stop = rtVideo + duration + correction;
      // Untimed pictures carry zeros, yet rtVideo still advances, so later timed ones start where
      // they would have.
      const bool timed = !(manyAudio && header.wStreamType == STREAM_BOTH);
      out.video.push_back({s, timed, timed ? rtVideo : 0, timed ? stop : 0});
      rtVideo = stop;
    }
  }
  return out;
}

}  // namespace splittest

namespace {
// URVO_DEBUG=1 shows the filters' debug lines while the tests run.
const bool g_bDebugToStderr = [] {
  // Runs during static initialisation, before any test. Only the variable's presence counts, so
  // URVO_DEBUG=0 also turns the lines on.
  if (std::getenv("URVO_DEBUG")) SetDebugOutputToStderr();
  return true;
}();
}  // namespace
