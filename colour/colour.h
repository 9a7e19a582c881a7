// Colour conversion of decoded YV12 pictures into the decoder's output
// layouts. Every routine is a pure function of its arguments: it holds no
// state, validates nothing and reports nothing.
//
// Sizes the routines are not defined for are answered safely, never by
// touching memory outside the planes and rows described here:
//  - RGB (32, 24, 565): a width or height below 2 converts nothing. An odd
//    width converts width - 1 columns (the chroma rows hold width / 2
//    samples, so the last column has no chroma of its own) and leaves the
//    last column of every destination row untouched. An odd height
//    converts the height / 2 whole row pairs, luma rows 0 .. height - 2
//    into destination rows height - 1 .. 1; destination row 0 (where the
//    unpaired last luma row would go) is left untouched.
//  - UYVY: any positive chroma count is converted (the 16-pixel blocks
//    and a ragged tail); a chroma count or height below 1 converts nothing.
//    For an odd height the chroma planes must hold (height + 1) / 2 rows,
//    as 4:2:0 sampling of an odd number of rows needs.
//  - CopyYV12Picture: luma rows of width bytes, height / 2 Cr rows and then
//    height / 2 Cb rows of width / 2 bytes. A row never grows past its own
//    destination stride (S, S / 2), so nothing lands beyond
//    height * S * 3 / 2 bytes even when S < width.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Biased 16-bit colour terms, two per 32-bit entry:
//  LumaTable[Y]: both halves 8192 + y(Y)
//  CbTable[U]:   upper 8192 + b(U),  lower 4096 + gU(U)
//  CrTable[V]:   upper 8192 + r(V),  lower 4096 + gV(V)
// so that every channel index carries the bias 16384.
extern const std::array<std::uint32_t, 256> LumaTable;
extern const std::array<std::uint32_t, 256> CbTable;
extern const std::array<std::uint32_t, 256> CrTable;
// 768 entries for biased sums 16384 - 256 ... 16384 + 511, indexed by
// sum - (16384 - 256): 8-bit saturation and its top five bits.
extern const std::array<std::uint8_t, 768> ClampTable;
extern const std::array<std::uint8_t, 768> Clamp5Table;

// Whole pictures, bottom-up: luma row r lands in destination row
// height - 1 - r. A negative destinationStride, with destination at the
// last row, writes the picture top-down.
void ConvertYV12ToRGB32(const std::uint8_t* luma, const std::uint8_t* cb,
                        const std::uint8_t* cr, std::uint8_t* destination,
                        std::int32_t destinationStride, std::int32_t width,
                        std::int32_t height);
void ConvertYV12ToRGB24(const std::uint8_t* luma, const std::uint8_t* cb,
                        const std::uint8_t* cr, std::uint8_t* destination,
                        std::int32_t destinationStride, std::int32_t width,
                        std::int32_t height);
void ConvertYV12ToRGB565(const std::uint8_t* luma, const std::uint8_t* cb,
                         const std::uint8_t* cr, std::uint8_t* destination,
                         std::int32_t destinationStride, std::int32_t width,
                         std::int32_t height);

// One pair of luma rows sharing one chroma row; writes 2 * count pixels
// into each destination row.
void ConvertRowPairToRGB32(std::uint8_t* upperDestination,
                           std::uint8_t* lowerDestination,
                           const std::uint8_t* upperLuma,
                           const std::uint8_t* lowerLuma,
                           const std::uint8_t* cbRow, const std::uint8_t* crRow,
                           std::int32_t count);
void ConvertRowPairToRGB24(std::uint8_t* upperDestination,
                           std::uint8_t* lowerDestination,
                           const std::uint8_t* upperLuma,
                           const std::uint8_t* lowerLuma,
                           const std::uint8_t* cbRow, const std::uint8_t* crRow,
                           std::int32_t count);
void ConvertRowPairToRGB565(std::uint8_t* upperDestination,
                            std::uint8_t* lowerDestination,
                            const std::uint8_t* upperLuma,
                            const std::uint8_t* lowerLuma,
                            const std::uint8_t* cbRow,
                            const std::uint8_t* crRow, std::int32_t count);

// Top-down packed 4:2:2: Cb[i], Y[2i], Cr[i], Y[2i + 1] per pixel pair.
void ConvertYV12ToUYVY(const std::uint8_t* luma, const std::uint8_t* cb,
                       const std::uint8_t* cr, std::uint8_t* destination,
                       std::int32_t destinationStride, std::int32_t chromaCount,
                       std::int32_t height);

// Moves the three planes of a packed YV12 picture (luma, Cr, Cb) into a
// buffer whose luma stride is destinationStride and chroma stride half that.
void CopyYV12Picture(const std::uint8_t* source, std::uint8_t* destination,
                     std::int32_t destinationStride, std::int32_t width,
                     std::int32_t height);

// A YV12 picture held as three planes, each with its own row stride in
// bytes: a decoder's frame in place, or a packed picture (luma stride
// width, chroma strides width / 2). A stride of 0 repeats one row.
struct Yv12Planes {
  const std::uint8_t* luma;
  const std::uint8_t* cb;
  const std::uint8_t* cr;
  std::ptrdiff_t lumaStride;
  std::ptrdiff_t cbStride;
  std::ptrdiff_t crStride;
};

// The planes of a packed picture of width x height: luma, then height / 2
// Cr rows and height / 2 Cb rows of width / 2 bytes.
Yv12Planes PackedYv12Planes(const std::uint8_t* picture, std::int32_t width, std::int32_t height);

enum class ColourPath;

// The routines above, reading a picture's planes at their own strides and
// running the given path, so that each caller (a decoder instance) keeps
// its own choice; the routines without a path run the process's. A path
// this processor cannot run is never run: the process's path is taken
// instead. Sizes are answered as above.
void ConvertYV12ToRGB32(const Yv12Planes& source, std::uint8_t* destination,
                        std::int32_t destinationStride, std::int32_t width,
                        std::int32_t height, ColourPath path);
void ConvertYV12ToRGB24(const Yv12Planes& source, std::uint8_t* destination,
                        std::int32_t destinationStride, std::int32_t width,
                        std::int32_t height, ColourPath path);
void ConvertYV12ToRGB565(const Yv12Planes& source, std::uint8_t* destination,
                         std::int32_t destinationStride, std::int32_t width,
                         std::int32_t height, ColourPath path);
void ConvertYV12ToUYVY(const Yv12Planes& source, std::uint8_t* destination,
                       std::int32_t destinationStride, std::int32_t chromaCount,
                       std::int32_t height, ColourPath path);
// CopyYV12Picture from planes: the same rows at the same places.
void CopyYV12Planes(const Yv12Planes& source, std::uint8_t* destination,
                    std::int32_t destinationStride, std::int32_t width,
                    std::int32_t height);

// Which implementation the routines above run. Reference is the plain
// table-driven definition; the others must give the same bytes. Ssse3 is
// Sse2 with the rounding multiply and the byte shuffle. Avx512 uses 512-bit
// rows for RGB24 and RGB565 and AVX2's for RGB32 and UYVY, which are bound
// by the memory they write and gain nothing wider.
enum class ColourPath { Reference, Sse2, Ssse3, Avx2, Avx512 };

// True if this processor (and this build) can run the path.
bool ColourPathSupported(ColourPath path);
// Selects a path for the whole process; refuses (returns false, changes
// nothing) a path the processor cannot run. The default is the fastest
// supported path.
bool SetColourPath(ColourPath path);
ColourPath GetColourPath();
const char* ColourPathName(ColourPath path);
