// AVX-512 (F + BW) rows, 64 pixels per row per step. Built with
// -mavx512f -mavx512bw; entered only when the processor reports both.
#include "colour/internal.h"

#if defined(URVO_COLOUR_X86)
#include <immintrin.h>

#include <cstddef>

namespace {

// GCC 12's unmasked permutes and broadcasts start from a self-initialised
// "undefined" register and warn about it; the zero-masked forms with a
// full mask are the same instructions without that.
struct Isa {
  using V = __m512i;
  static constexpr bool kHasRoundingMultiply = true;
  static constexpr int kLanes = 4;
  static V Zero() { return _mm512_setzero_si512(); }
  static V Set16(short v) { return _mm512_set1_epi16(v); }
  static V LoadBytes(const std::uint8_t* p) { return _mm512_loadu_si512(p); }
  static V LoadChroma16(const std::uint8_t* p) {
    return _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
  static void Store(std::uint8_t* p, V v) { _mm512_storeu_si512(p, v); }
  static V ArrangeDwords(V v) {
    return _mm512_maskz_permutexvar_epi32(0xFFFF, _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15), v);
  }
  static V ArrangeQwords(V v) {
    return _mm512_maskz_permutexvar_epi64(0xFF, _mm512_setr_epi64(0, 4, 1, 5, 2, 6, 3, 7), v);
  }
  static V Add16(V a, V b) { return _mm512_add_epi16(a, b); }
  static V Sub16(V a, V b) { return _mm512_sub_epi16(a, b); }
  static V MulHi16(V a, V b) { return _mm512_mulhi_epi16(a, b); }
  static V Srai16(V a, int n) { return _mm512_srai_epi16(a, static_cast<unsigned>(n)); }
  static V Srli16(V a, int n) { return _mm512_srli_epi16(a, static_cast<unsigned>(n)); }
  static V Slli16(V a, int n) { return _mm512_slli_epi16(a, static_cast<unsigned>(n)); }
  static V Min16(V a, V b) { return _mm512_min_epi16(a, b); }
  static V Max16(V a, V b) { return _mm512_max_epi16(a, b); }
  static V And(V a, V b) { return _mm512_and_si512(a, b); }
  static V Or(V a, V b) { return _mm512_or_si512(a, b); }
  static V UnpackLo8(V a, V b) { return _mm512_unpacklo_epi8(a, b); }
  static V UnpackHi8(V a, V b) { return _mm512_unpackhi_epi8(a, b); }
  static V UnpackLo16(V a, V b) { return _mm512_unpacklo_epi16(a, b); }
  static V UnpackHi16(V a, V b) { return _mm512_unpackhi_epi16(a, b); }
  static V MulHrs16(V a, V b) { return _mm512_mulhrs_epi16(a, b); }
  // mask ? a : b, bit by bit, in one instruction.
  static V Select(V mask, V a, V b) { return _mm512_ternarylogic_epi32(mask, a, b, 0xCA); }
  static V PackUs16(V a, V b) { return _mm512_packus_epi16(a, b); }

  // Sixteen B, G, R, 0 pixels -> 48 colour bytes, stored under a mask so
  // nothing past them is touched.
  __attribute__((always_inline)) static void StoreRGB24(std::uint8_t* p, V q0, V q1, V q2, V q3) {
    const V drop = _mm512_set4_epi32(-1, 0x0E0D0C0A, 0x09080605, 0x04020100);
    const V gather = _mm512_setr_epi32(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 15, 15, 15, 15);
    const V q[4] = {q0, q1, q2, q3};
    for (int m = 0; m < 4; ++m) {
      const V squeezed = colour_detail::Opaque(_mm512_shuffle_epi8(q[m], drop));
      _mm512_mask_storeu_epi32(p + 48 * m, 0x0FFF, _mm512_maskz_permutexvar_epi32(0xFFFF, gather, squeezed));
    }
  }
};

#include "colour/simd_kernels.h"

}  // namespace

namespace colour_detail {
// RGB32 and UYVY are bound by the memory they write: there the AVX2 rows
// run as fast (UYVY faster), and they spare the core the lower clock that
// 512-bit work brings, which would also slow the decoding that follows on
// the same thread. The 512-bit rows serve RGB24 and RGB565, where they
// are well ahead.
const RowFunctions kAvx512Rows{RowPairToRGB32Avx2, Rows<kAvx2Rows>::Rgb24,
                               Rows<kAvx2Rows>::Rgb565, UyvyRowAvx2};
}

#endif
