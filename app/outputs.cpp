/*
 * Turns decoded pictures into raw, Y4M and PNG files, and sample times into a CSV. Raw and Y4M
 * pictures take one of two paths: Write appends them in order through the SafeFile, while WriteAt
 * computes each picture's offset from its slot and writes to the descriptor, so several threads
 * can work at once. Both paths must produce the same bytes. A snapshot only keeps its picture
 * during the run and converts it in Finish. The SafeFile outputs reach their target through
 * Commit, so a throw before that leaves it uncommitted.
 */
#include "app/outputs.h"

#include <png.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>

#include "tools/common/files.h"

namespace urvo::app {

using urvo::tools::ToolError;

// Gathers the pieces into one pwritev and repeats it until every byte is out. pwritev takes its
// own offset and leaves the descriptor's file position alone, which lets threads share one
// descriptor as long as their ranges do not overlap.
void WriteAtOffset(int fd, uint64_t offset, std::span<const std::span<const uint8_t>> pieces, const std::string &path) {
  constexpr size_t kMostPieces = 8;
  if (pieces.size() > kMostPieces) throw ToolError(DisplayName(path) + ": too many pieces for one write");
  iovec io[kMostPieces];
  size_t count = 0;
  // Empty pieces are dropped, so a return of 0 below cannot come from an empty request; with
  // nothing left the loop does not run at all. The const_cast is needed because iovec has no const
  // form; pwritev only reads from it.
  for (const auto &p : pieces)
    if (!p.empty()) io[count++] = {const_cast<uint8_t *>(p.data()), p.size()};
  size_t first = 0;
  while (first < count) {
    const ssize_t n = ::pwritev(fd, io + first, int(count - first), off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing sets no errno, so it is reported as a full disk instead of being
    // retried for ever.
    if (n <= 0) throw ToolError(DisplayName(path) + ": write failed: " + std::strerror(n < 0 ? errno : ENOSPC));
    offset += uint64_t(n);
    // Past the pieces written whole, into the one written in part.
    for (size_t left = size_t(n); left > 0 && first < count;) {
      // With pieces of 6, 100 and 25 bytes and 50 written, the first is passed whole, 44 bytes are
      // left, and the second goes on from its byte 44 with 56 to go.
      if (left >= io[first].iov_len) {
        left -= io[first].iov_len;
        ++first;
      } else {
        io[first].iov_base = static_cast<uint8_t *>(io[first].iov_base) + left;
        io[first].iov_len -= left;
        left = 0;
      }
    }
  }
}

namespace {

// Cuts the file after its last kept picture. An output that was never opened for placed writes has
// fd -1 and is left alone.
void KeepBytes(int fd, uint64_t bytes, const std::string &path) {
  if (fd >= 0 && ::ftruncate(fd, off_t(bytes)) != 0)
    throw ToolError(DisplayName(path) + ": cannot be cut to its complete pictures: " + std::strerror(errno));
}

}  // namespace

void RawOutput::Begin(const PictureLayout &layout, const StreamInfo &stream) {
  layout_ = layout;
  fps_ = stream.frames_per_second;
  file_ = std::make_unique<SafeFile>(path_);
}

void RawOutput::WriteAt(uint64_t slot, const DeliveredPicture &picture) {
  // Placed writes bypass the file's buffer; the temporary's descriptor is
  // taken once, before any picture arrives (Begin runs on one thread).
  if (fd_ < 0) throw ToolError(DisplayName(path_) + ": written at places it was not opened for");
  const size_t bytes = PictureBytes(layout_);
  // Without row padding the sample can be written as it is, sparing a copy. The slot alone gives
  // the place: at 608256 bytes a picture (704x576 YV12), slot 3 starts at byte 1824768.
  if (layout_.stride == layout_.width && picture.bytes.size() >= bytes && bytes > 0) {
    const std::span<const uint8_t> piece[] = {picture.bytes.first(bytes)};
    WriteAtOffset(fd_, slot * bytes, piece, path_);
    return;
  }
  const std::vector<uint8_t> packed = PackedPicture(layout_, picture.bytes);
  // An empty result is how PackedPicture reports a sample too short for the layout. Throwing here
  // keeps a short picture from leaving a gap at its slot.
  if (packed.empty())
    throw ToolError(DisplayName(path_) + ": picture " + std::to_string(picture.index) + " is shorter (" +
                    std::to_string(picture.bytes.size()) + " bytes) than its format needs");
  const std::span<const uint8_t> piece[] = {packed};
  WriteAtOffset(fd_, slot * bytes, piece, path_);
}

void RawOutput::KeepPlaces(uint64_t slots) { KeepBytes(fd_, slots * PictureBytes(layout_), path_); }

void RawOutput::Write(const DeliveredPicture &picture) {
  // Rows no wider than the picture are already its pixels, in order: the
  // first PictureBytes of the sample (for YV12 the three planes lie back
  // to back).
  const size_t bytes = PictureBytes(layout_);
  if (layout_.stride == layout_.width && picture.bytes.size() >= bytes && bytes > 0) {
    file_->Write(picture.bytes.first(bytes));
    return;
  }
  // Padded rows are squeezed together first, so the file holds pixels only and can be read back
  // with the plain size and format that Describe prints.
  const std::vector<uint8_t> packed = PackedPicture(layout_, picture.bytes);
  if (packed.empty())
    throw ToolError(DisplayName(path_) + ": picture " + std::to_string(picture.index) + " is shorter (" +
                    std::to_string(picture.bytes.size()) + " bytes) than its format needs");
  file_->Write(packed);
}

void RawOutput::Finish(uint64_t) { file_->Commit(); }

std::vector<std::string> RawOutput::Describe() const {
  return {"pictures (raw " + std::string(PixelFormatName(layout_.format)) +
              (IsRgb(layout_.format) ? (layout_.bottom_up ? ", bottom-up" : ", top-down") : "") +
              "): " + DisplayName(path_),
          "  read back with: " + FfmpegRawInput(layout_, fps_, path_ == "-" ? "-" : path_)};
}

// The one list of formats Y4M can take. The session asks it through Refuses, and Begin and
// Y4mFrame ask again, since either can be reached without that question.
std::optional<std::string> Y4mRefusal(PixelFormat format) {
  if (format == PixelFormat::kYv12 || format == PixelFormat::kUyvy) return std::nullopt;
  return "YUV4MPEG2 output takes yv12 or uyvy pictures, not " + std::string(PixelFormatName(format)) +
         " (use -f yv12, or a raw output name)";
}

std::optional<std::string> Y4mOutput::Refuses(PixelFormat format) const { return Y4mRefusal(format); }

// Builds the stream header line. 704x576 YV12 at 25 gives "YUV4MPEG2 W704 H576 F25:1 Ip A1:1
// C420jpeg"; a rate of 0 or less is written as 25, because the F field needs a positive rate.
std::string Y4mHeader(const PictureLayout &layout, int frames_per_second) {
  // The decoders give no chroma siting; C420jpeg is what Y4M readers
  // assume for plain 4:2:0.
  const char *chroma = layout.format == PixelFormat::kUyvy ? "C422" : "C420jpeg";
  return "YUV4MPEG2 W" + std::to_string(layout.width) + " H" + std::to_string(layout.height) + " F" +
         std::to_string(frames_per_second > 0 ? frames_per_second : 25) + ":1 Ip A1:1 " + chroma + "\n";
}

// Returns one frame's planes in Y, U, V order, without the FRAME line. The messages it throws
// carry no file name; WriteAt and Write catch them and add the file and the picture number.
std::vector<uint8_t> Y4mFrame(const PictureLayout &l, std::span<const uint8_t> data) {
  if (auto refusal = Y4mRefusal(l.format)) throw ToolError(*refusal);
  std::vector<uint8_t> packed = PackedPicture(l, data);
  if (packed.empty()) throw ToolError("picture shorter than its format needs");
  const size_t w = size_t(l.width), h = size_t(l.height);
  if (l.format == PixelFormat::kYv12) {
    // YV12 keeps V before U; Y4M wants U first.
    const size_t c = (w / 2) * (h / 2);
    std::vector<uint8_t> out(packed.size());
    std::memcpy(out.data(), packed.data(), w * h);
    // For 4x2 pixels w * h is 8 and c is 2: V lies at bytes 8 and 9, U at 10 and 11, and the two
    // copies exchange them.
    std::memcpy(out.data() + w * h, packed.data() + w * h + c, c);
    std::memcpy(out.data() + w * h + c, packed.data() + w * h, c);
    return out;
  }
  std::vector<uint8_t> out(w * h * 2);
  // The three planes share one buffer the size of the packed picture. For 4x2 pixels Y takes bytes
  // 0 to 7, U 8 to 11 and V 12 to 15.
  uint8_t *y = out.data(), *u = y + w * h, *v = u + (w / 2) * h;
  for (size_t r = 0; r < h; ++r) {
    const uint8_t *p = packed.data() + r * w * 2;
    for (size_t i = 0; i < w / 2; ++i) {
      // Four packed bytes hold two pixels in the order U, Y, V, Y: one chroma pair for two luma
      // values. Chroma keeps its full height, so r steps through all three planes alike.
      u[r * (w / 2) + i] = p[i * 4];
      y[r * w + i * 2] = p[i * 4 + 1];
      v[r * (w / 2) + i] = p[i * 4 + 2];
      y[r * w + i * 2 + 1] = p[i * 4 + 3];
    }
  }
  return out;
}

void Y4mOutput::Begin(const PictureLayout &layout, const StreamInfo &stream) {
  // Refused before the SafeFile is made, so a wrong format does not touch the output.
  if (auto refusal = Y4mRefusal(layout.format)) throw ToolError(DisplayName(path_) + ": " + *refusal);
  layout_ = layout;
  fps_ = stream.frames_per_second;
  file_ = std::make_unique<SafeFile>(path_);
  const std::string header = Y4mHeader(layout_, fps_);
  file_->Write(header);
  // Placed frames start after the header, whose length varies with the digits of the size and
  // rate, so it is kept for WriteAt and KeepPlaces.
  header_bytes_ = header.size();
}

namespace {
// Six bytes without a closing zero: sizeof is used as the mark's length in the file and in the
// offsets.
const uint8_t kFrameMark[] = {'F', 'R', 'A', 'M', 'E', '\n'};
}

void Y4mOutput::WriteAt(uint64_t slot, const DeliveredPicture &picture) {
  if (fd_ < 0) throw ToolError(DisplayName(path_) + ": written at places it was not opened for");
  const size_t w = size_t(layout_.width), h = size_t(layout_.height), c = (w / 2) * (h / 2);
  const uint64_t frame = sizeof kFrameMark + PictureBytes(layout_);
  // Each frame takes its mark plus its pixels. With a 43-byte header and 608256-byte pictures a
  // frame is 608262 bytes, and slot 2 starts at 1216567.
  const uint64_t at = header_bytes_ + slot * frame;
  if (layout_.format == PixelFormat::kYv12 && layout_.stride == layout_.width &&
      picture.bytes.size() >= PictureBytes(layout_) && w > 0 && h > 0) {
    // U is taken from behind V, so the planes are put in Y4M's order by the order of the pieces,
    // without a copy.
    const std::span<const uint8_t> pieces[] = {kFrameMark, picture.bytes.first(w * h), picture.bytes.subspan(w * h + c, c),
                                               picture.bytes.subspan(w * h, c)};
    WriteAtOffset(fd_, at, pieces, path_);
    return;
  }
  std::vector<uint8_t> packed;
  try {
    packed = Y4mFrame(layout_, picture.bytes);
  } catch (const ToolError &e) {
    throw ToolError(DisplayName(path_) + ": picture " + std::to_string(picture.index) + ": " + e.what());
  }
  const std::span<const uint8_t> pieces[] = {kFrameMark, packed};
  WriteAtOffset(fd_, at, pieces, path_);
}

void Y4mOutput::KeepPlaces(uint64_t slots) {
  // Must use the same frame size as WriteAt, or the cut would fall inside a frame.
  KeepBytes(fd_, header_bytes_ + slots * (sizeof kFrameMark + PictureBytes(layout_)), path_);
}

void Y4mOutput::Write(const DeliveredPicture &picture) {
  const size_t w = size_t(layout_.width), h = size_t(layout_.height), c = (w / 2) * (h / 2);
  if (layout_.format == PixelFormat::kYv12 && layout_.stride == layout_.width &&
      picture.bytes.size() >= PictureBytes(layout_) && w > 0 && h > 0) {
    // Packed planes: Y, then U and V swapped back into Y4M's order,
    // straight from the sample.
    file_->Write(std::string("FRAME\n"));
    file_->Write(picture.bytes.first(w * h));
    file_->Write(picture.bytes.subspan(w * h + c, c));
    file_->Write(picture.bytes.subspan(w * h, c));
    return;
  }
  std::vector<uint8_t> frame;
  try {
    frame = Y4mFrame(layout_, picture.bytes);
  } catch (const ToolError &e) {
    throw ToolError(DisplayName(path_) + ": picture " + std::to_string(picture.index) + ": " + e.what());
  }
  file_->Write(std::string("FRAME\n"));
  file_->Write(frame);
}

void Y4mOutput::Finish(uint64_t) { file_->Commit(); }

std::vector<std::string> Y4mOutput::Describe() const { return {"pictures (y4m): " + DisplayName(path_)}; }

void SnapshotOutput::Begin(const PictureLayout &layout, const StreamInfo &) { layout_ = layout; }

void SnapshotOutput::Write(const DeliveredPicture &picture) {
  if (picture.index != index_) return;
  // The span only views the delivered sample, and Finish comes after the run, so the bytes are
  // copied. The conversion waits until then and does not hold up the delivery.
  picture_.assign(picture.bytes.begin(), picture.bytes.end());
  have_ = true;
}

std::optional<std::string> SnapshotOutput::Missing(uint64_t pictures) const {
  if (have_) return std::nullopt;
  return path_ + ": not written: picture " + std::to_string(index_) + " was never delivered (" +
         std::to_string(pictures) + (pictures == 1 ? " picture)" : " pictures)");
}

void SnapshotOutput::Finish(uint64_t pictures) {
  // Asked again here, so Finish cannot encode an empty picture when the caller has not asked
  // Missing first.
  if (auto missing = Missing(pictures)) throw ToolError(*missing);
  const std::vector<uint8_t> rgb = ToRgb(layout_, picture_);
  if (rgb.empty())
    throw ToolError(path_ + ": not written: picture " + std::to_string(index_) + " is shorter than its format needs");
  // The PNG is complete in memory before the target is touched, so a failed conversion or encoding
  // writes nothing.
  WriteWholeFile(path_, EncodePng(layout_.width, layout_.height, rgb));
}

std::vector<std::string> SnapshotOutput::Describe() const {
  return {"snapshot of picture " + std::to_string(index_) + ": " + path_};
}

// Pin "v", index 3, times 1200000 to 1600000 and length 900 give "v,3,1200000,1600000,900".
// Without times both columns hold "-", so every line has five fields.
std::string TimestampLine(const char *pin, uint64_t index, const SampleTimes &t, long length) {
  std::string line = std::string(pin) + "," + std::to_string(index) + ",";
  if (t.has_times) {
    line += std::to_string(t.start) + "," + std::to_string(t.stop);
  } else {
    line += "-,-";
  }
  return line + "," + std::to_string(length) + "\n";
}

void TimestampOutput::Begin() {
  file_ = std::make_unique<SafeFile>(path_);
  file_->Write(std::string("pin,index,start,stop,length\n"));
}

void TimestampOutput::Write(const char *pin, uint64_t index, const SampleTimes &times, long length) {
  file_->Write(TimestampLine(pin, index, times, length));
}

namespace {

void PngAppend(png_structp png, png_bytep data, png_size_t length) {
  auto *out = static_cast<std::vector<uint8_t> *>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// The vector needs no flush, but the function must be given: for a null one libpng uses its
// default, which takes the io pointer for a FILE.
void PngFlush(png_structp) {}

// libpng reports errors by longjmp, so nothing with a destructor may live
// in this frame; the caller owns the output vector.
bool Encode(std::vector<uint8_t> *encoded, int width, int height, const uint8_t *rgb) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  // An error in any later libpng call comes back to this setjmp with a nonzero value, so this
  // branch cleans up for all of them. The destroy call also accepts an info that is still null.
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

std::vector<uint8_t> EncodePng(int width, int height, std::span<const uint8_t> rgb) {
  // Encode reads width * 3 bytes a row without checking, so the size is proved here. The factors
  // are widened before multiplying, so large sizes do not overflow int.
  if (width <= 0 || height <= 0 || rgb.size() < size_t(width) * size_t(height) * 3)
    throw ToolError("no picture to encode as PNG");
  std::vector<uint8_t> encoded;
  if (!Encode(&encoded, width, height, rgb.data())) throw ToolError("the PNG encoder failed");
  return encoded;
}

}  // namespace urvo::app
