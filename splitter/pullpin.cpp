// The pull reader and its thread. Times follow the reader's convention:
// byte positions times 10000000.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <mutex>

#include "framework/debug.h"
#include "splitter/splitter.h"

namespace {

// condition_variable_any wants lock()/unlock(); the critical section has
// the platform's spelling.
class CCritSecLockable {
 public:
  explicit CCritSecLockable(CCritSec *pLock) : m_pLock(pLock) {}
  void lock() { m_pLock->Lock(); }
  void unlock() { m_pLock->Unlock(); }

 private:
  CCritSec *m_pLock;
};

// An alignment of 0 means "no constraint"; rounding by it must not divide by 0.
LONGLONG AlignOf(const ALLOCATOR_PROPERTIES &props) { return props.cbAlign > 1 ? props.cbAlign : 1; }

// Reader times are byte positions x 10000000, so the last byte a 64-bit
// time can name is about 859 GiB in; a longer stream is read up to there
// (a whole multiple of 64 KiB, so that any alignment rounds within it).
constexpr LONGLONG MAX_READER_BYTES = (INT64_MAX / UNITS) & ~LONGLONG(0xFFFF);

REFERENCE_TIME ReaderTime(LONGLONG llBytes) {
  if (llBytes < 0) return 0;
  return (llBytes < MAX_READER_BYTES ? llBytes : MAX_READER_BYTES) * UNITS;
}

}  // namespace

CMyPullPin::CMyPullPin() = default;

// The subclass has disconnected already, while its callbacks still
// existed, so the thread is gone; only references can be left here.
CMyPullPin::~CMyPullPin() {
  if (m_pReader) m_pReader->Release();
  if (m_pAlloc) m_pAlloc->Release();
}

HRESULT CMyPullPin::Connect(IUnknown *pUnk, IMemAllocator *pAlloc) {
  CAutoLock lock(&m_csAccess);
  if (m_pReader) return VFW_E_ALREADY_CONNECTED;
  if (!pUnk) return E_POINTER;
  HRESULT hr = pUnk->QueryInterface(IID_IAsyncReader, reinterpret_cast<void **>(&m_pReader));
  if (FAILED(hr)) {
    m_pReader = nullptr;
    return hr;
  }
  hr = DecideAllocator(pAlloc, nullptr);
  if (FAILED(hr)) {
    Disconnect();
    return hr;
  }
  LONGLONG llTotal = 0, llAvailable = 0;
  hr = m_pReader->Length(&llTotal, &llAvailable);
  if (FAILED(hr)) {
    Disconnect();
    return hr;
  }
  m_tDuration = ReaderTime(llTotal);
  m_tStop = m_tDuration;
  m_tStart = 0;
  return S_OK;
}

HRESULT CMyPullPin::Disconnect() {
  CAutoLock lock(&m_csAccess);
  StopThread();
  if (m_pReader) {
    m_pReader->Release();
    m_pReader = nullptr;
  }
  if (m_pAlloc) {
    m_pAlloc->Release();
    m_pAlloc = nullptr;
  }
  return S_OK;
}

HRESULT CMyPullPin::DecideAllocator(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pProps) {
  ALLOCATOR_PROPERTIES request = {};
  if (!pProps) {
    request.cBuffers = 2;
    request.cbBuffer = 16384;
    request.cbAlign = 0;
    request.cbPrefix = 0;
    pProps = &request;
  }
  if (!m_pReader) return E_UNEXPECTED;
  if (m_pAlloc) {
    m_pAlloc->Release();
    m_pAlloc = nullptr;
  }
  HRESULT hr = m_pReader->RequestAllocator(pAlloc, pProps, &m_pAlloc);
  if (FAILED(hr)) m_pAlloc = nullptr;
  return hr;
}

