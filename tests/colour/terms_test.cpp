// The colour terms, their tables and the fixed-point forms the SIMD rows
// compute them with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

#include "colour/colour.h"
#include "colour/internal.h"

namespace {

using colour_detail::FixedTerm;

// The definition, computed apart from the tables: single-precision
// coefficient, exact product, one rounding.
int Rounded(float coefficient, int difference) {
  return static_cast<int>(std::lround(static_cast<double>(coefficient) * difference));
}

int Upper(std::uint32_t e) { return static_cast<int>(e >> 16); }
int Lower(std::uint32_t e) { return static_cast<int>(e & 0xFFFF); }

int LumaTerm(int v) { return Lower(LumaTable[v]) - 8192; }
int BlueTerm(int v) { return Upper(CbTable[v]) - 8192; }
int GreenUTerm(int v) { return Lower(CbTable[v]) - 4096; }
int RedTerm(int v) { return Upper(CrTable[v]) - 8192; }
int GreenVTerm(int v) { return Lower(CrTable[v]) - 4096; }

TEST(ColourTerms, TellingValues) {
  struct Row {
    int input, y, b, gU, r, gV;
  };
  const Row rows[] = {
      {0, -19, -258, 50, -204, 104},  {1, -17, -256, 50, -203, 103},  {3, -15, -252, 49, -199, 102},
      {16, 0, -226, 44, -179, 91},    {127, 129, -2, 0, -2, 1},       {128, 130, 0, 0, 0, 0},
      {129, 132, 2, 0, 2, -1},        {235, 255, 216, -42, 171, -87}, {253, 276, 252, -49, 199, -102},
      {255, 278, 256, -50, 203, -103},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(LumaTerm(row.input), row.y);
    EXPECT_EQ(BlueTerm(row.input), row.b);
    EXPECT_EQ(GreenUTerm(row.input), row.gU);
    EXPECT_EQ(RedTerm(row.input), row.r);
    EXPECT_EQ(GreenVTerm(row.input), row.gV);
  }
  // The three entries that sit on a halfway point when the decimal
  // coefficient is taken exactly.
  EXPECT_EQ(LumaTerm(141), 146);
  EXPECT_EQ(RedTerm(3), -199);
  EXPECT_EQ(RedTerm(253), 199);
}

TEST(ColourTerms, TablesHoldTheRoundedProductsWithTheirBiases) {
  for (int v = 0; v < 256; ++v) {
    SCOPED_TRACE(v);
    EXPECT_EQ(Upper(LumaTable[v]), Lower(LumaTable[v]));
    EXPECT_EQ(LumaTerm(v), Rounded(1.164f, v - 16));
    EXPECT_EQ(BlueTerm(v), Rounded(2.018f, v - 128));
    EXPECT_EQ(GreenUTerm(v), Rounded(-0.391f, v - 128));
    EXPECT_EQ(RedTerm(v), Rounded(1.596f, v - 128));
    EXPECT_EQ(GreenVTerm(v), Rounded(-0.813f, v - 128));
  }
}

TEST(ColourTerms, ReachableSumsAndTheirClamp) {
  int blue[2] = {1 << 20, -(1 << 20)}, green[2] = {1 << 20, -(1 << 20)}, red[2] = {1 << 20, -(1 << 20)};
  auto widen = [](int (&range)[2], int v) {
    range[0] = std::min(range[0], v);
    range[1] = std::max(range[1], v);
  };
  for (int y = 0; y < 256; ++y)
    for (int c = 0; c < 256; ++c) {
      widen(blue, LumaTerm(y) + BlueTerm(c));
      widen(red, LumaTerm(y) + RedTerm(c));
      for (int d = 0; d < 256; ++d) widen(green, LumaTerm(y) + GreenUTerm(c) + GreenVTerm(d));
    }
  EXPECT_EQ(blue[0], -277);
  EXPECT_EQ(blue[1], 534);
  EXPECT_EQ(green[0], -172);
  EXPECT_EQ(green[1], 432);
  EXPECT_EQ(red[0], -223);
  EXPECT_EQ(red[1], 481);

  for (int i = 0; i < 768; ++i) {
    const int s = i - 256;
    const int expected = s < 0 ? 0 : s > 255 ? 255 : s;
    ASSERT_EQ(ClampTable[i], expected) << s;
    ASSERT_EQ(Clamp5Table[i], expected >> 3) << s;
  }
}

// Every k at a shift whose rounded fixed-point product equals the term
// for every x it meets.
struct Interval {
  std::int64_t lowest = 0, highest = -1;
};

Interval WorkingConstants(int shift, int lo, int hi, const std::function<int(int)>& term, double coefficient) {
  Interval found;
  const std::int64_t centre = std::llround(coefficient * std::ldexp(1.0, shift));
  const std::int64_t reach = std::int64_t{1} << 12;
  for (std::int64_t k = centre - reach; k <= centre + reach; ++k) {
    bool all = true;
    for (int x = lo; x <= hi && all; ++x)
      all = ((x * k + (std::int64_t{1} << (shift - 1))) >> shift) == term(x);
    if (all) {
      if (found.highest < found.lowest) found.lowest = k;
      found.highest = k;
    }
  }
  return found;
}

TEST(ColourTerms, FixedPointConstantsAreExactForEveryInput) {
  struct Case {
    const char* name;
    const FixedTerm& constant;
    double coefficient;
    int offset;
    int (*term)(int);
  };
  const Case cases[] = {
      {"y", colour_detail::kLumaTerm, 1.164, 16, LumaTerm},
      {"b", colour_detail::kBlueTerm, 2.018, 128, BlueTerm},
      {"gU", colour_detail::kGreenUTerm, -0.391, 128, GreenUTerm},
      {"gV", colour_detail::kGreenVTerm, -0.813, 128, GreenVTerm},
      {"r", colour_detail::kRedTerm, 1.596, 128, RedTerm},
      // The shift-15 set for the rounding multiply.
      {"y", colour_detail::kLumaTerm15, 1.164, 16, LumaTerm},
      {"b", colour_detail::kBlueTerm15, 2.018, 128, BlueTerm},
      {"gU", colour_detail::kGreenUTerm15, -0.391, 128, GreenUTerm},
      {"gV", colour_detail::kGreenVTerm15, -0.813, 128, GreenVTerm},
      {"r", colour_detail::kRedTerm15, 1.596, 128, RedTerm},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto term = [&](int x) { return c.term(x + c.offset); };
    EXPECT_EQ(c.constant.lowest, -c.offset);
    EXPECT_EQ(c.constant.highest, 255 - c.offset);
    // The constant in the code, checked for every input of its term.
    for (int x = c.constant.lowest; x <= c.constant.highest; ++x)
      ASSERT_EQ(c.constant.evaluate(x), term(x)) << "x = " << x;

    // The search the constant came from; the code takes the middle of the
    // working interval.
    const Interval found =
        WorkingConstants(c.constant.shift, c.constant.lowest, c.constant.highest, term, c.coefficient);
    std::printf("[ search   ] %-2s shift %d: k in [%lld, %lld]\n", c.name, c.constant.shift,
                static_cast<long long>(found.lowest), static_cast<long long>(found.highest));
    ASSERT_LE(found.lowest, found.highest);
    EXPECT_EQ(c.constant.k, (found.lowest + found.highest) / 2);
    ASSERT_TRUE(colour_detail::FitsSimd(c.constant));
    if (colour_detail::FitsRoundingMultiply(c.constant)) continue;
    // One step up in shift leaves the 16-bit multiplier's range, so the
    // chosen shift is the finest the plain form allows.
    const FixedTerm finer{static_cast<std::int32_t>(c.constant.k * 2), c.constant.shift + 1,
                          c.constant.lowest, c.constant.highest};
    EXPECT_FALSE(colour_detail::FitsSimd(finer));
  }
}

// Without the split into a whole and a 16-bit fraction the halfway
// entries are where a coarse constant goes wrong: show the search does
// tell them apart, so the exactness above is not vacuous.
TEST(ColourTerms, CoarseConstantsMissTheHalfwayEntries) {
  const auto red = [](int x) { return RedTerm(x + 128); };
  // 1.596 rounded to 8 fractional bits is 409/256 = 1.59766: r(253) = 200.
  const FixedTerm coarse{409, 8, -128, 127};
  EXPECT_NE(coarse.evaluate(125), red(125));
  const Interval none = WorkingConstants(8, -128, 127, red, 1.596);
  EXPECT_LT(none.highest, none.lowest);
}

}  // namespace
