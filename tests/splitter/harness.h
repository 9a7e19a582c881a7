// A pull source over a recording (file play or the live buffer layout),
// sinks that keep every sample they receive, and the expected output of a
// recording worked out from its groups.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "demux/records.h"
#include "framework/amfilter.h"
#include "io/asyncio.h"
#include "io/livelayout.h"
#include "io/recording.h"

namespace splittest {

using Bytes = std::vector<BYTE>;

inline std::string DataPath(const std::string &name) { return std::string(URVO_DATA_DIR) + "/" + name; }

inline Bytes ReadFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// ------------------------------------------------------------------ source

// Stream bytes held in memory (for streams the fixtures do not have).
class CMemoryTarget : public CAsyncIo::CReadTarget {
 public:
  explicit CMemoryTarget(Bytes bytes) : m_bytes(std::move(bytes)) {}
  HRESULT ReadAt(LONGLONG llPos, LONG cb, BYTE *p, LONG *pcbRead) override {
    LONGLONG n = 0;
    if (llPos < LONGLONG(m_bytes.size())) n = std::min<LONGLONG>(cb, LONGLONG(m_bytes.size()) - llPos);
    if (n > 0) std::memcpy(p, m_bytes.data() + llPos, size_t(n));
    *pcbRead = LONG(n);
    return S_OK;
  }
  LONGLONG TotalLength() const override { return LONGLONG(m_bytes.size()); }

 private:
  Bytes m_bytes;
};

// Remembers every read's position, for checks of where the reader went.
class CLoggingTarget : public CAsyncIo::CReadTarget {
 public:
  explicit CLoggingTarget(CAsyncIo::CReadTarget *pInner) : m_pInner(pInner) {}
  HRESULT ReadAt(LONGLONG llPos, LONG cb, BYTE *p, LONG *pcbRead) override {
    HRESULT hr = m_pInner->ReadAt(llPos, cb, p, pcbRead);
    std::lock_guard<std::mutex> g(m_lock);
    m_reads.push_back(llPos);
    m_llLastEnd = llPos + *pcbRead;
    return hr;
  }
  LONGLONG TotalLength() const override { return m_pInner->TotalLength(); }
  std::vector<LONGLONG> Reads() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_reads;
  }
  void ClearReads() {
    std::lock_guard<std::mutex> g(m_lock);
    m_reads.clear();
  }
  LONGLONG LastEnd() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_llLastEnd;
  }

 private:
  CAsyncIo::CReadTarget *m_pInner;
  std::mutex m_lock;
  std::vector<LONGLONG> m_reads;
  LONGLONG m_llLastEnd = 0;
};

class CTestSource;

class CTestSourcePin : public CBasePin, public IAsyncReader, public IMediaSeeking {
 public:
  CTestSourcePin(CTestSource *pFilter, CCritSec *pLock, HRESULT *phr);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  HRESULT CheckMediaType(const CMediaType *pmt) override;
  HRESULT GetMediaType(int iPosition, CMediaType *pmt) override;

  STDMETHODIMP RequestAllocator(IMemAllocator *pPreferred, ALLOCATOR_PROPERTIES *pProps,
                                IMemAllocator **ppActual) override;
  STDMETHODIMP Request(IMediaSample *pSample, DWORD_PTR dwUser) override;
  STDMETHODIMP WaitForNext(DWORD dwTimeout, IMediaSample **ppSample, DWORD_PTR *pdwUser) override;
  STDMETHODIMP SyncReadAligned(IMediaSample *pSample) override;
  STDMETHODIMP SyncRead(LONGLONG llPosition, LONG lLength, BYTE *pBuffer) override;
  STDMETHODIMP Length(LONGLONG *pTotal, LONGLONG *pAvailable) override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;

