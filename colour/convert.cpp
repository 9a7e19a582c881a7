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

// Without URVO_COLOUR_X86 the vector cases vanish and their paths reach the default, leaving
// Reference as the one supported path. Values outside the enumeration are refused the same way.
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
      // Both features are required because the rows are compiled for both. A processor with only
      // avx512f is given a narrower path by BestPath.
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
#endif
    default:
      return false;
  }
}

// Does not ask the processor anything: callers pass a path that CpuHas has accepted, or they risk
// an illegal instruction. The tables are namespace-scope constants, so a pointer to one can be
// kept in g_rows.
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

// The first supported entry wins, so the list must stay ordered from fastest to slowest. Reference
// is left out of it because it can run everywhere.
ColourPath BestPath() {
  for (ColourPath p : {ColourPath::Avx512, ColourPath::Avx2, ColourPath::Ssse3, ColourPath::Sse2})
    if (CpuHas(p)) return p;
  return ColourPath::Reference;
}

// Relaxed is enough: the rows of every path give the same bytes, so a
// conversion racing a switch still writes the defined picture.
std::atomic<const RowFunctions*> g_rows{nullptr};
// Holds a meaningful value only once g_rows is non-null; until then Reference is just the initial
// value, not a choice.
std::atomic<ColourPath> g_path{ColourPath::Reference};

// Makes the default choice on first use. Two threads arriving here together work out the same best
// path and store the same values, so no lock is needed between them.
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

// The rows of a path, or of the process's path when this processor cannot
// run the one asked for.
const RowFunctions& RowsOrDefault(ColourPath path) {
  return CpuHas(path) ? RowsFor(path) : ActiveRows();
}

// Walks the luma from the top and the destination from the bottom, two rows at a time. With height
// 5, pair 0 writes rows 4 and 3 from luma rows 0 and 1, pair 1 writes rows 2 and 1 from luma rows
// 2 and 3, and row 0 is not written.
void ConvertPicture(RowPairFn row, const Yv12Planes& source, std::uint8_t* destination,
                    std::int32_t destinationStride, std::int32_t width, std::int32_t height) {
  if (width < 2 || height < 2) return;
  // Counts chroma samples, not pixels: width 7 gives 3, hence 6 converted columns.
  const std::int32_t count = width / 2;
  // Row offsets are formed in ptrdiff_t, so a large picture does not overflow 32 bits and a
  // negative stride steps backwards as intended.
  const std::ptrdiff_t stride = destinationStride;
  for (std::int32_t pair = 0; pair < height / 2; ++pair) {
    const std::ptrdiff_t upperRow = height - 1 - 2 * static_cast<std::ptrdiff_t>(pair);
    const std::ptrdiff_t lumaRow = 2 * static_cast<std::ptrdiff_t>(pair);
    row(destination + upperRow * stride, destination + (upperRow - 1) * stride,
        source.luma + lumaRow * source.lumaStride, source.luma + (lumaRow + 1) * source.lumaStride,
        source.cb + pair * source.cbStride, source.cr + pair * source.crStride, count);
  }
}

void ConvertUyvy(colour_detail::UyvyRowFn row, const Yv12Planes& source, std::uint8_t* destination,
                 std::int32_t destinationStride, std::int32_t chromaCount, std::int32_t height) {
  if (chromaCount < 1 || height < 1) return;
  // Advances by parity, not as r / 2. Height 4 reads chroma rows 0 0 1 1; height 5 reads 0 1 1 2
  // 2, which is why an odd height needs (height + 1) / 2 of them.
  std::ptrdiff_t chromaRow = 0;
  for (std::int32_t r = 0; r < height; ++r) {
    row(source.luma + r * source.lumaStride, source.cb + chromaRow * source.cbStride,
        source.cr + chromaRow * source.crStride,
        destination + static_cast<std::ptrdiff_t>(r) * destinationStride, chromaCount);
    // Counting this row, an odd number still to do means the next row
    // starts a new pair: rows 2k, 2k + 1 share chroma row k for an even
    // height; an odd height gives row 0 its own chroma row.
    if ((height - r) % 2 == 1) ++chromaRow;
  }
}

