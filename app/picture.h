// The pictures the decoder delivers, as the session sees them: which
// layout, how big, how to cut one down to exactly its pixels, and how to
// turn one into top-down RGB for a snapshot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace urvo::app {

enum class PixelFormat { kUyvy, kYv12, kRgb32, kRgb24, kRgb565 };

std::optional<PixelFormat> ParsePixelFormat(std::string_view name);
std::string_view PixelFormatName(PixelFormat format);
bool IsRgb(PixelFormat format);
// Bytes per pixel of the packed layouts; YV12 has 1.5 and answers 0.
int BytesPerPixel(PixelFormat format);

// What the connected output type says. `stride` is the row length in
// pixels (biWidth); `bottom_up` is a positive biHeight, which the RGB
// layouts honour and the YUV ones ignore.
struct PictureLayout {
  PixelFormat format = PixelFormat::kYv12;
  int width = 0;
  int height = 0;
  int stride = 0;
  bool bottom_up = false;
};

// Bytes one delivered picture needs at least, so a short sample is caught
// before anything reads past it.
size_t MinimumPictureBytes(const PictureLayout &layout);
// Bytes of the picture cut down to its pixels: width x height x bytes per
// pixel (YV12: width x height x 3 / 2).
size_t PictureBytes(const PictureLayout &layout);

// The picture's pixels only, rows in delivered order: stride padding and
// rows past the height are left out. Empty when `data` is too short.
std::vector<uint8_t> PackedPicture(const PictureLayout &layout, std::span<const uint8_t> data);

// The picture as 8-bit R, G, B triples, top row first. YUV goes through
// the project's own YV12 to RGB conversion (colour/); UYVY, which the
// decoder makes from 4:2:0 by repeating each chroma row, is taken back to
// YV12 first, exactly. Empty when `data` is too short or the size odd.
std::vector<uint8_t> ToRgb(const PictureLayout &layout, std::span<const uint8_t> data);

// The ffmpeg input options that read a raw file of such pictures back:
// "-f rawvideo -pix_fmt P -s WxH -r FPS" and, where the layout needs it,
// the filter that puts it upright and in plane order ("-vf ...").
std::string FfmpegRawInput(const PictureLayout &layout, int frames_per_second, const std::string &path);

}  // namespace urvo::app