  STDMETHODIMP GetCapabilities(DWORD *p) override;
  STDMETHODIMP CheckCapabilities(DWORD *p) override;
  STDMETHODIMP IsFormatSupported(const GUID *) override { return E_NOTIMPL; }
  STDMETHODIMP QueryPreferredFormat(GUID *) override { return E_NOTIMPL; }
  STDMETHODIMP GetTimeFormat(GUID *) override { return E_NOTIMPL; }
  STDMETHODIMP IsUsingTimeFormat(const GUID *) override { return E_NOTIMPL; }
  STDMETHODIMP SetTimeFormat(const GUID *) override { return E_NOTIMPL; }
  STDMETHODIMP GetDuration(LONGLONG *p) override;
  STDMETHODIMP GetStopPosition(LONGLONG *p) override { return GetDuration(p); }
  STDMETHODIMP GetCurrentPosition(LONGLONG *p) override;
  STDMETHODIMP ConvertTimeFormat(LONGLONG *, const GUID *, LONGLONG, const GUID *) override { return E_NOTIMPL; }
  STDMETHODIMP SetPositions(LONGLONG *, DWORD, LONGLONG *, DWORD) override { return S_OK; }
  STDMETHODIMP GetPositions(LONGLONG *, LONGLONG *) override { return E_NOTIMPL; }
  STDMETHODIMP GetAvailable(LONGLONG *, LONGLONG *) override { return E_NOTIMPL; }
  STDMETHODIMP SetRate(double) override { return E_NOTIMPL; }
  STDMETHODIMP GetRate(double *) override { return E_NOTIMPL; }
  STDMETHODIMP GetPreroll(LONGLONG *) override { return E_NOTIMPL; }

 private:
  CTestSource *m_pSource;
};

// One output pin, "Output", offering the recording's stream type.
class CTestSource : public CBaseFilter {
 public:
  explicit CTestSource(HRESULT *phr) : CBaseFilter(L"test source", nullptr, &m_csFilter, GUID_NULL, phr) {
    m_pPin = std::make_unique<CTestSourcePin>(this, &m_csFilter, phr);
  }
  ~CTestSource() override = default;

  // File play of a fixture.
  bool LoadFile(const std::string &path) {
    std::string reason;
    if (FAILED(m_file.Open(path, &reason))) return false;
    std::memcpy(m_header, m_file.HeaderBytes(), StreamFileHeader::kSize);
    Use(&m_file);
    return true;
  }
  // The same fixture through the live buffer layout.
  bool LoadLive(const std::string &path, LiveLevelFn fnLevel) {
    if (!LoadFile(path)) return false;
    m_pLive = std::make_unique<CLiveLayout>(&m_file, std::move(fnLevel));
    Use(m_pLive.get());
    return true;
  }
  // Any bytes, with a fixture's header.
  bool LoadBytes(const std::string &headerFrom, Bytes bytes) {
    if (!LoadFile(headerFrom)) return false;
    m_pMemory = std::make_unique<CMemoryTarget>(std::move(bytes));
    Use(m_pMemory.get());
    return true;
  }

  // Any target (a sparse one, say), with a fixture's header, read through
  // the log.
  bool LoadTarget(const std::string &headerFrom, CAsyncIo::CReadTarget *pTarget) {
    if (!LoadFile(headerFrom)) return false;
    Use(pTarget);
    return true;
  }
  // What GetCurrentPosition reports instead of the last read's end.
  std::optional<LONGLONG> currentPosition;

  // Reads through another target (which may wrap Log()) from now on.
  void UseTarget(CAsyncIo::CReadTarget *pTarget) {
    m_pIo.reset();
    m_pIo = std::make_unique<CAsyncIo>(pTarget);
  }

  int GetPinCount() override { return 1; }
  CBasePin *GetPin(int n) override { return n == 0 ? m_pPin.get() : nullptr; }
  IPin *Pin() { return m_pPin.get(); }
  CAsyncIo *Io() { return m_pIo.get(); }
  CLoggingTarget *Log() { return m_pLog.get(); }
  const BYTE *HeaderBytes() const { return m_header; }

 private:
  void Use(CAsyncIo::CReadTarget *pTarget) {
    m_pIo.reset();
    m_pLog = std::make_unique<CLoggingTarget>(pTarget);
    m_pIo = std::make_unique<CAsyncIo>(m_pLog.get());
  }

