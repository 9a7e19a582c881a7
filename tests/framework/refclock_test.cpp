// The reference clock's contract. The advise rules are checked on a clock
// whose time the test sets, so they hold exactly; the system clock is
// checked only for order ("not before"), never for how soon.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "framework/refclock.h"
#include "tests/common/manual_clock.h"

namespace {

// Generous enough for a loaded machine under the sanitizers: a wait this
// long that times out is a fault, not slowness.
constexpr DWORD kPatienceMs = 20000;

using urvo::test::CManualClock;
using urvo::test::ManualClockPtr;

// Closes a handle at the end of the scope.
struct Handle {
  explicit Handle(HANDLE p) : h(p) {}
  ~Handle() {
    // Null when creation failed, or when a test has closed the handle itself and cleared h.
    if (h) CloseHandle(h);
  }
  // A copy would close the same handle a second time.
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  HANDLE h;
  // The advise calls take the event or semaphore as an integer of pointer size.
  DWORD_PTR value() const { return DWORD_PTR(h); }
};

// Looks without waiting. The events here reset themselves, so a true answer also uses up the
// signal.
bool Signalled(const Handle &e) { return WaitForSingleObject(e.h, 0) == WAIT_OBJECT_0; }

// Empties the semaphore as it counts, so each call reports only the releases since the last one.
int CountsTaken(const Handle &semaphore) {
  int n = 0;
  while (WaitForSingleObject(semaphore.h, 0) == WAIT_OBJECT_0) ++n;
  return n;
}

TEST(ReferenceClock, AdviseTimeFiresAtBasePlusStreamTimeAndNotBefore) {
  ManualClockPtr clock(new CManualClock);
  clock->Set(1000);
  Handle event(CreateEvent(nullptr, FALSE, FALSE, nullptr));
  DWORD_PTR cookie = 0;
  // Due at 500 + 600 = 1100, with the clock now at 1000.
  ASSERT_EQ(clock->AdviseTime(500, 600, event.value(), &cookie), S_OK);
  EXPECT_NE(cookie, 0u);

  clock->Set(1099);
  clock->Settle();
  EXPECT_FALSE(Signalled(event)) << "signalled before base + stream time";
  EXPECT_EQ(clock->PendingAdvises(), 1u);

  clock->Set(1100);
  // Waits instead of looking once, as the signal may come a moment after Set returns.
  ASSERT_EQ(WaitForSingleObject(event.h, kPatienceMs), WAIT_OBJECT_0);
  clock->Settle();
  EXPECT_EQ(clock->PendingAdvises(), 0u) << "a one-shot advise stays after firing";
  EXPECT_EQ(clock->Unadvise(cookie), S_FALSE) << "a fired advise is still known";
  clock->Set(5000);
  clock->Settle();
  EXPECT_FALSE(Signalled(event)) << "a one-shot advise fired twice";
}

TEST(ReferenceClock, AnAdviseForAPastTimeFiresAtOnce) {
  ManualClockPtr clock(new CManualClock);
  clock->Set(1000);
  Handle event(CreateEvent(nullptr, FALSE, FALSE, nullptr));
  DWORD_PTR cookie = 0;
  // Due at 100 + 200 = 300, which the clock at 1000 has already passed.
  ASSERT_EQ(clock->AdviseTime(100, 200, event.value(), &cookie), S_OK);
  EXPECT_EQ(WaitForSingleObject(event.h, kPatienceMs), WAIT_OBJECT_0);
}

TEST(ReferenceClock, UnadviseCancelsOnlyItsOwnAdvise) {
  ManualClockPtr clock(new CManualClock);
  clock->Set(1000);
  Handle cancelled(CreateEvent(nullptr, FALSE, FALSE, nullptr));
  Handle kept(CreateEvent(nullptr, FALSE, FALSE, nullptr));
  DWORD_PTR cancelledCookie = 0, keptCookie = 0;
  // Both advises fall due at 2000, so only the cookie tells them apart.
  ASSERT_EQ(clock->AdviseTime(2000, 0, cancelled.value(), &cancelledCookie), S_OK);
  ASSERT_EQ(clock->AdviseTime(2000, 0, kept.value(), &keptCookie), S_OK);
  EXPECT_NE(cancelledCookie, keptCookie);

  EXPECT_EQ(clock->Unadvise(cancelledCookie), S_OK);
  EXPECT_EQ(clock->Unadvise(cancelledCookie), S_FALSE);
  EXPECT_EQ(clock->Unadvise(0), S_FALSE);
  EXPECT_EQ(clock->Unadvise(keptCookie + 1000), S_FALSE);
  // The handle is the caller's again at once.
  CloseHandle(cancelled.h);
  // Cleared so that the destructor does not close it again.
  cancelled.h = nullptr;

  // Passes the due time of both. The cancelled advise must not fire, as its handle is already
  // closed.
  clock->Set(3000);
  ASSERT_EQ(WaitForSingleObject(kept.h, kPatienceMs), WAIT_OBJECT_0);
  clock->Settle();
  EXPECT_EQ(clock->PendingAdvises(), 0u);
}

TEST(ReferenceClock, PeriodicAdviseReleasesOnceForEveryPeriodPassed) {
  ManualClockPtr clock(new CManualClock);
  clock->Set(100);
  Handle semaphore(CreateSemaphore(nullptr, 0, 1000, nullptr));
  DWORD_PTR cookie = 0;
  // The first release is due at 200, then one every 10: 210, 220 and so on.
  ASSERT_EQ(clock->AdvisePeriodic(200, 10, semaphore.value(), &cookie), S_OK);

  clock->Set(199);
  clock->Settle();
  EXPECT_EQ(CountsTaken(semaphore), 0) << "released before the start time";

  clock->Set(200);
  clock->Settle();
  EXPECT_EQ(CountsTaken(semaphore), 1) << "the start time itself counts";

  // One short of 210, and the release for 200 has already been taken.
  clock->Set(209);
  clock->Settle();
  EXPECT_EQ(CountsTaken(semaphore), 0);

  // 210, 220 and 230 have passed while nobody looked.
  clock->Set(235);
  clock->Settle();
  // Every missed period is made up for, not just the latest; 235 itself is on no period.
  EXPECT_EQ(CountsTaken(semaphore), 3);

  EXPECT_EQ(clock->Unadvise(cookie), S_OK);
  clock->Set(500);
  clock->Settle();
  // Were the advise still there, the periods from 240 to 500 would have given 27 releases.
  EXPECT_EQ(CountsTaken(semaphore), 0) << "released after Unadvise";
  EXPECT_EQ(clock->Unadvise(cookie), S_FALSE);
}

TEST(ReferenceClock, AdvisesWithoutATimeToWaitForAreRefused) {
  ManualClockPtr clock(new CManualClock);
  Handle event(CreateEvent(nullptr, FALSE, FALSE, nullptr));
  Handle semaphore(CreateSemaphore(nullptr, 0, 10, nullptr));
  // Adding 1 to this overflows, so the clock has to refuse the pair and not wrap round to a
  // negative time.
  constexpr REFERENCE_TIME kMax = INT64_MAX;
  struct Case {
    const char *what;
    // Base and stream time for a single advise, start and period for a periodic one. A single
    // advise is judged by the sum: 100 and -50 make 50, which is accepted, while -100 and 50 make
    // -50, which is not.
    REFERENCE_TIME a, b;
    bool periodic, nullHandle;
    HRESULT expected;
  } cases[] = {
      {"time zero", 0, 0, false, false, E_INVALIDARG},
      {"negative time", -100, 50, false, false, E_INVALIDARG},
      {"sum past the range", kMax, 1, false, false, E_INVALIDARG},
      {"no event", 10, 10, false, true, E_INVALIDARG},
      {"periodic start zero", 0, 10, true, false, E_INVALIDARG},
      {"periodic zero period", 10, 0, true, false, E_INVALIDARG},
      {"periodic negative period", 10, -5, true, false, E_INVALIDARG},
      {"periodic no semaphore", 10, 10, true, true, E_INVALIDARG},
      {"a stream time before the base", 100, -50, false, false, S_OK},
  };
  for (const Case &c : cases) {
    // Any value but zero will do, so that clearing the cookie can be seen.
    DWORD_PTR cookie = 77;
    const HRESULT hr = c.periodic
                           ? clock->AdvisePeriodic(c.a, c.b, c.nullHandle ? 0 : semaphore.value(), &cookie)
                           : clock->AdviseTime(c.a, c.b, c.nullHandle ? 0 : event.value(), &cookie);
    EXPECT_EQ(hr, c.expected) << c.what;
    if (FAILED(c.expected)) {
      EXPECT_EQ(cookie, 0u) << c.what << ": the cookie is cleared";
    }
    // Takes back the one accepted advise, so that the count of pending advises at the end shows
    // only what refused calls might have left.
    if (SUCCEEDED(hr)) clock->Unadvise(cookie);
  }
  EXPECT_EQ(clock->AdviseTime(10, 10, event.value(), nullptr), E_POINTER);
  EXPECT_EQ(clock->AdvisePeriodic(10, 10, semaphore.value(), nullptr), E_POINTER);
  EXPECT_EQ(clock->GetTime(nullptr), E_POINTER);
  EXPECT_EQ(clock->PendingAdvises(), 0u);
}

TEST(ReferenceClock, TimeNeverRunsBackwardsAndARepeatIsSFalse) {
  ManualClockPtr clock(new CManualClock);
  REFERENCE_TIME t = 0;
  clock->Set(5000);
  EXPECT_EQ(clock->GetTime(&t), S_OK);
  EXPECT_EQ(t, 5000);
  EXPECT_EQ(clock->GetTime(&t), S_FALSE);
  EXPECT_EQ(t, 5000);
  // GetTime goes on giving the highest time it has given, 5000, and answers S_FALSE as for any
  // repeat.
  clock->Set(4000);  // the clock's own time steps back
  EXPECT_EQ(clock->GetTime(&t), S_FALSE);
  EXPECT_EQ(t, 5000);
  clock->Set(6000);
  EXPECT_EQ(clock->GetTime(&t), S_OK);
  EXPECT_EQ(t, 6000);

  // An advise is measured against the time the clock gives, not the
  // private time that stepped back.
  Handle event(CreateEvent(nullptr, FALSE, FALSE, nullptr));
  DWORD_PTR cookie = 0;
  clock->Set(3000);
  // Due at 5500. The clock last gave 6000, so it fires at once; measured against the private 3000
  // it would stay pending and the wait would time out.
  ASSERT_EQ(clock->AdviseTime(5500, 0, event.value(), &cookie), S_OK);
  EXPECT_EQ(WaitForSingleObject(event.h, kPatienceMs), WAIT_OBJECT_0);
}

TEST(ReferenceClock, QueriesAsAReferenceClockAndCookiesAreNeverReused) {
  ManualClockPtr clock(new CManualClock);
  CComPtr<IReferenceClock> asClock;
  ASSERT_EQ(clock->QueryInterface(IID_IReferenceClock, reinterpret_cast<void **>(&asClock)), S_OK);
  EXPECT_EQ(asClock.get(), static_cast<IReferenceClock *>(clock.get()));
  Handle event(CreateEvent(nullptr, FALSE, FALSE, nullptr));
  std::vector<DWORD_PTR> cookies;
  for (int i = 0; i < 50; ++i) {
    DWORD_PTR cookie = 0;
    // The due time is far ahead, so the advise is still pending when Unadvise is called and S_OK
    // is certain.
    ASSERT_EQ(asClock->AdviseTime(1'000'000, i, event.value(), &cookie), S_OK);
    EXPECT_EQ(asClock->Unadvise(cookie), S_OK);
    cookies.push_back(cookie);
  }
  // Sorting brings equal cookies next to each other, where adjacent_find sees them.
  std::sort(cookies.begin(), cookies.end());
  EXPECT_EQ(std::adjacent_find(cookies.begin(), cookies.end()), cookies.end());
}

TEST(ReferenceClock, AClockGoingAwayWithPendingAdvisesSignalsNothing) {
  // Both handles are made outside the block so that they outlive the clock and can be looked at
  // after it has gone.
  Handle event(CreateEvent(nullptr, FALSE, FALSE, nullptr));
  Handle semaphore(CreateSemaphore(nullptr, 0, 100, nullptr));
  {
    ManualClockPtr clock(new CManualClock);
    DWORD_PTR a = 0, b = 0;
    ASSERT_EQ(clock->AdviseTime(1'000'000, 0, event.value(), &a), S_OK);
    ASSERT_EQ(clock->AdvisePeriodic(1'000'000, 10, semaphore.value(), &b), S_OK);
  }
  EXPECT_FALSE(Signalled(event));
  EXPECT_EQ(CountsTaken(semaphore), 0);
}

// ---- the system clock: order only

struct SystemClock {
  SystemClock() {
    HRESULT hr = S_OK;
    CUnknown *p = CSystemClock::CreateInstance(nullptr, &hr);
    EXPECT_EQ(hr, S_OK);
    // Gives the new clock its first reference, which the member then holds.
    p->NonDelegatingQueryInterface(IID_IReferenceClock, reinterpret_cast<void **>(&clock));
  }
  REFERENCE_TIME Now() {
    REFERENCE_TIME t = 0;
    // S_FALSE also passes: two reads close together may give the same time.
    EXPECT_TRUE(SUCCEEDED(clock->GetTime(&t)));
    return t;
  }
  CComPtr<IReferenceClock> clock;
};

TEST(SystemClock, FollowsTheMonotonicClock) {
  SystemClock sys;
  const REFERENCE_TIME before = CSystemClock::MonotonicTime();
  const REFERENCE_TIME t1 = sys.Now();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const REFERENCE_TIME t2 = sys.Now();
  const REFERENCE_TIME after = CSystemClock::MonotonicTime();
  // The four readings are taken in order, so the clock's two must lie between the two taken
  // directly. This holds however slow the machine is.
  EXPECT_LE(before, t1);
  // Times count units of 100 ns, so 20 ms is 200'000. A sleep may last longer than asked but not
  // shorter.
  EXPECT_GE(t2 - t1, 20 * 10000) << "20 ms slept, less measured";
  EXPECT_LE(t2, after);
}

TEST(SystemClock, AdvisesFireNotBeforeTheirTimes) {
  SystemClock sys;
  Handle event(CreateEvent(nullptr, FALSE, FALSE, nullptr));
  Handle semaphore(CreateSemaphore(nullptr, 0, 100, nullptr));
  const REFERENCE_TIME base = sys.Now();
  constexpr REFERENCE_TIME kDelay = 30 * 10000;  // 30 ms
  constexpr REFERENCE_TIME kPeriod = 10 * 10000;  // 10 ms
  DWORD_PTR once = 0, periodic = 0;
  ASSERT_EQ(sys.clock->AdviseTime(base, kDelay, event.value(), &once), S_OK);
  // Starting one period after base puts release number k at base + k * kPeriod, which is what the
  // loop below checks.
  ASSERT_EQ(sys.clock->AdvisePeriodic(base + kPeriod, kPeriod, semaphore.value(), &periodic), S_OK);

  ASSERT_EQ(WaitForSingleObject(event.h, kPatienceMs), WAIT_OBJECT_0);
  // The time is read after the wait has ended, so a late wake-up can only make it larger and
  // cannot fail the test.
  EXPECT_GE(sys.Now(), base + kDelay);
  for (int k = 1; k <= 3; ++k) {
    ASSERT_EQ(WaitForSingleObject(semaphore.h, kPatienceMs), WAIT_OBJECT_0) << "count " << k;
    // At least k releases mean at least k periods have passed.
    EXPECT_GE(sys.Now(), base + k * kPeriod) << "count " << k;
  }
  // Only the periodic advise is still pending, and it must be cancelled before its semaphore is
  // closed at the end of the test.
  EXPECT_EQ(sys.clock->Unadvise(periodic), S_OK);
}

TEST(Semaphores, CountUpToTheirMaximum) {
  // Refused in turn: a maximum of zero, a first count above the maximum, and a negative first
  // count.
  EXPECT_EQ(CreateSemaphore(nullptr, 0, 0, nullptr), nullptr);
  EXPECT_EQ(CreateSemaphore(nullptr, 3, 2, nullptr), nullptr);
  EXPECT_EQ(CreateSemaphore(nullptr, -1, 2, nullptr), nullptr);
  Handle s(CreateSemaphore(nullptr, 1, 3, nullptr));
  ASSERT_NE(s.h, nullptr);
  LONG previous = -1;
  // Goes from 1 to 3, exactly the maximum, and reports the count from before the release.
  EXPECT_TRUE(ReleaseSemaphore(s.h, 2, &previous));
  EXPECT_EQ(previous, 1);
  // A release that does not fit is refused and adds nothing: the count taken below is still 3.
  EXPECT_FALSE(ReleaseSemaphore(s.h, 1, &previous)) << "past the maximum";
  EXPECT_FALSE(ReleaseSemaphore(s.h, 0, nullptr));
  EXPECT_EQ(CountsTaken(s), 3);
  Handle e(CreateEvent(nullptr, FALSE, FALSE, nullptr));
  EXPECT_FALSE(ReleaseSemaphore(e.h, 1, nullptr)) << "an event is no semaphore";

  // A waiter blocked on an empty semaphore is let go by a release.
  std::atomic<bool> taken{false};
  std::thread waiter([&] { taken = WaitForSingleObject(s.h, kPatienceMs) == WAIT_OBJECT_0; });
  // The thread may not be waiting yet. The count then stays until it looks, so the outcome is the
  // same in either order.
  EXPECT_TRUE(ReleaseSemaphore(s.h, 1, nullptr));
  // Joined before taken is read, so the thread has stored its result by then.
  waiter.join();
  EXPECT_TRUE(taken);
}

}  // namespace