// Rows of rowBytes from a plane at its stride to the destination at its
// own; one block move when both are packed alike, in pieces small enough
// that the C library keeps them in the cache (a single move of a full-HD
// plane would be streamed past it).
void CopyRows(const std::uint8_t* source, std::ptrdiff_t sourceStride, std::uint8_t* destination,
              std::ptrdiff_t destinationStride, std::size_t rowBytes, std::ptrdiff_t rows) {
  // Must precede the casts below, where a negative row count would turn into a huge size.
  if (rowBytes == 0 || rows <= 0) return;
  // Equal strides are not enough: they must also equal rowBytes, or the block move would copy the
  // padding between rows as well. Strides of 0 or below fail this test and take the row loop.
  if (sourceStride == destinationStride && static_cast<std::size_t>(sourceStride) == rowBytes) {
    constexpr std::size_t kPiece = 256 * 1024;
    const std::size_t total = rowBytes * static_cast<std::size_t>(rows);
    // A 1920 x 1080 luma plane of 2073600 bytes goes as seven full pieces and a last one of
    // 238592.
    for (std::size_t at = 0; at < total; at += kPiece)
      std::memcpy(destination + at, source + at, std::min(kPiece, total - at));
    return;
  }
  for (std::ptrdiff_t r = 0; r < rows; ++r)
    std::memcpy(destination + r * destinationStride, source + r * sourceStride, rowBytes);
}

}  // namespace

// Cr comes before Cb in memory, while the struct lists cb first. For 704 x 576, Cr starts at
// 405504 and Cb at 405504 + 288 * 352 = 506880.
Yv12Planes PackedYv12Planes(const std::uint8_t* picture, std::int32_t width, std::int32_t height) {
  const std::ptrdiff_t w = width, h = height;
  const std::uint8_t* cr = picture + w * h;
  return Yv12Planes{picture, cr + (h / 2) * (w / 2), cr, w, w / 2, w / 2};
}

bool ColourPathSupported(ColourPath path) { return CpuHas(path); }

// Reaches conversions that start later. A picture under way keeps the row function it began with,
// and calls naming a supported path of their own are unaffected.
bool SetColourPath(ColourPath path) {
  if (!CpuHas(path)) return false;
  g_path.store(path, std::memory_order_relaxed);
  g_rows.store(&RowsFor(path), std::memory_order_relaxed);
  return true;
}

// ActiveRows is called for its side effect: it settles the default, without which g_path could
// still hold its initial value.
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
  // Reached only by a value outside the enumeration.
  return "unknown";
}

