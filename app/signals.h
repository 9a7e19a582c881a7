// Stopping a run from outside: a cancel token the session polls, set by
// the first SIGINT or SIGTERM (or by a key, a window or a test), and the
// list of files a second signal removes before the process exits at once.
#pragma once

#include <atomic>
#include <string>

namespace urvo::app {

class CancelToken {
 public:
  void Cancel(int signal_number = 0) {
    int none = -1;
    signal_.compare_exchange_strong(none, signal_number);
  }
  bool cancelled() const { return signal_.load() >= 0; }
  // The signal that cancelled the run; 0 for a cancel that was no signal.
  int signal_number() const { return signal_.load(); }

 private:
  std::atomic<int> signal_{-1};
};

// Exit code of a run ended by this signal: 128 + its number (130 for
// SIGINT, 143 for SIGTERM).
int ExitCodeForSignal(int signal_number);

// While one lives, the first SIGINT or SIGTERM cancels `token`; the second
// unlinks every registered cleanup path and ends the process at once with
// 128 + the signal. SIGPIPE is ignored, so a closed pipe is a write error
// that the outputs report and clean up after. One guard at a time.
class SignalGuard {
 public:
  explicit SignalGuard(CancelToken *token);
  ~SignalGuard();
  SignalGuard(const SignalGuard &) = delete;
  SignalGuard &operator=(const SignalGuard &) = delete;
};

// A path removed by the second signal while the registration lives:
// temporaries of unfinished outputs, a private registry (its file, then
// its folder). Registering never fails the run: past the fixed number of
// slots a path is simply not removed by a signal.
class CleanupPath {
 public:
  CleanupPath() = default;
  CleanupPath(const std::string &path, bool directory);
  ~CleanupPath();
  CleanupPath(CleanupPath &&other) noexcept;
  CleanupPath &operator=(CleanupPath &&other) noexcept;
  void Release();  // the path is no longer ours to remove (renamed into place)

 private:
  int slot_ = -1;
};

}  // namespace urvo::app
