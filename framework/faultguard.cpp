#include "framework/faultguard.h"

#include <csetjmp>
#include <csignal>
#include <cstring>
#include <mutex>

#include <sys/mman.h>

#include "framework/debug.h"

namespace {

struct GuardFrame {
  sigjmp_buf env;
  GuardFrame *pPrev;
};

// Initial-exec TLS: the handler must reach it without any allocation.
__attribute__((tls_model("initial-exec"))) thread_local GuardFrame *t_pTop = nullptr;

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction g_previous[4];

int IndexOf(int sig) {
  for (int i = 0; i < 4; ++i)
    if (kSignals[i] == sig) return i;
  return -1;
}

void OnFault(int sig, siginfo_t *info, void *context) {
  GuardFrame *pFrame = t_pTop;
  if (pFrame) siglongjmp(pFrame->env, sig);
  // Not ours: it goes to whatever was there before us, and our handler
  // stays, for the guarded faults that come later. (Putting the old
  // handler back instead would leave every later guard unprotected once
  // that handler had dealt with the fault and the process went on.)
  const int i = IndexOf(sig);
  if (i < 0) return;
  const struct sigaction &previous = g_previous[i];
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction) {
      previous.sa_sigaction(sig, info, context);
      return;
    }
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(sig);
    return;
  }
  // A signal sent by someone (not raised by an instruction) that was
  // ignored before us stays ignored.
  const bool bSent = info && info->si_code <= 0;
  if (bSent && !(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN) return;
  // The default action: put it back and raise the signal again; it is
  // delivered when this handler returns (a faulting instruction would also
  // fault again) and ends the process as it would have without us.
  struct sigaction fallback;
  std::memset(&fallback, 0, sizeof fallback);
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(sig, &fallback, nullptr);
  raise(sig);
}

void InstallHandlers() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = OnFault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int i = 0; i < 4; ++i) sigaction(kSignals[i], &sa, &g_previous[i]);
}

// A stack overflow cannot be handled on the faulting stack, so each
// guarded thread gets an alternate stack unless it has one already (a
// sanitizer runtime gives threads their own).
struct AltStack {
  void *pStack = nullptr;
  size_t cb = 0;
  AltStack() {
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
    cb = 64 * 1024;
    void *p = mmap(nullptr, cb, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    stack_t st;
    st.ss_sp = p;
    st.ss_size = cb;
    st.ss_flags = 0;
    if (sigaltstack(&st, nullptr) != 0) {
      munmap(p, cb);
      return;
    }
    pStack = p;
  }
  ~AltStack() {
    if (!pStack) return;
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == pStack) {
      stack_t off;
      std::memset(&off, 0, sizeof off);
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
    }
    munmap(pStack, cb);
  }
};

void PrepareThread() {
  static std::once_flag once;
  std::call_once(once, InstallHandlers);
  thread_local AltStack t_stack;
  (void)t_stack;
}

// Kept apart so that nothing of the caller lives in the frame that
// sigsetjmp returns to twice.
__attribute__((noinline)) HRESULT CallInFrame(GuardFrame *pFrame, const std::function<HRESULT()> &fn, int *pSignal) {
  int sig = sigsetjmp(pFrame->env, 1);
  if (sig != 0) {
    t_pTop = pFrame->pPrev;
    *pSignal = sig;
    return E_FAIL;
  }
  HRESULT hr;
  try {
    hr = fn();
  } catch (...) {
    hr = E_FAIL;
  }
  t_pTop = pFrame->pPrev;
  return hr;
}

}  // namespace

HRESULT RunGuarded(const std::function<HRESULT()> &fn, int *pFaultSignal) {
  PrepareThread();
  GuardFrame frame;
  frame.pPrev = t_pTop;
  t_pTop = &frame;
  int sig = 0;
  HRESULT hr = CallInFrame(&frame, fn, &sig);
  if (pFaultSignal) *pFaultSignal = sig;
  return hr;
}

int MessageBoxA(HWND, LPCSTR lpText, LPCSTR, UINT uType) {
  OutputDebugStringA(lpText ? lpText : "");
  switch (uType & 0xF) {
    case MB_ABORTRETRYIGNORE:
      return IDABORT;
    case MB_YESNOCANCEL:
    case MB_YESNO:
      return IDYES;
    case MB_RETRYCANCEL:
      return IDRETRY;
    default:
      return IDOK;
  }
}
