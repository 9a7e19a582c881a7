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

namespace robust {

// Damage to one group, each of a kind the structural checks see: the
// group is refused and must cost nothing but itself and the groups that
// wait for the next key group after it.
enum class GroupDamage { PacketType, PacketSize, GroupHeader, BytesCut, BytesInserted, FalseStartCode };

inline const char *Name(GroupDamage d) {
  switch (d) {
    case GroupDamage::PacketType: return "packet type";
    case GroupDamage::PacketSize: return "packet size";
    case GroupDamage::GroupHeader: return "group header";
    case GroupDamage::BytesCut: return "bytes cut";
    case GroupDamage::BytesInserted: return "bytes inserted";
    case GroupDamage::FalseStartCode: return "false start code in a payload";
  }
  return "?";
}

constexpr GroupDamage kGroupDamages[] = {GroupDamage::PacketType,    GroupDamage::PacketSize,
                                         GroupDamage::GroupHeader,   GroupDamage::BytesCut,
                                         GroupDamage::BytesInserted, GroupDamage::FalseStartCode};

// The group at `offset` (length `length`) damaged in a copy of the stream;
// false when the group is too small for that kind. *shift: how far the
// bytes after the group moved.
inline bool ApplyToGroup(const Bytes &s, size_t offset, size_t length, GroupDamage d, Bytes *out, long *shift) {
  *out = s;
  *shift = 0;
  const size_t packets = s[offset + 16];
  if (packets == 0 || length < 48 + 20) return false;
  const size_t packet = offset + 48, payload = packet + 20;
  const size_t size0 = size_t(LoadLE32(&s[packet + 16]));
  switch (d) {
    case GroupDamage::PacketType:
      StoreLE16(&(*out)[packet], 0x7777);
      return true;
    case GroupDamage::PacketSize:
      StoreLE32(&(*out)[packet + 16], 0xFFFFFF00u);
      return true;
    case GroupDamage::GroupHeader:
      (*out)[offset + 16] = 11;  // eleven packets
      return true;
    case GroupDamage::BytesCut: {
      // The second packet's header is then read from the wrong place.
      if (packets < 2 || size0 < 8) return false;
      const size_t n = std::min<size_t>(37, size0 - 2);
      out->erase(out->begin() + long(payload + 1), out->begin() + long(payload + 1 + n));
      *shift = -long(n);
      return true;
    }
    case GroupDamage::BytesInserted:
      if (packets < 2) return false;
      out->insert(out->begin() + long(payload + 1), 37, BYTE(0x5A));
      *shift = 37;
      return true;
    case GroupDamage::FalseStartCode: {
      // A refused group whose payload holds a plausible group that waits
      // for a key group and claims the next 150000 bytes.
      if (size0 < 8 + 68) return false;
      StoreLE16(&(*out)[packet], 0x7777);
      BYTE *f = &(*out)[payload + 8];
      std::fill(f, f + 68, BYTE(0));
      StoreLE32(f, 1);
      StoreLE32(f + 16, 1);
      StoreLE32(f + 24, 4099);
      StoreLE32(f + 28, 4096 + 25);
      StoreLE16(f + 48, 4099);
      StoreLE32(f + 48 + 16, 150000);
      return true;
    }
  }
  return false;
}

}  // namespace robust
