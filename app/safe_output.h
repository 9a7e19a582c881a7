// Outputs that never destroy what the user did not ask to replace.
//
//  - Every output is checked before anything is opened (OutputPlan): one
//    that is a recording being read (same path, or same device and inode)
//    or the same file as another output is refused with one line naming
//    both; an existing target is refused unless the user said -y (-n
//    refuses it explicitly); a missing or unwritable folder is named.
//  - A file output is written to a temporary created with O_EXCL beside
//    the target (its folder, a random hidden name) and renamed over the
//    target only by Commit; a file never committed is removed, so a run
//    that fails leaves an existing target untouched. A symlink at the
//    target is replaced, never written through.
//  - Standard output ("-"), FIFOs and character devices are opened once
//    and written in place.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/signals.h"

namespace urvo::app {

enum class Overwrite { kRefuse, kYes, kNo };  // no flag, -y, -n

// How the user names a path in messages: "standard output" for "-".
std::string DisplayName(const std::string &path);
// Whether SafeFile writes this path in place, in order (standard output,
// a FIFO, a device) rather than through a temporary.
bool WrittenInPlace(const std::string &path);

class OutputPlan {
 public:
  explicit OutputPlan(Overwrite policy) : policy_(policy) {}
  void AddInput(const std::string &path, const std::string &what = "the recording");
  // `what` says which output it is ("-o", "--audio", ...).
  void AddOutput(const std::string &path, const std::string &what);
  // Throws ToolError on the first refusal.
  void Check() const;

 private:
  struct Entry {
    std::string path, what;
  };
  Overwrite policy_;
  std::vector<Entry> inputs_, outputs_;
};

class SafeFile {
 public:
  // Opens standard output, a FIFO or a device in place, else makes the
  // temporary beside `path`. Throws ToolError naming the path.
  explicit SafeFile(std::string path);
  ~SafeFile();  // not committed: the temporary goes
  SafeFile(const SafeFile &) = delete;
  SafeFile &operator=(const SafeFile &) = delete;

  void Write(std::span<const uint8_t> bytes);
  void Write(const std::string &text);
  // Flushes and, for a file, renames the temporary over the target.
  // Reports a failed final write (a full disk shows up here).
  void Commit();
  // Removes the temporary now; in-place outputs are left as written.
  void Abort();
  // The descriptor, for a writer that writes (and, on a file, seeks and
  // reads back) on its own: what was buffered goes out first, and nothing
  // more may be written through Write. Commit and Abort still apply.
  int Descriptor();

  const std::string &path() const { return path_; }
  bool in_place() const { return in_place_; }
  uint64_t bytes_written() const { return bytes_; }

 private:
  [[noreturn]] void Fail(const std::string &what, int error) const;
  void FlushBuffer();
  void WriteAll(const uint8_t *data, size_t size);

  std::string path_;
  std::string temp_;
  int fd_ = -1;
  bool in_place_ = false;
  bool done_ = false;
  int keep_mode_ = -1;  // the replaced file's permissions
  uint64_t bytes_ = 0;
  std::vector<uint8_t> buffer_;
  CleanupPath cleanup_;
};

// The whole file at once, by the same rules (used for snapshots and the
// writer's recording).
void WriteWholeFile(const std::string &path, std::span<const uint8_t> bytes);

}  // namespace urvo::app
