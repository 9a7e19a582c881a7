/*
 * Puts pictures, sample times and PNG snapshots into files. PictureWriter and TimestampWriter each
 * own an OutputFile, which holds the stdio stream, counts the bytes accepted and throws ToolError
 * when a stdio call fails. For YUV4MPEG2 a picture goes through Y4mFrame, which drops the row
 * padding and separates the planes, and the stream header goes out once before the first frame. A
 * PNG takes another path: it is encoded whole in memory and then handed to WriteFileAtomically.
 * Close ends a writer's use, since a later Write throws.
 */
#include "tools/play/writers.h"

#include <png.h>

#include <csetjmp>
#include <cerrno>
#include <cstring>

#include "tools/common/files.h"

namespace urvo::play {

using urvo::tools::ToolError;

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
  if (path_ == "-") {
    file_ = stdout;
    return;
  }
  file_ = std::fopen(path_.c_str(), "wb");
  if (!file_) Fail("cannot be opened for writing");
  // Set only for a stream opened here, so that Close flushes standard output but leaves it open
  // for the rest of the process.
  owned_ = true;
}

OutputFile::~OutputFile() {
  try {
    Close();
  } catch (const ToolError &) {
  }
}

// The reason comes from errno, so this has to be called straight after the stdio call that failed,
// before anything else can change it.
void OutputFile::Fail(const char *what) const {
  const std::string name = path_ == "-" ? "standard output" : path_;
  throw ToolError(name + ": " + what + ": " + std::strerror(errno));
}

void OutputFile::Write(std::span<const uint8_t> bytes) {
  if (!file_) throw ToolError(path_ + ": written after it was closed");
  if (bytes.empty()) return;
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) Fail("write failed");
  bytes_ += bytes.size();
}

