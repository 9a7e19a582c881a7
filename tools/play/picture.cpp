/*
 * Turns the decoder's raw pictures into top-down RGB and maps pixel format names to and from their
 * enum. ToRgb first asks MinimumPictureBytes whether the data covers the layout, then unpacks row
 * by row, sending YUV samples through YuvToRgb and only reordering or widening RGB ones. YUV rows
 * are spaced by the stride and RGB rows by the width, so the size check and the unpacking must
 * keep the same rule.
 */
#include "tools/play/picture.h"

#include <algorithm>

namespace urvo::play {

// Matches exact lower-case names, the same spellings PixelFormatName returns, so a new format has
// to be added to both.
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

size_t MinimumPictureBytes(const PictureLayout &l) {
  const size_t w = size_t(l.width), h = size_t(l.height), s = size_t(l.stride);
  switch (l.format) {
    case PixelFormat::kUyvy: return h * s * 2;
    // A full luma plane plus two quarter-size chroma planes: 352x288 with stride 352 needs 101376
    // * 3 / 2 = 152064 bytes.
    case PixelFormat::kYv12: return h * s * 3 / 2;
    case PixelFormat::kRgb32: return h * w * 4;
    case PixelFormat::kRgb24: return h * w * 3;
    case PixelFormat::kRgb565: return h * w * 2;
  }
  return 0;
}

namespace {
uint8_t Clamp(int v) { return uint8_t(std::clamp(v, 0, 255)); }
}  // namespace

void YuvToRgb(int y, int u, int v, uint8_t *rgb) {
  // Fixed point at 2^16: 1.164, 1.596, 0.391, 0.813, 2.018.
  const int c = (y - 16) * 76284, d = u - 128, e = v - 128;
  constexpr int kHalf = 1 << 15;
  // Adding kHalf before the shift rounds to nearest. Luma 235 with neutral chroma gives 255, while
  // luma 255 gives 278, which Clamp brings back to 255.
  rgb[0] = Clamp((c + 104595 * e + kHalf) >> 16);
  rgb[1] = Clamp((c - 25625 * d - 53281 * e + kHalf) >> 16);
  rgb[2] = Clamp((c + 132252 * d + kHalf) >> 16);
}

std::vector<uint8_t> ToRgb(const PictureLayout &l, std::span<const uint8_t> data) {
  if (l.width <= 0 || l.height <= 0 || l.stride < l.width || data.size() < MinimumPictureBytes(l)) return {};
  const size_t w = size_t(l.width), h = size_t(l.height), s = size_t(l.stride);
  std::vector<uint8_t> rgb(w * h * 3);
  // RGB rows are W pixels apart whatever the stride; bottom-up puts the
  // top picture row last.
  auto rgb_row = [&](size_t r, size_t bytes_per_pixel) {
    // With 288 rows stored bottom-up, output row 0 is read from stored row 287.
    const size_t src_row = l.bottom_up ? h - 1 - r : r;
    return data.data() + src_row * w * bytes_per_pixel;
  };
  for (size_t r = 0; r < h; ++r) {
    uint8_t *out = rgb.data() + r * w * 3;
    switch (l.format) {
      case PixelFormat::kYv12: {
        // Y plane, then V, then U, each chroma row half the luma stride.
        const uint8_t *y = data.data() + r * s;
        const uint8_t *v = data.data() + h * s + (r / 2) * (s / 2);
        // For 352x288 with stride 352, V starts at byte 101376 and U at 126720. The halving relies
        // on an even height and stride.
        const uint8_t *u = data.data() + h * s + (h / 2) * (s / 2) + (r / 2) * (s / 2);
        for (size_t x = 0; x < w; ++x) YuvToRgb(y[x], u[x / 2], v[x / 2], out + x * 3);
        break;
      }
      case PixelFormat::kUyvy: {
        const uint8_t *p = data.data() + r * s * 2;
        for (size_t x = 0; x < w; ++x) {
          // Two pixels share four bytes, U Y0 V Y1. Pixel 5 uses the group at byte 8 and takes its
          // luma from byte 11.
          const uint8_t *pair = p + (x / 2) * 4;
          YuvToRgb(pair[1 + (x % 2) * 2], pair[0], pair[2], out + x * 3);
        }
        break;
      }
      case PixelFormat::kRgb32: {
        const uint8_t *p = rgb_row(r, 4);  // B, G, R, unused
        for (size_t x = 0; x < w; ++x) {
          out[x * 3] = p[x * 4 + 2];
          out[x * 3 + 1] = p[x * 4 + 1];
          out[x * 3 + 2] = p[x * 4];
        }
        break;
      }
      case PixelFormat::kRgb24: {
        const uint8_t *p = rgb_row(r, 3);  // B, G, R
        for (size_t x = 0; x < w; ++x) {
          out[x * 3] = p[x * 3 + 2];
          out[x * 3 + 1] = p[x * 3 + 1];
          out[x * 3 + 2] = p[x * 3];
        }
        break;
      }
      case PixelFormat::kRgb565: {
        const uint8_t *p = rgb_row(r, 2);
        for (size_t x = 0; x < w; ++x) {
          // The low byte comes first; the word is built from bytes, so neither alignment nor host
          // byte order matters.
          const unsigned word = p[x * 2] | (unsigned(p[x * 2 + 1]) << 8);
          // Widen each field by repeating its top bits, so full scale stays full.
          const unsigned r5 = word >> 11, g6 = (word >> 5) & 63, b5 = word & 31;
          out[x * 3] = uint8_t((r5 << 3) | (r5 >> 2));
          out[x * 3 + 1] = uint8_t((g6 << 2) | (g6 >> 4));
          out[x * 3 + 2] = uint8_t((b5 << 3) | (b5 >> 2));
        }
        break;
      }
    }
  }
  return rgb;
}

}  // namespace urvo::play
