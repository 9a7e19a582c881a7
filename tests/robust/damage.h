// Ways of damaging a recorded stream, shared by the damage corpus tests.
#pragma once

#include <algorithm>
#include <cstddef>

#include "tests/robust/fixtures.h"

namespace robust {

enum class Damage { Flip, Cut, Duplicate, Swap };

// *end: where the damage ends in the original stream; *damagedEnd: in
// the damaged one.
inline Bytes Apply(const Bytes &s, Damage d, size_t at, size_t len, size_t *end, size_t *damagedEnd) {
  Bytes out = s;
  len = std::min(len, s.size() - at);
  switch (d) {
    case Damage::Flip:
      out[at] ^= 0xFF;
      *end = *damagedEnd = at + 1;
      break;
    case Damage::Cut:
      out.erase(out.begin() + at, out.begin() + at + len);
      *end = at + len;
      *damagedEnd = at;
      break;
    case Damage::Duplicate:
      out.insert(out.begin() + at, s.begin() + at, s.begin() + at + len);
      *end = at;  // the copy itself is the damage; the original follows it
      *damagedEnd = at + len;
      break;
    case Damage::Swap: {
      const size_t second = std::min(s.size() - len, at + 3 * len);
      std::swap_ranges(out.begin() + at, out.begin() + at + len, out.begin() + second);
      *end = *damagedEnd = second + len;
      break;
    }
  }
  return out;
}

}  // namespace robust
