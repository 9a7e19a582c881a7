// Whole-picture traversal and the choice of row implementation.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>

#include "colour/colour.h"
#include "colour/internal.h"

using colour_detail::RowFunctions;
using colour_detail::RowPairFn;

namespace {

bool CpuHas(ColourPath path) {
  switch (path) {
    case ColourPath::Reference:
      return true;
#if defined(URVO_COLOUR_X86)
    case ColourPath::Sse2:
      return __builtin_cpu_supports("sse2");
    case ColourPath::Ssse3:
      return __builtin_cpu_supports("ssse3");
    case ColourPath::Avx2:
      return __builtin_cpu_supports("avx2");
    case ColourPath::Avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
#endif
    default:
      return false;
  }
}

const RowFunctions& RowsFor(ColourPath path) {
  switch (path) {
#if defined(URVO_COLOUR_X86)
    case ColourPath::Sse2:
      return colour_detail::kSse2Rows;
    case ColourPath::Ssse3:
      return colour_detail::kSsse3Rows;
    case ColourPath::Avx2:
      return colour_detail::kAvx2Rows;
    case ColourPath::Avx512:
      return colour_detail::kAvx512Rows;
#endif
    default:
      return colour_detail::kReferenceRows;
  }
}

ColourPath BestPath() {
  for (ColourPath p : {ColourPath::Avx512, ColourPath::Avx2, ColourPath::Ssse3, ColourPath::Sse2})
    if (CpuHas(p)) return p;
  return ColourPath::Reference;
}

// Relaxed is enough: the rows of every path give the same bytes, so a
// conversion racing a switch still writes the defined picture.
std::atomic<const RowFunctions*> g_rows{nullptr};
std::atomic<ColourPath> g_path{ColourPath::Reference};

const RowFunctions& ActiveRows() {
  const RowFunctions* rows = g_rows.load(std::memory_order_relaxed);
  if (rows == nullptr) {
    const ColourPath best = BestPath();
    g_path.store(best, std::memory_order_relaxed);
    rows = &RowsFor(best);
    g_rows.store(rows, std::memory_order_relaxed);
  }
  return *rows;
}

void ConvertPicture(RowPairFn row, const std::uint8_t* luma, const std::uint8_t* cb,
                    const std::uint8_t* cr, std::uint8_t* destination,
                    std::int32_t destinationStride, std::int32_t width, std::int32_t height) {
  if (width < 2 || height < 2) return;
  const std::int32_t count = width / 2;
  const std::ptrdiff_t lumaStride = width;
  const std::ptrdiff_t stride = destinationStride;
  for (std::int32_t pair = 0; pair < height / 2; ++pair) {
    const std::ptrdiff_t upperRow = height - 1 - 2 * static_cast<std::ptrdiff_t>(pair);
    const std::ptrdiff_t chromaOffset = static_cast<std::ptrdiff_t>(pair) * count;
    row(destination + upperRow * stride, destination + (upperRow - 1) * stride,
        luma + 2 * pair * lumaStride, luma + (2 * pair + 1) * lumaStride, cb + chromaOffset,
        cr + chromaOffset, count);
  }
}

}  // namespace

bool ColourPathSupported(ColourPath path) { return CpuHas(path); }

bool SetColourPath(ColourPath path) {
  if (!CpuHas(path)) return false;
  g_path.store(path, std::memory_order_relaxed);
  g_rows.store(&RowsFor(path), std::memory_order_relaxed);
  return true;
}

ColourPath GetColourPath() {
  ActiveRows();
  return g_path.load(std::memory_order_relaxed);
}

const char* ColourPathName(ColourPath path) {
  switch (path) {
    case ColourPath::Reference:
      return "reference";
    case ColourPath::Sse2:
      return "sse2";
    case ColourPath::Ssse3:
      return "ssse3";
    case ColourPath::Avx2:
      return "avx2";
    case ColourPath::Avx512:
      return "avx512";
  }
  return "unknown";
}

void ConvertRowPairToRGB32(std::uint8_t* ud, std::uint8_t* ld, const std::uint8_t* ul,
                           const std::uint8_t* ll, const std::uint8_t* cb,
                           const std::uint8_t* cr, std::int32_t count) {
  if (count > 0) ActiveRows().rgb32(ud, ld, ul, ll, cb, cr, count);
}

