#include "io/asyncio.h"

#include <chrono>

CAsyncIo::CAsyncIo(CReadTarget *pTarget) : m_pTarget(pTarget) { m_Worker = std::thread([this] { WorkerLoop(); }); }

CAsyncIo::~CAsyncIo() {
  {
    std::lock_guard lock(m_lock);
    m_bExit = true;
    // A read waiting for bytes would hold the join. Only a read in
    // progress is told: the target is alive while it is being read, and
    // may be gone already when nothing reads.
    if (m_nReading) m_pTarget->Interrupt(TRUE);
  }
  m_cvWork.notify_all();
  m_Worker.join();
  // Nobody collected these: give the samples back to their allocators.
  for (CRequest &r : m_Work) r.m_pSample->Release();
  for (CRequest &r : m_Done) r.m_pSample->Release();
}

void CAsyncIo::SetAlignment(LONG lAlign) {
  std::lock_guard lock(m_lock);
  m_lAlign = lAlign > 0 ? lAlign : 1;
}

LONG CAsyncIo::Alignment() const {
  std::lock_guard lock(m_lock);
  return m_lAlign;
}

HRESULT CAsyncIo::CheckRequest(IMediaSample *pSample, LONGLONG *pllPos, LONG *plLength, BYTE **ppBuffer) const {
  if (!pSample) return E_POINTER;
  REFERENCE_TIME tStart = 0, tStop = 0;
  HRESULT hr = pSample->GetTime(&tStart, &tStop);
  if (FAILED(hr)) return hr;
  if (tStart < 0 || tStop < tStart) return E_INVALIDARG;
  const LONGLONG llPos = tStart / UNITS;
  const LONGLONG llLength = tStop / UNITS - llPos;
  if (llLength > pSample->GetSize()) return E_INVALIDARG;
  BYTE *pBuffer = nullptr;
  hr = pSample->GetPointer(&pBuffer);
  if (FAILED(hr)) return hr;
  const LONG lAlign = Alignment();
  if (llPos % lAlign || llLength % lAlign || reinterpret_cast<uintptr_t>(pBuffer) % uintptr_t(lAlign))
    return VFW_E_BADALIGN;
  if (llPos >= m_pTarget->TotalLength()) return HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
  *pllPos = llPos;
  *plLength = LONG(llLength);
  *ppBuffer = pBuffer;
  return S_OK;
}

HRESULT CAsyncIo::ReadWhole(LONGLONG llPos, LONG lLength, BYTE *pBuffer, LONG *pcbRead) {
  const LONGLONG llTotal = m_pTarget->TotalLength();
  LONG cb = llPos + lLength > llTotal ? LONG(llTotal - llPos) : lLength;
  LONG cbRead = 0;
  HRESULT hr = cb > 0 ? m_pTarget->ReadAt(llPos, cb, pBuffer, &cbRead) : S_OK;
  *pcbRead = cbRead;
  if (FAILED(hr)) return hr;
  return cbRead == lLength ? S_OK : S_FALSE;
}

HRESULT CAsyncIo::Request(IMediaSample *pSample, DWORD_PTR dwUser) {
  CRequest r;
  HRESULT hr = CheckRequest(pSample, &r.m_llPos, &r.m_lLength, &r.m_pBuffer);
  if (FAILED(hr)) return hr;
  r.m_pSample = pSample;
  r.m_dwUser = dwUser;
  {
    std::lock_guard lock(m_lock);
    if (m_bFlushing) return VFW_E_WRONG_STATE;
    // The caller's reference travels with the request and comes back
    // through WaitForNext; the queue adds none of its own.
    m_Work.push_back(r);
  }
  m_cvWork.notify_one();
  return S_OK;
}

void CAsyncIo::WorkerLoop() {
  std::unique_lock lock(m_lock);
  for (;;) {
    // One read at a time, as the targets expect: a request the waiting
    // caller is reading itself keeps the worker off the next one.
    m_cvWork.wait(lock, [this] { return m_bExit || (!m_Work.empty() && !m_bFlushing && m_nReading == 0); });
    if (m_bExit) return;
    m_Done.push_back(ReadOldest(lock));
    m_cvDone.notify_all();
  }
}

CAsyncIo::CRequest CAsyncIo::ReadOldest(std::unique_lock<std::mutex> &lock) {
  CRequest r = m_Work.front();
  m_Work.pop_front();
  ++m_nReading;
  lock.unlock();
  LONG cbRead = 0;
  r.m_hr = ReadWhole(r.m_llPos, r.m_lLength, r.m_pBuffer, &cbRead);
  r.m_pSample->SetActualDataLength(cbRead);
  lock.lock();
  --m_nReading;
  return r;
}

