// The plain table-driven conversions: the definition every faster path is
// compared against, byte for byte.
#include <cstring>

#include "colour/colour.h"
#include "colour/internal.h"

namespace colour_detail {
namespace {

constexpr std::uint32_t kClampBase = 16384 - 256;

// Blue sums reach -277 ... 534, past both ends of the 768-entry tables;
// clamping the index onto the table's saturated ends keeps the answer
// (0 below, 255 or 31 above) and every read inside the table.
inline std::uint32_t ClampIndex(std::uint32_t biased) {
  const std::int32_t i = static_cast<std::int32_t>(biased) - static_cast<std::int32_t>(kClampBase);
  return static_cast<std::uint32_t>(i < 0 ? 0 : i > 767 ? 767 : i);
}

// The chroma of one 2 x 2 block, looked up once for its four pixels.
struct BlockChroma {
  std::uint32_t redGreen;  // upper: 8192 + r, lower: 8192 + gU + gV
  std::uint32_t blue;      // 8192 + b
};

inline BlockChroma LookUpChroma(std::uint8_t u, std::uint8_t v) {
  const std::uint32_t cbEntry = CbTable[u];
  return {CrTable[v] + (cbEntry & 0xFFFFu), cbEntry >> 16};
}

struct Channels {
  std::uint32_t blue, green, red;  // biased table indices
};

inline Channels Sums(std::uint8_t y, const BlockChroma& c) {
  const std::uint32_t luma = LumaTable[y];
  // One 32-bit addition forms the red (upper) and green (lower) sums.
  const std::uint32_t redGreen = luma + c.redGreen;
  return {(luma & 0xFFFFu) + c.blue, redGreen & 0xFFFFu, redGreen >> 16};
}

inline void StorePixel32(std::uint8_t* d, std::uint8_t y, const BlockChroma& c) {
  const Channels s = Sums(y, c);
  const std::uint32_t word = static_cast<std::uint32_t>(ClampTable[ClampIndex(s.blue)]) |
                             static_cast<std::uint32_t>(ClampTable[ClampIndex(s.green)]) << 8 |
                             static_cast<std::uint32_t>(ClampTable[ClampIndex(s.red)]) << 16;
  // Little-endian 0x00RRGGBB: B, G, R, 0 in memory.
  std::memcpy(d, &word, 4);
}

inline void StorePixel24(std::uint8_t* d, std::uint8_t y, const BlockChroma& c) {
  const Channels s = Sums(y, c);
  d[0] = ClampTable[ClampIndex(s.blue)];
  d[1] = ClampTable[ClampIndex(s.green)];
  d[2] = ClampTable[ClampIndex(s.red)];
}

inline void StorePixel565(std::uint8_t* d, std::uint8_t y, const BlockChroma& c) {
  const Channels s = Sums(y, c);
  const unsigned word = static_cast<unsigned>(Clamp5Table[ClampIndex(s.red)]) << 11 |
                        static_cast<unsigned>(ClampTable[ClampIndex(s.green)] >> 2) << 5 |
                        static_cast<unsigned>(Clamp5Table[ClampIndex(s.blue)]);
  d[0] = static_cast<std::uint8_t>(word);
  d[1] = static_cast<std::uint8_t>(word >> 8);
}

template <int Bytes, void (*Store)(std::uint8_t*, std::uint8_t, const BlockChroma&)>
void RowPair(std::uint8_t* upperDestination, std::uint8_t* lowerDestination,
             const std::uint8_t* upperLuma, const std::uint8_t* lowerLuma,
             const std::uint8_t* cbRow, const std::uint8_t* crRow, std::int32_t count) {
  for (std::int32_t i = 0; i < count; ++i) {
    const BlockChroma c = LookUpChroma(cbRow[i], crRow[i]);
    const std::ptrdiff_t left = 2 * static_cast<std::ptrdiff_t>(i);
    Store(upperDestination + left * Bytes, upperLuma[left], c);
    Store(upperDestination + (left + 1) * Bytes, upperLuma[left + 1], c);
    Store(lowerDestination + left * Bytes, lowerLuma[left], c);
    Store(lowerDestination + (left + 1) * Bytes, lowerLuma[left + 1], c);
  }
}

}  // namespace

void RowPairToRGB32Reference(std::uint8_t* ud, std::uint8_t* ld, const std::uint8_t* ul,
                             const std::uint8_t* ll, const std::uint8_t* cb,
                             const std::uint8_t* cr, std::int32_t count) {
  RowPair<4, StorePixel32>(ud, ld, ul, ll, cb, cr, count);
}

void RowPairToRGB24Reference(std::uint8_t* ud, std::uint8_t* ld, const std::uint8_t* ul,
                             const std::uint8_t* ll, const std::uint8_t* cb,
                             const std::uint8_t* cr, std::int32_t count) {
  RowPair<3, StorePixel24>(ud, ld, ul, ll, cb, cr, count);
}

void RowPairToRGB565Reference(std::uint8_t* ud, std::uint8_t* ld, const std::uint8_t* ul,
                              const std::uint8_t* ll, const std::uint8_t* cb,
                              const std::uint8_t* cr, std::int32_t count) {
  RowPair<2, StorePixel565>(ud, ld, ul, ll, cb, cr, count);
}

void UyvyRowReference(const std::uint8_t* luma, const std::uint8_t* cb, const std::uint8_t* cr,
                      std::uint8_t* destination, std::int32_t count) {
  for (std::int32_t i = 0; i < count; ++i) {
    destination[4 * i + 0] = cb[i];
    destination[4 * i + 1] = luma[2 * i];
    destination[4 * i + 2] = cr[i];
    destination[4 * i + 3] = luma[2 * i + 1];
  }
}

const RowFunctions kReferenceRows{RowPairToRGB32Reference, RowPairToRGB24Reference,
                                  RowPairToRGB565Reference, UyvyRowReference};

}  // namespace colour_detail
