// Where the routines put their pixels: row order, chroma sharing, pixel
// layouts, ragged widths, odd sizes and the bytes they must leave alone,
// on every path the processor can run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "colour/colour.h"
#include "tests/colour/paths.h"

namespace {

using Converter = void (*)(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*, std::uint8_t*,
                           std::int32_t, std::int32_t, std::int32_t);

struct Format {
  const char* name;
  int bytes;
  Converter convert;
};

// The order is shared with the table of row-pair routines further down, which is matched to this
// one by index. Reorder both together.
const Format kFormats[] = {{"RGB32", 4, ConvertYV12ToRGB32},
                           {"RGB24", 3, ConvertYV12ToRGB24},
                           {"RGB565", 2, ConvertYV12ToRGB565}};

// Fills both the real destination and the expected one, so a byte the conversion should leave
// alone compares equal only while it still holds this value.
constexpr std::uint8_t kSentinel = 0xCD;

int Clamp(int s) { return s < 0 ? 0 : s > 255 ? 255 : s; }
int Term(float coefficient, int difference) {
  return static_cast<int>(std::lround(static_cast<double>(coefficient) * difference));
}

// Y 82, U 90, V 240 shows the steps. The luma term is 77, blue is 77 - 77 = 0, green is 77 + 15 -
// 91 = 1, and red is 77 + 179 = 256, clamped to 255. Clamping comes before the shifts of the
// 16-bit layout, because a red of 256 would otherwise carry out of its five bits.
void DefinedPixel(int bytes, int y, int u, int v, std::uint8_t* out) {
  const int yt = Term(1.164f, y - 16);
  const int b = Clamp(yt + Term(2.018f, u - 128));
  const int g = Clamp(yt + Term(-0.391f, u - 128) + Term(-0.813f, v - 128));
  const int r = Clamp(yt + Term(1.596f, v - 128));
  if (bytes == 2) {
    const int word = (r >> 3) << 11 | (g >> 2) << 5 | (b >> 3);
    // The low byte goes first: 130, 130, 130 packs to 0x8410 and is stored as 0x10, 0x84.
    out[0] = static_cast<std::uint8_t>(word);
    out[1] = static_cast<std::uint8_t>(word >> 8);
    return;
  }
  out[0] = static_cast<std::uint8_t>(b);
  out[1] = static_cast<std::uint8_t>(g);
  out[2] = static_cast<std::uint8_t>(r);
  if (bytes == 4) out[3] = 0;
}

// Planes allocated to their exact sizes, so a read past them is a
// sanitizer fault.
struct Yv12 {
  int width, height;
  // Members are initialised in the order declared here, and cr takes its size from cb, so cb has
  // to stay ahead of it.
  std::vector<std::uint8_t> luma, cb, cr;
  // chromaRows is separate from h because the two output families read different numbers of chroma
  // rows at an odd height. An odd width rounds down: a picture 5 wide has 2 chroma samples a row,
  // and none for its last column.
  Yv12(int w, int h, int chromaRows, std::mt19937& rng)
      : width(w), height(h), luma(static_cast<std::size_t>(w) * h),
        cb(static_cast<std::size_t>(w / 2) * chromaRows), cr(cb.size()) {
    for (auto* plane : {&luma, &cb, &cr})
      for (auto& b : *plane) b = static_cast<std::uint8_t>(rng());
  }
  Yv12(int w, int h, std::mt19937& rng) : Yv12(w, h, h / 2, rng) {}
  int Y(int r, int c) const { return luma[static_cast<std::size_t>(r) * width + c]; }
  // Four luma positions share a sample: at width 6, row 3, column 5 reads index 1 * 3 + 2 = 5. For
  // an odd width the last column must not be asked for, since c / 2 would then run into the next
  // chroma row.
  int U(int r, int c) const { return cb[static_cast<std::size_t>(r / 2) * (width / 2) + c / 2]; }
  int V(int r, int c) const { return cr[static_cast<std::size_t>(r / 2) * (width / 2) + c / 2]; }
};

// A destination with guard bytes before, after and at the end of each row.
struct Guarded {
  static constexpr std::ptrdiff_t kGuard = 64;
  // Declared before bytes, whose size is computed from it.
  std::ptrdiff_t stride;
  std::vector<std::uint8_t> bytes;
  Guarded(std::ptrdiff_t rowBytes, std::ptrdiff_t pad, int rows)
      : stride(rowBytes + pad), bytes(static_cast<std::size_t>(2 * kGuard + stride * rows), kSentinel) {}
  std::uint8_t* Start() { return bytes.data() + kGuard; }
  std::uint8_t* Row(int d) { return Start() + d * stride; }
};

// The whole destination as the conversion must leave it: defined pixels
// where luma row r lands (destination row height - 1 - r), the sentinel
// everywhere else.
std::vector<std::uint8_t> ExpectedRgb(const Format& f, const Yv12& p, std::ptrdiff_t stride) {
  // The stride passed in already includes the row padding, so pad is 0 here and the buffer comes
  // out the same size as the one under test.
  Guarded expected(stride, 0, p.height);
  const int pairs = p.width < 2 ? 0 : p.height / 2;
  const int columns = 2 * (p.width / 2);
  // Only whole row pairs and column pairs are filled in. At 34 x 5, luma rows 0 to 3 land in
  // destination rows 4 to 1, and destination row 0 keeps the sentinel because the flip counts from
  // the full height.
  for (int r = 0; r < 2 * pairs; ++r)
    for (int c = 0; c < columns; ++c)
      DefinedPixel(f.bytes, p.Y(r, c), p.U(r, c), p.V(r, c), expected.Row(p.height - 1 - r) + c * f.bytes);
  return expected.bytes;
}

// A fatal failure in here returns from this helper alone. A caller that wants to stop has to ask
// HasFatalFailure() itself.
void ExpectSameBytes(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want,
                     std::ptrdiff_t stride) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    if (got[i] != want[i]) {
      // Positions count from the first pixel byte, so the leading guard is negative and is
      // reported as row -1. With a stride of 19, index 90 is byte 26: row 1, offset 7.
      const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(i) - Guarded::kGuard;
      FAIL() << "byte " << at << " (row " << (at < 0 ? -1 : at / stride) << ", offset "
             << (at < 0 ? at : at % stride) << ") is " << int{got[i]} << ", want " << int{want[i]};
    }
}

