#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include <sys/mman.h>
#include <unistd.h>

#include "framework/debug.h"
#include "framework/faultguard.h"

namespace {

// A page nobody may touch, for a bad write the compiler cannot see coming.
struct NoAccessPage {
  NoAccessPage() {
    size = size_t(sysconf(_SC_PAGESIZE));
    p = static_cast<volatile int *>(mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  }
  ~NoAccessPage() { munmap(const_cast<int *>(p), size); }
  volatile int *p;
  size_t size;
};

// The divisor comes through a volatile, so the division is really done;
// the sanitizer's own check is off here, since the processor's fault is
// what is being tested.
__attribute__((no_sanitize("undefined"), noinline)) int Divide(int a, volatile int *divisor) { return a / *divisor; }

TEST(FaultGuard, BadAccessAndDivisionByZeroBecomeFailures) {
  NoAccessPage page;
  ASSERT_NE(page.p, MAP_FAILED);
  int sig = -1;
  EXPECT_EQ(RunGuarded(
                [&] {
                  *page.p = 1;
                  return S_OK;
                },
                &sig),
            E_FAIL);
  EXPECT_TRUE(sig == SIGSEGV || sig == SIGBUS) << sig;

  volatile int zero = 0;
  EXPECT_EQ(RunGuarded(
                [&] {
                  volatile int r = Divide(7, &zero);
                  (void)r;
                  return S_OK;
                },
                &sig),
            E_FAIL);
  EXPECT_EQ(sig, SIGFPE);

  // The thread goes on, and guarded code that behaves is untouched.
  EXPECT_EQ(RunGuarded([] { return S_FALSE; }, &sig), S_FALSE);
  EXPECT_EQ(sig, 0);
  EXPECT_EQ(RunGuarded([] { return E_OUTOFMEMORY; }), E_OUTOFMEMORY);
  volatile int one = 1;
  EXPECT_EQ(Divide(7, &one), 7);
}

TEST(FaultGuard, GuardsNestAndEachThreadHasItsOwn) {
  NoAccessPage page;
  int inner = 0;
  HRESULT outer = RunGuarded([&] {
    HRESULT hr = RunGuarded(
        [&] {
          *page.p = 2;
          return S_OK;
        },
        &inner);
    // The inner guard caught it; the outer one carries on.
    return hr == E_FAIL ? S_FALSE : E_UNEXPECTED;
  });
  EXPECT_EQ(outer, S_FALSE);
  EXPECT_NE(inner, 0);

  // After the inner guard, a fault still lands in the outer one.
  EXPECT_EQ(RunGuarded([&] {
              RunGuarded([] { return S_OK; });
              *page.p = 3;
              return S_OK;
            }),
            E_FAIL);

  std::vector<std::thread> threads;
  std::atomic<int> caught{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      NoAccessPage own;  // one page per thread: the writes never land, but a race checker sees them
      for (int i = 0; i < 50; ++i)
        if (RunGuarded([&] {
              *own.p = i;
              return S_OK;
            }) == E_FAIL)
          ++caught;
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(caught, 200);
}

TEST(FaultGuardDeathTest, AFaultOutsideAnyGuardStillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Install the handlers first, so that the unguarded path is the one tested.
  RunGuarded([] { return S_OK; });
  EXPECT_DEATH(
      {
        NoAccessPage page;
        *page.p = 4;
      },
      "");
}

// A handler of the program's own that was there before ours and mends
// the fault it is given: it opens the page, so the write runs again and
// succeeds.
volatile int *g_pMendedPage = nullptr;
size_t g_cbMendedPage = 0;
volatile sig_atomic_t g_nMended = 0;
void MendFault(int) {
  g_nMended = g_nMended + 1;
  mprotect(const_cast<int *>(g_pMendedPage), g_cbMendedPage, PROT_READ | PROT_WRITE);
}

// Run in a process of its own, so that the program's handler is the one
// our first guard finds and keeps as the one before it.
TEST(FaultGuardDeathTest, AFaultOutsideAnyGuardGoesToTheHandlerBeforeOursAndLaterGuardsStillCatch) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        NoAccessPage page;
        g_pMendedPage = page.p;
        g_cbMendedPage = page.size;
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = MendFault;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGSEGV, &sa, nullptr);
        sigaction(SIGBUS, &sa, nullptr);
        RunGuarded([] { return S_OK; });  // our handlers go in over the program's

        *page.p = 5;  // outside any guard: the program's handler mends it
        int code = g_nMended == 1 && *page.p == 5 ? 0 : 1;

        mprotect(const_cast<int *>(page.p), page.size, PROT_NONE);
        int sig = 0;
        const HRESULT hr = RunGuarded(
            [&] {
              *page.p = 6;
              return S_OK;
            },
            &sig);
        // Caught by the guard, and not handed to the program's handler.
        if (hr != E_FAIL || (sig != SIGSEGV && sig != SIGBUS) || g_nMended != 1) code |= 2;
        std::fflush(nullptr);
        _exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(MessageBox, WritesItsTextAndAnswersAtOnce) {
  CDebugCapture capture;
  EXPECT_EQ(MessageBoxA(nullptr, "convert failed", "error", MB_OKCANCEL), IDOK);
  EXPECT_EQ(MessageBoxA(nullptr, "again?", "question", MB_YESNO | MB_ICONWARNING), IDYES);
  EXPECT_TRUE(capture.Contains("convert failed"));
  EXPECT_TRUE(capture.Contains("again?"));
}

}  // namespace
