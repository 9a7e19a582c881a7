// SSE2 rows: the x86-64 baseline, 16 pixels per row per step.
#include "colour/internal.h"

#if defined(URVO_COLOUR_X86)
#include <emmintrin.h>

#include <cstddef>

namespace {

#include "colour/sse2_isa.h"
using Isa = Sse2Isa;

#include "colour/simd_kernels.h"

}  // namespace

namespace colour_detail {
const RowFunctions kSse2Rows = Rows<kReferenceRows>::kTable;
}

#endif
