// Reading a recording that is still being written: the file source's
// follow mode.
//
// While following, the reader's length is FOLLOW_LENGTH_BOUND, so a
// reader that takes the length once (the splitter's does, when it
// connects) goes on reading past the end the file had at open. A read of
// bytes the file does not hold yet waits until they are there, and returns
// them whole. The file has ended once a waiting read has seen it not grow
// for the stall timeout: that read returns what there is (short, S_FALSE
// from the reader), and from then on the length is the file's final
// length, so the next request past it fails with ERROR_HANDLE_EOF, which
// ends the stream. A flush, a stop or the reader's end interrupts a
// waiting read at once (it returns what there is; the file has not ended).
//
// The available length (IAsyncReader::Length's second answer, and the
// duration the source reports) is what the file holds now; it grows.
#pragma once

#include <condition_variable>
#include <mutex>

#include "io/asyncio.h"
#include "io/recording.h"

// 2^39 bytes (about 550 GB): far past any recording, a multiple of every
// alignment, and small enough that bytes x 10000000 fits a REFERENCE_TIME.
constexpr LONGLONG FOLLOW_LENGTH_BOUND = LONGLONG(1) << 39;

class CFollowTarget : public CAsyncIo::CReadTarget {
 public:
  // pFile is open and outlives this object.
  CFollowTarget(CRecordingFile *pFile, DWORD dwStallTimeoutMs);

  HRESULT ReadAt(LONGLONG llPos, LONG cb, BYTE *p, LONG *pcbRead) override;
  LONGLONG TotalLength() const override;
  LONGLONG AvailableLength() const override;
  void Interrupt(BOOL bInterrupt) override;

  // TRUE once the file has stopped growing for the stall timeout, or End
  // was called.
  BOOL HasEnded() const;
  // Ends the recording at the bytes the file holds now; a read waiting for
  // more returns what there is.
  void End();

  // How often a waiting read looks at the file's length.
  static constexpr DWORD kPollMs = 20;

 private:
  CRecordingFile *m_pFile;
  const DWORD m_dwStallTimeoutMs;
  mutable std::mutex m_lock;
  std::condition_variable m_cvInterrupt;
  BOOL m_bInterrupted = FALSE;
  BOOL m_bEnded = FALSE;
  LONGLONG m_llFinalLength = 0;
};
