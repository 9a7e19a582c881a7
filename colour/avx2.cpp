// AVX2 rows, 32 pixels per row per step. Built with -mavx2; entered only
// when the processor reports AVX2.
#include "colour/internal.h"

#if defined(URVO_COLOUR_X86)
#include <immintrin.h>

#include <cstddef>

namespace {

// The instruction set as the shared kernels see it: simd_kernels.h is included below, inside the
// same unnamed namespace, and so binds to this struct. The AVX-512 file has its own Isa, and
// internal linkage keeps the two apart.
struct Isa {
  using V = __m256i;
  static constexpr bool kHasRoundingMultiply = true;
  // Number of 128-bit lanes. The unpacks, the pack and the byte shuffle work within each lane,
  // which is why the Arrange functions are needed to restore pixel order.
  static constexpr int kLanes = 2;
  static V Zero() { return _mm256_setzero_si256(); }
  static V Set16(short v) { return _mm256_set1_epi16(v); }
  static V LoadBytes(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static V LoadChroma16(const std::uint8_t* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  static void Store(std::uint8_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  // Dwords become 0 2 4 6 | 1 3 5 7. A byte unpack followed by a word unpack then yields pixels
  // 0-3 in the low lane and 4-7 in the high lane, in order.
  static V ArrangeDwords(V v) { return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7)); }
  // 0xD8 selects qwords 0, 2, 1, 3. It turns the lane-wise result of a pack, a0 b0 a1 b1, into a0
  // a1 b0 b1.
  static V ArrangeQwords(V v) { return _mm256_permute4x64_epi64(v, 0xD8); }
  static V Add16(V a, V b) { return _mm256_add_epi16(a, b); }
  static V Sub16(V a, V b) { return _mm256_sub_epi16(a, b); }
  static V MulHi16(V a, V b) { return _mm256_mulhi_epi16(a, b); }
  static V Srai16(V a, int n) { return _mm256_srai_epi16(a, n); }
  static V Srli16(V a, int n) { return _mm256_srli_epi16(a, n); }
  static V Slli16(V a, int n) { return _mm256_slli_epi16(a, n); }
  static V Min16(V a, V b) { return _mm256_min_epi16(a, b); }
  static V Max16(V a, V b) { return _mm256_max_epi16(a, b); }
  static V And(V a, V b) { return _mm256_and_si256(a, b); }
  static V Or(V a, V b) { return _mm256_or_si256(a, b); }
  static V UnpackLo8(V a, V b) { return _mm256_unpacklo_epi8(a, b); }
  static V UnpackHi8(V a, V b) { return _mm256_unpackhi_epi8(a, b); }
  static V UnpackLo16(V a, V b) { return _mm256_unpacklo_epi16(a, b); }
  static V UnpackHi16(V a, V b) { return _mm256_unpackhi_epi16(a, b); }
  // Computes (a * b + 0x4000) >> 15, where MulHi16 gives a * b >> 16 rounded down. For 3 and 16384
  // this returns 2, MulHi16 returns 0.
  static V MulHrs16(V a, V b) { return _mm256_mulhrs_epi16(a, b); }
  // mask ? a : b, bit by bit.
  static V Select(V mask, V a, V b) {
    return _mm256_or_si256(_mm256_and_si256(mask, a), _mm256_andnot_si256(mask, b));
  }
  static V PackUs16(V a, V b) { return _mm256_packus_epi16(a, b); }

  // Eight B, G, R, 0 pixels -> their 24 colour bytes at the bottom.
  static V Squeeze(V v) {
    // Each lane closes up to 12 colour bytes and 4 zeros (-1 writes a zero). The dword permute
    // then joins the two groups of 12, filling the top with dword 7.
    const V drop = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                    0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    return _mm256_permutevar8x32_epi32(colour_detail::Opaque(_mm256_shuffle_epi8(v, drop)),
                                       _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
  }
  // Each squeezed register is stored whole and the next store covers its
  // 8 spare bytes; the last is stored as 16 + 8 bytes to end at the row's end.
  __attribute__((always_inline)) static void StoreRGB24(std::uint8_t* p, V q0, V q1, V q2, V q3) {
    // The stores must run upwards, since each one's spare bytes would otherwise wipe out pixels
    // already written. The final two end at 88 + 8 = 96 bytes, exactly 32 pixels.
    Store(p, Squeeze(q0));
    Store(p + 24, Squeeze(q1));
    Store(p + 48, Squeeze(q2));
    const V last = Squeeze(q3);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 72), _mm256_castsi256_si128(last));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 88), _mm256_extracti128_si256(last, 1));
  }
};

#include "colour/simd_kernels.h"

}  // namespace

namespace colour_detail {
// Has a name with external linkage because kAvx512Rows refers to it too, as it does to
// UyvyRowAvx2.
void RowPairToRGB32Avx2(std::uint8_t* ud, std::uint8_t* ld, const std::uint8_t* ul, const std::uint8_t* ll,
                        const std::uint8_t* cb, const std::uint8_t* cr, std::int32_t count) {
  Rows<kSsse3Rows>::Rgb32(ud, ld, ul, ll, cb, cr, count);
}
void UyvyRowAvx2(const std::uint8_t* luma, const std::uint8_t* cb, const std::uint8_t* cr, std::uint8_t* d,
                 std::int32_t count) {
  Rows<kSsse3Rows>::Uyvy(luma, cb, cr, d, count);
}
// The entries go by position: RGB32, RGB24, RGB565, UYVY. The RGB rows share one signature, so a
// swapped pair would still compile.
const RowFunctions kAvx2Rows{RowPairToRGB32Avx2, Rows<kSsse3Rows>::kTable.rgb24,
                             Rows<kSsse3Rows>::kTable.rgb565, UyvyRowAvx2};
}

#endif
