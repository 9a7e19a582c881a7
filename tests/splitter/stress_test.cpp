// State changes and seeks from a second thread while data flows. Run
// under ThreadSanitizer by CI; a watchdog fails the run instead of letting
// a deadlock hang it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "tests/splitter/chain.h"

namespace splittest {
namespace {

// Drives a splitter chain from two threads at once, one seeking and one switching states, then
// checks that it stops, still delivers a full run and leaves no base objects behind. The guard's
// own thread sleeps on a condition variable until the destructor sets the done flag, and aborts
// the process if the limit passes first. It is created before the chain, so it is destroyed after
// it and the chain's teardown is timed too.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : m_thread([this, limit] {
          std::unique_lock<std::mutex> g(m_lock);
          if (!m_cv.wait_for(g, limit, [this] { return m_done; })) {
            std::fprintf(stderr, "watchdog: the splitter did not finish in time (deadlock?)\n");
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_done = true;
    }
    m_cv.notify_all();
    m_thread.join();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  bool m_done = false;
  // Stays the last member: members are constructed in declaration order, and the thread uses the
  // lock, condition variable and flag as soon as it starts.
  std::thread m_thread;
};

TEST(SplitterStress, StateChangesAndSeeksWhileDataFlows) {
  const long objectsBefore = CBaseObject::ObjectsActive();
  {
    Watchdog watchdog(std::chrono::seconds(240));
    Chain chain;
    ASSERT_TRUE(chain.source->LoadFile(DataPath("mpeg4_352x288.urvo")));
    ASSERT_EQ(chain.ConnectAll(), S_OK);
    IMediaSeeking *pSeeking = nullptr;
    ASSERT_EQ(chain.AudioPin()->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&pSeeking)), S_OK);
    LONGLONG duration = 0;
    ASSERT_EQ(pSeeking->GetDuration(&duration), S_OK);
    chain.video->Run(0);
    chain.audio->Run(0);

    std::atomic<bool> stop{false};
    std::atomic<int> seeks{0};
    // Seeks come from their own thread, as an application's would.
    std::thread seeker([&] {
      std::mt19937 rng(7);
      while (!stop.load()) {
        // Runs from 0 to 999/900 of the duration, so about one seek in ten lands past the end.
        LONGLONG position = LONGLONG(rng() % 1000) * duration / 900;
        pSeeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr, 0);
        LONGLONG current = 0;
        pSeeking->GetCurrentPosition(&current);
        seeks.fetch_add(1);
        std::this_thread::yield();
      }
    });
    std::thread controller([&] {
      std::mt19937 rng(11);
      for (int i = 0; i < 2000; ++i) {
        switch (rng() % 4) {
          case 0: chain.splitter->Run(0); break;
          case 1: chain.splitter->Pause(); break;
          case 2: chain.splitter->Stop(); break;
          default: chain.Input()->Seek(LONGLONG(rng() % 200), 200); break;
        }
      }
      chain.splitter->Stop();
    });
    // The seeker keeps going until the controller has made its last Stop, so seeks overlap every
    // state change. Both threads must be joined before the chain and the seeking interface go
    // away.
    controller.join();
    stop.store(true);
    seeker.join();
    EXPECT_GT(seeks.load(), 0);
    EXPECT_FALSE(chain.Input()->m_Reader.ThreadExists());

    // Still sound afterwards: a whole run from the start delivers it all.
    chain.Input()->Seek(0, 200);
    chain.video->Clear();
    ASSERT_EQ(chain.splitter->Run(0), S_OK);
    ASSERT_TRUE(chain.video->WaitForEndOfStream());
    chain.StopAll();
    const Bytes file = ReadFile(DataPath("mpeg4_352x288.urvo"));
    EXPECT_EQ(chain.video->Samples().size(), Expect(file, 0, 0).video.size());
    pSeeking->Release();
  }
  EXPECT_EQ(CBaseObject::ObjectsActive(), objectsBefore);
}

}  // namespace
}  // namespace splittest
