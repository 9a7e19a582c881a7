#include "colour/colour.h"

namespace {

// The coefficient is rounded to single precision first; the product with
// the integer difference is then formed in double, where it is exact, and
// rounded once. Rounding the product to float first would move y(141) and
// r(3), r(253) onto their halfway points.
constexpr int RoundedProduct(float coefficient, int difference) {
  const double v = static_cast<double>(coefficient) * difference;
  return v >= 0 ? static_cast<int>(v + 0.5) : -static_cast<int>(-v + 0.5);
}

constexpr std::uint32_t Halves(int upper, int lower) {
  return (static_cast<std::uint32_t>(upper) << 16) | static_cast<std::uint32_t>(lower);
}

constexpr std::array<std::uint32_t, 256> BuildLuma() {
  std::array<std::uint32_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    const int y = RoundedProduct(1.164f, i - 16);
    t[i] = Halves(8192 + y, 8192 + y);
  }
  return t;
}

constexpr std::array<std::uint32_t, 256> BuildChroma(float upper, float lower) {
  std::array<std::uint32_t, 256> t{};
  for (int i = 0; i < 256; ++i)
    t[i] = Halves(8192 + RoundedProduct(upper, i - 128), 4096 + RoundedProduct(lower, i - 128));
  return t;
}

constexpr std::array<std::uint8_t, 768> BuildClamp(int shift) {
  std::array<std::uint8_t, 768> t{};
  for (int i = 0; i < 768; ++i) {
    const int s = i - 256;
    t[i] = static_cast<std::uint8_t>((s < 0 ? 0 : s > 255 ? 255 : s) >> shift);
  }
  return t;
}

}  // namespace

constexpr std::array<std::uint32_t, 256> LumaTable = BuildLuma();
constexpr std::array<std::uint32_t, 256> CbTable = BuildChroma(2.018f, -0.391f);
constexpr std::array<std::uint32_t, 256> CrTable = BuildChroma(1.596f, -0.813f);
constexpr std::array<std::uint8_t, 768> ClampTable = BuildClamp(0);
constexpr std::array<std::uint8_t, 768> Clamp5Table = BuildClamp(3);