void ConvertRowPairToRGB32(std::uint8_t* ud, std::uint8_t* ld, const std::uint8_t* ul,
                           const std::uint8_t* ll, const std::uint8_t* cb,
                           const std::uint8_t* cr, std::int32_t count) {
  // Row functions are entered with a positive count only. This test ensures it for single pairs,
  // as the size checks in ConvertPicture and ConvertUyvy do for whole pictures.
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

// The process's path over packed planes.
void ConvertYV12ToRGB32(const std::uint8_t* luma, const std::uint8_t* cb, const std::uint8_t* cr,
                        std::uint8_t* destination, std::int32_t destinationStride,
                        std::int32_t width, std::int32_t height) {
  // The planes may lie anywhere, but the rows within each must be packed. An odd width of 7 means
  // luma rows 7 bytes apart and chroma rows 3 apart.
  const Yv12Planes source{luma, cb, cr, width, width / 2, width / 2};
  ConvertPicture(ActiveRows().rgb32, source, destination, destinationStride, width, height);
}

void ConvertYV12ToRGB24(const std::uint8_t* luma, const std::uint8_t* cb, const std::uint8_t* cr,
                        std::uint8_t* destination, std::int32_t destinationStride,
                        std::int32_t width, std::int32_t height) {
  const Yv12Planes source{luma, cb, cr, width, width / 2, width / 2};
  ConvertPicture(ActiveRows().rgb24, source, destination, destinationStride, width, height);
}

void ConvertYV12ToRGB565(const std::uint8_t* luma, const std::uint8_t* cb, const std::uint8_t* cr,
                         std::uint8_t* destination, std::int32_t destinationStride,
                         std::int32_t width, std::int32_t height) {
  const Yv12Planes source{luma, cb, cr, width, width / 2, width / 2};
  ConvertPicture(ActiveRows().rgb565, source, destination, destinationStride, width, height);
}

void ConvertYV12ToUYVY(const std::uint8_t* luma, const std::uint8_t* cb, const std::uint8_t* cr,
                       std::uint8_t* destination, std::int32_t destinationStride,
                       std::int32_t chromaCount, std::int32_t height) {
  const std::ptrdiff_t count = chromaCount;
  // The luma stride is derived from the chroma count, so 352 samples imply luma rows 704 bytes
  // apart. Widening first keeps the doubling out of 32-bit arithmetic.
  const Yv12Planes source{luma, cb, cr, 2 * count, count, count};
  ConvertUyvy(ActiveRows().uyvy, source, destination, destinationStride, chromaCount, height);
}

void CopyYV12Picture(const std::uint8_t* source, std::uint8_t* destination,
                     std::int32_t destinationStride, std::int32_t width, std::int32_t height) {
  // Tested before the plane pointers are formed, since they are computed from the sizes.
  if (width < 1 || height < 1 || destinationStride < 1) return;
  const std::ptrdiff_t w = width, h = height;
  const std::uint8_t* cr = source + w * h;
  // The chroma rows lie packed one after another, Cb right after Cr's.
  CopyYV12Planes(Yv12Planes{source, cr + (h / 2) * (w / 2), cr, w, w / 2, w / 2}, destination,
                 destinationStride, width, height);
}

// The given path over planes at their own strides.
void ConvertYV12ToRGB32(const Yv12Planes& source, std::uint8_t* destination,
                        std::int32_t destinationStride, std::int32_t width, std::int32_t height,
                        ColourPath path) {
  // The path is looked up once per picture, not per row, so one set of rows writes the whole
  // picture.
  ConvertPicture(RowsOrDefault(path).rgb32, source, destination, destinationStride, width, height);
}

void ConvertYV12ToRGB24(const Yv12Planes& source, std::uint8_t* destination,
                        std::int32_t destinationStride, std::int32_t width, std::int32_t height,
                        ColourPath path) {
  ConvertPicture(RowsOrDefault(path).rgb24, source, destination, destinationStride, width, height);
}

void ConvertYV12ToRGB565(const Yv12Planes& source, std::uint8_t* destination,
                         std::int32_t destinationStride, std::int32_t width, std::int32_t height,
                         ColourPath path) {
  ConvertPicture(RowsOrDefault(path).rgb565, source, destination, destinationStride, width, height);
}

void ConvertYV12ToUYVY(const Yv12Planes& source, std::uint8_t* destination,
                       std::int32_t destinationStride, std::int32_t chromaCount, std::int32_t height,
                       ColourPath path) {
  ConvertUyvy(RowsOrDefault(path).uyvy, source, destination, destinationStride, chromaCount, height);
}

// Lays the planes out as luma, Cr, Cb at the destination's strides. With 704 x 576 and stride 768,
// Cr starts at 576 * 768 = 442368 and Cb at 442368 + 288 * 384 = 552960; each chroma row fills 352
// of its 384 bytes.
void CopyYV12Planes(const Yv12Planes& source, std::uint8_t* destination,
                    std::int32_t destinationStride, std::int32_t width, std::int32_t height) {
  if (width < 1 || height < 1 || destinationStride < 1) return;
  const std::ptrdiff_t w = width, h = height, s = destinationStride;
  const std::ptrdiff_t chromaWidth = w / 2, chromaRows = h / 2;
  // A stride narrower than the picture cuts off the right-hand end of each row instead of letting
  // it run into the next.
  CopyRows(source.luma, source.lumaStride, destination, s, static_cast<std::size_t>(std::min(w, s)), h);
  const std::size_t chromaBytes = static_cast<std::size_t>(std::min(chromaWidth, s / 2));
  // A width or stride of 1 leaves no room for chroma, so only luma is copied.
  if (chromaBytes == 0) return;
  std::uint8_t* chromaDestination = destination + h * s;
  if (s % 2 == 0) {
    // Cr rows at a stride of s / 2, then the Cb rows right after them.
    CopyRows(source.cr, source.crStride, chromaDestination, s / 2, chromaBytes, chromaRows);
    CopyRows(source.cb, source.cbStride, chromaDestination + chromaRows * (s / 2), s / 2, chromaBytes,
             chromaRows);
    return;
  }
  // An odd stride puts chroma row m (Cr rows, then Cb rows) at m * s / 2.
  for (std::ptrdiff_t m = 0; m < 2 * chromaRows; ++m) {
    const std::uint8_t* row =
        m < chromaRows ? source.cr + m * source.crStride : source.cb + (m - chromaRows) * source.cbStride;
    // Multiplying before halving keeps the half bytes: stride 5 puts rows at 0, 2, 5, 7, whereas m
    // * (s / 2) would drift to 0, 2, 4, 6. Rows are at most s / 2 bytes, here 2, so they never
    // overlap.
    std::memcpy(chromaDestination + (m * s) / 2, row, chromaBytes);
  }
}
