/*
 * Reads a file whole into memory, and replaces a file by filling a temporary beside it and
 * renaming that over the target. Failures become ToolError, with the reason taken from errno.
 */
#include "tools/common/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace urvo::tools {

namespace {

std::string Reason() { return std::strerror(errno); }

}  // namespace

std::vector<uint8_t> ReadWholeFile(const std::filesystem::path &path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) throw ToolError(path.string() + ": is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ToolError(path.string() + ": cannot open: " + Reason());
  std::vector<uint8_t> bytes;
  char chunk[1 << 16];
  // The last read usually comes up short and fails, yet gcount() still holds its bytes: a
  // 70000-byte file arrives as 65536 and then 4464.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    bytes.insert(bytes.end(), chunk, chunk + in.gcount());
  }
  if (in.bad()) throw ToolError(path.string() + ": read error: " + Reason());
  return bytes;
}

void WriteFileAtomically(const std::filesystem::path &path, std::span<const uint8_t> bytes) {
  // The temporary must be on the same file system for rename to be atomic.
  std::string temp = path.string() + ".tmp.XXXXXX";
  // Fills in the X's of temp in place, so temp is the real name from here on.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) throw ToolError(path.string() + ": cannot create: " + Reason());
  ::fchmod(fd, 0644);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  // Saved before close and unlink, either of which can change errno.
  const std::string reason = Reason();
  if (::close(fd) != 0 || done != bytes.size()) {
    ::unlink(temp.c_str());
    throw ToolError(path.string() + ": write error: " + reason);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const std::string why = Reason();
    ::unlink(temp.c_str());
    throw ToolError(path.string() + ": cannot rename into place: " + why);
  }
}

}  // namespace urvo::tools
