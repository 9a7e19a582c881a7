// Where the player puts what it receives: raw or YUV4MPEG2 pictures,
// audio payloads, a CSV of sample times, a PNG snapshot. Every failure is
// a ToolError that names the file and the reason.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/play/picture.h"

namespace urvo::play {

// A file opened for writing, or standard output for "-".
class OutputFile {
 public:
  explicit OutputFile(std::string path);
  ~OutputFile();
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  void Write(std::span<const uint8_t> bytes);
  void Write(const std::string &text);
  // Flushes and closes; reports a failed final write (a full disk shows
  // up here). Called by the destructor too, which swallows the error.
  void Close();
  const std::string &path() const { return path_; }
  uint64_t bytes_written() const { return bytes_; }

 private:
  [[noreturn]] void Fail(const char *what) const;

  std::string path_;
  std::FILE *file_ = nullptr;
  bool owned_ = false;
  uint64_t bytes_ = 0;
};

// Y4M takes only the YUV layouts; nullopt when the layout is one of them,
// else the reason it is not.
std::optional<std::string> Y4mRefusal(PixelFormat format);

// The stream header line, "YUV4MPEG2 W.. H.. F..:1 Ip A1:1 C...\n".
std::string Y4mHeader(const PictureLayout &layout, int frames_per_second);

// One picture re-laid as a Y4M frame payload: YV12 as planar Y, U, V
// (4:2:0); UYVY as planar Y, U, V at full height (4:2:2). Throws when the
// data is shorter than the layout needs.
std::vector<uint8_t> Y4mFrame(const PictureLayout &layout, std::span<const uint8_t> data);

class PictureWriter {
 public:
  // `y4m` selects YUV4MPEG2 framing; it throws (naming the path) when the
  // layout cannot be written that way.
  PictureWriter(const std::string &path, bool y4m, const PictureLayout &layout, int frames_per_second);
  void Write(std::span<const uint8_t> data);
  void Close() { file_.Close(); }
  const std::string &path() const { return file_.path(); }

 private:
  OutputFile file_;
  bool y4m_;
  PictureLayout layout_;
  int fps_;
  bool header_written_ = false;
};

struct SampleTimes {
  bool has_times = false;
  int64_t start = 0, stop = 0;
};

// "pin,index,start,stop,length", a header line first, "-" for no times.
class TimestampWriter {
 public:
  explicit TimestampWriter(const std::string &path);
  void Write(const char *pin, uint64_t index, const SampleTimes &times, long length);
  void Close() { file_.Close(); }
  const std::string &path() const { return file_.path(); }

 private:
  OutputFile file_;
};

std::string TimestampLine(const char *pin, uint64_t index, const SampleTimes &times, long length);

// RGB triples, top row first, as an 8-bit PNG; written atomically.
void WritePng(const std::string &path, int width, int height, std::span<const uint8_t> rgb);

}  // namespace urvo::play
