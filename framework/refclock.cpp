/*
 * Turns a derived clock's GetPrivateTime into a time that never runs backwards, and signals events
 * and semaphores as their due times arrive. AdviseTime and AdvisePeriodic check their arguments
 * and pass them to AddAdvise, which queues them by due time and starts the advise thread on first
 * use. That thread signals what is due, then sleeps until the next due time, a trigger or exit.
 * m_lock guards the queue, the last time given and the flags. A derived class must call StopThread
 * in its own destructor, while its GetPrivateTime can still be called.
 */
#include "framework/refclock.h"

#include <time.h>

#include <chrono>
#include <new>

namespace {

// The longest the advise thread sleeps without reading the time again.
constexpr REFERENCE_TIME kLongestSleep = 100 * 10000;

}  // namespace

CBaseReferenceClock::CBaseReferenceClock(LPCWSTR pName, LPUNKNOWN pUnk, HRESULT *phr) : CUnknown(pName, pUnk, phr) {}

CBaseReferenceClock::~CBaseReferenceClock() { StopThread(); }

STDMETHODIMP CBaseReferenceClock::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IReferenceClock) return GetInterface(static_cast<IReferenceClock *>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

REFERENCE_TIME CBaseReferenceClock::CurrentTimeLocked(REFERENCE_TIME rtPrivate) {
  // With 500 given last, a private time of 480 still yields 500. m_bGotAny lets the first reading
  // through whatever its value.
  if (!m_bGotAny || rtPrivate > m_rtLastGot) m_rtLastGot = rtPrivate;
  m_bGotAny = true;
  return m_rtLastGot;
}

STDMETHODIMP CBaseReferenceClock::GetTime(REFERENCE_TIME *pTime) {
  if (!pTime) return E_POINTER;
  const REFERENCE_TIME rtPrivate = GetPrivateTime();
  std::lock_guard lock(m_lock);
  const bool bHadAny = m_bGotAny;
  const REFERENCE_TIME rtPrevious = m_rtLastGot;
  *pTime = CurrentTimeLocked(rtPrivate);
  // S_FALSE tells the caller that time has not moved on since the last reading, which the advise
  // thread may have made.
  return bHadAny && *pTime == rtPrevious ? S_FALSE : S_OK;
}

HRESULT CBaseReferenceClock::AddAdvise(REFERENCE_TIME rtDue, REFERENCE_TIME rtPeriod, HANDLE hObject,
                                       DWORD_PTR *pdwCookie) {
  std::lock_guard lock(m_lock);
  if (m_bExit) return E_UNEXPECTED;
  if (!m_Thread.joinable()) {
    try {
      // The new thread cannot pass its first lock until this call returns, so it finds the advise
      // already queued.
      m_Thread = std::thread([this] { AdviseThread(); });
    } catch (...) {
      return E_OUTOFMEMORY;
    }
  }
  const DWORD_PTR dwCookie = m_dwNextCookie++;
  try {
    m_Advises.emplace(rtDue, CAdvise{dwCookie, rtPeriod, hObject});
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  *pdwCookie = dwCookie;
  // The new advise may be due before everything the thread sleeps for.
  m_bTriggered = true;
  m_cvWake.notify_all();
  return S_OK;
}

STDMETHODIMP CBaseReferenceClock::AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                                             DWORD_PTR *pdwAdviseCookie) {
  if (!pdwAdviseCookie) return E_POINTER;
  *pdwAdviseCookie = 0;
  REFERENCE_TIME rtDue = 0;
  // Base 1000 and stream time 500 give a due time of 1500; a sum that overflows is refused.
  if (__builtin_add_overflow(baseTime, streamTime, &rtDue) || rtDue <= 0 || !hEvent) return E_INVALIDARG;
  return AddAdvise(rtDue, 0, reinterpret_cast<HANDLE>(hEvent), pdwAdviseCookie);
}

STDMETHODIMP CBaseReferenceClock::AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME periodTime,
                                                 HSEMAPHORE hSemaphore, DWORD_PTR *pdwAdviseCookie) {
  if (!pdwAdviseCookie) return E_POINTER;
  *pdwAdviseCookie = 0;
  if (startTime <= 0 || periodTime <= 0 || !hSemaphore) return E_INVALIDARG;
  return AddAdvise(startTime, periodTime, reinterpret_cast<HANDLE>(hSemaphore), pdwAdviseCookie);
}