TEST(RgbLayout, WorkedValues) {
  struct Worked {
    int y, u, v, b, g, r, word;
  };
  // The results are literals, so this table also holds if DefinedPixel and the routines were to
  // agree on a wrong value. In the 255, 255, 255 entry green is 278 - 50 - 103 = 125, which keeps
  // 31 after its shift and makes the word 0xFBFF.
  const Worked worked[] = {
      {16, 128, 128, 0, 0, 0, 0x0000},      {235, 128, 128, 255, 255, 255, 0xFFFF},
      {128, 128, 128, 130, 130, 130, 0x8410}, {0, 128, 128, 0, 0, 0, 0x0000},
      {82, 90, 240, 0, 1, 255, 0xF800},     {145, 54, 34, 1, 255, 0, 0x07E0},
      {41, 240, 110, 255, 0, 0, 0x001F},    {210, 16, 146, 0, 255, 255, 0xFFE0},
      {255, 255, 255, 255, 125, 255, 0xFBFF}, {0, 0, 0, 0, 135, 0, 0x0420},
  };
  // Wide enough for every SIMD step and a ragged tail.
  constexpr int kW = 2 * 72, kH = 2;
  // ForEachPath switches the process to a path before it calls the lambda, which is how converters
  // without a path argument come to run on it.
  ForEachPath(RunnablePaths(), [&](ColourPath) {
    for (const Worked& w : worked) {
      SCOPED_TRACE(::testing::Message() << w.y << "," << w.u << "," << w.v);
      // Flat planes make every pixel alike, so row order and chroma position play no part in this
      // test.
      const std::vector<std::uint8_t> luma(kW * kH, static_cast<std::uint8_t>(w.y));
      const std::vector<std::uint8_t> cb(kW / 2, static_cast<std::uint8_t>(w.u));
      const std::vector<std::uint8_t> cr(kW / 2, static_cast<std::uint8_t>(w.v));
      std::vector<std::uint8_t> rgb32(kW * kH * 4), rgb24(kW * kH * 3), rgb565(kW * kH * 2);
      ConvertYV12ToRGB32(luma.data(), cb.data(), cr.data(), rgb32.data(), kW * 4, kW, kH);
      ConvertYV12ToRGB24(luma.data(), cb.data(), cr.data(), rgb24.data(), kW * 3, kW, kH);
      ConvertYV12ToRGB565(luma.data(), cb.data(), cr.data(), rgb565.data(), kW * 2, kW, kH);
      for (int i = 0; i < kW * kH; ++i) {
        const std::uint8_t bgr0[4] = {static_cast<std::uint8_t>(w.b), static_cast<std::uint8_t>(w.g),
                                      static_cast<std::uint8_t>(w.r), 0};
        ASSERT_EQ(std::memcmp(&rgb32[i * 4], bgr0, 4), 0) << "RGB32 pixel " << i;
        ASSERT_EQ(std::memcmp(&rgb24[i * 3], bgr0, 3), 0) << "RGB24 pixel " << i;
        // The word is put together byte by byte, which fixes the stored order whatever the byte
        // order of the host.
        ASSERT_EQ(rgb565[i * 2] | rgb565[i * 2 + 1] << 8, w.word) << "RGB565 pixel " << i;
      }
    }
  });
}

