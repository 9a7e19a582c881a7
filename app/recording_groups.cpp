#include "app/recording_groups.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "demux/demux.h"
#include "demux/format.h"
#include "tools/common/files.h"
#include "tools/common/replay.h"
#include "tools/common/scan.h"

namespace urvo::app {

using urvo::tools::ToolError;

namespace {

class MappedFile {
 public:
  explicit MappedFile(const std::string &path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) throw ToolError(path + ": cannot be read: " + std::strerror(errno));
    size_ = size_t(st.st_size);
    if (size_ == 0) return;
    void *p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (p == MAP_FAILED) throw ToolError(path + ": cannot be read: " + std::strerror(errno));
    data_ = static_cast<const uint8_t *>(p);
    ::madvise(p, size_, MADV_SEQUENTIAL);
  }
  ~MappedFile() {
    if (data_) ::munmap(const_cast<uint8_t *>(data_), size_);
    if (fd_ >= 0) ::close(fd_);
  }
  MappedFile(const MappedFile &) = delete;
  MappedFile &operator=(const MappedFile &) = delete;
  std::span<const uint8_t> bytes() const { return {data_, size_}; }

 private:
  int fd_ = -1;
  const uint8_t *data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace

RecordingGroups ReadRecordingGroups(const std::string &recording, const StreamFileHeader &header) {
  const MappedFile file(recording);
  const auto scan = urvo::tools::ScanRecording(file.bytes(), header, false);
  // Groups back to back, none too long to hold: the splitter delivers
  // every one from the first key group on. Anything else (damage, bytes
  // between groups, a group it cannot hold) is for its demultiplexer to
  // say, run over the whole stream.
  bool plain = scan.bad_groups.empty() && scan.skipped.empty() && !scan.truncated;
  for (const auto &g : scan.groups) plain = plain && g.length < size_t(HOLDING_BUFFER_SIZE);
  std::vector<size_t> offsets;
  if (!plain) offsets = urvo::tools::ReplayThroughSplitter(file.bytes(), header).group_offsets;
  RecordingGroups out;
  out.stream_bytes = int64_t(file.bytes().size() > StreamFileHeader::kSize ? file.bytes().size() - StreamFileHeader::kSize : 0);
  size_t delivered = 0;
  bool started = false;
  uint64_t pictures = 0;
  int64_t time = 0;
  for (const auto &g : scan.groups) {
    if (plain) {
      started = started || g.key;
      if (!started) continue;
    } else {
      while (delivered < offsets.size() && offsets[delivered] < g.offset) ++delivered;
      if (delivered == offsets.size() || offsets[delivered] != g.offset) continue;
    }
    PlanGroup p;
    p.offset = int64_t(g.offset - StreamFileHeader::kSize);
    p.first_picture = pictures;
    p.pictures = g.pictures;
    p.picture_duration = PictureDuration(g.frame_rate_code);
    if (p.picture_duration <= 0) p.picture_duration = 400000;
    p.time = time;
    p.key = g.key;
    out.groups.push_back(p);
    pictures += uint64_t(g.pictures);
    time += int64_t(g.pictures) * p.picture_duration;
  }
  return out;
}

}  // namespace urvo::app
