// Fails a hung test instead of hanging CI: if the guarded scope has not
// ended within its limit, the process reports and aborts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace robust {

class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, std::string what) : m_what(std::move(what)) {
    m_thread = std::thread([this, limit] {
      std::unique_lock<std::mutex> lock(m_mtx);
      if (!m_cv.wait_for(lock, limit, [this] { return m_bDone; })) {
        std::fprintf(stderr, "watchdog: %s did not finish in time (deadlock?)\n", m_what.c_str());
        std::abort();
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      m_bDone = true;
    }
    m_cv.notify_all();
    m_thread.join();
  }
  Watchdog(const Watchdog &) = delete;
  Watchdog &operator=(const Watchdog &) = delete;

 private:
  std::string m_what;
  std::mutex m_mtx;
  std::condition_variable m_cv;
  bool m_bDone = false;
  std::thread m_thread;
};

}  // namespace robust
