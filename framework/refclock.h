// Reference clocks: the advise machinery every clock shares, and the
// system clock over CLOCK_MONOTONIC that the graph hands to its filters
// when no filter offers a clock of its own.
//
// IReferenceClock, as the platform publishes it:
//  - GetTime: the clock's time in 100 ns units. It never runs backwards:
//    a clock whose own time steps back keeps answering the highest time it
//    gave. S_OK, or S_FALSE when the time equals the previous answer;
//    E_POINTER for a null pointer.
//  - AdviseTime(base, stream, event, &cookie): signals the event (SetEvent)
//    once, when the clock reaches base + stream; at once when that time has
//    passed already. The advise is gone once it has fired. E_INVALIDARG
//    when base + stream is not positive or does not fit, or the event is
//    null; E_POINTER for a null cookie.
//  - AdvisePeriodic(start, period, semaphore, &cookie): releases the
//    semaphore (ReleaseSemaphore, one count) at start, start + period,
//    start + 2 period, ...; each time the clock has passed counts once, so
//    a waiter that was away takes one count per period missed. Lasts until
//    Unadvise. E_INVALIDARG unless start > 0 and period > 0 and the
//    semaphore is not null.
//  - Unadvise(cookie): S_OK when the advise was pending and is cancelled,
//    S_FALSE when the cookie is unknown (never given, fired, cancelled).
// Cookies are never reused by one clock. The caller keeps an event or a
// semaphore open until its advise has fired or been cancelled.
//
// Threads: the advises are served by one thread per clock, started by the
// first advise and ended with the clock. GetTime and the advise calls may
// come from any thread.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "framework/interfaces.h"
#include "framework/wxutil.h"

// The platform's system clock.
URVO_GUID(CLSID_SystemClock, 0xE436EBB1, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);

class CBaseReferenceClock : public CUnknown, public IReferenceClock {
 public:
  CBaseReferenceClock(LPCWSTR pName, LPUNKNOWN pUnk, HRESULT *phr);
  ~CBaseReferenceClock() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  // IReferenceClock
  STDMETHODIMP GetTime(REFERENCE_TIME *pTime) override;
  STDMETHODIMP AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                          DWORD_PTR *pdwAdviseCookie) override;
  STDMETHODIMP AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME periodTime, HSEMAPHORE hSemaphore,
                              DWORD_PTR *pdwAdviseCookie) override;
  STDMETHODIMP Unadvise(DWORD_PTR dwAdviseCookie) override;

  // Advises not yet fired or cancelled, for tests and diagnostics.
  size_t PendingAdvises();

 protected:
  // The clock's own time; may be called on any thread, never under a lock
  // the caller of GetTime could hold.
  virtual REFERENCE_TIME GetPrivateTime() = 0;
  // Makes the advise thread read the time again now: for a clock whose
  // time does not pass with the system's (a device clock, a test clock).
  // Without it the thread looks again at the earliest pending time as the
  // system clock measures the distance, and at least every 100 ms.
  void TriggerThread();
  // Ends the advise thread; a derived clock whose GetPrivateTime needs its
  // own members calls this from its destructor.
  void StopThread();

 private:
  struct CAdvise {
    DWORD_PTR m_dwCookie;
    REFERENCE_TIME m_rtPeriod;  // 0: once, an event
    HANDLE m_hObject;
  };
  HRESULT AddAdvise(REFERENCE_TIME rtDue, REFERENCE_TIME rtPeriod, HANDLE hObject, DWORD_PTR *pdwCookie);
  // The highest time given so far, moved forward to the private time.
  REFERENCE_TIME CurrentTimeLocked(REFERENCE_TIME rtPrivate);
  void AdviseThread();

  std::mutex m_lock;
  std::condition_variable m_cvWake;
  REFERENCE_TIME m_rtLastGot = 0;
  bool m_bGotAny = false;
  std::multimap<REFERENCE_TIME, CAdvise> m_Advises;  // by due time
  DWORD_PTR m_dwNextCookie = 1;
  bool m_bTriggered = false;
  bool m_bExit = false;
  std::thread m_Thread;
};

class CSystemClock : public CBaseReferenceClock {
 public:
  static CUnknown *CreateInstance(LPUNKNOWN pUnk, HRESULT *phr);
  CSystemClock(LPUNKNOWN pUnk, HRESULT *phr);
  ~CSystemClock() override;

  // CLOCK_MONOTONIC in 100 ns units: the same on every system clock of
  // the process, so two graphs on two system clocks stay in step.
  static REFERENCE_TIME MonotonicTime();

 protected:
  REFERENCE_TIME GetPrivateTime() override { return MonotonicTime(); }
};
