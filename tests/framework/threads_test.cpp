/*
 * Exercises the threading primitives: events, thread handles, the critical section and the worker
 * thread with its request and reply exchange. Waits that should fail use a timeout of zero or one
 * millisecond, so they cannot hang, while waits on another thread get ten seconds or end with a
 * reply or join.
 */
#include <gtest/gtest.h>

#include <thread>

#include "framework/wxutil.h"

namespace {

TEST(Threads, EventsResetAsTheirKindSays) {
  CAMEvent manual(TRUE), autoReset(FALSE);
  EXPECT_FALSE(manual.Wait(0));
  EXPECT_FALSE(autoReset.Wait(1));
  manual.Set();
  autoReset.Set();
  EXPECT_TRUE(manual.Wait(0));
  EXPECT_TRUE(manual.Check());  // stays set
  EXPECT_TRUE(autoReset.Wait(0));
  EXPECT_FALSE(autoReset.Check());  // taken by the first waiter
  manual.Reset();
  EXPECT_FALSE(manual.Check());

  // Auto-reset and created signalled, so the first wait succeeds and consumes the signal, and the
  // second times out.
  HANDLE h = CreateEvent(nullptr, FALSE, TRUE, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  SetEvent(h);
  EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
}

struct ThreadArgs {
  // Holds the new thread back until the test has seen it still running.
  CAMEvent go{TRUE};
  std::atomic<int> ran{0};
};

DWORD ThreadBody(LPVOID pv) {
  auto *a = static_cast<ThreadArgs *>(pv);
  a->go.Wait();
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED | COINIT_DISABLE_OLE1DDE);
  // Balances a successful initialisation, S_FALSE included; a failed one must not be undone.
  if (SUCCEEDED(hr)) CoUninitialize();
  ++a->ran;
  return 42;
}

TEST(Threads, ThreadHandleIsWaitedForAndGivesTheResult) {
  ThreadArgs args;
  DWORD id = 0;
  HANDLE h = CreateThread(nullptr, 0, ThreadBody, &args, 0, &id);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, GetCurrentThreadId());
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  // Until this point the thread cannot finish, which makes the STILL_ACTIVE and WAIT_TIMEOUT
  // checks above certain.
  args.go.Set();
  ASSERT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(args.ran, 1);
  EXPECT_TRUE(CloseHandle(h));
}

TEST(Threads, CritSecIsReentrantAndExcludesOtherThreads) {
  CCritSec cs;
  long counter = 0;
  {
    CAutoLock a(&cs);
    CAutoLock b(&cs);  // the same thread again
    ++counter;
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        CAutoLock lock(&cs);
        ++counter;
      }
    });
  for (auto &th : threads) th.join();
  // One from the nested locks plus 4 threads times 1000; a lost update would make it smaller.
  EXPECT_EQ(counter, 4001);
}

class CEchoThread : public CAMThread {
 public:
  DWORD ThreadProc() override {
    for (;;) {
      DWORD req = GetRequest();
      // The reply comes before the exit test, so the caller of request 0 gets its answer and is
      // not left waiting.
      Reply(req * 2);
      if (req == 0) return 0;
    }
  }
};

TEST(Threads, WorkerThreadAnswersRequests) {
  CEchoThread t;
  ASSERT_TRUE(t.Create());
  // A second Create is refused while the worker exists.
  EXPECT_FALSE(t.Create());
  EXPECT_EQ(t.CallWorker(21), 42u);
  EXPECT_EQ(t.CallWorker(0), 0u);
  t.Close();
  EXPECT_FALSE(t.ThreadExists());
}

}  // namespace
