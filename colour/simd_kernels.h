// One body for every SIMD width. Each ISA file includes this inside its own
// anonymous namespace after defining a traits struct `Isa` (register type,
// lane count L and the operations), so every instantiation is private to a
// file built with that ISA's flags.
//
// Lane layout. 128-bit lanes never exchange bytes in unpack and pack, so
// the inputs are pre-arranged across lanes (identity for one lane) such
// that the unpacked results come out in pixel order:
//  - RGB32/24: luma dwords (4 pixels) and chroma pairs (2 chroma, one
//    32-bit unit of 16-bit terms) are transposed L x 4 -> 4 x L, so lane j
//    of output register m holds pixels 4Lm + 4j ... 4Lm + 4j + 3.
//  - RGB565, UYVY: luma and chroma qwords transposed L x 2 -> 2 x L, so
//    the low unpack of lane j is pixels 8j ... 8j + 7 and the high unpack
//    pixels 8L + 8j ... 8L + 8j + 7.
// The arithmetic is that of FixedTerm (exact per term) in 16-bit lanes;
// the 8-bit pack saturates exactly as the clamp table does.

// Every helper is forced inline into its row loop: left to itself GCC
// keeps the steps out of line, builds the constants again on each call and
// passes the interleaved registers through the stack.
#define URVO_KERNEL inline __attribute__((always_inline))

using V = typename Isa::V;
constexpr int kLanes = Isa::kLanes;
constexpr int kChroma = 8 * kLanes;  // chroma samples per step
constexpr int kPixels = 16 * kLanes; // pixels per row per step

template <const colour_detail::FixedTerm& T>
URVO_KERNEL V AddWhole(V rounded, V x) {
  constexpr int whole = T.whole();
  static_assert(whole >= -2 && whole <= 2);
  if constexpr (whole == 0) return rounded;
  else if constexpr (whole == 1) return Isa::Add16(rounded, x);
  else if constexpr (whole == 2) return Isa::Add16(rounded, Isa::Add16(x, x));
  else if constexpr (whole == -1) return Isa::Sub16(rounded, x);
  else return Isa::Sub16(rounded, Isa::Add16(x, x));
}

// A colour term of x: with a rounding multiply the shift-15 constants,
// otherwise the plain high multiply, halved with the rounding half added.
// (I is Isa, made dependent so the branch not taken is never compiled.)
template <const colour_detail::FixedTerm& Plain, const colour_detail::FixedTerm& Rounding, typename I = Isa>
URVO_KERNEL V Term(V x) {
  if constexpr (I::kHasRoundingMultiply) {
    static_assert(colour_detail::FitsRoundingMultiply(Rounding));
    constexpr int fraction = Rounding.fraction();
    return AddWhole<Rounding>(I::MulHrs16(x, I::Set16(static_cast<short>(fraction))), x);
  } else {
    constexpr int fraction = Plain.fraction();
    constexpr int pre = Plain.preShift();
    const V scaled = pre == 0 ? x : Isa::Slli16(x, pre);
    const V rounded = Isa::Srai16(
        Isa::Add16(Isa::MulHi16(scaled, Isa::Set16(static_cast<short>(fraction))), Isa::Set16(1)), 1);
    return AddWhole<Plain>(rounded, x);
  }
}

struct ChromaTerms {
  V blueLo, blueHi, greenLo, greenHi, redLo, redHi;
};

// 8L chroma samples, already arranged, widened to 16 bits: each term
// doubled so that one 16-bit term lane lines up with each pixel.
URVO_KERNEL ChromaTerms ChromaFor(V u16, V v16) {
  const V bias = Isa::Set16(128);
  const V u = Isa::Sub16(u16, bias);
  const V v = Isa::Sub16(v16, bias);
  using namespace colour_detail;
  const V blue = Term<kBlueTerm, kBlueTerm15>(u);
  const V green = Isa::Add16(Term<kGreenUTerm, kGreenUTerm15>(u), Term<kGreenVTerm, kGreenVTerm15>(v));
  const V red = Term<kRedTerm, kRedTerm15>(v);
  return {Isa::UnpackLo16(blue, blue),   Isa::UnpackHi16(blue, blue),
          Isa::UnpackLo16(green, green), Isa::UnpackHi16(green, green),
          Isa::UnpackLo16(red, red),     Isa::UnpackHi16(red, red)};
}

URVO_KERNEL V LumaTerm(V y16) {
  return Term<colour_detail::kLumaTerm, colour_detail::kLumaTerm15>(Isa::Sub16(y16, Isa::Set16(16)));
}

struct Bgr {
  V b, g, r;  // saturated bytes, in the arranged pixel order
};

