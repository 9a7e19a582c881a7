#include "app/signals.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace urvo::app {

namespace {

// Everything the handler reads lives in fixed storage: it may run at any
// moment, so it only reads flags and calls unlink, rmdir and _exit.
// Enough for a batch's workers: each has up to four outputs and a
// private registry (a file and its folder) at once.
constexpr int kSlots = 512;
struct Slot {
  std::atomic<int> state{0};  // 0 free, 1 being written, 2 a file, 3 a folder
  char path[PATH_MAX];
};
Slot g_slots[kSlots];
std::atomic<CancelToken *> g_token{nullptr};
std::atomic<int> g_signals{0};
struct sigaction g_old_int, g_old_term, g_old_pipe;

void RemoveAll() {
  // Files first, so that a private registry's folder is empty when its turn comes.
  for (int pass = 2; pass <= 3; ++pass)
    for (Slot &s : g_slots)
      if (s.state.load() == pass) pass == 2 ? (void)::unlink(s.path) : (void)::rmdir(s.path);
}

extern "C" void OnSignal(int signal_number) {
  if (g_signals.fetch_add(1) == 0) {
    if (CancelToken *token = g_token.load()) {
      token->Cancel(signal_number);
      return;
    }
  }
  RemoveAll();
  ::_exit(ExitCodeForSignal(signal_number));
}

}  // namespace

int ExitCodeForSignal(int signal_number) { return 128 + signal_number; }

SignalGuard::SignalGuard(CancelToken *token) {
  g_signals = 0;
  g_token = token;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  // The run polls the token; nothing else should see its calls fail with
  // EINTR. A call that waits for good (a FIFO's open with no reader) is
  // left by the second signal.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, &g_old_int);
  ::sigaction(SIGTERM, &action, &g_old_term);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, &g_old_pipe);
}

SignalGuard::~SignalGuard() {
  ::sigaction(SIGINT, &g_old_int, nullptr);
  ::sigaction(SIGTERM, &g_old_term, nullptr);
  ::sigaction(SIGPIPE, &g_old_pipe, nullptr);
  g_token = nullptr;
}

CleanupPath::CleanupPath(const std::string &path, bool directory) {
  if (path.size() >= PATH_MAX) return;
  for (int i = 0; i < kSlots; ++i) {
    int expected = 0;
    if (!g_slots[i].state.compare_exchange_strong(expected, 1)) continue;
    std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
    g_slots[i].state = directory ? 3 : 2;
    slot_ = i;
    return;
  }
}

CleanupPath::~CleanupPath() { Release(); }

CleanupPath::CleanupPath(CleanupPath &&other) noexcept : slot_(other.slot_) { other.slot_ = -1; }

CleanupPath &CleanupPath::operator=(CleanupPath &&other) noexcept {
  if (this != &other) {
    Release();
    slot_ = other.slot_;
    other.slot_ = -1;
  }
  return *this;
}

void CleanupPath::Release() {
  if (slot_ >= 0) g_slots[slot_].state = 0;
  slot_ = -1;
}

}  // namespace urvo::app
