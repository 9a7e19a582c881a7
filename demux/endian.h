// Explicit little-endian loads and stores: stream fields are read byte by
// byte, never through a cast of a possibly unaligned pointer.
#pragma once

#include <cstdint>

inline uint16_t LoadLE16(const void *p) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  return uint16_t(b[0] | (b[1] << 8));
}

inline uint32_t LoadLE32(const void *p) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}

inline uint64_t LoadLE64(const void *p) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  return uint64_t(LoadLE32(b)) | (uint64_t(LoadLE32(b + 4)) << 32);
}

inline void StoreLE16(void *p, uint16_t v) {
  uint8_t *b = static_cast<uint8_t *>(p);
  b[0] = uint8_t(v);
  b[1] = uint8_t(v >> 8);
}

inline void StoreLE32(void *p, uint32_t v) {
  uint8_t *b = static_cast<uint8_t *>(p);
  b[0] = uint8_t(v);
  b[1] = uint8_t(v >> 8);
  b[2] = uint8_t(v >> 16);
  b[3] = uint8_t(v >> 24);
}

inline void StoreLE64(void *p, uint64_t v) {
  uint8_t *b = static_cast<uint8_t *>(p);
  StoreLE32(b, uint32_t(v));
  StoreLE32(b + 4, uint32_t(v >> 32));
}
