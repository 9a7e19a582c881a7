/*
 * Sizes a delivered picture, packs it to its pixels, turns it into R, G, B triples, or writes the
 * ffmpeg command that reads such pictures back. ToRgb works on what PackedPicture returns, so its
 * loops step by width and never by stride, and the check against short data happens once, in
 * PackedPicture. Both answer an empty vector when they refuse the input. Nothing here keeps state
 * between calls.
 */
#include "app/picture.h"

#include <cctype>
#include <cstring>

#include "colour/colour.h"

namespace urvo::app {

std::optional<PixelFormat> ParsePixelFormat(std::string_view name) {
  if (name == "uyvy") return PixelFormat::kUyvy;
  if (name == "yv12") return PixelFormat::kYv12;
  if (name == "rgb32") return PixelFormat::kRgb32;
  if (name == "rgb24") return PixelFormat::kRgb24;
  if (name == "rgb565") return PixelFormat::kRgb565;
  return std::nullopt;
}

std::string_view PixelFormatName(PixelFormat format) {
  switch (format) {
    case PixelFormat::kUyvy: return "uyvy";
    case PixelFormat::kYv12: return "yv12";
    case PixelFormat::kRgb32: return "rgb32";
    case PixelFormat::kRgb24: return "rgb24";
    case PixelFormat::kRgb565: return "rgb565";
  }
  return "?";
}

bool IsRgb(PixelFormat f) { return f == PixelFormat::kRgb32 || f == PixelFormat::kRgb24 || f == PixelFormat::kRgb565; }

int BytesPerPixel(PixelFormat f) {
  switch (f) {
    case PixelFormat::kUyvy: return 2;
    // The planes have no single pixel size, so code that multiplies by this result must handle
    // YV12 first or it gets a size of zero.
    case PixelFormat::kYv12: return 0;
    case PixelFormat::kRgb32: return 4;
    case PixelFormat::kRgb24: return 3;
    case PixelFormat::kRgb565: return 2;
  }
  return 0;
}

// Sizes must not be negative here, since the casts to size_t would make them huge; PackedPicture
// tests the signs before it calls. For UYVY at 4x2 with stride 6 the result is (1 * 6 + 4) * 2 =
// 20 bytes, not 24.
size_t MinimumPictureBytes(const PictureLayout &l) {
  const size_t w = size_t(l.width), h = size_t(l.height), s = size_t(l.stride);
  // Every luma row counts with its padding, the last one too, because the chroma planes begin
  // after h * s bytes. At 4x2 with stride 6 that is 12 + 2 * 1 * 3 = 18.
  if (l.format == PixelFormat::kYv12) return h * s + 2 * (h / 2) * (s / 2);
  // The last row needs only its pixels, not its padding.
  if (h == 0) return 0;
  const size_t bpp = size_t(BytesPerPixel(l.format));
  return ((h - 1) * s + w) * bpp;
}

size_t PictureBytes(const PictureLayout &l) {
  const size_t w = size_t(l.width), h = size_t(l.height);
  // Each chroma plane rounds odd sizes down: 5x3 gives 15 + 2 * 2 * 1 = 19 bytes, the same amount
  // PackedPicture writes.
  if (l.format == PixelFormat::kYv12) return w * h + 2 * (w / 2) * (h / 2);
  return w * h * size_t(BytesPerPixel(l.format));
}

std::vector<uint8_t> PackedPicture(const PictureLayout &l, std::span<const uint8_t> data) {
  // The order matters: signs and stride are tested first, so the size arithmetic only sees
  // positive values. A stride below the width would make each copied row run into the next.
  if (l.width <= 0 || l.height <= 0 || l.stride < l.width || data.size() < MinimumPictureBytes(l)) return {};
  const size_t w = size_t(l.width), h = size_t(l.height), s = size_t(l.stride);
  std::vector<uint8_t> out(PictureBytes(l));
  if (l.format == PixelFormat::kYv12) {
    uint8_t *to = out.data();
    for (size_t r = 0; r < h; ++r, to += w) std::memcpy(to, data.data() + r * s, w);
    const uint8_t *chroma = data.data() + h * s;
    // V and U lie back to back with the same row length, so one loop over twice the chroma height
    // copies both planes in delivered order.
    for (size_t r = 0; r < 2 * (h / 2); ++r, to += w / 2) std::memcpy(to, chroma + r * (s / 2), w / 2);
    return out;
  }
  const size_t bpp = size_t(BytesPerPixel(l.format));
  for (size_t r = 0; r < h; ++r) std::memcpy(out.data() + r * w * bpp, data.data() + r * s * bpp, w * bpp);
  return out;
}

// YUV is brought to YV12, converted to bottom-up B, G, R, then flipped and swapped; RGB layouts
// are unpacked directly. Only the RGB path looks at bottom_up.
std::vector<uint8_t> ToRgb(const PictureLayout &l, std::span<const uint8_t> data) {
  std::vector<uint8_t> packed = PackedPicture(l, data);
  if (packed.empty()) return {};
  const size_t w = size_t(l.width), h = size_t(l.height);
  std::vector<uint8_t> rgb(w * h * 3);
  if (!IsRgb(l.format)) {
    // The half-size chroma planes below need even sides. RGB pictures of odd size do not come this
    // way and are accepted.
    if (w % 2 || h % 2) return {};
    std::vector<uint8_t> yv12;
    if (l.format == PixelFormat::kUyvy) {
      // Y from every row, V and U from the even rows.
      yv12.resize(w * h * 3 / 2);
      // V comes before U, as in a delivered YV12 picture, so the code below can read either source
      // alike. At 4x2, Y fills bytes 0 to 7, V starts at 8 and U at 10.
      uint8_t *y = yv12.data(), *v = y + w * h, *u = v + (w / 2) * (h / 2);
      for (size_t r = 0; r < h; ++r) {
        const uint8_t *p = packed.data() + r * w * 2;
        for (size_t i = 0; i < w / 2; ++i) {
          // Four bytes hold two pixels in the order U, Y, V, Y, so luma sits at offsets 1 and 3
          // and chroma at 0 and 2.
          y[r * w + 2 * i] = p[4 * i + 1];
          y[r * w + 2 * i + 1] = p[4 * i + 3];
          if (r % 2 == 0) {
            u[(r / 2) * (w / 2) + i] = p[4 * i];
            v[(r / 2) * (w / 2) + i] = p[4 * i + 2];
          }
        }
      }
    } else {
      yv12 = std::move(packed);
    }
    const uint8_t *y = yv12.data(), *v = y + w * h, *u = v + (w / 2) * (h / 2);
    std::vector<uint8_t> bgr(w * h * 3);
    // Bottom-up B, G, R rows.
    ConvertYV12ToRGB24(y, u, v, bgr.data(), int32_t(w * 3), int32_t(w), int32_t(h));
    for (size_t r = 0; r < h; ++r) {
      const uint8_t *from = bgr.data() + (h - 1 - r) * w * 3;
      uint8_t *to = rgb.data() + r * w * 3;
      for (size_t x = 0; x < w; ++x) {
        to[3 * x] = from[3 * x + 2];
        to[3 * x + 1] = from[3 * x + 1];
        to[3 * x + 2] = from[3 * x];
      }
    }
    return rgb;
  }
  const size_t bpp = size_t(BytesPerPixel(l.format));
  for (size_t r = 0; r < h; ++r) {
    const uint8_t *p = packed.data() + (l.bottom_up ? h - 1 - r : r) * w * bpp;
    uint8_t *out = rgb.data() + r * w * 3;
    for (size_t x = 0; x < w; ++x, p += bpp, out += 3) {
      if (l.format == PixelFormat::kRgb565) {
        // The low byte comes first. Bytes 00 F8 make 0xF800, so r5 is 31 and widens to 248 | 7 =
        // 255, while green and blue stay 0.
        const unsigned word = p[0] | (unsigned(p[1]) << 8);
        // Widen each field by repeating its top bits, so full scale stays full.
        const unsigned r5 = word >> 11, g6 = (word >> 5) & 63, b5 = word & 31;
        out[0] = uint8_t((r5 << 3) | (r5 >> 2));
        out[1] = uint8_t((g6 << 2) | (g6 >> 4));
        out[2] = uint8_t((b5 << 3) | (b5 >> 2));
      } else {  // B, G, R (and the unused fourth byte of RGB32)
        out[0] = p[2];
        out[1] = p[1];
        out[2] = p[0];
      }
    }
  }
  return rgb;
}

namespace {

// Text with any character outside the plain set is put in single quotes, and so is empty text,
// which would otherwise vanish from the command line.
std::string ShellWord(const std::string &text) {
  bool plain = !text.empty();
  for (const char c : text)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._-+:=,", c))) plain = false;
  if (plain) return text;
  std::string out = "'";
  // A quote cannot be escaped inside single quotes, so the quoting is closed, an escaped quote
  // added, and quoting reopened: a'b becomes 'a'\''b'.
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string FfmpegRawInput(const PictureLayout &l, int fps, const std::string &path) {
  // The RGB names start with b because blue is the first byte in memory, matching how ToRgb reads
  // them.
  const char *pix = "";
  switch (l.format) {
    case PixelFormat::kUyvy: pix = "uyvy422"; break;
    case PixelFormat::kYv12: pix = "yuv420p"; break;
    case PixelFormat::kRgb32: pix = "bgr0"; break;
    case PixelFormat::kRgb24: pix = "bgr24"; break;
    case PixelFormat::kRgb565: pix = "rgb565le"; break;
  }
  std::string text = "ffmpeg -f rawvideo -pix_fmt " + std::string(pix) + " -s " + std::to_string(l.width) + "x" +
                     std::to_string(l.height) + " -r " + std::to_string(fps > 0 ? fps : 25) + " -i " + ShellWord(path);
  // YV12 keeps V before U, which yuv420p reads the other way round.
  if (l.format == PixelFormat::kYv12) text += " -vf shuffleplanes=0:2:1";
  // The YUV layouts ignore bottom_up, so only RGB rows are turned over.
  if (IsRgb(l.format) && l.bottom_up) text += " -vf vflip";
  return text;
}

}  // namespace urvo::app
