// What a run writes. A PictureOutput takes the decoded pictures of one
// run in delivery order; the session asks each which format it wants,
// starts it with the layout the decoder agreed, hands it every picture on
// the splitter's reader thread and finishes it when the run ends well (or
// is interrupted: what was delivered is kept). An output dropped without
// Finish leaves nothing behind. Y4M, raw and PNG snapshots are here; a
// container export or a window implements the same interface.
//
// Every failure is a ToolError naming the file and the reason.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/picture.h"
#include "app/run_plan.h"
#include "app/safe_output.h"

namespace urvo::app {

struct StreamInfo {
  int frames_per_second = 25;  // of the recording's first group
};

struct DeliveredPicture {
  uint64_t index = 0;  // counted from 0 in a whole run's delivery order
  std::span<const uint8_t> bytes;
  bool timed = false;
  int64_t start = 0, stop = 0;  // 100 ns, when timed
};

class PictureOutput {
 public:
  virtual ~PictureOutput() = default;
  // The format this output needs from the decoder, if it cares.
  virtual std::optional<PixelFormat> Wants() const { return std::nullopt; }
  // Formats it cannot take; Begin refuses them too, this only lets the
  // session refuse before the graph is built.
  virtual std::optional<std::string> Refuses(PixelFormat) const { return std::nullopt; }
  // The pictures it takes, in a whole run's numbering, when it picks its
  // own (a snapshot); none: the run's window (every picture, or the trim).
  // The run stops once every output is past its pictures.
  virtual std::optional<PictureRange> Picks() const { return std::nullopt; }
  // It shows pictures as they come (a window), so the splitter keeps its
  // pacing; outputs to files and pipes take them as fast as they come.
  virtual bool RealTime() const { return false; }
  virtual void Begin(const PictureLayout &layout, const StreamInfo &stream) = 0;
  virtual void Write(const DeliveredPicture &picture) = 0;
  // Why the output cannot be finished after `pictures` were delivered in
  // all (a snapshot of a picture never delivered); asked of every output
  // before any is finished, so that one missing output fails the run
  // before the others replace their targets.
  virtual std::optional<std::string> Missing(uint64_t) const { return std::nullopt; }
  // Ends the output; `pictures` were delivered in all.
  virtual void Finish(uint64_t pictures) = 0;
  // One line for the summary, after Finish ("pictures (y4m): out.y4m").
  virtual std::vector<std::string> Describe() const = 0;

  // For several graphs writing one run at once (app/parallel_run.h).
  // Placed: every picture takes the same bytes at a place its number
  // gives, so pictures can come in any order from several threads
  // (a file, not a pipe); known before Begin.
  virtual bool Placed() const { return false; }
  // After Begin, before the first WriteAt: from here on it is written at
  // places only.
  virtual void OpenPlaces() {}
  // After Begin: picture `slot` of those the output takes (0 for the
  // first of its range) written at its place; safe from several threads.
  virtual void WriteAt(uint64_t /*slot*/, const DeliveredPicture & /*picture*/) {}
  // Before Finish, after a run cut short: only the first `slots` are kept.
  virtual void KeepPlaces(uint64_t /*slots*/) {}
};

// Writes bytes pieces at an offset of a descriptor, whole or not at all;
// throws ToolError naming `path` when it cannot.
void WriteAtOffset(int fd, uint64_t offset, std::span<const std::span<const uint8_t>> pieces, const std::string &path);

// Every picture exactly as the decoder delivered it, cut to its pixels.
class RawOutput : public PictureOutput {
 public:
  explicit RawOutput(std::string path) : path_(std::move(path)) {}
  void Begin(const PictureLayout &layout, const StreamInfo &stream) override;
  void Write(const DeliveredPicture &picture) override;
  void Finish(uint64_t pictures) override;
  std::vector<std::string> Describe() const override;
  bool Placed() const override { return !WrittenInPlace(path_); }
  void OpenPlaces() override { fd_ = file_->Descriptor(); }
  void WriteAt(uint64_t slot, const DeliveredPicture &picture) override;
  void KeepPlaces(uint64_t slots) override;