// The queue is ordered by due time, so a cookie takes a linear search. S_FALSE means it is unknown
// or its one-shot advise has already fired.
STDMETHODIMP CBaseReferenceClock::Unadvise(DWORD_PTR dwAdviseCookie) {
  std::lock_guard lock(m_lock);
  for (auto it = m_Advises.begin(); it != m_Advises.end(); ++it) {
    if (it->second.m_dwCookie == dwAdviseCookie) {
      m_Advises.erase(it);
      return S_OK;
    }
  }
  return S_FALSE;
}

size_t CBaseReferenceClock::PendingAdvises() {
  std::lock_guard lock(m_lock);
  return m_Advises.size();
}

void CBaseReferenceClock::TriggerThread() {
  std::lock_guard lock(m_lock);
  m_bTriggered = true;
  m_cvWake.notify_all();
}

void CBaseReferenceClock::StopThread() {
  std::thread thread;
  {
    std::lock_guard lock(m_lock);
    m_bExit = true;
    // Taken out under the lock but joined outside it, since the thread needs m_lock to see
    // m_bExit. A second call finds no thread and does nothing, so both destructors may call this.
    thread.swap(m_Thread);
  }
  m_cvWake.notify_all();
  if (thread.joinable()) thread.join();
}

void CBaseReferenceClock::AdviseThread() {
  for (;;) {
    // Read outside the lock: a derived clock may take locks of its own.
    const REFERENCE_TIME rtPrivate = GetPrivateTime();
    std::unique_lock lock(m_lock);
    if (m_bExit) return;
    const REFERENCE_TIME rtNow = CurrentTimeLocked(rtPrivate);
    // Signalled under the lock, so that once Unadvise has returned its
    // handle is never touched again and the caller may close it.
    while (!m_Advises.empty() && m_Advises.begin()->first <= rtNow) {
      // Reusing the extracted node lets a periodic advise go back in without an allocation and
      // with its cookie unchanged. A one-shot node is freed by the continue.
      auto node = m_Advises.extract(m_Advises.begin());
      CAdvise &advise = node.mapped();
      if (advise.m_rtPeriod == 0) {
        SetEvent(advise.m_hObject);
        continue;
      }
      // Releases once for each period passed: due at 100 with period 30 and the time now 170, it
      // releases for 100, 130 and 160, then waits for 190.
      ReleaseSemaphore(advise.m_hObject, 1, nullptr);
      REFERENCE_TIME rtNext = 0;
      if (__builtin_add_overflow(node.key(), advise.m_rtPeriod, &rtNext)) continue;  // no later period exists
      node.key() = rtNext;
      m_Advises.insert(std::move(node));
    }
    REFERENCE_TIME rtSleep = kLongestSleep;
    if (!m_Advises.empty() && m_Advises.begin()->first - rtNow < rtSleep) rtSleep = m_Advises.begin()->first - rtNow;
    // A trigger may have come after the time was read, so the time is read again before sleeping.
    if (m_bTriggered) {
      m_bTriggered = false;
      continue;
    }
    if (m_Advises.empty()) {
      m_cvWake.wait(lock, [this] { return m_bExit || m_bTriggered; });
    } else {
      // Units are 100 ns, hence the factor; the cap of 1,000,000 units is 100 ms. The cap makes
      // the thread look again at a clock that may not keep pace with the system's.
      m_cvWake.wait_for(lock, std::chrono::nanoseconds(rtSleep * 100), [this] { return m_bExit || m_bTriggered; });
    }
    m_bTriggered = false;
  }
}

// ------------------------------------------------------------------ system clock

CUnknown *CSystemClock::CreateInstance(LPUNKNOWN pUnk, HRESULT *phr) {
  auto *p = new (std::nothrow) CSystemClock(pUnk, phr);
  if (!p && phr) *phr = E_OUTOFMEMORY;
  return p;
}

CSystemClock::CSystemClock(LPUNKNOWN pUnk, HRESULT *phr) : CBaseReferenceClock(L"System clock", pUnk, phr) {}

// The advise thread calls GetPrivateTime; it must be gone before this
// part of the object is.
CSystemClock::~CSystemClock() { StopThread(); }

REFERENCE_TIME CSystemClock::MonotonicTime() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Counts 100 ns units: with UNITS at 10,000,000, 2.5 seconds become 20,000,000 plus 5,000,000.
  return REFERENCE_TIME(ts.tv_sec) * UNITS + ts.tv_nsec / 100;
}