HRESULT CMyPullPin::StartThread() {
  OutputDebugStringA("Start thread ....");
  CAutoLock lock(&m_csThread);
  if (!m_pAlloc || !m_pReader) return E_UNEXPECTED;
  if (m_hThread) return S_OK;
  OutputDebugStringA("commit alloc");
  HRESULT hr = m_pAlloc->Commit();
  if (FAILED(hr)) return hr;
  m_hThread = CreateThread(nullptr, 0, &CMyPullPin::ThreadEntry, this, 0, nullptr);
  if (!m_hThread) {
    m_pAlloc->Decommit();
    return E_FAIL;
  }
  OutputDebugStringA("Start thread OK.");
  return S_OK;
}

HRESULT CMyPullPin::StopThread() {
  OutputDebugStringA("Stopping Thread.");
  CAutoLock lock(&m_csThread);
  if (!m_hThread) return S_OK;
  {
    CAutoLock flag(&m_csStopFlag);
    m_bStopRequested = 1;
  }
  m_cvStopFlag.notify_all();
  // Releases a thread blocked in a downstream delivery, and one waiting
  // for a read (of a file that is still growing, say).
  BeginFlush();
  if (m_pReader) m_pReader->BeginFlush();
  OutputDebugStringA("wait thread to terminate ...");
  WaitForSingleObject(m_hThread, INFINITE);
  OutputDebugStringA("wait return.");
  CloseHandle(m_hThread);
  m_hThread = nullptr;
  {
    CAutoLock flag(&m_csStopFlag);
    m_bStopRequested = 0;
  }
  if (m_pReader) m_pReader->EndFlush();
  EndFlush();
  if (m_pAlloc) m_pAlloc->Decommit();
  OutputDebugStringA("Stop thread OK.");
  return S_OK;
}

HRESULT CMyPullPin::Seek(REFERENCE_TIME tPosition, REFERENCE_TIME tDuration) {
  CAutoLock access(&m_csAccess);
  OutputDebugStringA("Get Access Lock");
  CAutoLock thread(&m_csThread);
  OutputDebugStringA("Get thread Lock");
  if (tDuration == 0) return S_OK;
  // Whole percent of the stream, on a 4-byte boundary. The products are
  // formed wide so that no position a caller passes can overflow them.
  // A reader whose length is an estimate (a file that grows) is sought in
  // the bytes it has now, as its duration counts them.
  REFERENCE_TIME tLength = m_tStop;
  LONGLONG llTotal = 0, llAvailable = 0;
  if (m_pReader && m_pReader->Length(&llTotal, &llAvailable) == VFW_S_ESTIMATED && llAvailable >= 0)
    tLength = std::min(m_tStop, ReaderTime(llAvailable));
  const __int128 llPercent = __int128(tPosition) * 100 / tDuration;
  const __int128 t = llPercent * tLength / 100;
  __int128 llWide = t / UNITS;
  if (llWide < 0) llWide = 0;
  const __int128 llMax = INT64_MAX / UNITS;
  if (llWide > llMax) llWide = llMax;
  LONGLONG llBytes = LONGLONG(llWide);
  llBytes -= llBytes % 4;
  RestartAt(llBytes);
  return S_OK;
}

HRESULT CMyPullPin::SeekToByte(LONGLONG llByte) {
  CAutoLock access(&m_csAccess);
  CAutoLock thread(&m_csThread);
  if (!m_pReader) return VFW_E_NOT_CONNECTED;
  // A growing file is sought in the bytes it has now.
  LONGLONG llTotal = 0, llAvailable = 0;
  const HRESULT hr = m_pReader->Length(&llTotal, &llAvailable);
  if (FAILED(hr)) return hr;
  const LONGLONG llEnd = hr == VFW_S_ESTIMATED && llAvailable >= 0 ? llAvailable : llTotal;
  if (llByte < 0 || llByte > llEnd || llByte > MAX_READER_BYTES) return E_INVALIDARG;
  RestartAt(llByte);
  return S_OK;
}

