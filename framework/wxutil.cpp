/*
 * Builds the platform's events, semaphores, threads and waits on the C++ standard library. A
 * HANDLE is really a pointer to a CHandleObject: the Create calls hand one out,
 * WaitForSingleObject goes through its virtual Wait, and CloseHandle deletes it. CAMThread sits on
 * top: CallWorker leaves a value in m_dwParam and signals m_EventSend, the worker collects it with
 * GetRequest or CheckRequest, and Reply answers through m_dwReturnVal and m_EventComplete.
 */
#include "framework/wxutil.h"

#include <chrono>
#include <memory>
#include <thread>

#include "framework/debug.h"

void CAMEvent::Set() {
  // Notify under the lock: a waiter may destroy the event as soon as it
  // sees the flag.
  std::lock_guard<std::mutex> g(m_mtx);
  m_bSignalled = true;
  if (m_bManualReset)
    m_cv.notify_all();
  else
    m_cv.notify_one();
}

void CAMEvent::Reset() {
  std::lock_guard<std::mutex> g(m_mtx);
  m_bSignalled = false;
}

BOOL CAMEvent::Wait(DWORD dwTimeout) {
  std::unique_lock<std::mutex> g(m_mtx);
  auto signalled = [this] { return m_bSignalled; };
  // INFINITE needs its own branch, since wait_for would take it as a finite number of
  // milliseconds. A timeout of 0 just tests the flag.
  if (dwTimeout == INFINITE) {
    m_cv.wait(g, signalled);
  } else if (!m_cv.wait_for(g, std::chrono::milliseconds(dwTimeout), signalled)) {
    return FALSE;
  }
  // The flag is cleared while the lock is still held, so two waiters cannot both leave on one Set.
  // Sets are not counted: two before a Wait release one waiter.
  if (!m_bManualReset) m_bSignalled = false;
  return TRUE;
}

namespace {

// What a HANDLE points at. The thread's record is shared between the
// handle and the running thread, so either may go first.
struct CHandleObject {
  virtual ~CHandleObject() = default;
  virtual DWORD Wait(DWORD ms) = 0;
};

struct CThreadState {
  // Manual-reset, so that every wait made after the thread has ended succeeds, not just the first.
  CAMEvent evDone{TRUE};
  std::atomic<DWORD> dwExitCode{STILL_ACTIVE};
};

struct CThreadHandle : CHandleObject {
  std::shared_ptr<CThreadState> m_pState;
  DWORD Wait(DWORD ms) override { return m_pState->evDone.Wait(ms) ? WAIT_OBJECT_0 : WAIT_TIMEOUT; }
};

struct CEventHandle : CHandleObject {
  explicit CEventHandle(BOOL manual) : m_Event(manual) {}
  CAMEvent m_Event;
  DWORD Wait(DWORD ms) override { return m_Event.Wait(ms) ? WAIT_OBJECT_0 : WAIT_TIMEOUT; }
};

struct CSemaphoreHandle : CHandleObject {
  CSemaphoreHandle(LONG initial, LONG maximum) : m_lCount(initial), m_lMaximum(maximum) {}
  DWORD Wait(DWORD ms) override {
    std::unique_lock<std::mutex> g(m_mtx);
    auto available = [this] { return m_lCount > 0; };
    if (ms == INFINITE)
      m_cv.wait(g, available);
    else if (!m_cv.wait_for(g, std::chrono::milliseconds(ms), available))
      return WAIT_TIMEOUT;
    --m_lCount;
    return WAIT_OBJECT_0;
  }
  BOOL Release(LONG n, LONG *pPrevious) {
    std::lock_guard<std::mutex> g(m_mtx);
    // Written as a subtraction so that a large n cannot overflow the sum. With a maximum of 5 and
    // a count of 3, n = 3 fails because 3 > 2, while n = 2 fits.
    if (n <= 0 || m_lCount > m_lMaximum - n) return FALSE;
    if (pPrevious) *pPrevious = m_lCount;
    m_lCount += n;
    // Notify under the lock, as CAMEvent::Set does.
    if (n == 1)
      m_cv.notify_one();
    else
      m_cv.notify_all();
    return TRUE;
  }
  std::mutex m_mtx;
  std::condition_variable m_cv;
  LONG m_lCount;
  const LONG m_lMaximum;
};

std::atomic<DWORD> g_dwNextThreadId{1};
thread_local DWORD t_dwThreadId = 0;

}  // namespace

DWORD GetCurrentThreadId() {
  // 0 means no id yet. A thread not started by CreateThread draws one here on its first call, from
  // the same counter.
  if (t_dwThreadId == 0) t_dwThreadId = g_dwNextThreadId++;
  return t_dwThreadId;
}

