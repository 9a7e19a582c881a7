// Every (Y, U, V) of the 2^24: the reference against the rounded products,
// and every fast path against the reference, for the three RGB layouts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <vector>

#include "colour/colour.h"
#include "tests/colour/paths.h"

namespace {

// Sweeps V in 256 rounds, and each round fills one 512 x 128 picture whose 65536 pixels are the
// 256 x 256 pairs of Y and U. The picture is converted on the reference path first and each pixel
// is decoded back to its triple and checked. The reference buffer then becomes the expected value
// for the other paths, so they need just a memory compare. That order matters, because a fast
// result is worth no more than the reference bytes it is held against.
constexpr int kWidth = 512;   // chroma column i carries U = i
constexpr int kHeight = 128;  // 64 row pairs: 4 x 64 luma values per block column

using Converter = void (*)(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*, std::uint8_t*,
                           std::int32_t, std::int32_t, std::int32_t);

// bytes is both the pixel size and the layout selector: DefinedPixel packs a 16-bit word for 2 and
// writes B, G, R for 3 or 4.
struct Format {
  const char* name;
  int bytes;
  Converter convert;
};
void PrintTo(const Format& f, std::ostream* os) { *os << f.name; }

// For a fixed V, a picture in which every (Y, U) meets once, and in which
// the luma varies along every row so that each SIMD lane sees every value.
struct Picture {
  std::vector<std::uint8_t> luma = std::vector<std::uint8_t>(kWidth * kHeight);
  std::vector<std::uint8_t> cb = std::vector<std::uint8_t>(kWidth / 2 * kHeight / 2);
  std::vector<std::uint8_t> cr = std::vector<std::uint8_t>(kWidth / 2 * kHeight / 2);

  // In one block column the 64 row pairs step Y by 4 and the corner adds 0 to 3, which gives all
  // 256 values once. Row 3, column 5 is pair 1, block 2, corner 3, so 4 + 8 + 3 = 15. The mask
  // wraps pair 63, block 1 from 256 back to 0.
  static int LumaAt(int row, int column) {
    const int pair = row / 2, block = column / 2;
    const int corner = (row % 2) * 2 + column % 2;
    return (4 * pair + 4 * block + corner) & 255;
  }

  void Fill(int v) {
    for (int r = 0; r < kHeight; ++r)
      for (int c = 0; c < kWidth; ++c) luma[r * kWidth + c] = static_cast<std::uint8_t>(LumaAt(r, c));
    for (int k = 0; k < kHeight / 2; ++k)
      for (int i = 0; i < kWidth / 2; ++i) {
        cb[k * kWidth / 2 + i] = static_cast<std::uint8_t>(i);
        cr[k * kWidth / 2 + i] = static_cast<std::uint8_t>(v);
      }
  }
};

int Clamp(int s) { return s < 0 ? 0 : s > 255 ? 255 : s; }
// Each product is rounded by itself before the sum, halves away from zero. For Y 18 and V 130 red
// is 2 + 3 = 5, while rounding 2.328 + 3.192 once would give 6.
int Term(float coefficient, int difference) {
  return static_cast<int>(std::lround(static_cast<double>(coefficient) * difference));
}

// The defined pixel, from the arithmetic rather than the tables.
void DefinedPixel(const Format& f, int y, int u, int v, std::uint8_t* out) {
  const int yt = Term(1.164f, y - 16);
  const int b = Clamp(yt + Term(2.018f, u - 128));
  const int g = Clamp(yt + Term(-0.391f, u - 128) + Term(-0.813f, v - 128));
  const int r = Clamp(yt + Term(1.596f, v - 128));
  if (f.bytes == 2) {
    const int word = (r >> 3) << 11 | (g >> 2) << 5 | (b >> 3);
    out[0] = static_cast<std::uint8_t>(word);
    out[1] = static_cast<std::uint8_t>(word >> 8);
    return;
  }
  out[0] = static_cast<std::uint8_t>(b);
  out[1] = static_cast<std::uint8_t>(g);
  out[2] = static_cast<std::uint8_t>(r);
  if (f.bytes == 4) out[3] = 0;
}

class Exhaustive : public ::testing::TestWithParam<Format> {};

TEST_P(Exhaustive, EveryYuvGivesTheDefinedPixelOnEveryPath) {
  const Format& f = GetParam();
  const std::vector<ColourPath> fast = FastPaths();
  Picture picture;
  const std::size_t size = static_cast<std::size_t>(kWidth) * kHeight * f.bytes;
  std::vector<std::uint8_t> reference(size), candidate(size);
  PathGuard guard;
  std::printf("[ paths    ] reference checked against the arithmetic; fast:");
  for (ColourPath p : fast) std::printf(" %s", ColourPathName(p));
  std::printf("\n");
  PrintPathsNotRun();

  for (int v = 0; v < 256; ++v) {
    picture.Fill(v);
    // Needed in every round, since the last fast path of the previous V is still active.
    ASSERT_TRUE(SetColourPath(ColourPath::Reference));
    f.convert(picture.luma.data(), picture.cb.data(), picture.cr.data(), reference.data(), kWidth * f.bytes,
              kWidth, kHeight);
    for (int r = 0; r < kHeight; ++r)
      for (int c = 0; c < kWidth; ++c) {
        const int y = Picture::LumaAt(r, c), u = c / 2;
        std::uint8_t want[4];
        DefinedPixel(f, y, u, v, want);
        // The output is bottom-up: luma row 0 is found in destination row 127.
        const std::uint8_t* got = reference.data() + (kHeight - 1 - r) * kWidth * f.bytes + c * f.bytes;
        ASSERT_EQ(std::memcmp(got, want, f.bytes), 0) << "reference, Y " << y << " U " << u << " V " << v;
      }
    for (ColourPath p : fast) {
      ASSERT_TRUE(SetColourPath(p));
      // The buffer still holds the previous path's output, which would hide a pixel this path
      // fails to write.
      std::memset(candidate.data(), 0xA5, size);
      f.convert(picture.luma.data(), picture.cb.data(), picture.cr.data(), candidate.data(), kWidth * f.bytes,
                kWidth, kHeight);
      if (std::memcmp(candidate.data(), reference.data(), size) == 0) continue;
      for (std::size_t i = 0; i < size; ++i)
        if (candidate[i] != reference[i]) {
          // Turns the byte index back into a luma position. In RGB24 a row is 1536 bytes, so byte
          // 1540 lies in destination row 1, which is luma row 126, column 1, byte 1.
          const int row = kHeight - 1 - static_cast<int>(i / (kWidth * f.bytes));
          const int column = static_cast<int>(i % (kWidth * f.bytes)) / f.bytes;
          FAIL() << ColourPathName(p) << ": Y " << Picture::LumaAt(row, column) << " U " << column / 2 << " V "
                 << v << " byte " << i % f.bytes << " is " << int{candidate[i]} << ", reference "
                 << int{reference[i]};
        }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rgb, Exhaustive,
                         ::testing::Values(Format{"RGB32", 4, ConvertYV12ToRGB32}, Format{"RGB24", 3, ConvertYV12ToRGB24},
                                           Format{"RGB565", 2, ConvertYV12ToRGB565}),
                         [](const ::testing::TestParamInfo<Format>& info) { return std::string(info.param.name); });

}  // namespace
