/*
 * Serves positioned reads of a recording and of windows cut from it. Open sets the descriptor,
 * path, parsed header and length only after its checks have passed; ReadAt then uses pread, which
 * leaves the file offset alone, and so needs no lock. CByteRange holds no bytes of its own: it
 * clips each request to its window, shifts it by the window's start and passes it to the inner
 * target.
 */
#include "io/recording.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

CRecordingFile::~CRecordingFile() {
  if (m_fd >= 0) ::close(m_fd);
}

// The descriptor stays local until the last check has passed, so a failure leaves the object
// closed and free for another Open.
HRESULT CRecordingFile::Open(const std::string &path, std::string *pReason) {
  auto fail = [&](HRESULT hr, const std::string &why) {
    if (pReason) *pReason = path + ": " + why;
    return hr;
  };
  if (m_fd >= 0) return fail(E_UNEXPECTED, "a file is already open");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because building the message strings may change errno.
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) return fail(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "file not found");
    if (e == EACCES || e == EPERM) return fail(E_ACCESSDENIED, std::string("cannot open: ") + std::strerror(e));
    return fail(HRESULT_FROM_WIN32(ERROR_READ_FAULT), std::string("cannot open: ") + std::strerror(e));
  }
  struct stat st {};
  // open also succeeds on a directory or a pipe, which pread cannot read, so they are turned away
  // here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(HRESULT_FROM_WIN32(ERROR_READ_FAULT), "not a regular file");
  }
  size_t got = 0;
  while (got < sizeof m_abHeader) {
    ssize_t n = ::pread(fd, m_abHeader + got, sizeof m_abHeader - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return fail(HRESULT_FROM_WIN32(ERROR_READ_FAULT), std::string("cannot read the header: ") + std::strerror(e));
    }
    if (n == 0) break;
    got += size_t(n);
  }
  if (got < sizeof m_abHeader) {
    ::close(fd);
    return fail(HRESULT_FROM_WIN32(ERROR_BAD_FORMAT), "shorter than the 40-byte stream header (" +
                                                          std::to_string(got) + " bytes)");
  }
  m_fd = fd;
  m_strPath = path;
  m_Header = StreamFileHeader::Load(m_abHeader);
  m_llStreamLength = LONGLONG(st.st_size) - LONGLONG(StreamFileHeader::kSize);
  if (pReason) pReason->clear();
  return S_OK;
}

// S_OK with fewer than cb bytes means the file ended; after a read error *pcbRead still counts the
// bytes that arrived before it.
HRESULT CRecordingFile::ReadAt(LONGLONG llPos, LONG cb, BYTE *p, LONG *pcbRead) {
  *pcbRead = 0;
  if (m_fd < 0) return E_UNEXPECTED;
  LONG done = 0;
  while (done < cb) {
    ssize_t n = ::pread(m_fd, p + done, size_t(cb - done), off_t(StreamFileHeader::kSize + llPos + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *pcbRead = done;
      return HRESULT_FROM_WIN32(ERROR_READ_FAULT);
    }
    if (n == 0) break;  // the file shrank under us: a short read
    done += LONG(n);
  }
  *pcbRead = done;
  return S_OK;
}

// A window from 100 to 500 on a 300-byte target has 200 bytes; on an 80-byte target it has 0, not
// -20.
LONGLONG CByteRange::TotalLength() const {
  LONGLONG llEnd = m_pInner->TotalLength();
  if (m_llEnd != OPEN_END && m_llEnd < llEnd) llEnd = m_llEnd;
  return llEnd > m_llBegin ? llEnd - m_llBegin : 0;
}

HRESULT CByteRange::ReadAt(LONGLONG llPos, LONG cb, BYTE *p, LONG *pcbRead) {
  *pcbRead = 0;
  if (llPos < 0 || cb < 0) return E_INVALIDARG;
  const LONGLONG llLeft = TotalLength() - llPos;
  if (llLeft <= 0) return S_OK;  // at or past the window's end: nothing to read
  // With 50 bytes left, a request for 100 becomes 50; llLeft is below cb here, so it fits a LONG.
  if (LONGLONG(cb) > llLeft) cb = LONG(llLeft);
  return m_pInner->ReadAt(m_llBegin + llPos, cb, p, pcbRead);
}

LONGLONG CRecordingFile::CurrentStreamLength() const {
  struct stat st {};
  if (m_fd < 0 || ::fstat(m_fd, &st) != 0) return m_llStreamLength;
  const LONGLONG llStream = LONGLONG(st.st_size) - LONGLONG(StreamFileHeader::kSize);
  // A file since cut below the header's size counts as empty, not negative.
  return llStream > 0 ? llStream : 0;
}

LONGLONG CByteRange::AvailableLength() const {
  LONGLONG llEnd = m_pInner->AvailableLength();
  if (m_llEnd != OPEN_END && m_llEnd < llEnd) llEnd = m_llEnd;
  return llEnd > m_llBegin ? llEnd - m_llBegin : 0;
}
