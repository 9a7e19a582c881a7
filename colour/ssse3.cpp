// SSSE3 rows, 16 pixels per row per step: the SSE2 rows with the rounding
// multiply (one instruction per colour term instead of three) and the byte
// shuffle for RGB24, for processors that have SSSE3 but not AVX2. Built
// with -mssse3; entered only when the processor reports SSSE3.
#include "colour/internal.h"

#if defined(URVO_COLOUR_X86)
#include <tmmintrin.h>

#include <cstddef>

namespace {

#include "colour/sse2_isa.h"

struct Isa : Sse2Isa {
  static constexpr bool kHasRoundingMultiply = true;
  static V MulHrs16(V a, V b) { return _mm_mulhrs_epi16(a, b); }
  // Four B, G, R, 0 pixels -> their 12 colour bytes at the bottom.
  static V Squeeze(V v) {
    return _mm_shuffle_epi8(v, _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
  }
  __attribute__((always_inline)) static void StoreRGB24(std::uint8_t* p, V q0, V q1, V q2, V q3) {
    StoreSqueezed<Squeeze>(p, q0, q1, q2, q3);
  }
};

#include "colour/simd_kernels.h"

}  // namespace

namespace colour_detail {
const RowFunctions kSsse3Rows = Rows<kSse2Rows>::kTable;
}

#endif