TEST(RgbLayout, SinglePairGoesBottomUpAndSharesItsChroma) {
  // Luma row 0 is black-ish, row 1 white-ish; one chroma pair for all four.
  const std::uint8_t luma[4] = {16, 16, 235, 235};
  const std::uint8_t cb[1] = {128}, cr[1] = {128};
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.name);
    Guarded out(2 * f.bytes, 8, 2);
    f.convert(luma, cb, cr, out.Start(), static_cast<std::int32_t>(out.stride), 2, 2);
    for (int c = 0; c < 2 * f.bytes; ++c) {
      // Y 235 with neutral chroma gives 255 in all three channels, so every byte is 255, in RGB565
      // too. The exception is the fourth byte of an RGB32 pixel, which must be 0.
      EXPECT_EQ(out.Row(0)[c], f.bytes == 4 && c % 4 == 3 ? 0 : 255) << "destination row 0 holds luma row 1";
      EXPECT_EQ(out.Row(1)[c], 0) << "destination row 1 holds luma row 0";
    }
  }
}

// Random pictures of many sizes, every path, every byte of the destination
// (rows padded with guards) against the defined pixels.
TEST(RgbLayout, RandomPicturesOfManySizesOnEveryPath) {
  // The fixed seed repeats the same run each time. The generator is shared by all paths, so each
  // path gets pictures of its own, and the expected bytes are computed afresh for every one.
  std::mt19937 rng(1234);
  std::vector<int> widths;
  for (int w = 2; w <= 160; w += 2) widths.push_back(w);
  for (int w : {190, 254, 258, 318, 350, 352, 706, 720}) widths.push_back(w);
  ForEachPath(RunnablePaths(), [&](ColourPath) {
    for (const Format& f : kFormats)
      for (int w : widths) {
        const int h = 2 + 2 * static_cast<int>(rng() % 3);
        SCOPED_TRACE(::testing::Message() << f.name << " " << w << "x" << h);
        const Yv12 picture(w, h, rng);
        // Padding of 1 to 13 bytes puts later rows at uneven addresses and shows any write past
        // the end of a row.
        Guarded out(static_cast<std::ptrdiff_t>(w) * f.bytes, 1 + rng() % 13, h);
        f.convert(picture.luma.data(), picture.cb.data(), picture.cr.data(), out.Start(),
                  static_cast<std::int32_t>(out.stride), w, h);
        ExpectSameBytes(out.bytes, ExpectedRgb(f, picture, out.stride), out.stride);
        // This leaves the lambda, not the test: ForEachPath carries on, and each later path stops
        // after its first picture because the failure stays recorded.
        if (::testing::Test::HasFatalFailure()) return;
      }
  });
}

