// The SSE2 operations of the row kernel (simd_kernels.h), 16 pixels per
// row per step. Included inside an anonymous namespace by the files that
// build rows from it: sse2.cpp as it stands, ssse3.cpp with the rounding
// multiply and its own RGB24 store added.
#pragma once

struct Sse2Isa {
  using V = __m128i;
  static constexpr bool kHasRoundingMultiply = false;
  static constexpr int kLanes = 1;
  static V Zero() { return _mm_setzero_si128(); }
  static V Set16(short v) { return _mm_set1_epi16(v); }
  static V LoadBytes(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static V LoadChroma16(const std::uint8_t* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
  }
  static void Store(std::uint8_t* p, V v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  static V ArrangeDwords(V v) { return v; }
  static V ArrangeQwords(V v) { return v; }
  static V Add16(V a, V b) { return _mm_add_epi16(a, b); }
  static V Sub16(V a, V b) { return _mm_sub_epi16(a, b); }
  static V MulHi16(V a, V b) { return _mm_mulhi_epi16(a, b); }
  static V Srai16(V a, int n) { return _mm_srai_epi16(a, n); }
  static V Srli16(V a, int n) { return _mm_srli_epi16(a, n); }
  static V Slli16(V a, int n) { return _mm_slli_epi16(a, n); }
  static V Min16(V a, V b) { return _mm_min_epi16(a, b); }
  static V Max16(V a, V b) { return _mm_max_epi16(a, b); }
  static V And(V a, V b) { return _mm_and_si128(a, b); }
  static V Or(V a, V b) { return _mm_or_si128(a, b); }
  static V UnpackLo8(V a, V b) { return _mm_unpacklo_epi8(a, b); }
  static V UnpackHi8(V a, V b) { return _mm_unpackhi_epi8(a, b); }
  static V UnpackLo16(V a, V b) { return _mm_unpacklo_epi16(a, b); }
  static V UnpackHi16(V a, V b) { return _mm_unpackhi_epi16(a, b); }
  // mask ? a : b, bit by bit.
  static V Select(V mask, V a, V b) { return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b)); }
  static V PackUs16(V a, V b) { return _mm_packus_epi16(a, b); }

  // Four B, G, R, 0 pixels -> their 12 colour bytes at the bottom.
  static V Squeeze(V v) {
    // Within each qword: pixel 0's three bytes stay, pixel 1's move down one.
    const V lo = _mm_and_si128(v, _mm_set_epi64x(0xFFFFFF, 0xFFFFFF));
    const V hi = _mm_and_si128(_mm_srli_epi64(v, 8), _mm_set_epi64x(0xFFFFFF000000, 0xFFFFFF000000));
    const V six = _mm_or_si128(lo, hi);  // bytes 0..5 and 8..13
    const V keepLow = _mm_set_epi32(0, 0, 0x0000FFFF, -1);
    return _mm_or_si128(_mm_and_si128(six, keepLow), _mm_andnot_si128(keepLow, _mm_srli_si128(six, 2)));
  }
  __attribute__((always_inline)) static void StoreRGB24(std::uint8_t* p, V q0, V q1, V q2, V q3) {
    const V x0 = Squeeze(q0), x1 = Squeeze(q1), x2 = Squeeze(q2), x3 = Squeeze(q3);
    Store(p, _mm_or_si128(x0, _mm_slli_si128(x1, 12)));
    Store(p + 16, _mm_or_si128(_mm_srli_si128(x1, 4), _mm_slli_si128(x2, 8)));
    Store(p + 32, _mm_or_si128(_mm_srli_si128(x2, 8), _mm_slli_si128(x3, 4)));
  }
};
