// Threads, locks and events with the platform's names. Critical sections
// are re-entrant, as the filters rely on (a filter's Run takes its lock and
// calls its own Pause, which takes it again).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "framework/wintypes.h"

class CCritSec {
 public:
  CCritSec() = default;
  CCritSec(const CCritSec &) = delete;
  CCritSec &operator=(const CCritSec &) = delete;
  void Lock() { m_mtx.lock(); }
  void Unlock() { m_mtx.unlock(); }

 private:
  std::recursive_mutex m_mtx;
};

// Holds a critical section for the life of a scope.
class CAutoLock {
 public:
  explicit CAutoLock(CCritSec *plock) : m_pLock(plock) { m_pLock->Lock(); }
  ~CAutoLock() { m_pLock->Unlock(); }
  CAutoLock(const CAutoLock &) = delete;
  CAutoLock &operator=(const CAutoLock &) = delete;

 private:
  CCritSec *m_pLock;
};

constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 0x102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD STILL_ACTIVE = 0x103;

// A manual-reset or auto-reset event. An auto-reset event releases one
// waiter per Set and resets itself as that waiter leaves.
class CAMEvent {
 public:
  explicit CAMEvent(BOOL fManualReset = FALSE) : m_bManualReset(fManualReset != FALSE) {}
  CAMEvent(const CAMEvent &) = delete;
  CAMEvent &operator=(const CAMEvent &) = delete;

  void Set();
  void Reset();
  // TRUE when the event was signalled within dwTimeout milliseconds
  // (INFINITE waits for ever).
  BOOL Wait(DWORD dwTimeout = INFINITE);
  BOOL Check() { return Wait(0); }

 private:
  std::mutex m_mtx;
  std::condition_variable m_cv;
  bool m_bManualReset;
  bool m_bSignalled = false;
};

// Handle-based threads and events, for code written against the
// platform's thread calls. A HANDLE from CreateThread or CreateEvent is
// waited on with WaitForSingleObject and freed with CloseHandle; closing a
// thread's handle does not stop the thread.
typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID lpParameter);

HANDLE CreateThread(LPVOID lpThreadAttributes, size_t dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                    LPVOID lpParameter, DWORD dwCreationFlags, DWORD *lpThreadId);
HANDLE CreateEvent(LPVOID lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);
// A counting semaphore: each wait takes one count; a wait on a count of 0
// blocks until a release. ReleaseSemaphore fails, adding nothing, when the
// count would pass lMaximumCount; *lpPreviousCount (may be null) gets the
// count before the release.
HANDLE CreateSemaphore(LPVOID lpSemaphoreAttributes, LONG lInitialCount, LONG lMaximumCount, LPCWSTR lpName);
BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LONG *lpPreviousCount);
// WAIT_OBJECT_0 when the thread has ended, the event is signalled or a
// semaphore count was taken,
// WAIT_TIMEOUT, or WAIT_FAILED for a null handle.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
// STILL_ACTIVE while the thread runs, then the start routine's result.
BOOL GetExitCodeThread(HANDLE hThread, DWORD *lpExitCode);
BOOL CloseHandle(HANDLE hObject);
DWORD GetCurrentThreadId();

// Per-thread COM initialisation. There is no apartment model here, so both
// succeed; a thread may still pair them as the platform wants.
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
constexpr DWORD COINIT_SPEED_OVER_MEMORY = 0x8;
HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
HRESULT CoInitialize(LPVOID pvReserved);
void CoUninitialize();

// A worker thread object with a request/reply channel, for filters that
// want one thread of their own.
class CAMThread {
 public:
  CAMThread() = default;
  virtual ~CAMThread();
  CAMThread(const CAMThread &) = delete;
  CAMThread &operator=(const CAMThread &) = delete;

  // Starts ThreadProc on a new thread; FALSE when one already exists.
  BOOL Create();
  // Waits for the thread to end and closes it.
  void Close();
  BOOL ThreadExists() const { return m_hThread != nullptr; }

  // Caller side: post a request and wait for the worker's Reply.
  DWORD CallWorker(DWORD dwParam);
  // Worker side.
  DWORD GetRequest();
  BOOL CheckRequest(DWORD *pParam);
  void Reply(DWORD dw);

  virtual DWORD ThreadProc() = 0;

  CCritSec m_AccessLock;  // one caller at a time
  CCritSec m_WorkerLock;  // held by the worker while it works

 private:
  static DWORD InitialThreadProc(LPVOID pv);
  HANDLE m_hThread = nullptr;
  CAMEvent m_EventSend{FALSE};
  CAMEvent m_EventComplete{FALSE};
  std::atomic<DWORD> m_dwParam{0};
  std::atomic<DWORD> m_dwReturnVal{0};
};