TEST(RgbLayout, RowPairRoutinesWriteTheirTwoRowsOnly) {
  std::mt19937 rng(99);
  using RowPair = void (*)(std::uint8_t*, std::uint8_t*, const std::uint8_t*, const std::uint8_t*,
                           const std::uint8_t*, const std::uint8_t*, std::int32_t);
  // Same order as kFormats, since the loop below uses one index for both.
  const RowPair rows[] = {ConvertRowPairToRGB32, ConvertRowPairToRGB24, ConvertRowPairToRGB565};
  ForEachPath(RunnablePaths(), [&](ColourPath) {
    for (int i = 0; i < 3; ++i)
      for (int count : {1, 7, 8, 9, 31, 33, 100}) {
        const Format& f = kFormats[i];
        SCOPED_TRACE(::testing::Message() << f.name << " count " << count);
        // count is in chroma samples, each covering two pixels, so a count of 7 converts rows of
        // 14 pixels.
        const Yv12 picture(2 * count, 2, rng);
        // Upper row below the lower one, as in the bottom-up picture, with
        // a spare row between them that must stay untouched.
        Guarded out(2 * count * f.bytes, 3, 3);
        // The first destination belongs to luma row 0 and the second to luma row 1. Both rows read
        // the same single chroma row.
        rows[i](out.Row(2), out.Row(0), picture.luma.data(), picture.luma.data() + 2 * count, picture.cb.data(),
                picture.cr.data(), count);
        Guarded want(2 * count * f.bytes, 3, 3);
        for (int c = 0; c < 2 * count; ++c) {
          DefinedPixel(f.bytes, picture.Y(0, c), picture.U(0, c), picture.V(0, c), want.Row(2) + c * f.bytes);
          DefinedPixel(f.bytes, picture.Y(1, c), picture.U(1, c), picture.V(1, c), want.Row(0) + c * f.bytes);
        }
        ExpectSameBytes(out.bytes, want.bytes, out.stride);
      }
  });
}

// Sizes the conversion is not defined for: what is defined is converted,
// nothing else is touched (the planes are allocated to their exact sizes).
TEST(RgbLayout, OddAndTinySizesConvertOnlyWhatIsDefined) {
  std::mt19937 rng(7);
  struct Size {
    int w, h;
  };
  const Size sizes[] = {{0, 0}, {2, 0}, {2, 1}, {1, 2}, {0, 4}, {-4, 4}, {4, -2},
                        {3, 2}, {5, 4}, {65, 2}, {129, 6}, {4, 3}, {34, 5}, {130, 7}, {67, 9}};
  ForEachPath(RunnablePaths(), [&](ColourPath) {
    for (const Format& f : kFormats)
      for (const Size& s : sizes) {
        SCOPED_TRACE(::testing::Message() << f.name << " " << s.w << "x" << s.h);
        // The buffers are sized from the clamped values, as a negative size would turn into a huge
        // allocation. The converter itself still gets the raw ones.
        const int w = std::max(s.w, 0), h = std::max(s.h, 0);
        const Yv12 picture(w, h, rng);
        Guarded out(static_cast<std::ptrdiff_t>(w) * f.bytes, 5, h);
        f.convert(picture.luma.data(), picture.cb.data(), picture.cr.data(), out.Start(),
                  static_cast<std::int32_t>(out.stride), s.w, s.h);
        // Below 2 in either direction there is no complete 2 x 2 block, so the whole destination
        // must stay as it was. At 3 x 2 the first two columns are converted and the third keeps
        // the sentinel.
        const std::vector<std::uint8_t> want =
            s.w < 2 || s.h < 2 ? std::vector<std::uint8_t>(out.bytes.size(), kSentinel)
                               : ExpectedRgb(f, picture, out.stride);
        ExpectSameBytes(out.bytes, want, out.stride);
      }
  });
}

// count is the number of pixel pairs in a row: two luma bytes, one Cb and one Cr in, four bytes
// out.
struct UyvyCase {
  int count, height;
};