// Under m_csAccess and m_csThread: a running thread is stopped (which
// flushes downstream) and started again from the byte.
void CMyPullPin::RestartAt(LONGLONG llByte) {
  const BOOL bHadThread = m_hThread != nullptr;
  if (bHadThread) {
    OutputDebugStringA("Stop Thread first");
    StopThread();
  }
  m_tStart = llByte * UNITS;
  if (bHadThread) {
    OutputDebugStringA("Creaet new Thread");
    StartThread();
  }
  OutputDebugStringA("CMyPullPin::Seek finished!");
}

void CMyPullPin::AllowDelivery(BOOL bAllow) {
  {
    CAutoLock flag(&m_csStopFlag);
    m_bDeliveryAllowed = bAllow;
  }
  m_cvStopFlag.notify_all();
}

BOOL CMyPullPin::ThreadExists() {
  CAutoLock lock(&m_csThread);
  return m_hThread != nullptr;
}

REFERENCE_TIME CMyPullPin::StartPosition() {
  CAutoLock lock(&m_csAccess);
  return m_tStart;
}

REFERENCE_TIME CMyPullPin::StopPosition() {
  CAutoLock lock(&m_csAccess);
  return m_tStop;
}

BOOL CMyPullPin::IsStopRequested() {
  CAutoLock flag(&m_csStopFlag);
  return m_bStopRequested != 0;
}

BOOL CMyPullPin::TakeStopRequest() {
  {
    CAutoLock flag(&m_csStopFlag);
    if (!m_bStopRequested) return FALSE;
    m_bStopRequested = 0;
  }
  OutputDebugStringA("Thread was forced stopped .");
  return TRUE;
}

BOOL CMyPullPin::WaitUntilDeliveryAllowed() {
  CCritSecLockable lockable(&m_csStopFlag);
  std::unique_lock<CCritSecLockable> lock(lockable);
  m_cvStopFlag.wait(lock, [this] { return m_bDeliveryAllowed || m_bStopRequested; });
  return !m_bStopRequested;
}

DWORD CMyPullPin::ThreadEntry(LPVOID pv) {
  HRESULT hrCo = CoInitializeEx(nullptr, COINIT_MULTITHREADED | COINIT_DISABLE_OLE1DDE);
  DWORD dwResult = static_cast<CMyPullPin *>(pv)->ThreadProc();
  if (SUCCEEDED(hrCo)) CoUninitialize();
  return dwResult;
}

DWORD CMyPullPin::ThreadProc() {
  int nResult;
  if (WaitUntilDeliveryAllowed()) {
    nResult = Process();
  } else {
    TakeStopRequest();
    nResult = 1;
  }
  if (nResult != 0) {
    // No read may stay outstanding on a sample of our allocator.
    m_pReader->BeginFlush();
    CleanupCancelled();
    m_pReader->EndFlush();
  }
  return 0;
}

int CMyPullPin::Process() {
  if (m_tStop <= m_tStart) {
    EndOfStream();
    return 0;
  }
  OutputDebugStringA("Thread Start ...");
  BOOL bDiscontinuity = TRUE;
  ALLOCATOR_PROPERTIES props = {};
  m_pAlloc->GetProperties(&props);
  const LONGLONG llAlign = AlignOf(props);

  LONGLONG llStartByte = m_tStart / UNITS;
  llStartByte -= llStartByte % llAlign;
  const REFERENCE_TIME tStart = llStartByte * UNITS;
  REFERENCE_TIME tCurrent = tStart;
  StartsAt(llStartByte);
  const REFERENCE_TIME tStop = m_tStop < m_tDuration ? m_tStop : m_tDuration;
  LONGLONG llStopByte = tStop / UNITS;
  llStopByte = (llStopByte + llAlign - 1) / llAlign * llAlign;
  const REFERENCE_TIME tAlignStop = ReaderTime(llStopByte);

  while (tCurrent < tAlignStop) {
    if (TakeStopRequest()) return 1;
    if (props.cBuffers > 1) {
      OutputDebugStringA("Queue a sample");
      HRESULT hr = QueueSample(tCurrent, tAlignStop, TRUE);
      bDiscontinuity = FALSE;
      if (FAILED(hr)) {
        OutputDebugStringA("Thread error 1 stopped .");
        return -1;
      }
    }
    while (tCurrent < tAlignStop) {
      if (TakeStopRequest()) return 1;
      HRESULT hr = QueueSample(tCurrent, tAlignStop, bDiscontinuity);
      bDiscontinuity = FALSE;
      if (FAILED(hr)) {
        OutputDebugStringA("Thread error 2 stopped .");
        return -1;
      }
      hr = CollectAndDeliver(tStart, tStop);
      if (FAILED(hr)) {
        OutputDebugStringA("Thread error 3 stopped .");
        return -1;
      }
      OutputDebugStringA("\n");
    }
    if (props.cBuffers > 1) {
      HRESULT hr = CollectAndDeliver(tStart, tStop);
      if (FAILED(hr)) {
        OutputDebugStringA("Thread error 4 stopped .");
        return -1;
      }
    }
  }
  OutputDebugStringA("Thread normal stopped .");
  if (tStop >= m_tDuration) ReachedStreamEnd();
  EndOfStream();
  return 0;
}

