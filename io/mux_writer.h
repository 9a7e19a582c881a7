// One video stream written into a container through libavformat, to a
// descriptor the caller owns. The writer never creates, renames or
// removes a file; it writes where it is told.
//
//   Open   picks the container and the output; nothing is written yet.
//   Start  writes the container's header from the stream's parameters.
//   Write  one coded picture with its time and duration (100 ns units)
//          and whether it is a key picture; times are kept strictly
//          increasing in the container's own time base.
//   Finish writes the trailer (MP4 and MOV: the index moved to the front,
//          or fragments on an output that cannot seek) and flushes.
// Every failure puts one sentence in *pReason.
#pragma once

#include <string>

#include "io/mux_container.h"
#include "io/mux_params.h"

struct AVFormatContext;
struct AVIOContext;
struct AVPacket;

class CMuxWriter {
 public:
  CMuxWriter() = default;
  ~CMuxWriter();
  CMuxWriter(const CMuxWriter &) = delete;
  CMuxWriter &operator=(const CMuxWriter &) = delete;

  HRESULT Open(MUX_CONTAINER container, int fd, std::string *pReason);
  HRESULT Start(const MUX_VIDEO_PARAMS &params, std::string *pReason);
  HRESULT Write(const BYTE *p, DWORD cb, REFERENCE_TIME rtStart, REFERENCE_TIME rtDuration, BOOL bKey,
                std::string *pReason);
  HRESULT Finish(std::string *pReason);

  bool IsStarted() const { return m_bStarted; }
  LONGLONG PacketsWritten() const { return m_cPackets; }

 private:
  static int WritePacket(void *opaque, uint8_t *buf, int size);
  static int64_t Seek(void *opaque, int64_t offset, int whence);
  void Close();

  int m_fd = -1;
  bool m_bSeekable = false;
  MUX_CONTAINER m_Container = MUX_NONE;
  AVFormatContext *m_pFormat = nullptr;
  AVIOContext *m_pIo = nullptr;
  AVPacket *m_pPacket = nullptr;
  bool m_bStarted = false;
  bool m_bFinished = false;
  int m_nWriteError = 0;  // errno of the first failed write
  LONGLONG m_llLastTs = 0;
  LONGLONG m_cPackets = 0;
};