URVO_KERNEL Bgr RowBytes(const std::uint8_t* luma, const ChromaTerms& c) {
  const V y = Isa::ArrangeDwords(Isa::LoadBytes(luma));
  const V zero = Isa::Zero();
  const V lo = LumaTerm(Isa::UnpackLo8(y, zero));
  const V hi = LumaTerm(Isa::UnpackHi8(y, zero));
  return {Isa::PackUs16(Isa::Add16(lo, c.blueLo), Isa::Add16(hi, c.blueHi)),
          Isa::PackUs16(Isa::Add16(lo, c.greenLo), Isa::Add16(hi, c.greenHi)),
          Isa::PackUs16(Isa::Add16(lo, c.redLo), Isa::Add16(hi, c.redHi))};
}

struct Bgr0 {
  V q0, q1, q2, q3;  // qm: pixels 4Lm ... 4Lm + 4L - 1 as B, G, R, 0
};

URVO_KERNEL Bgr0 Interleave(const Bgr& p) {
  const V zero = Isa::Zero();
  const V bgLo = Isa::UnpackLo8(p.b, p.g);
  const V bgHi = Isa::UnpackHi8(p.b, p.g);
  const V r0Lo = Isa::UnpackLo8(p.r, zero);
  const V r0Hi = Isa::UnpackHi8(p.r, zero);
  return {Isa::UnpackLo16(bgLo, r0Lo), Isa::UnpackHi16(bgLo, r0Lo), Isa::UnpackLo16(bgHi, r0Hi),
          Isa::UnpackHi16(bgHi, r0Hi)};
}

URVO_KERNEL ChromaTerms ArrangedChroma(const std::uint8_t* cb, const std::uint8_t* cr) {
  return ChromaFor(Isa::ArrangeDwords(Isa::LoadChroma16(cb)), Isa::ArrangeDwords(Isa::LoadChroma16(cr)));
}

URVO_KERNEL void StoreRGB32(std::uint8_t* d, const Bgr0& p) {
  Isa::Store(d, p.q0);
  Isa::Store(d + 16 * kLanes, p.q1);
  Isa::Store(d + 32 * kLanes, p.q2);
  Isa::Store(d + 48 * kLanes, p.q3);
}

URVO_KERNEL void StepRGB32(std::uint8_t* ud, std::uint8_t* ld, const std::uint8_t* ul,
                      const std::uint8_t* ll, const std::uint8_t* cb, const std::uint8_t* cr) {
  const ChromaTerms c = ArrangedChroma(cb, cr);
  const Bgr0 upper = Interleave(RowBytes(ul, c));
  StoreRGB32(ud, upper);
  const Bgr0 lower = Interleave(RowBytes(ll, c));
  StoreRGB32(ld, lower);
}

// (I is Isa, made dependent so that only an ISA with StoreRGB24Planes
// compiles the call.)
template <typename I = Isa>
URVO_KERNEL void StepRGB24(std::uint8_t* ud, std::uint8_t* ld, const std::uint8_t* ul,
                      const std::uint8_t* ll, const std::uint8_t* cb, const std::uint8_t* cr) {
  const ChromaTerms c = ArrangedChroma(cb, cr);
  if constexpr (requires { &I::StoreRGB24Planes; }) {
    // An ISA that can place bytes from the colour planes straight into
    // the packed rows skips the B, G, R, 0 pixels in between.
    const Bgr upper = RowBytes(ul, c);
    I::StoreRGB24Planes(ud, upper.b, upper.g, upper.r);
    const Bgr lower = RowBytes(ll, c);
    I::StoreRGB24Planes(ld, lower.b, lower.g, lower.r);
  } else {
    const Bgr0 upper = Interleave(RowBytes(ul, c));
    Isa::StoreRGB24(ud, upper.q0, upper.q1, upper.q2, upper.q3);
    const Bgr0 lower = Interleave(RowBytes(ll, c));
    Isa::StoreRGB24(ld, lower.q0, lower.q1, lower.q2, lower.q3);
  }
}

// RGB565 from the saturated bytes: the high byte is R's top five bits over
// G's top three, the low byte G's next three over B's top five. The 16-bit
// shifts carry bits across the byte boundary; the selects mask them off.
URVO_KERNEL void Row565(std::uint8_t* d, const std::uint8_t* luma, const ChromaTerms& c) {
  const V y = Isa::ArrangeQwords(Isa::LoadBytes(luma));
  const V zero = Isa::Zero();
  const V lo = LumaTerm(Isa::UnpackLo8(y, zero));
  const V hi = LumaTerm(Isa::UnpackHi8(y, zero));
  const V b = Isa::PackUs16(Isa::Add16(lo, c.blueLo), Isa::Add16(hi, c.blueHi));
  const V g = Isa::PackUs16(Isa::Add16(lo, c.greenLo), Isa::Add16(hi, c.greenHi));
  const V r = Isa::PackUs16(Isa::Add16(lo, c.redLo), Isa::Add16(hi, c.redHi));
  const V high = Isa::Select(Isa::Set16(static_cast<short>(0xF8F8)), r, Isa::Srli16(g, 5));
  const V low = Isa::Select(Isa::Set16(static_cast<short>(0xE0E0)), Isa::Slli16(g, 3), Isa::Srli16(b, 3));
  Isa::Store(d, Isa::UnpackLo8(low, high));
  Isa::Store(d + 16 * kLanes, Isa::UnpackHi8(low, high));
}