TEST(UyvyLayout, InterleavesTopDownWithTheChromaRowsOfEachHeight) {
  std::mt19937 rng(5);
  std::vector<UyvyCase> cases;
  // Heights cycle through 1 to 6 as the count grows: count 5 has height 6, count 6 has height 1.
  for (int count = 1; count <= 72; ++count) cases.push_back({count, 1 + count % 6});
  for (int count : {176, 352, 360, 960}) cases.push_back({count, 3});
  ForEachPath(RunnablePaths(), [&](ColourPath) {
    for (const UyvyCase& c : cases) {
      SCOPED_TRACE(::testing::Message() << "count " << c.count << " height " << c.height);
      // Rounds up, unlike the RGB case: height 5 reads 3 chroma rows, used by rows 0 to 4 as 0, 1,
      // 1, 2, 2.
      const int chromaRows = (c.height + 1) / 2;
      const Yv12 picture(2 * c.count, c.height, chromaRows, rng);
      Guarded out(4 * c.count, 7, c.height);
      ConvertYV12ToUYVY(picture.luma.data(), picture.cb.data(), picture.cr.data(), out.Start(),
                        static_cast<std::int32_t>(out.stride), c.count, c.height);
      Guarded want(4 * c.count, 7, c.height);
      for (int r = 0; r < c.height; ++r) {
        // Even height: rows 2k, 2k + 1 take chroma row k. Odd height: row 0
        // alone, then rows 2k - 1, 2k take chroma row k.
        const int k = c.height % 2 == 0 ? r / 2 : (r + 1) / 2;
        for (int i = 0; i < c.count; ++i) {
          std::uint8_t* q = want.Row(r) + 4 * i;
          // The planes are indexed directly because U() and V() pair rows as r / 2, which does not
          // fit an odd height.
          q[0] = picture.cb[static_cast<std::size_t>(k) * c.count + i];
          q[1] = static_cast<std::uint8_t>(picture.Y(r, 2 * i));
          q[2] = picture.cr[static_cast<std::size_t>(k) * c.count + i];
          q[3] = static_cast<std::uint8_t>(picture.Y(r, 2 * i + 1));
        }
      }
      ExpectSameBytes(out.bytes, want.bytes, out.stride);
      if (::testing::Test::HasFatalFailure()) return;
    }
  });
}

TEST(UyvyLayout, FirstBytesAndSharedRowsOfAKnownPicture) {
  // 16 x 2: luma counts up from 0, Cb from 100, Cr from 200.
  std::uint8_t luma[32], cb[8], cr[8];
  for (int i = 0; i < 32; ++i) luma[i] = static_cast<std::uint8_t>(i);
  for (int i = 0; i < 8; ++i) {
    cb[i] = static_cast<std::uint8_t>(100 + i);
    cr[i] = static_cast<std::uint8_t>(200 + i);
  }
  ForEachPath(RunnablePaths(), [&](ColourPath) {
    std::uint8_t out[64];
    // A stride of 32 is exactly 8 pairs of 4 bytes, so the second row begins at out + 32.
    ConvertYV12ToUYVY(luma, cb, cr, out, 32, 8, 2);
    const std::uint8_t first[8] = {100, 0, 200, 1, 101, 2, 201, 3};
    EXPECT_EQ(std::memcmp(out, first, 8), 0);
    // Luma has moved on by one row of 16 while the chroma is still 100 and 200.
    const std::uint8_t second[4] = {100, 16, 200, 17};
    EXPECT_EQ(std::memcmp(out + 32, second, 4), 0);
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(out[4 * i], out[32 + 4 * i]);
      EXPECT_EQ(out[4 * i + 2], out[32 + 4 * i + 2]);
    }
  });
}

TEST(UyvyLayout, NothingForEmptySizes) {
  std::uint8_t luma[32] = {}, cb[8] = {}, cr[8] = {};
  // Zero and negative values are tried in each argument, with the other one valid.
  for (const UyvyCase c : {UyvyCase{0, 2}, UyvyCase{8, 0}, UyvyCase{-8, 2}, UyvyCase{8, -1}}) {
    std::vector<std::uint8_t> out(64, kSentinel);
    ConvertYV12ToUYVY(luma, cb, cr, out.data(), 32, c.count, c.height);
    EXPECT_EQ(out, std::vector<std::uint8_t>(64, kSentinel)) << c.count << " x " << c.height;
  }
}