void OutputFile::Write(const std::string &text) {
  Write(std::span(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
}

void OutputFile::Close() {
  if (!file_) return;
  std::FILE *f = file_;
  // Cleared before the calls that can fail, so a second Close, such as the destructor's after an
  // error was thrown, returns at once and never touches a stream that fclose has already released.
  file_ = nullptr;
  const bool flushed = std::fflush(f) == 0;
  const bool closed = owned_ ? std::fclose(f) == 0 : true;
  if (!flushed || !closed) Fail("write failed");
}

std::optional<std::string> Y4mRefusal(PixelFormat format) {
  if (format == PixelFormat::kYv12 || format == PixelFormat::kUyvy) return std::nullopt;
  return "YUV4MPEG2 output takes yv12 or uyvy pictures, not " + std::string(PixelFormatName(format)) +
         " (use -f yv12, or a raw output name)";
}

std::string Y4mHeader(const PictureLayout &layout, int frames_per_second) {
  // The decoders give no chroma siting; C420jpeg is what Y4M readers
  // assume for plain 4:2:0.
  const char *chroma = layout.format == PixelFormat::kUyvy ? "C422" : "C420jpeg";
  return "YUV4MPEG2 W" + std::to_string(layout.width) + " H" + std::to_string(layout.height) + " F" +
         std::to_string(frames_per_second > 0 ? frames_per_second : 25) + ":1 Ip A1:1 " + chroma + "\n";
}

// The stride counts pixels, not bytes: a YV12 luma row advances s bytes, a chroma row s/2 and a
// UYVY row 2s. For a 4x2 YV12 picture with stride 8, luma rows start at 0 and 8, V at 16 and U at
// 20, and the result is 8 + 2 + 2 = 12 bytes.
std::vector<uint8_t> Y4mFrame(const PictureLayout &l, std::span<const uint8_t> data) {
  if (data.size() < MinimumPictureBytes(l)) throw ToolError("picture shorter than its format needs");
  const size_t w = size_t(l.width), h = size_t(l.height), s = size_t(l.stride);
  std::vector<uint8_t> out;
  if (l.format == PixelFormat::kYv12) {
    out.resize(w * h + 2 * (w / 2) * (h / 2));
    uint8_t *y = out.data(), *u = y + w * h, *v = u + (w / 2) * (h / 2);
    for (size_t r = 0; r < h; ++r) std::memcpy(y + r * w, data.data() + r * s, w);
    // YV12 keeps V before U; Y4M wants U first.
    const uint8_t *src_v = data.data() + h * s, *src_u = src_v + (h / 2) * (s / 2);
    for (size_t r = 0; r < h / 2; ++r) {
      std::memcpy(u + r * (w / 2), src_u + r * (s / 2), w / 2);
      std::memcpy(v + r * (w / 2), src_v + r * (s / 2), w / 2);
    }
  } else if (l.format == PixelFormat::kUyvy) {
    out.resize(w * h * 2);
    uint8_t *y = out.data(), *u = y + w * h, *v = u + (w / 2) * h;
    for (size_t r = 0; r < h; ++r) {
      const uint8_t *p = data.data() + r * s * 2;
      // Four bytes, in the order U, Y, V, Y, hold two neighbouring pixels that share one chroma
      // pair, so each step yields one U, one V and two Y.
      for (size_t i = 0; i < w / 2; ++i) {
        u[r * (w / 2) + i] = p[i * 4];
        y[r * w + i * 2] = p[i * 4 + 1];
        v[r * (w / 2) + i] = p[i * 4 + 2];
        y[r * w + i * 2 + 1] = p[i * 4 + 3];
      }
    }
  } else {
    // This branch is reached only for formats other than the two Y4mRefusal accepts, so the
    // optional holds a value here. A format added to one function must be added to the other.
    throw ToolError(*Y4mRefusal(l.format));
  }
  return out;
}

PictureWriter::PictureWriter(const std::string &path, bool y4m, const PictureLayout &layout, int fps)
    : file_(path), y4m_(y4m), layout_(layout), fps_(fps) {
  if (y4m_) {
    // Refusing here, in the constructor, means an unsupported layout is reported before the first
    // picture arrives.
    if (auto refusal = Y4mRefusal(layout.format)) throw ToolError(path + ": " + *refusal);
  }
}

void PictureWriter::Write(std::span<const uint8_t> data) {
  if (!y4m_) {
    file_.Write(data);
    return;
  }
  // The header waits for the first picture, so a writer that receives none leaves an empty file.
  if (!header_written_) {
    file_.Write(Y4mHeader(layout_, fps_));
    header_written_ = true;
  }
  file_.Write(std::string("FRAME\n"));
  file_.Write(Y4mFrame(layout_, data));
}

// Builds one CSV row, for instance "video,0,0,400000,1234" with times and "video,0,-,-,1234"
// without. The dashes keep the column count at five.
std::string TimestampLine(const char *pin, uint64_t index, const SampleTimes &t, long length) {
  std::string line = std::string(pin) + "," + std::to_string(index) + ",";
  if (t.has_times) {
    line += std::to_string(t.start) + "," + std::to_string(t.stop);
  } else {
    line += "-,-";
  }
  return line + "," + std::to_string(length) + "\n";
}

TimestampWriter::TimestampWriter(const std::string &path) : file_(path) {
  file_.Write(std::string("pin,index,start,stop,length\n"));
}

void TimestampWriter::Write(const char *pin, uint64_t index, const SampleTimes &times, long length) {
  file_.Write(TimestampLine(pin, index, times, length));
}

namespace {

// libpng hands over the encoded file in pieces, in order; the io pointer is the vector given to
// png_set_write_fn.
void PngAppend(png_structp png, png_bytep data, png_size_t length) {
  auto *out = static_cast<std::vector<uint8_t> *>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void PngFlush(png_structp) {}

// libpng reports errors by longjmp, so nothing with a destructor may live
// in this frame; the caller owns the output vector.
bool EncodePng(std::vector<uint8_t> *encoded, int width, int height, const uint8_t *rgb) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  // setjmp returns 0 at first and nonzero when a later libpng call fails, so this branch cleans up
  // for both cases. png and info are assigned before it and not changed until they are destroyed,
  // which keeps their values defined after the jump.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, encoded, PngAppend, PngFlush);
  png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int r = 0; r < height; ++r) png_write_row(png, rgb + size_t(r) * size_t(width) * 3);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

void WritePng(const std::string &path, int width, int height, std::span<const uint8_t> rgb) {
  // The sign tests come first because a negative size cast to size_t would turn into a huge
  // number.
  if (width <= 0 || height <= 0 || rgb.size() < size_t(width) * size_t(height) * 3)
    throw ToolError(path + ": no picture to write");
  std::vector<uint8_t> encoded;
  if (!EncodePng(&encoded, width, height, rgb.data())) throw ToolError(path + ": the PNG encoder failed");
  urvo::tools::WriteFileAtomically(path, encoded);
}

}  // namespace urvo::play