HANDLE CreateThread(LPVOID, size_t, LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD,
                    DWORD *lpThreadId) {
  if (!lpStartAddress) return nullptr;
  auto *h = new (std::nothrow) CThreadHandle;
  if (!h) return nullptr;
  try {
    h->m_pState = std::make_shared<CThreadState>();
    DWORD id = g_dwNextThreadId++;
    // The new thread writes its debug lines where its creator does.
    std::thread t([state = h->m_pState, lpStartAddress, lpParameter, id, sink = GetThreadDebugSink()] {
      t_dwThreadId = id;
      SetThreadDebugSink(sink);
      DWORD rc = lpStartAddress(lpParameter);
      // Stored before the event is set, so whoever wakes from the wait finds the result and not
      // STILL_ACTIVE.
      state->dwExitCode = rc;
      state->evDone.Set();
    });
    // Waiting goes through evDone, not join, and the lambda holds its own reference to the state,
    // so the handle can be closed while the thread runs.
    t.detach();
    if (lpThreadId) *lpThreadId = id;
  } catch (...) {
    delete h;
    return nullptr;
  }
  return static_cast<CHandleObject *>(h);
}

HANDLE CreateEvent(LPVOID, BOOL bManualReset, BOOL bInitialState, LPCWSTR) {
  auto *h = new (std::nothrow) CEventHandle(bManualReset);
  if (!h) return nullptr;
  if (bInitialState) h->m_Event.Set();
  return static_cast<CHandleObject *>(h);
}

BOOL SetEvent(HANDLE hEvent) {
  auto *h = dynamic_cast<CEventHandle *>(static_cast<CHandleObject *>(hEvent));
  if (!h) return FALSE;
  h->m_Event.Set();
  return TRUE;
}

HANDLE CreateSemaphore(LPVOID, LONG lInitialCount, LONG lMaximumCount, LPCWSTR) {
  if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount) return nullptr;
  auto *h = new (std::nothrow) CSemaphoreHandle(lInitialCount, lMaximumCount);
  return h ? static_cast<CHandleObject *>(h) : nullptr;
}

BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LONG *lpPreviousCount) {
  auto *h = dynamic_cast<CSemaphoreHandle *>(static_cast<CHandleObject *>(hSemaphore));
  return h ? h->Release(lReleaseCount, lpPreviousCount) : FALSE;
}

BOOL ResetEvent(HANDLE hEvent) {
  auto *h = dynamic_cast<CEventHandle *>(static_cast<CHandleObject *>(hEvent));
  if (!h) return FALSE;
  h->m_Event.Reset();
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  if (!hHandle) return WAIT_FAILED;
  return static_cast<CHandleObject *>(hHandle)->Wait(dwMilliseconds);
}

BOOL GetExitCodeThread(HANDLE hThread, DWORD *lpExitCode) {
  auto *h = dynamic_cast<CThreadHandle *>(static_cast<CHandleObject *>(hThread));
  if (!h || !lpExitCode) return FALSE;
  *lpExitCode = h->m_pState->dwExitCode;
  return TRUE;
}

BOOL CloseHandle(HANDLE hObject) {
  if (!hObject) return FALSE;
  delete static_cast<CHandleObject *>(hObject);
  return TRUE;
}

HRESULT CoInitializeEx(LPVOID, DWORD) { return S_OK; }
HRESULT CoInitialize(LPVOID) { return S_OK; }
void CoUninitialize() {}

CAMThread::~CAMThread() { Close(); }

DWORD CAMThread::InitialThreadProc(LPVOID pv) {
  auto *p = static_cast<CAMThread *>(pv);
  HRESULT hr = CoInitializeEx(nullptr, COINIT_DISABLE_OLE1DDE);
  DWORD rc = p->ThreadProc();
  if (SUCCEEDED(hr)) CoUninitialize();
  return rc;
}

BOOL CAMThread::Create() {
  CAutoLock lock(&m_AccessLock);
  if (m_hThread) return FALSE;
  m_hThread = CreateThread(nullptr, 0, InitialThreadProc, this, 0, nullptr);
  return m_hThread != nullptr;
}

void CAMThread::Close() {
  HANDLE h;
  {
    // The handle is taken out under the lock but waited on outside it, so a worker that needs
    // m_AccessLock can still finish. Nothing here tells the worker to end; that has to be arranged
    // separately.
    CAutoLock lock(&m_AccessLock);
    h = m_hThread;
    m_hThread = nullptr;
  }
  if (h) {
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
  }
}

DWORD CAMThread::CallWorker(DWORD dwParam) {
  // Held for the whole round trip, so one request is in flight at a time and its reply reaches the
  // right caller. The worker must not take m_AccessLock before it replies, or both sides block.
  CAutoLock lock(&m_AccessLock);
  if (!m_hThread) return DWORD(E_FAIL);
  m_dwParam = dwParam;
  m_EventSend.Set();
  m_EventComplete.Wait();
  return m_dwReturnVal;
}

DWORD CAMThread::GetRequest() {
  m_EventSend.Wait();
  return m_dwParam;
}

BOOL CAMThread::CheckRequest(DWORD *pParam) {
  // Check uses up the auto-reset signal, so a request seen here is not returned again by
  // GetRequest and still needs its Reply.
  if (!m_EventSend.Check()) return FALSE;
  if (pParam) *pParam = m_dwParam;
  return TRUE;
}

void CAMThread::Reply(DWORD dw) {
  m_dwReturnVal = dw;
  m_EventComplete.Set();
}
