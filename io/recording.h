// A recorded file: the 40-byte StreamFileHeader, then the stream of
// groups up to the end of the file. Read with pread, so any number of
// threads can read at once.
#pragma once

#include <string>

#include "demux/records.h"
#include "io/asyncio.h"

class CRecordingFile : public CAsyncIo::CReadTarget {
 public:
  CRecordingFile() = default;
  ~CRecordingFile() override;
  CRecordingFile(const CRecordingFile &) = delete;
  CRecordingFile &operator=(const CRecordingFile &) = delete;

  // Opens the file and reads its header. Fails with
  // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) (missing),
  // E_ACCESSDENIED / ERROR_READ_FAULT (unreadable) or
  // HRESULT_FROM_WIN32(ERROR_BAD_FORMAT) (shorter than the header), and
  // puts a sentence naming the file and the reason in *pReason.
  HRESULT Open(const std::string &path, std::string *pReason);
  bool IsOpen() const { return m_fd >= 0; }
  const std::string &Path() const { return m_strPath; }

  const StreamFileHeader &Header() const { return m_Header; }
  const BYTE *HeaderBytes() const { return m_abHeader; }
  // Stream bytes after the header, as the file was at open.
  LONGLONG StreamLength() const { return m_llStreamLength; }
  // Stream bytes after the header now, for a file that is still being
  // written (the length at open if the file cannot be asked).
  LONGLONG CurrentStreamLength() const;

  // Stream byte llPos is file byte 40 + llPos.
  HRESULT ReadAt(LONGLONG llPos, LONG cb, BYTE *p, LONG *pcbRead) override;
  LONGLONG TotalLength() const override { return m_llStreamLength; }

 private:
  int m_fd = -1;
  std::string m_strPath;
  StreamFileHeader m_Header;
  BYTE m_abHeader[StreamFileHeader::kSize] = {};
  LONGLONG m_llStreamLength = 0;
};

// A window on another target's bytes: reader byte 0 is byte llBegin of
// the inner target, and the window ends at llEnd or at the inner target's
// end, whichever comes first (an open end follows a target that grows).
class CByteRange : public CAsyncIo::CReadTarget {
 public:
  static constexpr LONGLONG OPEN_END = -1;
  CByteRange(CAsyncIo::CReadTarget *pInner, LONGLONG llBegin, LONGLONG llEnd)
      : m_pInner(pInner), m_llBegin(llBegin), m_llEnd(llEnd) {}
  LONGLONG Begin() const { return m_llBegin; }
  LONGLONG End() const { return m_llEnd; }

  HRESULT ReadAt(LONGLONG llPos, LONG cb, BYTE *p, LONG *pcbRead) override;
  LONGLONG TotalLength() const override;
  LONGLONG AvailableLength() const override;
  void Interrupt(BOOL bInterrupt) override { m_pInner->Interrupt(bInterrupt); }

 private:
  CAsyncIo::CReadTarget *m_pInner;
  LONGLONG m_llBegin;
  LONGLONG m_llEnd;
};
