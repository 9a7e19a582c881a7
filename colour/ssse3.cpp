// SSSE3 rows, 16 pixels per row per step: the SSE2 rows with the rounding
// multiply (one instruction per colour term instead of three) and RGB24
// gathered from the colour planes by byte shuffles, for processors that
// have SSSE3 but not AVX2. Built with -mssse3; entered only when the
// processor reports SSSE3.
#include "colour/internal.h"

#if defined(URVO_COLOUR_X86)
#include <tmmintrin.h>

#include <cstddef>

namespace {

#include "colour/sse2_isa.h"

// mask[o][channel]: the shuffle that takes that channel's bytes of packed
// RGB24 register o (output bytes 16o ... 16o + 15) from its plane; the
// other channels' bytes are -1, which the shuffle zeroes.
struct Rgb24Gather {
  alignas(16) std::int8_t mask[3][3][16];
  constexpr Rgb24Gather() : mask{} {
    for (int o = 0; o < 3; ++o)
      for (int channel = 0; channel < 3; ++channel)
        for (int j = 0; j < 16; ++j) {
          const int k = 16 * o + j;
          mask[o][channel][j] = k % 3 == channel ? static_cast<std::int8_t>(k / 3) : std::int8_t{-1};
        }
  }
};
constexpr Rgb24Gather kRgb24Gather{};

struct Isa : Sse2Isa {
  static constexpr bool kHasRoundingMultiply = true;
  static V MulHrs16(V a, V b) { return _mm_mulhrs_epi16(a, b); }
  // Sixteen pixels' colour bytes, each plane in pixel order, as 48 packed
  // bytes: output byte k is channel k % 3 of pixel k / 3, gathered from
  // the three planes by one shuffle each per 16 output bytes.
  __attribute__((always_inline)) static void StoreRGB24Planes(std::uint8_t* p, V b, V g, V r) {
    for (int o = 0; o < 3; ++o) {
      const V x = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(b, Gather(o, 0)), _mm_shuffle_epi8(g, Gather(o, 1))),
                               _mm_shuffle_epi8(r, Gather(o, 2)));
      Store(p + 16 * o, x);
    }
  }
  static V Gather(int o, int channel) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(kRgb24Gather.mask[o][channel]));
  }
};

#include "colour/simd_kernels.h"

}  // namespace

namespace colour_detail {
const RowFunctions kSsse3Rows = Rows<kSse2Rows>::kTable;
}

#endif
