#include "app/recording_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "demux/header_check.h"
#include "io/recording.h"
#include "tools/common/files.h"

namespace urvo::app {

using urvo::tools::ToolError;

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
  // What the header says, checked before any filter sees it.
  std::string why;
  if (FAILED(CheckRecordingHeader(file.Header(), &why))) throw ToolError(path + ": " + why);
  return file.Header();
}

}  // namespace urvo::app
