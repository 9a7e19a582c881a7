// The pictures the decoder delivers, as the player sees them: which
// layout, how big, and how to turn one into top-down RGB for a snapshot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace urvo::play {

enum class PixelFormat { kUyvy, kYv12, kRgb32, kRgb24, kRgb565 };

std::optional<PixelFormat> ParsePixelFormat(std::string_view name);
std::string_view PixelFormatName(PixelFormat format);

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

// Bytes one picture needs at least, so a short sample is caught before
// anything reads past it.
size_t MinimumPictureBytes(const PictureLayout &layout);

// The picture as 8-bit R, G, B triples, top row first. YUV is converted
// with the BT.601 studio-range matrix. Empty when `data` is too short.
std::vector<uint8_t> ToRgb(const PictureLayout &layout, std::span<const uint8_t> data);

// One BT.601 studio-range pixel, rounded to nearest and saturated.
void YuvToRgb(int y, int u, int v, uint8_t *rgb);

}  // namespace urvo::play