void ConvertRowPairToRGB24(std::uint8_t* ud, std::uint8_t* ld, const std::uint8_t* ul,
                           const std::uint8_t* ll, const std::uint8_t* cb,
                           const std::uint8_t* cr, std::int32_t count) {
  if (count > 0) ActiveRows().rgb24(ud, ld, ul, ll, cb, cr, count);
}

void ConvertRowPairToRGB565(std::uint8_t* ud, std::uint8_t* ld, const std::uint8_t* ul,
                            const std::uint8_t* ll, const std::uint8_t* cb,
                            const std::uint8_t* cr, std::int32_t count) {
  if (count > 0) ActiveRows().rgb565(ud, ld, ul, ll, cb, cr, count);
}

void ConvertYV12ToRGB32(const std::uint8_t* luma, const std::uint8_t* cb, const std::uint8_t* cr,
                        std::uint8_t* destination, std::int32_t destinationStride,
                        std::int32_t width, std::int32_t height) {
  ConvertPicture(ActiveRows().rgb32, luma, cb, cr, destination, destinationStride, width, height);
}

void ConvertYV12ToRGB24(const std::uint8_t* luma, const std::uint8_t* cb, const std::uint8_t* cr,
                        std::uint8_t* destination, std::int32_t destinationStride,
                        std::int32_t width, std::int32_t height) {
  ConvertPicture(ActiveRows().rgb24, luma, cb, cr, destination, destinationStride, width, height);
}

void ConvertYV12ToRGB565(const std::uint8_t* luma, const std::uint8_t* cb, const std::uint8_t* cr,
                         std::uint8_t* destination, std::int32_t destinationStride,
                         std::int32_t width, std::int32_t height) {
  ConvertPicture(ActiveRows().rgb565, luma, cb, cr, destination, destinationStride, width, height);
}

void ConvertYV12ToUYVY(const std::uint8_t* luma, const std::uint8_t* cb, const std::uint8_t* cr,
                       std::uint8_t* destination, std::int32_t destinationStride,
                       std::int32_t chromaCount, std::int32_t height) {
  if (chromaCount < 1 || height < 1) return;
  const colour_detail::UyvyRowFn row = ActiveRows().uyvy;
  const std::ptrdiff_t count = chromaCount;
  std::ptrdiff_t chromaRow = 0;
  for (std::int32_t r = 0; r < height; ++r) {
    row(luma + r * 2 * count, cb + chromaRow * count, cr + chromaRow * count,
        destination + static_cast<std::ptrdiff_t>(r) * destinationStride, chromaCount);
    // Counting this row, an odd number still to do means the next row
    // starts a new pair: rows 2k, 2k + 1 share chroma row k for an even
    // height; an odd height gives row 0 its own chroma row.
    if ((height - r) % 2 == 1) ++chromaRow;
  }
}

void CopyYV12Picture(const std::uint8_t* source, std::uint8_t* destination,
                     std::int32_t destinationStride, std::int32_t width, std::int32_t height) {
  if (width < 1 || height < 1 || destinationStride < 1) return;
  const std::ptrdiff_t w = width;
  const std::ptrdiff_t h = height;
  const std::ptrdiff_t s = destinationStride;
  const std::ptrdiff_t chromaWidth = w / 2;
  const std::ptrdiff_t chromaRows = 2 * (h / 2);
  if (s == w && w % 2 == 0 && h % 2 == 0) {
    // Same layout on both sides: block moves of the whole picture, in
    // pieces small enough that the C library keeps them in the cache (a
    // single move of a full-HD picture would be streamed past it).
    constexpr std::size_t kPiece = 256 * 1024;
    const std::size_t total = static_cast<std::size_t>(w * h + chromaRows * chromaWidth);
    for (std::size_t at = 0; at < total; at += kPiece)
      std::memcpy(destination + at, source + at, std::min(kPiece, total - at));
    return;
  }
  const std::size_t lumaBytes = static_cast<std::size_t>(std::min(w, s));
  for (std::ptrdiff_t r = 0; r < h; ++r) std::memcpy(destination + r * s, source + r * w, lumaBytes);
  const std::size_t chromaBytes = static_cast<std::size_t>(std::min(chromaWidth, s / 2));
  if (chromaBytes == 0) return;
  const std::uint8_t* chroma = source + w * h;
  std::uint8_t* chromaDestination = destination + h * s;
  for (std::ptrdiff_t m = 0; m < chromaRows; ++m)
    std::memcpy(chromaDestination + (m * s) / 2, chroma + m * chromaWidth, chromaBytes);
}