HRESULT CAsyncIo::ReadInPlace(std::unique_lock<std::mutex> &lock, IMediaSample **ppSample, DWORD_PTR *pdwUser) {
  CRequest r = ReadOldest(lock);
  // A flush that began meanwhile waits for this read like one of the
  // worker's; the worker may take the next request now.
  m_cvDone.notify_all();
  m_cvWork.notify_one();
  *ppSample = r.m_pSample;
  if (pdwUser) *pdwUser = r.m_dwUser;
  return r.m_hr;
}

HRESULT CAsyncIo::WaitForNext(DWORD dwTimeout, IMediaSample **ppSample, DWORD_PTR *pdwUser) {
  if (!ppSample) return E_POINTER;
  *ppSample = nullptr;
  if (pdwUser) *pdwUser = 0;
  std::unique_lock lock(m_lock);
  // Nothing finished and nothing being read: the worker has not been
  // scheduled yet. The oldest request is then the next to come back, so
  // the caller reads it itself rather than waiting for a thread to wake
  // (a parser that hands most buffers on at once would otherwise wait on
  // every one). Only an unbounded wait may do this: a read of a growing
  // file can wait for bytes, and only BeginFlush ends that wait.
  if (dwTimeout == INFINITE && m_Done.empty() && m_nReading == 0 && !m_bFlushing && !m_Work.empty())
    return ReadInPlace(lock, ppSample, pdwUser);
  auto ready = [this] { return !m_Done.empty() || m_bFlushing; };
  if (dwTimeout == INFINITE) {
    m_cvDone.wait(lock, ready);
  } else if (!m_cvDone.wait_for(lock, std::chrono::milliseconds(dwTimeout), ready)) {
    return VFW_E_TIMEOUT;
  }
  if (m_Done.empty()) return VFW_E_WRONG_STATE;  // flushing, nothing left to hand back
  CRequest r = m_Done.front();
  m_Done.pop_front();
  *ppSample = r.m_pSample;  // the reference the request brought goes back
  if (pdwUser) *pdwUser = r.m_dwUser;
  return r.m_hr;
}

HRESULT CAsyncIo::SyncReadAligned(IMediaSample *pSample) {
  LONGLONG llPos = 0;
  LONG lLength = 0;
  BYTE *pBuffer = nullptr;
  HRESULT hr = CheckRequest(pSample, &llPos, &lLength, &pBuffer);
  if (FAILED(hr)) return hr;
  LONG cbRead = 0;
  hr = ReadWhole(llPos, lLength, pBuffer, &cbRead);
  pSample->SetActualDataLength(cbRead);
  return hr;
}

HRESULT CAsyncIo::SyncRead(LONGLONG llPosition, LONG lLength, BYTE *pBuffer) {
  if (!pBuffer && lLength) return E_POINTER;
  if (llPosition < 0 || lLength < 0) return E_INVALIDARG;
  if (llPosition >= m_pTarget->TotalLength() && lLength > 0) return HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
  LONG cbRead = 0;
  return ReadWhole(llPosition, lLength, pBuffer, &cbRead);
}

HRESULT CAsyncIo::BeginFlush() {
  std::unique_lock lock(m_lock);
  m_bFlushing = true;
  m_cvDone.notify_all();  // a waiter is released at once
  // So is a read that waits for a growing file (the target takes no lock
  // of ours, so it is told under it).
  m_pTarget->Interrupt(TRUE);
  // The read in progress finishes normally and comes back first; the
  // worker starts no other while flushing, so the queued ones follow it
  // cancelled, in the order they were requested. All are on the done list
  // when BeginFlush returns, so a caller can collect everything it queued.
  m_cvDone.wait(lock, [this] { return m_nReading == 0; });
  while (!m_Work.empty()) {
    CRequest r = m_Work.front();
    m_Work.pop_front();
    r.m_hr = VFW_E_WRONG_STATE;
    r.m_pSample->SetActualDataLength(0);
    m_Done.push_back(r);
  }
  m_cvDone.notify_all();
  return S_OK;
}

HRESULT CAsyncIo::EndFlush() {
  std::lock_guard lock(m_lock);
  m_bFlushing = false;
  m_pTarget->Interrupt(FALSE);
  return S_OK;
}
