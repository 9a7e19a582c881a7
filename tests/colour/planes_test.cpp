// The routines over planes at their own strides against the same routines
// over a packed copy of the picture, on every path: the strides move the
// rows read, never the bytes written.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "colour/colour.h"
#include "tests/colour/paths.h"

namespace {

constexpr std::uint8_t kSentinel = 0xCD;

// A picture in planes of their own, each row followed by padding of its
// own length, and the same picture packed (luma, Cr, Cb).
struct Planar {
  int width, height;
  std::ptrdiff_t strides[3];  // luma, Cb, Cr
  std::vector<std::uint8_t> planes[3];
  std::vector<std::uint8_t> packed;

  Planar(int w, int h, int chromaRows, const std::ptrdiff_t pad[3], std::mt19937& rng) : width(w), height(h) {
    const int rows[3] = {h, chromaRows, chromaRows};
    const int bytes[3] = {w, w / 2, w / 2};
    for (int i = 0; i < 3; ++i) {
      strides[i] = bytes[i] + pad[i];
      planes[i].assign(static_cast<std::size_t>(strides[i]) * rows[i] + 1, kSentinel);
      for (int r = 0; r < rows[i]; ++r)
        for (int c = 0; c < bytes[i]; ++c) planes[i][static_cast<std::size_t>(r * strides[i] + c)] = std::uint8_t(rng());
    }
    // Packed: luma rows, then the Cr rows, then the Cb rows.
    for (int r = 0; r < h; ++r) Append(0, r, w);
    for (int r = 0; r < chromaRows; ++r) Append(2, r, w / 2);
    for (int r = 0; r < chromaRows; ++r) Append(1, r, w / 2);
  }
  void Append(int plane, int row, int bytes) {
    const std::uint8_t* p = planes[plane].data() + row * strides[plane];
    packed.insert(packed.end(), p, p + bytes);
  }
  Yv12Planes View() const {
    return Yv12Planes{planes[0].data(), planes[1].data(), planes[2].data(), strides[0], strides[1], strides[2]};
  }
};

using PackedRgb = void (*)(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::int32_t,
                           std::int32_t, std::int32_t);
using PlanarRgb = void (*)(const Yv12Planes&, std::uint8_t*, std::int32_t, std::int32_t, std::int32_t, ColourPath);

struct RgbFormat {
  const char* name;
  int bytes;
  PackedRgb packed;
  PlanarRgb planar;
};
const RgbFormat kRgb[] = {{"RGB32", 4, ConvertYV12ToRGB32, ConvertYV12ToRGB32},
                          {"RGB24", 3, ConvertYV12ToRGB24, ConvertYV12ToRGB24},
                          {"RGB565", 2, ConvertYV12ToRGB565, ConvertYV12ToRGB565}};

struct Size {
  int w, h;
};
const Size kSizes[] = {{2, 2}, {16, 4}, {34, 6}, {66, 2}, {130, 8}, {358, 10}, {704, 4}, {1920, 2}, {3, 2}, {6, 5}};
const std::ptrdiff_t kPads[][3] = {{0, 0, 0}, {1, 3, 7}, {64, 32, 0}, {13, 0, 5}};

TEST(PlanarSource, RgbFromStridedPlanesEqualsRgbFromThePackedPicture) {
  std::mt19937 rng(21);
  ForEachPath(RunnablePaths(), [&](ColourPath path) {
    for (const RgbFormat& f : kRgb)
      for (const Size& s : kSizes)
        for (const auto& pad : kPads) {
          SCOPED_TRACE(::testing::Message() << f.name << " " << s.w << "x" << s.h << " pads " << pad[0] << ","
                                            << pad[1] << "," << pad[2]);
          const Planar p(s.w, s.h, s.h / 2, pad, rng);
          const std::int32_t stride = s.w * f.bytes + 3;
          std::vector<std::uint8_t> want(std::size_t(stride) * s.h, kSentinel), got(want);
          const std::uint8_t* cr = p.packed.data() + std::size_t(s.w) * s.h;
          const std::uint8_t* cb = cr + std::size_t(s.w / 2) * (s.h / 2);
          f.packed(p.packed.data(), cb, cr, want.data(), stride, s.w, s.h);
          f.planar(p.View(), got.data(), stride, s.w, s.h, path);
          ASSERT_EQ(got, want);
        }
  });
}

TEST(PlanarSource, UyvyFromStridedPlanesEqualsUyvyFromThePackedPicture) {
  std::mt19937 rng(22);
  ForEachPath(RunnablePaths(), [&](ColourPath path) {
    for (const Size& s : kSizes)
      for (const auto& pad : kPads) {
        const int count = s.w / 2;
        if (count < 1) continue;
        SCOPED_TRACE(::testing::Message() << s.w << "x" << s.h << " pads " << pad[0] << "," << pad[1] << ","
                                          << pad[2]);
        // An odd height reads (height + 1) / 2 chroma rows.
        const int chromaRows = (s.h + 1) / 2;
        const Planar p(2 * count, s.h, chromaRows, pad, rng);
        const std::int32_t stride = 4 * count + 6;
        std::vector<std::uint8_t> want(std::size_t(stride) * s.h, kSentinel), got(want);
        const std::uint8_t* cr = p.packed.data() + std::size_t(2 * count) * s.h;
        const std::uint8_t* cb = cr + std::size_t(count) * chromaRows;
        ConvertYV12ToUYVY(p.packed.data(), cb, cr, want.data(), stride, count, s.h);
        ConvertYV12ToUYVY(p.View(), got.data(), stride, count, s.h, path);
        ASSERT_EQ(got, want);
      }
  });
}

TEST(PlanarSource, CopyFromStridedPlanesEqualsCopyOfThePackedPicture) {
  std::mt19937 rng(23);
  for (const Size& s : kSizes)
    for (const auto& pad : kPads)
      for (const int extra : {0, 1, 64, -2}) {
        const std::int32_t stride = s.w + extra;
        if (stride < 1) continue;
        SCOPED_TRACE(::testing::Message() << s.w << "x" << s.h << " stride " << stride);
        const Planar p(s.w, s.h, s.h / 2, pad, rng);
        std::vector<std::uint8_t> want(std::size_t(stride) * s.h * 3 / 2 + 8, kSentinel), got(want);
        CopyYV12Picture(p.packed.data(), want.data(), stride, s.w, s.h);
        CopyYV12Planes(p.View(), got.data(), stride, s.w, s.h);
        ASSERT_EQ(got, want);
      }
}

// Written from the last row up at a negative stride, the rows come out in
// the other order and nothing else changes: a top-down picture without a
// flip after the conversion.
TEST(PlanarSource, ANegativeStrideWritesTheRowsTopDown) {
  std::mt19937 rng(26);
  const std::ptrdiff_t pad[3] = {8, 4, 0};
  ForEachPath(RunnablePaths(), [&](ColourPath path) {
    for (const RgbFormat& f : kRgb)
      for (const Size& s : {Size{704, 6}, Size{34, 4}, Size{2, 2}, Size{6, 5}}) {
        SCOPED_TRACE(::testing::Message() << f.name << " " << s.w << "x" << s.h);
        const Planar p(s.w, s.h, s.h / 2, pad, rng);
        const std::int32_t row = s.w * f.bytes;
        std::vector<std::uint8_t> bottomUp(std::size_t(row) * s.h, kSentinel), topDown(bottomUp);
        f.planar(p.View(), bottomUp.data(), row, s.w, s.h, path);
        f.planar(p.View(), topDown.data() + std::size_t(row) * (s.h - 1), -row, s.w, s.h, path);
        for (int r = 0; r < s.h; ++r)
          ASSERT_EQ(std::memcmp(&topDown[std::size_t(r) * row], &bottomUp[std::size_t(s.h - 1 - r) * row], row), 0)
              << "row " << r;
      }
  });
}

// A stride of 0 reads one row for all of them: a flat picture without a
// picture-sized buffer behind it.
TEST(PlanarSource, ZeroStridesRepeatOneRow) {
  constexpr int kW = 96, kH = 6;
  std::vector<std::uint8_t> luma(kW), cb(kW / 2), cr(kW / 2);
  std::mt19937 rng(24);
  for (auto* plane : {&luma, &cb, &cr})
    for (auto& b : *plane) b = std::uint8_t(rng());
  std::vector<std::uint8_t> packed;
  for (int r = 0; r < kH; ++r) packed.insert(packed.end(), luma.begin(), luma.end());
  for (int r = 0; r < kH / 2; ++r) packed.insert(packed.end(), cr.begin(), cr.end());
  for (int r = 0; r < kH / 2; ++r) packed.insert(packed.end(), cb.begin(), cb.end());
  const Yv12Planes flat{luma.data(), cb.data(), cr.data(), 0, 0, 0};
  const Yv12Planes full = PackedYv12Planes(packed.data(), kW, kH);
  ForEachPath(RunnablePaths(), [&](ColourPath path) {
    for (const RgbFormat& f : kRgb) {
      std::vector<std::uint8_t> want(std::size_t(kW) * kH * f.bytes), got(want.size());
      f.planar(full, want.data(), kW * f.bytes, kW, kH, path);
      f.planar(flat, got.data(), kW * f.bytes, kW, kH, path);
      EXPECT_EQ(got, want) << f.name;
    }
    std::vector<std::uint8_t> want(std::size_t(kW) * kH * 2), got(want.size());
    ConvertYV12ToUYVY(full, want.data(), kW * 2, kW / 2, kH, path);
    ConvertYV12ToUYVY(flat, got.data(), kW * 2, kW / 2, kH, path);
    EXPECT_EQ(got, want) << "UYVY";
  });
  std::vector<std::uint8_t> got(packed.size());
  CopyYV12Planes(flat, got.data(), kW, kW, kH);
  EXPECT_EQ(got, packed);
}

// A path the processor cannot run is never run; the process's path
// converts instead, with the same bytes.
TEST(PlanarSource, APathThisProcessorLacksConvertsOnTheProcessPath) {
  std::vector<ColourPath> missing;
  for (ColourPath p : {ColourPath::Sse2, ColourPath::Ssse3, ColourPath::Avx2, ColourPath::Avx512})
    if (!ColourPathSupported(p)) missing.push_back(p);
  // Every processor runs the reference, so there is always a path to ask
  // for as well: the same call on it gives the bytes to compare with.
  missing.push_back(ColourPath(99));
  std::mt19937 rng(25);
  const std::ptrdiff_t pad[3] = {4, 2, 2};
  const Planar p(64, 4, 2, pad, rng);
  std::vector<std::uint8_t> want(64 * 4 * 4), got(want.size());
  ConvertYV12ToRGB32(p.View(), want.data(), 64 * 4, 64, 4, ColourPath::Reference);
  for (ColourPath m : missing) {
    std::fill(got.begin(), got.end(), 0);
    ConvertYV12ToRGB32(p.View(), got.data(), 64 * 4, 64, 4, m);
    EXPECT_EQ(got, want) << ColourPathName(m);
  }
}

}  // namespace
