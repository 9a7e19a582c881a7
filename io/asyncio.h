// The asynchronous half of IAsyncReader: a queue of read requests served
// in order by one worker thread, a list of finished requests that
// WaitForNext hands back, and the flush protocol. A caller that waits
// without a bound for a request the worker has not started reads it
// itself, one read at a time still, so it need not wait for the worker
// to be scheduled.
//
// Request rules (the platform's):
//  - the sample's times are byte positions x 10000000; the request covers
//    [start, end) and must fit the sample's buffer;
//  - position, length and buffer address must be multiples of the
//    alignment the allocator was granted, else VFW_E_BADALIGN;
//  - a start at or past the end fails with HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
//    a request that runs past the end is read short: the sample's actual
//    length is what was read and WaitForNext returns S_FALSE with it.
// Flush: between BeginFlush and EndFlush, Request fails with
// VFW_E_WRONG_STATE; BeginFlush cancels queued requests (they come back
// from WaitForNext with VFW_E_WRONG_STATE), waits for the one being read,
// and releases every waiter at once; once the finished list is empty a
// WaitForNext during a flush returns VFW_E_WRONG_STATE with no sample.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "framework/interfaces.h"

class CAsyncIo {
 public:
  // Reads up to cb bytes at pos into p; *pcbRead is what was read. Called
  // on the worker thread and by the synchronous reads, never under a lock.
  class CReadTarget {
   public:
    virtual ~CReadTarget() = default;
    virtual HRESULT ReadAt(LONGLONG llPos, LONG cb, BYTE *p, LONG *pcbRead) = 0;
    virtual LONGLONG TotalLength() const = 0;
    // What can be read now; less than the total for a target that is
    // still growing (io/follow.h).
    virtual LONGLONG AvailableLength() const { return TotalLength(); }
    // TRUE: a read that waits for bytes returns at once with what there is,
    // and none waits until FALSE. Called by BeginFlush (TRUE), EndFlush
    // (FALSE) and the destructor (TRUE). A target that wraps another
    // passes these on.
    virtual void Interrupt(BOOL) {}
  };

  explicit CAsyncIo(CReadTarget *pTarget);
  ~CAsyncIo();
  CAsyncIo(const CAsyncIo &) = delete;
  CAsyncIo &operator=(const CAsyncIo &) = delete;

  void SetAlignment(LONG lAlign);
  LONG Alignment() const;

  HRESULT Request(IMediaSample *pSample, DWORD_PTR dwUser);
  HRESULT WaitForNext(DWORD dwTimeout, IMediaSample **ppSample, DWORD_PTR *pdwUser);
  HRESULT SyncReadAligned(IMediaSample *pSample);
  HRESULT SyncRead(LONGLONG llPosition, LONG lLength, BYTE *pBuffer);
  HRESULT BeginFlush();
  HRESULT EndFlush();

 private:
  struct CRequest {
    IMediaSample *m_pSample = nullptr;  // holds a reference while queued
    DWORD_PTR m_dwUser = 0;
    LONGLONG m_llPos = 0;
    LONG m_lLength = 0;
    BYTE *m_pBuffer = nullptr;
    HRESULT m_hr = S_OK;
  };

  HRESULT CheckRequest(IMediaSample *pSample, LONGLONG *pllPos, LONG *plLength, BYTE **ppBuffer) const;
  HRESULT ReadWhole(LONGLONG llPos, LONG lLength, BYTE *pBuffer, LONG *pcbRead);
  void WorkerLoop();
  // Takes the oldest request and reads it with the lock released; the
  // caller holds the lock before and after.
  CRequest ReadOldest(std::unique_lock<std::mutex> &lock);
  HRESULT ReadInPlace(std::unique_lock<std::mutex> &lock, IMediaSample **ppSample, DWORD_PTR *pdwUser);

  CReadTarget *m_pTarget;
  mutable std::mutex m_lock;
  std::condition_variable m_cvWork;  // the worker waits for requests
  std::condition_variable m_cvDone;  // WaitForNext and BeginFlush wait here
  std::deque<CRequest> m_Work;
  std::deque<CRequest> m_Done;
  int m_nReading = 0;  // requests held outside the lists: 0 or 1 (worker or WaitForNext)
  bool m_bFlushing = false;
  bool m_bExit = false;
  LONG m_lAlign = 1;
  std::thread m_Worker;
};
