/*
 * Guards output files in two stages. OutputPlan compares the outputs with each other, with the
 * inputs and with what is on disk, and throws before anything is created. SafeFile then gathers
 * bytes in a temporary beside the target and renames it over the target at Commit; destroyed
 * without Commit, it removes the temporary and leaves the target as it was. Standard output, FIFOs
 * and character devices are written directly, so what has reached them cannot be taken back.
 */
#include "app/safe_output.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "tools/common/files.h"

namespace fs = std::filesystem;

namespace urvo::app {

using urvo::tools::ToolError;

std::string DisplayName(const std::string &path) { return path == "-" ? "standard output" : path; }

namespace {

constexpr size_t kBufferBytes = 1 << 20;

// Any failure gives nullopt, not just a missing file. Without `follow` a symbolic link is looked
// at itself, so one that points nowhere still counts as present.
std::optional<struct stat> Stat(const std::string &path, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
  return st;
}

// Device and inode together identify a file, which also catches hard links under different names.
bool SameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The path as the file system resolves it, for files that do not exist yet.
std::string Resolved(const std::string &path) {
  // weakly_canonical resolves the part of the path that exists and keeps the rest; on an error the
  // path is compared as given.
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? path : p.string();
}

// Renaming a temporary over one of these would put a regular file in place of the node.
bool WrittenInPlace(const struct stat &st) { return S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode); }

std::string Folder(const std::string &path) {
  fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}

// Gives 16 characters, two per byte: the low five bits, then the high five. The byte 65 becomes
// "18", from 65 & 31 = 1 and 65 >> 3 = 8.
std::string RandomSuffix() {
  unsigned char bytes[8];
  if (::getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) {
    // Only the unpredictability suffers; O_EXCL keeps the file our own.
    const uint64_t mix = uint64_t(::getpid()) * 0x9E3779B97F4A7C15ull ^ uint64_t(reinterpret_cast<uintptr_t>(bytes));
    std::memcpy(bytes, &mix, sizeof bytes);
  }
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuv";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b & 31];
    out += kDigits[(b >> 3) & 31];
  }
  return out;
}

}  // namespace

void OutputPlan::AddInput(const std::string &path, const std::string &what) { inputs_.push_back({path, what}); }

void OutputPlan::AddOutput(const std::string &path, const std::string &what) { outputs_.push_back({path, what}); }

// Stops at the first conflict found. Each output is compared only with those before it, so a pair
// is looked at once. Nothing is created or changed here.
void OutputPlan::Check() const {
  for (size_t i = 0; i < outputs_.size(); ++i) {
    const Entry &o = outputs_[i];
    const std::string name = DisplayName(o.path);
    if (o.path.empty()) throw ToolError(o.what + ": an empty file name");
    for (size_t j = 0; j < i; ++j) {
      const Entry &other = outputs_[j];
      // "-" is standard output and is never resolved as a path; two of them match by the plain
      // comparison.
      bool same = o.path == other.path || (o.path != "-" && other.path != "-" && Resolved(o.path) == Resolved(other.path));
      if (!same && o.path != "-" && other.path != "-") {
        const auto a = Stat(o.path, true), b = Stat(other.path, true);
        same = a && b && SameFile(*a, *b);
      }
      if (same)
        throw ToolError(name + " is given as both " + other.what + " and " + o.what + " (one file cannot hold both)");
    }
    if (o.path == "-") continue;
    const auto target = Stat(o.path, true);
    for (const Entry &in : inputs_) {
      const auto source = Stat(in.path, true);
      if (Resolved(o.path) == Resolved(in.path) || (target && source && SameFile(*target, *source)))
        throw ToolError(name + " (" + o.what + ") is " + in.what + " " + in.path + ": it would be destroyed");
    }
    // For a link that points nowhere `target` is empty but `link` is set, so the overwrite policy
    // applies to it too.
    const auto link = Stat(o.path, false);
    if (target && S_ISDIR(target->st_mode)) throw ToolError(name + " (" + o.what + ") is a directory");
    if (target && WrittenInPlace(*target)) continue;  // a FIFO or a device: nothing to lose
    if (link) {
      if (policy_ == Overwrite::kNo) throw ToolError(name + " (" + o.what + ") exists and -n keeps it");
      if (policy_ == Overwrite::kRefuse)
        throw ToolError(name + " (" + o.what + ") exists; -y replaces it, -n keeps it");
    }
    const std::string folder = Folder(o.path);
    const auto dir = Stat(folder, true);
    if (!dir || !S_ISDIR(dir->st_mode))
      throw ToolError(name + " (" + o.what + "): cannot be written: no folder " + folder + " (" +
                      std::strerror(dir ? ENOTDIR : ENOENT) + ")");
    // The folder's permissions count, not the old file's, because the temporary is created in the
    // folder and renamed there.
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
      throw ToolError(name + " (" + o.what + "): cannot be written: folder " + folder + ": " + std::strerror(errno));
  }
}

bool WrittenInPlace(const std::string &path) {
  if (path == "-") return true;
  const auto st = Stat(path, true);
  return st && WrittenInPlace(*st);
}

