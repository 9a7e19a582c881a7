// Builds groups of the recorder's stream byte by byte, for tests and
// benchmarks that need streams of a known shape.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "demux/records.h"

using Bytes = std::vector<BYTE>;

// Specs describe a group; BuildGroup writes its header, then the PacketBytes output of each packet
// in vector order. Payloads come from a seeded generator, so equal sizes and seeds give equal
// bytes. Header counts and sizes follow the real data unless an override is set, which changes the
// written field but not the bytes after it.
struct PacketSpec {
  WORD type = PACKET_VIDEO_FIRST;
  Bytes payload;
  std::optional<DWORD> blockSizeOverride;  // to write a size that lies
};

struct GroupSpec {
  BYTE flag = 1;
  DWORD groupType = 4097;
  DWORD frameRateCode = FRAME_RATE_BASE + 25;
  DWORD quant[3] = {11, 22, 33};
  // Set to 5 with two packets, the header says 5 and still only two follow.
  std::optional<DWORD> packetCountOverride;
  std::vector<PacketSpec> packets;
};

inline Bytes Pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto &x : b) x = BYTE(rng());
  return b;
}

inline PacketSpec MakePacket(WORD type, size_t n, uint32_t seed) {
  PacketSpec p;
  p.type = type;
  p.payload = Pattern(n, seed);
  return p;
}
inline PacketSpec Picture(size_t n, uint32_t seed, WORD type = PACKET_VIDEO_FIRST) { return MakePacket(type, n, seed); }
inline PacketSpec AudioBlock(size_t n, uint32_t seed, WORD type = PACKET_AUDIO_FIRST) {
  return MakePacket(type, n, seed);
}

inline Bytes PacketBytes(const PacketSpec &p) {
  Bytes b(PacketHeader::kSize);
  PacketHeader h;
  h.wPacketType = p.type;
  for (int i = 0; i < 14; ++i) h.bReserved2[i] = BYTE(0xA0 + i);
  // An override of 0 is written as 0, since value_or tests presence, not value.
  h.dwBlockSize = p.blockSizeOverride.value_or(DWORD(p.payload.size()));
  h.Store(b.data());
  b.insert(b.end(), p.payload.begin(), p.payload.end());
  return b;
}

inline Bytes BuildGroup(const GroupSpec &g) {
  Bytes b(GroupHeader::kSize);
  GroupHeader h;
  h.bGroupFlag = g.flag;
  h.dwPacketCount = g.packetCountOverride.value_or(DWORD(g.packets.size()));
  h.dwGroupType = g.groupType;
  h.dwFrameRateCode = g.frameRateCode;
  h.dwQuantValue1 = g.quant[0];
  h.dwQuantValue2 = g.quant[1];
  h.dwQuantValue3 = g.quant[2];
  h.Store(b.data());
  for (const PacketSpec &p : g.packets) {
    // Held in a variable because both iterators of the insert must come from the same vector.
    Bytes pb = PacketBytes(p);
    b.insert(b.end(), pb.begin(), pb.end());
  }
  return b;
}

// The two must be different vectors: insert may not take a range from its own target.
inline void Append(Bytes &to, const Bytes &from) { to.insert(to.end(), from.begin(), from.end()); }

// Only stream type and audio format vary; the rest is fixed, such as the 704x576 size.
inline StreamFileHeader MakeHeader(WORD streamType = STREAM_BOTH, DWORD audioFormat = audio_adpcm) {
  StreamFileHeader h;
  h.dwFileCode = FILECODE_H264;
  h.dwVersion = 0x20020309;
  h.wStreamType = streamType;
  h.wVideoStandard = 4097;
  h.wAudioChannels = 1;
  h.wAudioBits = 16;
  h.dwAudioSamplesPerSec = 8000;
  h.SetSize(704, 576);
  h.dwAudioFormat = audioFormat;
  return h;
}
