/*
 * Turns a recording into the group list that run planning works on. IndexRecording maps the file
 * read-only for the length of the call, steps over the header and hands the rest to
 * CGroupIndex::Build. ReadRecordingGroups then walks the delivered entries in order, carrying a
 * running time and the many-audio state from one group to the next, so the loop depends on stream
 * order.
 */
#include "app/recording_groups.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "demux/index.h"
#include "demux/presentation.h"
#include "tools/common/files.h"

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
    // mmap rejects a length of zero, so an empty file stays unmapped: data_ remains null, bytes()
    // is an empty span and the destructor skips munmap.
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

void IndexRecording(const std::string &recording, const StreamFileHeader &header, CGroupIndex *index) {
  const MappedFile file(recording);
  const auto bytes = file.bytes();
  // Capped so that a file shorter than the header leaves a length of 0 and not a wrapped
  // subtraction.
  const size_t skip = std::min(bytes.size(), StreamFileHeader::kSize);
  if (FAILED(index->Build(header, bytes.data() + skip, LONGLONG(bytes.size() - skip))))
    throw ToolError(recording + ": its groups cannot be mapped");
}

RecordingGroups ReadRecordingGroups(const std::string &recording, const StreamFileHeader &header) {
  CGroupIndex index;
  IndexRecording(recording, header, &index);
  RecordingGroups out;
  out.stream_bytes = index.StreamLength();
  std::vector<const GroupIndexEntry *> delivered;
  for (const GroupIndexEntry &e : index.Entries())
    if (e.bDelivered) delivered.push_back(&e);
  // A whole run's times as its pictures carry them (the map's
  // presentation times, demux/presentation.h), each group's pictures
  // spread evenly over its span: a timed group's spacing is the splitter's
  // clock corrections, not the frame rate; untimed ones go at the frame
  // rate's duration.
  int64_t next = 0;
  bool many_audio = false;  // the splitter's state: pictures after groups of many blocks go untimed
  for (const GroupIndexEntry *pEntry : delivered) {
    const GroupIndexEntry &e = *pEntry;
    // A group without audio keeps the state that the last group with audio set.
    if (e.nAudio > 0) many_audio = e.nAudio >= MANY_AUDIO_BLOCKS;
    PlanGroup g;
    g.offset = e.llOffset;
    g.first_picture = uint64_t(e.llFirstPicture);
    g.pictures = e.nPictures;
    g.key = e.bKey != FALSE;
    g.picture_duration = NominalPictureDuration(e.dwFramesPerSecond);
    // Stands only for a group without pictures, which takes the running time and does not advance
    // it.
    g.time = next;
    if (g.pictures > 0) {
      g.time = e.rtPresented;
      const int64_t span = e.rtPresentedStop - e.rtPresented;
      // A span of 4,000,000 over 10 pictures gives 400,000 each; the floor of 1 keeps the duration
      // positive when the span is smaller than the picture count.
      if (span > 0) g.picture_duration = std::max<int64_t>(1, span / g.pictures);
    }
    next = g.time + int64_t(g.pictures) * g.picture_duration;
    out.groups.push_back(g);
    out.untimed.push_back(g.pictures > 0 && PicturesUntimed(header.wStreamType, many_audio));
  }
  out.entries = index.Entries();
  return out;
}

}  // namespace urvo::app