URVO_KERNEL void StepRGB565(std::uint8_t* ud, std::uint8_t* ld, const std::uint8_t* ul,
                       const std::uint8_t* ll, const std::uint8_t* cb, const std::uint8_t* cr) {
  const ChromaTerms c =
      ChromaFor(Isa::ArrangeQwords(Isa::LoadChroma16(cb)), Isa::ArrangeQwords(Isa::LoadChroma16(cr)));
  Row565(ud, ul, c);
  Row565(ld, ll, c);
}

URVO_KERNEL void StepUyvy(const std::uint8_t* luma, const std::uint8_t* cb, const std::uint8_t* cr,
                     std::uint8_t* d) {
  const V uv = Isa::ArrangeQwords(Isa::Or(Isa::LoadChroma16(cb), Isa::Slli16(Isa::LoadChroma16(cr), 8)));
  const V y = Isa::ArrangeQwords(Isa::LoadBytes(luma));
  Isa::Store(d, Isa::UnpackLo8(uv, y));
  Isa::Store(d + 16 * kLanes, Isa::UnpackHi8(uv, y));
}

// Whole steps, then one last step that ends exactly at the row's end and
// overlaps the one before it (it rewrites the same bytes with the same
// values), so no ragged tail reads or writes past the row. Rows shorter
// than one step go to the next narrower implementation.
template <void (*Step)(std::uint8_t*, std::uint8_t*, const std::uint8_t*, const std::uint8_t*,
                       const std::uint8_t*, const std::uint8_t*),
          int Bytes>
void RowPair(std::uint8_t* ud, std::uint8_t* ld, const std::uint8_t* ul, const std::uint8_t* ll,
             const std::uint8_t* cb, const std::uint8_t* cr, std::int32_t count,
             colour_detail::RowPairFn narrower) {
  if (count < kChroma) {
    narrower(ud, ld, ul, ll, cb, cr, count);
    return;
  }
  std::ptrdiff_t i = 0;
  for (; i + kChroma <= count; i += kChroma)
    Step(ud + 2 * i * Bytes, ld + 2 * i * Bytes, ul + 2 * i, ll + 2 * i, cb + i, cr + i);
  if (i < count) {
    i = count - kChroma;
    Step(ud + 2 * i * Bytes, ld + 2 * i * Bytes, ul + 2 * i, ll + 2 * i, cb + i, cr + i);
  }
}

URVO_KERNEL void UyvyRow(const std::uint8_t* luma, const std::uint8_t* cb, const std::uint8_t* cr,
                    std::uint8_t* d, std::int32_t count, colour_detail::UyvyRowFn narrower) {
  if (count < kChroma) {
    narrower(luma, cb, cr, d, count);
    return;
  }
  std::ptrdiff_t i = 0;
  for (; i + kChroma <= count; i += kChroma) StepUyvy(luma + 2 * i, cb + i, cr + i, d + 4 * i);
  if (i < count) {
    i = count - kChroma;
    StepUyvy(luma + 2 * i, cb + i, cr + i, d + 4 * i);
  }
}

// The rows of this ISA, falling back to `Narrower` for short rows.
template <const colour_detail::RowFunctions& Narrower>
struct Rows {
  static void Rgb32(std::uint8_t* ud, std::uint8_t* ld, const std::uint8_t* ul, const std::uint8_t* ll,
                    const std::uint8_t* cb, const std::uint8_t* cr, std::int32_t count) {
    RowPair<StepRGB32, 4>(ud, ld, ul, ll, cb, cr, count, Narrower.rgb32);
  }
  static void Rgb24(std::uint8_t* ud, std::uint8_t* ld, const std::uint8_t* ul, const std::uint8_t* ll,
                    const std::uint8_t* cb, const std::uint8_t* cr, std::int32_t count) {
    RowPair<StepRGB24<>, 3>(ud, ld, ul, ll, cb, cr, count, Narrower.rgb24);
  }
  static void Rgb565(std::uint8_t* ud, std::uint8_t* ld, const std::uint8_t* ul, const std::uint8_t* ll,
                     const std::uint8_t* cb, const std::uint8_t* cr, std::int32_t count) {
    RowPair<StepRGB565, 2>(ud, ld, ul, ll, cb, cr, count, Narrower.rgb565);
  }
  static void Uyvy(const std::uint8_t* luma, const std::uint8_t* cb, const std::uint8_t* cr,
                   std::uint8_t* d, std::int32_t count) {
    UyvyRow(luma, cb, cr, d, count, Narrower.uyvy);
  }
  static constexpr colour_detail::RowFunctions kTable{Rgb32, Rgb24, Rgb565, Uyvy};
};
