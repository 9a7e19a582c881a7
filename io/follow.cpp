/*
 * Serves reads from a file that may still be growing, by polling its length until the wanted bytes
 * exist. ReadAt does the waiting; Interrupt and End set flags under m_lock and wake it through
 * m_cvInterrupt. Once m_bEnded is set it is not cleared, and both lengths then report
 * m_llFinalLength.
 */
#include "io/follow.h"

#include <chrono>

CFollowTarget::CFollowTarget(CRecordingFile *pFile, DWORD dwStallTimeoutMs)
    : m_pFile(pFile), m_dwStallTimeoutMs(dwStallTimeoutMs) {}

LONGLONG CFollowTarget::TotalLength() const {
  std::lock_guard lock(m_lock);
  return m_bEnded ? m_llFinalLength : FOLLOW_LENGTH_BOUND;
}

LONGLONG CFollowTarget::AvailableLength() const {
  {
    std::lock_guard lock(m_lock);
    if (m_bEnded) return m_llFinalLength;
  }
  const LONGLONG llNow = m_pFile->CurrentStreamLength();
  return llNow < FOLLOW_LENGTH_BOUND ? llNow : FOLLOW_LENGTH_BOUND;
}

BOOL CFollowTarget::HasEnded() const {
  std::lock_guard lock(m_lock);
  return m_bEnded;
}

void CFollowTarget::Interrupt(BOOL bInterrupt) {
  {
    std::lock_guard lock(m_lock);
    m_bInterrupted = bInterrupt;
  }
  m_cvInterrupt.notify_all();
}

void CFollowTarget::End() {
  const LONGLONG llNow = m_pFile->CurrentStreamLength();
  {
    std::lock_guard lock(m_lock);
    // The first ending wins: a final length already handed out must not change.
    if (m_bEnded) return;
    m_bEnded = TRUE;
    m_llFinalLength = llNow < FOLLOW_LENGTH_BOUND ? llNow : FOLLOW_LENGTH_BOUND;
  }
  m_cvInterrupt.notify_all();
}

HRESULT CFollowTarget::ReadAt(LONGLONG llPos, LONG cb, BYTE *p, LONG *pcbRead) {
  *pcbRead = 0;
  if (llPos < 0 || cb < 0) return E_INVALIDARG;
  const LONGLONG llWanted = llPos + cb;
  using Clock = std::chrono::steady_clock;
  const auto stall = std::chrono::milliseconds(m_dwStallTimeoutMs);
  LONGLONG llSeen = -1;
  auto lastGrowth = Clock::now();
  std::unique_lock lock(m_lock);
  for (;;) {
    if (m_bEnded) break;
    // The file is asked for its length without m_lock held, so both flags are tested again
    // afterwards.
    lock.unlock();
    const LONGLONG llNow = m_pFile->CurrentStreamLength();
    lock.lock();
    if (llNow >= llWanted || m_bInterrupted || m_bEnded) break;
    const auto now = Clock::now();
    // llSeen starts at -1, so the first look counts as growth and each read waits a full timeout
    // of its own.
    if (llNow != llSeen) {
      llSeen = llNow;
      lastGrowth = now;
    } else if (now - lastGrowth >= stall) {
      // Nothing came for the whole timeout: the recording is complete.
      m_bEnded = TRUE;
      m_llFinalLength = llNow;
      break;
    }
    m_cvInterrupt.wait_for(lock, std::chrono::milliseconds(kPollMs), [this] { return m_bInterrupted || m_bEnded; });
  }
  lock.unlock();
  // Whatever the file holds of the request now; the file reads short past
  // its end by itself.
  return m_pFile->ReadAt(llPos, cb, p, pcbRead);
}
