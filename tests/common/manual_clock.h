// A reference clock whose time the test sets, so that what a clock's user
// does at a given time can be checked exactly, whatever the machine's load.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "framework/refclock.h"

namespace urvo::test {

class CManualClock : public CBaseReferenceClock {
 public:
  // pOuter: the object whose references the clock's are (an aggregating
  // filter); null for a clock of its own, which starts with one reference.
  explicit CManualClock(LPUNKNOWN pOuter = nullptr) : CBaseReferenceClock(L"manual clock", pOuter, nullptr) {
    if (!pOuter) NonDelegatingAddRef();
  }
  ~CManualClock() override { StopThread(); }

  void Set(REFERENCE_TIME t) {
    m_rt = t;
    TriggerThread();
  }
  void Advance(REFERENCE_TIME dt) { Set(m_rt.load() + dt); }
  REFERENCE_TIME Now() const { return m_rt.load(); }

  // Returns once the advise thread has served everything due at the
  // current time: an advise due now fires in the same pass as every other
  // due advise, so when it has fired, they all have.
  void Settle() {
    HANDLE marker = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    DWORD_PTR cookie = 0;
    const REFERENCE_TIME now = m_rt.load();
    ASSERT_EQ(AdviseTime(now > 0 ? now : 1, 0, HEVENT(marker), &cookie), S_OK);
    ASSERT_EQ(WaitForSingleObject(marker, 20000), WAIT_OBJECT_0);
    CloseHandle(marker);
  }

 protected:
  REFERENCE_TIME GetPrivateTime() override { return m_rt.load(); }

 private:
  std::atomic<REFERENCE_TIME> m_rt{1000};
};

struct ClockRelease {
  void operator()(CBaseReferenceClock *p) const { p->NonDelegatingRelease(); }
};
using ManualClockPtr = std::unique_ptr<CManualClock, ClockRelease>;

}  // namespace urvo::test
