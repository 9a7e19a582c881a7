#include "app/recording_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "demux/format.h"
#include "io/recording.h"
#include "tools/common/files.h"

namespace urvo::app {

using urvo::tools::ToolError;

namespace {

std::string Hex(DWORD v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", unsigned(v));
  return text;
}

// What the header says, checked before any filter sees it.
void CheckHeader(const std::string &path, const StreamFileHeader &h) {
  if (!IsKnownStreamType(h.wStreamType))
    throw ToolError(path + ": not a recording: its header gives stream type " + std::to_string(h.wStreamType) +
                    " (4097 video, 4098 audio or 4099 both expected)");
  if (h.wStreamType == STREAM_AUDIO) return;
  if (h.dwFileCode != FILECODE_MPEG4 && h.dwFileCode != FILECODE_H264)
    throw ToolError(path + ": video coding " + Hex(h.dwFileCode) + " is not one any decoder engine decodes (" +
                    Hex(FILECODE_MPEG4) + " MPEG-4 or " + Hex(FILECODE_H264) + " H.264 expected)");
  LONG width = 0, height = 0;
  DeriveDecodedPictureSize(h, &width, &height);
  if (width <= 0 || height <= 0 || width > 4096 || height > 4096 || width % 2 || height % 2)
    throw ToolError(path + ": not a recording: its header gives a picture size of " + std::to_string(width) + "x" +
                    std::to_string(height));
}

}  // namespace

void CheckRecordingPath(const std::string &path) {
  // Opened without waiting, so that a FIFO cannot hold us; what is open
  // is what is checked.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  struct stat st {};
  const bool known = fd >= 0 ? ::fstat(fd, &st) == 0 : ::stat(path.c_str(), &st) == 0;
  if (fd >= 0) ::close(fd);
  if (!known) return;  // the source says why it cannot open it
  const char *what = S_ISDIR(st.st_mode)                         ? "a directory"
                     : S_ISFIFO(st.st_mode)                      ? "a FIFO"
                     : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                     : S_ISSOCK(st.st_mode)                      ? "a socket"
                     : S_ISREG(st.st_mode)                       ? nullptr
                                                                 : "not a regular file";
  if (what)
    throw ToolError(path + ": not a recording: it is " + std::string(what) +
                    " (the splitter reads a recording's length and seeks in it)");
}

StreamFileHeader CheckRecording(const std::string &path) {
  CheckRecordingPath(path);
  CRecordingFile file;
  std::string reason;
  if (FAILED(file.Open(path, &reason))) throw ToolError(reason);
  CheckHeader(path, file.Header());
  return file.Header();
}

}  // namespace urvo::app