 private:
  std::string path_;
  std::unique_ptr<SafeFile> file_;
  PictureLayout layout_;
  int fps_ = 25;
  int fd_ = -1;  // placed writes go straight to the temporary
};

// YUV4MPEG2: YV12 as planar 4:2:0 (Y, U, V), UYVY as planar 4:2:2.
class Y4mOutput : public PictureOutput {
 public:
  Y4mOutput(std::string path, std::optional<PixelFormat> asked) : path_(std::move(path)), asked_(asked) {}
  std::optional<PixelFormat> Wants() const override { return asked_.value_or(PixelFormat::kYv12); }
  std::optional<std::string> Refuses(PixelFormat format) const override;
  void Begin(const PictureLayout &layout, const StreamInfo &stream) override;
  void Write(const DeliveredPicture &picture) override;
  void Finish(uint64_t pictures) override;
  std::vector<std::string> Describe() const override;
  bool Placed() const override { return !WrittenInPlace(path_); }
  void OpenPlaces() override { fd_ = file_->Descriptor(); }
  void WriteAt(uint64_t slot, const DeliveredPicture &picture) override;
  void KeepPlaces(uint64_t slots) override;

 private:
  std::string path_;
  std::optional<PixelFormat> asked_;
  std::unique_ptr<SafeFile> file_;
  PictureLayout layout_;
  int fps_ = 25;
  int fd_ = -1;
  uint64_t header_bytes_ = 0;
};

// Picture N as a PNG, converted from whatever the decoder delivered.
class SnapshotOutput : public PictureOutput {
 public:
  SnapshotOutput(std::string path, uint64_t index) : path_(std::move(path)), index_(index) {}
  std::optional<PictureRange> Picks() const override { return PictureRange{index_, index_ + 1}; }
  void Begin(const PictureLayout &layout, const StreamInfo &stream) override;
  void Write(const DeliveredPicture &picture) override;
  std::optional<std::string> Missing(uint64_t pictures) const override;
  void Finish(uint64_t pictures) override;
  std::vector<std::string> Describe() const override;

 private:
  std::string path_;
  uint64_t index_;
  PictureLayout layout_;
  std::vector<uint8_t> picture_;
  bool have_ = false;
};

// The Y4M pieces, for tests and other writers.
std::optional<std::string> Y4mRefusal(PixelFormat format);
std::string Y4mHeader(const PictureLayout &layout, int frames_per_second);
std::vector<uint8_t> Y4mFrame(const PictureLayout &layout, std::span<const uint8_t> data);

// RGB triples, top row first, encoded as an 8-bit PNG.
std::vector<uint8_t> EncodePng(int width, int height, std::span<const uint8_t> rgb);

struct SampleTimes {
  bool has_times = false;
  int64_t start = 0, stop = 0;
};

// Every audio payload (after its 16-byte header), in delivery order.
// Opened by Begin, just before the graph runs: a FIFO's open waits for
// its reader, which must not hold up the checks before it.
class AudioOutput {
 public:
  explicit AudioOutput(std::string path) : path_(std::move(path)) {}
  void Begin() { file_ = std::make_unique<SafeFile>(path_); }
  void Write(std::span<const uint8_t> payload) { file_->Write(payload); }
  void Finish() { file_->Commit(); }
  std::string Describe() const { return "audio: " + DisplayName(path_); }

 private:
  std::string path_;
  std::unique_ptr<SafeFile> file_;
};

// "pin,index,start,stop,length", a header line first, "-" for no times.
class TimestampOutput {
 public:
  explicit TimestampOutput(std::string path) : path_(std::move(path)) {}
  void Begin();
  void Write(const char *pin, uint64_t index, const SampleTimes &times, long length);
  void Finish() { file_->Commit(); }
  std::string Describe() const { return "timestamps: " + DisplayName(path_); }

 private:
  std::string path_;
  std::unique_ptr<SafeFile> file_;
};

std::string TimestampLine(const char *pin, uint64_t index, const SampleTimes &times, long length);

}  // namespace urvo::app