// Ends with fd_ open or throws. Only the last branch sets temp_, and Commit and Abort tell the
// cases apart by in_place_.
SafeFile::SafeFile(std::string path) : path_(std::move(path)) {
  if (path_ == "-") {
    fd_ = STDOUT_FILENO;
    in_place_ = true;
    return;
  }
  if (const auto st = Stat(path_, true); st && WrittenInPlace(*st)) {
    // Opened once: a FIFO's reader would see an end of file at each close.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) Fail("cannot be opened for writing", errno);
    in_place_ = true;
    return;
  }
  const fs::path target(path_);
  const std::string folder = Folder(path_);
  // Only a name already taken is worth another try; other errors fail at once. The temporary lives
  // in the target's folder because rename cannot cross file systems.
  for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
    temp_ = (fs::path(folder) / ("." + target.filename().string() + "." + RandomSuffix() + ".part")).string();
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ < 0 && errno != EEXIST) Fail("cannot be created", errno);
  }
  if (fd_ < 0) Fail("cannot be created", EEXIST);
  cleanup_ = CleanupPath(temp_, false);
  buffer_.reserve(kBufferBytes);
  // A replaced file keeps its permissions, given at Commit: until then
  // the temporary stays readable to its writer (a container's second pass
  // reads it back).
  if (const auto old = Stat(path_, true); old && S_ISREG(old->st_mode)) keep_mode_ = int(old->st_mode & 07777);
}

// An exception that unwinds past an unfinished file discards it here.
SafeFile::~SafeFile() {
  if (!done_) Abort();
}

void SafeFile::Fail(const std::string &what, int error) const {
  throw ToolError(DisplayName(path_) + ": " + what + ": " + std::strerror(error));
}

// write may take only part of the data, so the loop goes on from `done`, and an interrupted call
// is repeated.
void SafeFile::WriteAll(const uint8_t *data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd_, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Taken before other calls can change errno; a write that returns 0 sets none and is
      // reported as a full disk.
      const int error = n < 0 ? errno : ENOSPC;
      buffer_.clear();
      Fail("write failed", error);
    }
    done += size_t(n);
  }
}

void SafeFile::FlushBuffer() {
  WriteAll(buffer_.data(), buffer_.size());
  buffer_.clear();
}

void SafeFile::Write(std::span<const uint8_t> bytes) {
  if (done_ || fd_ < 0) throw ToolError(DisplayName(path_) + ": written after it was finished");
  if (bytes.empty()) return;
  // A pipe's reader gets each piece as it comes; files are written in
  // large pieces.
  if (in_place_ || bytes.size() >= kBufferBytes) {
    // Smaller pieces still waiting go out first, or the bytes would arrive out of order.
    FlushBuffer();
    WriteAll(bytes.data(), bytes.size());
  } else {
    // With 700,000 bytes waiting, a piece of 500,000 would pass 1,048,576, so the buffer is
    // written out and then holds just the new piece.
    if (buffer_.size() + bytes.size() > kBufferBytes) FlushBuffer();
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  }
  // Counts accepted bytes, including those still in the buffer.
  bytes_ += bytes.size();
}

void SafeFile::Write(const std::string &text) {
  Write(std::span(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
}

// Does nothing once the file is finished or aborted. Any failure throws with the temporary
// unlinked and the target not replaced.
void SafeFile::Commit() {
  if (done_) return;
  try {
    FlushBuffer();
  } catch (...) {
    Abort();
    throw;
  }
  // Set before the steps that can throw, so that the destructor does not close or unlink a second
  // time.
  done_ = true;
  if (in_place_) {
    if (fd_ != STDOUT_FILENO) ::close(fd_);
    fd_ = -1;
    return;
  }
  if (keep_mode_ >= 0) ::fchmod(fd_, mode_t(keep_mode_));
  // The data is synced before the rename, so the final name is not given to contents that have yet
  // to reach the disk. EINVAL means the descriptor does not support syncing and is let through.
  const bool synced = ::fsync(fd_) == 0 || errno == EINVAL;
  // Kept now because close may overwrite errno.
  const int sync_error = errno;
  const bool closed = ::close(fd_) == 0;
  const int close_error = errno;
  fd_ = -1;
  if (!synced || !closed) {
    ::unlink(temp_.c_str());
    cleanup_.Release();
    Fail("write failed", !synced ? sync_error : close_error);
  }
  // The rename swaps the name in one step: whoever opens the path finds the old file or the
  // complete new one.
  if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp_.c_str());
    cleanup_.Release();
    Fail("cannot be renamed into place", error);
  }
  cleanup_.Release();
}

// Flushes first, so that the file holds everything written so far. The descriptor stays owned here
// and is valid until Commit or Abort.
int SafeFile::Descriptor() {
  if (done_ || fd_ < 0) throw ToolError(DisplayName(path_) + ": used after it was finished");
  FlushBuffer();
  return fd_;
}

void SafeFile::Abort() {
  done_ = true;
  buffer_.clear();
  if (fd_ >= 0 && fd_ != STDOUT_FILENO) ::close(fd_);
  fd_ = -1;
  // An in-place target is never unlinked, since it was there before.
  if (!in_place_ && !temp_.empty()) ::unlink(temp_.c_str());
  cleanup_.Release();
}

void WriteWholeFile(const std::string &path, std::span<const uint8_t> bytes) {
  SafeFile file(path);
  file.Write(bytes);
  file.Commit();
}

}  // namespace urvo::app