HRESULT CMyPullPin::QueueSample(REFERENCE_TIME &tCurrent, REFERENCE_TIME tAlignStop, BOOL bDiscontinuity) {
  IMediaSample *pSample = nullptr;
  HRESULT hr = m_pAlloc->GetBuffer(&pSample, nullptr, nullptr, 0);
  if (FAILED(hr)) return hr;
  if (!pSample) return E_UNEXPECTED;
  REFERENCE_TIME tEnd = tCurrent + REFERENCE_TIME(pSample->GetSize()) * UNITS;
  if (tEnd > tAlignStop) tEnd = tAlignStop;
  REFERENCE_TIME tSampleStart = tCurrent;
  pSample->SetTime(&tSampleStart, &tEnd);
  tCurrent = tEnd;
  pSample->SetDiscontinuity(bDiscontinuity);
  hr = m_pReader->Request(pSample, 0);
  // Our reference travels with the request: WaitForNext hands it back and
  // delivery (or the cleanup) releases it. A reader need not hold one of
  // its own, so giving ours up here would let the allocator hand the
  // buffer out again while the read is still filling it.
  if (FAILED(hr)) {
    pSample->Release();
    CleanupCancelled();
    OnError(hr);
  }
  return hr;
}

HRESULT CMyPullPin::CollectAndDeliver(REFERENCE_TIME tStart, REFERENCE_TIME tStop) {
  IMediaSample *pSample = nullptr;
  DWORD_PTR dwUser = 0;
  HRESULT hr = m_pReader->WaitForNext(INFINITE, &pSample, &dwUser);
  if (FAILED(hr)) {
    if (pSample) pSample->Release();
  } else if (!pSample) {
    // A success without a sample would leave nothing to deliver and, if
    // taken as done, silently lose a buffer of the stream.
    hr = E_UNEXPECTED;
  } else {
    hr = DeliverSample(pSample, tStart, tStop);
  }
  if (FAILED(hr)) {
    CleanupCancelled();
    OnError(hr);
  }
  return hr;
}

HRESULT CMyPullPin::DeliverSample(IMediaSample *pSample, REFERENCE_TIME tStart, REFERENCE_TIME tStop) {
  REFERENCE_TIME tSampleStart = 0, tSampleEnd = 0;
  pSample->GetTime(&tSampleStart, &tSampleEnd);
  if (tSampleEnd > tStop) tSampleEnd = tStop;
  tSampleStart -= tStart;
  tSampleEnd -= tStart;
  pSample->SetTime(&tSampleStart, &tSampleEnd);
  HRESULT hr = Receive(pSample);
  pSample->Release();
  return hr;
}

void CMyPullPin::CleanupCancelled() {
  for (;;) {
    IMediaSample *pSample = nullptr;
    DWORD_PTR dwUser = 0;
    m_pReader->WaitForNext(0, &pSample, &dwUser);
    if (!pSample) break;
    pSample->Release();
  }
}
