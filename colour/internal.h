// Shared between the reference and the SIMD paths of the colour routines.
// Only declarations and compile-time constants: this header is also
// included by files built with wider instruction sets, so it must not
// define anything that could be instantiated in two ISAs.
#pragma once

#include <cstdint>

namespace colour_detail {

using RowPairFn = void (*)(std::uint8_t* upperDestination,
                           std::uint8_t* lowerDestination,
                           const std::uint8_t* upperLuma,
                           const std::uint8_t* lowerLuma,
                           const std::uint8_t* cbRow, const std::uint8_t* crRow,
                           std::int32_t count);
using UyvyRowFn = void (*)(const std::uint8_t* luma, const std::uint8_t* cb,
                           const std::uint8_t* cr, std::uint8_t* destination,
                           std::int32_t count);

struct RowFunctions {
  RowPairFn rgb32;
  RowPairFn rgb24;
  RowPairFn rgb565;
  UyvyRowFn uyvy;
};

// A colour term in fixed point: term(x) = (x * k + 2^(shift - 1)) >> shift
// (arithmetic shift), equal to the rounded single-precision product for
// every x the term meets. The SIMD paths evaluate it as
//   whole * x + ((mulhi16(x << (17 - shift), fraction) + 1) >> 1)
// with whole = k / 2^shift truncated and fraction the rest, which is the
// same integer: the 32-bit product is never formed, and the final halving
// supplies the rounding half.
struct FixedTerm {
  std::int32_t k;
  int shift;
  std::int32_t lowest;   // range of x = sample - offset
  std::int32_t highest;
  constexpr std::int32_t whole() const { return k / (1 << shift); }
  constexpr std::int32_t fraction() const { return k - whole() * (1 << shift); }
  constexpr int preShift() const { return 17 - shift; }
  constexpr std::int32_t evaluate(std::int32_t x) const {
    return (x * k + (1 << (shift - 1))) >> shift;
  }
};

// Found by exhaustive search over every x (the middle of each interval of
// working k is taken); tests/colour proves each against the rounded
// products and the SIMD forms against the reference.
inline constexpr FixedTerm kLumaTerm{152571, 17, -16, 239};       // 1.164
inline constexpr FixedTerm kBlueTerm{264498, 17, -128, 127};      // 2.018
inline constexpr FixedTerm kGreenUTerm{-25622, 16, -128, 127};    // -0.391
inline constexpr FixedTerm kGreenVTerm{-26633, 15, -128, 127};    // -0.813
inline constexpr FixedTerm kRedTerm{52296, 15, -128, 127};        // 1.596

// The same terms at shift 15, for processors with a rounding 16-bit
// multiply (pmulhrsw computes (a * b + 2^14) >> 15 exactly): there the
// term is whole * x + mulhrs(x, fraction), rounding included.
inline constexpr FixedTerm kLumaTerm15{38142, 15, -16, 239};
inline constexpr FixedTerm kBlueTerm15{66125, 15, -128, 127};
inline constexpr FixedTerm kGreenUTerm15{-12811, 15, -128, 127};
inline constexpr FixedTerm kGreenVTerm15 = kGreenVTerm;
inline constexpr FixedTerm kRedTerm15 = kRedTerm;

constexpr bool FitsSimd(const FixedTerm& t) {
  const std::int32_t widest = t.lowest < 0 && -t.lowest > t.highest ? -t.lowest : t.highest;
  return t.shift >= 1 && t.shift <= 17 && t.fraction() >= -32768 &&
         t.fraction() <= 32767 && (widest << t.preShift()) <= 32767;
}
constexpr bool FitsRoundingMultiply(const FixedTerm& t) {
  return t.shift == 15 && FitsSimd(t);
}
static_assert(FitsSimd(kLumaTerm) && FitsSimd(kBlueTerm) && FitsSimd(kGreenUTerm) &&
              FitsSimd(kGreenVTerm) && FitsSimd(kRedTerm));
static_assert(FitsRoundingMultiply(kLumaTerm15) && FitsRoundingMultiply(kBlueTerm15) &&
              FitsRoundingMultiply(kGreenUTerm15) && FitsRoundingMultiply(kGreenVTerm15) &&
              FitsRoundingMultiply(kRedTerm15));

// The plain rows; also the ragged tails of the SIMD rows.
void RowPairToRGB32Reference(std::uint8_t*, std::uint8_t*, const std::uint8_t*,
                             const std::uint8_t*, const std::uint8_t*,
                             const std::uint8_t*, std::int32_t);
void RowPairToRGB24Reference(std::uint8_t*, std::uint8_t*, const std::uint8_t*,
                             const std::uint8_t*, const std::uint8_t*,
                             const std::uint8_t*, std::int32_t);
void RowPairToRGB565Reference(std::uint8_t*, std::uint8_t*, const std::uint8_t*,
                              const std::uint8_t*, const std::uint8_t*,
                              const std::uint8_t*, std::int32_t);
void UyvyRowReference(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*,
                      std::uint8_t*, std::int32_t);

extern const RowFunctions kReferenceRows;
#if defined(__x86_64__) || defined(__i386__)
#define URVO_COLOUR_X86 1
// Hides a register's value from the optimiser, so that two shuffles around
// it stay the two instructions written. Without it clang fuses the RGB24
// byte shuffle and lane permute into a longer blend sequence of its own,
// which runs at about half the speed.
template <typename T>
inline __attribute__((always_inline)) T Opaque(T v) {
  asm("" : "+v"(v));
  return v;
}

extern const RowFunctions kSse2Rows;
extern const RowFunctions kSsse3Rows;
extern const RowFunctions kAvx2Rows;
extern const RowFunctions kAvx512Rows;
// The AVX2 rows the AVX-512 table shares (see avx512.cpp).
void RowPairToRGB32Avx2(std::uint8_t*, std::uint8_t*, const std::uint8_t*, const std::uint8_t*,
                        const std::uint8_t*, const std::uint8_t*, std::int32_t);
void UyvyRowAvx2(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*, std::uint8_t*,
                 std::int32_t);
#endif

}  // namespace colour_detail