  CCritSec m_csFilter;
  std::unique_ptr<CTestSourcePin> m_pPin;
  CRecordingFile m_file;
  std::unique_ptr<CLiveLayout> m_pLive;
  std::unique_ptr<CMemoryTarget> m_pMemory;
  std::unique_ptr<CLoggingTarget> m_pLog;
  std::unique_ptr<CAsyncIo> m_pIo;
  BYTE m_header[StreamFileHeader::kSize] = {};
};

// -------------------------------------------------------------------- sink

struct Received {
  Bytes bytes;
  bool timed = false;
  REFERENCE_TIME start = 0, stop = 0;
  int segment = 0;  // how many flushes had ended before it came
};

class CTestSink;

class CTestSinkPin : public CBaseInputPin {
 public:
  CTestSinkPin(CTestSink *pFilter, CCritSec *pLock, HRESULT *phr, const GUID &major);

  HRESULT CheckMediaType(const CMediaType *pmt) override;
  STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES *pProps) override;
  STDMETHODIMP Receive(IMediaSample *pSample) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;

 private:
  CTestSink *m_pSink;
  GUID m_major;
};

class CTestSink : public CBaseFilter {
 public:
  CTestSink(HRESULT *phr, const GUID &major) : CBaseFilter(L"test sink", nullptr, &m_csFilter, GUID_NULL, phr) {
    m_pPin = std::make_unique<CTestSinkPin>(this, &m_csFilter, phr, major);
  }
  int GetPinCount() override { return 1; }
  CBasePin *GetPin(int n) override { return n == 0 ? m_pPin.get() : nullptr; }
  CTestSinkPin *Pin() { return m_pPin.get(); }

  // Shared with the pin, under m_lock.
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<Received> m_received;
  int m_nEndOfStream = 0;
  int m_nBeginFlush = 0;
  int m_nEndFlush = 0;
  int m_nSegment = 0;
  bool m_bFlushing = false;
  // Block the next Receive until a flush begins.
  bool m_bBlockNext = false;
  bool m_bBlocked = false;
  // What the pin asks of the upstream allocator (none when cBuffers is 0).
  ALLOCATOR_PROPERTIES m_requirements = {};

  // Bounded waits: false when the time ran out.
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> g(m_lock);
    return m_cv.wait_for(g, timeout, [&] { return pred(); });
  }
  bool WaitForEndOfStream(int n = 1) {
    return WaitFor([&] { return m_nEndOfStream >= n; });
  }
  // At least n samples, or the end of the stream.
  bool WaitForSamples(size_t n) {
    return WaitFor([&] { return m_received.size() >= n || m_nEndOfStream > 0; });
  }
  std::vector<Received> Samples() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_received;
  }
  int EndOfStreams() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_nEndOfStream;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(m_lock);
    m_received.clear();
    m_nEndOfStream = m_nBeginFlush = m_nEndFlush = m_nSegment = 0;
  }

 private:
  CCritSec m_csFilter;
  std::unique_ptr<CTestSinkPin> m_pPin;
};

// ---------------------------------------------------------------- expected

struct ExpectedSample {
  Bytes bytes;
  bool timed;
  REFERENCE_TIME start, stop;
};

struct GroupInfo {
  size_t offset;  // in the stream (after the header)
  size_t length;
  bool key;
  int pictures;
  int audio;
};

// The groups of a recording, as its own walk finds them.
std::vector<GroupInfo> GroupsOf(const Bytes &file);

struct ExpectedOutput {
  std::vector<ExpectedSample> video, audio;
};

// What the splitter delivers for the stream's groups from index `first`
// on, in file play (or net play at a fill level that needs no correction),
// with the clocks at 0 and a cheat audio block of `cheatSize` bytes
// pending (0: none); in file play, or in net play through the live layout
// with these fill levels when `level` is given (a group is timed at the
// level of the buffer that completes it).
ExpectedOutput Expect(const Bytes &file, size_t first, LONG cheatSize, const LiveLevelFn &level = {});

}  // namespace splittest