TEST(CopyLayout, SameStrideReproducesThePicture) {
  std::mt19937 rng(11);
  for (const auto& [w, h] : {std::pair{704, 576}, std::pair{2, 2}, std::pair{18, 4}}) {
    std::vector<std::uint8_t> source(static_cast<std::size_t>(w) * h * 3 / 2);
    for (auto& b : source) b = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> out(source.size() + 16, kSentinel);
    // With the stride equal to the width, and even sizes, the destination has the packed layout of
    // the source, so one compare covers all three planes.
    CopyYV12Picture(source.data(), out.data(), w, w, h);
    EXPECT_EQ(std::memcmp(out.data(), source.data(), source.size()), 0) << w << "x" << h;
    EXPECT_EQ(out[source.size()], kSentinel);
  }
}

// Every byte of the destination: the rows at their places, the rest as it was.
TEST(CopyLayout, WiderStrideAndOddSizesPlaceEachRowAndTouchNothingElse) {
  std::mt19937 rng(13);
  struct Case {
    int w, h, s;
  };
  // Besides odd sizes, this covers strides narrower than the picture, which cut rows short, and a
  // stride of 0, where nothing may be written.
  const Case cases[] = {{704, 576, 768}, {16, 4, 17}, {16, 4, 31}, {6, 3, 8}, {7, 5, 9},
                        {10, 2, 10},    {9, 4, 9},   {12, 4, 8},  {12, 4, 1}, {4, 0, 4}, {4, 2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " stride " << c.s);
    const int h = std::max(c.h, 0), s = std::max(c.s, 0);
    const std::size_t chromaWidth = static_cast<std::size_t>(c.w / 2);
    // The source is packed with halves rounded down: 7 x 5 takes 35 luma bytes and two planes of 3
    // x 2, 47 in all.
    std::vector<std::uint8_t> source(static_cast<std::size_t>(c.w) * h + 2 * chromaWidth * (h / 2));
    for (auto& b : source) b = static_cast<std::uint8_t>(rng());
    const std::size_t size = static_cast<std::size_t>(h) * s * 3 / 2;
    std::vector<std::uint8_t> out(size + 32, kSentinel), want(size + 32, kSentinel);
    CopyYV12Picture(source.data(), out.data(), c.s, c.w, c.h);
    if (s > 0) {
      for (int r = 0; r < h; ++r)
        for (int x = 0; x < std::min(c.w, s); ++x)
          want[static_cast<std::size_t>(r) * s + x] = source[static_cast<std::size_t>(r) * c.w + x];
      // The two chroma planes follow each other, so m runs through the rows of both as one
      // sequence.
      for (int m = 0; m < 2 * (h / 2); ++m)
        for (std::size_t x = 0; x < std::min<std::size_t>(chromaWidth, s / 2); ++x)
          want[static_cast<std::size_t>(h) * s + static_cast<std::size_t>(m) * s / 2 + x] =
              source[static_cast<std::size_t>(c.w) * h + m * chromaWidth + x];
    }
    EXPECT_EQ(out, want);
  }
}

TEST(ColourPathSwitch, RefusesWhatTheProcessorLacksAndKeepsTheActivePath) {
  PathGuard guard;
  EXPECT_TRUE(ColourPathSupported(ColourPath::Reference));
  ASSERT_TRUE(SetColourPath(ColourPath::Reference));
  EXPECT_EQ(GetColourPath(), ColourPath::Reference);
  for (ColourPath p : {ColourPath::Sse2, ColourPath::Ssse3, ColourPath::Avx2, ColourPath::Avx512}) {
    const bool supported = ColourPathSupported(p);
    std::printf("[ cpu      ] %s %s\n", ColourPathName(p), supported ? "yes" : "no");
    EXPECT_EQ(SetColourPath(p), supported);
    if (supported) {
      EXPECT_EQ(GetColourPath(), p);
    }
    // Every candidate starts from the reference, so finding p active afterwards can only be the
    // work of the switch just made.
    SetColourPath(ColourPath::Reference);
    EXPECT_EQ(GetColourPath(), ColourPath::Reference);
  }
}

}  // namespace
