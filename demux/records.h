// The recorder's records: the stream header, the group and packet
// headers of the multiplexed stream, the heads of the splitter's output
// samples, and the private media identifiers. Shared by the splitter and
// the decoder. Every field is little-endian on the wire; Load/Store go
// through explicit byte loads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "demux/endian.h"
#include "framework/guid.h"

// Private media identifiers.
URVO_GUID(MEDIASUBTYPE_Urvo, 0x78B72865, 0x0881, 0x4A25, 0xA0, 0xC4, 0xA7, 0x50, 0xEA, 0x28, 0xC2, 0x97);
URVO_GUID(FORMAT_UrvoHeader, 0x9A248AD2, 0xF102, 0x4C61, 0x8D, 0xBA, 0xDB, 0xDD, 0x4D, 0xEC, 0xF0, 0xE4);
URVO_GUID(MEDIATYPE_Urvo_Null, 0x311E63D8, 0xBE83, 0x4ED5, 0x95, 0xC3, 0x09, 0xCE, 0x3E, 0xEC, 0x77, 0xC8);
URVO_GUID(MEDIASUBTYPE_Urvo_Null, 0x8E305218, 0x5E0A, 0x4AD0, 0xBF, 0xF2, 0x72, 0xFE, 0xCF, 0xCA, 0x39, 0x0B);

// Codes.
constexpr DWORD FILECODE_MPEG4 = 0x5552564F;
constexpr DWORD FILECODE_H264 = 0x55525641;
// dwVersion above this selects the newer layout of header bytes 28..31.
constexpr DWORD HEADER_VERSION_NEWER_AFTER = 0x20020308;

constexpr WORD STREAM_VIDEO = 4097;
constexpr WORD STREAM_AUDIO = 4098;
constexpr WORD STREAM_BOTH = 4099;

constexpr WORD PACKET_AUDIO_FIRST = 4097;  // 4097, 4098: audio blocks
constexpr WORD PACKET_AUDIO_LAST = 4098;
constexpr WORD PACKET_VIDEO_FIRST = 4099;  // 4099..4101: pictures
constexpr WORD PACKET_VIDEO_LAST = 4101;

constexpr DWORD audio_adpcm = 4097;
constexpr DWORD audio_g722_16 = 4113;
constexpr DWORD audio_g722_24 = 4114;
constexpr DWORD audio_g722_32 = 4115;

constexpr DWORD GROUP_START_CODE = 1;  // bytes 01 00 00 00
constexpr DWORD MAX_PACKETS_PER_GROUP = 10;
constexpr DWORD MAX_BLOCK_SIZE = 200000;  // a block of this size or more is bad
constexpr DWORD FRAME_RATE_BASE = 4096;

inline bool IsVideoPacketType(WORD t) { return t >= PACKET_VIDEO_FIRST && t <= PACKET_VIDEO_LAST; }
inline bool IsAudioPacketType(WORD t) { return t >= PACKET_AUDIO_FIRST && t <= PACKET_AUDIO_LAST; }

// The 40-byte header of a stream, at the front of a recorded file and of
// the splitter's format blocks. Bytes 28..31 are dwResolution in the older
// layout and wWidth / wHeight in the newer one (dwVersion > 0x20020308).
struct StreamFileHeader {
  static constexpr size_t kSize = 40;

  DWORD dwFileCode = 0;
  DWORD dwReserved4 = 0;  // carried unchanged
  DWORD dwVersion = 0;
  DWORD dwReserved12 = 0;  // carried unchanged
  WORD wStreamType = 0;
  WORD wVideoStandard = 0;
  WORD wAudioChannels = 0;
  WORD wAudioBits = 0;
  DWORD dwAudioSamplesPerSec = 0;
  DWORD dwResolution = 0;  // the raw word at 28
  DWORD dwAudioFormat = 0;
  DWORD dwReserved36 = 0;  // carried unchanged

  WORD wWidth() const { return WORD(dwResolution & 0xFFFF); }
  WORD wHeight() const { return WORD(dwResolution >> 16); }
  void SetSize(WORD width, WORD height) { dwResolution = DWORD(width) | (DWORD(height) << 16); }
  bool IsNewerLayout() const { return dwVersion > HEADER_VERSION_NEWER_AFTER; }

  static StreamFileHeader Load(const BYTE *p) {
    StreamFileHeader h;
    h.dwFileCode = LoadLE32(p + 0);
    h.dwReserved4 = LoadLE32(p + 4);
    h.dwVersion = LoadLE32(p + 8);
    h.dwReserved12 = LoadLE32(p + 12);
    h.wStreamType = LoadLE16(p + 16);
    h.wVideoStandard = LoadLE16(p + 18);
    h.wAudioChannels = LoadLE16(p + 20);
    h.wAudioBits = LoadLE16(p + 22);
    h.dwAudioSamplesPerSec = LoadLE32(p + 24);
    h.dwResolution = LoadLE32(p + 28);
    h.dwAudioFormat = LoadLE32(p + 32);
    h.dwReserved36 = LoadLE32(p + 36);
    return h;
  }
  void Store(BYTE *p) const {
    StoreLE32(p + 0, dwFileCode);
    StoreLE32(p + 4, dwReserved4);
    StoreLE32(p + 8, dwVersion);
    StoreLE32(p + 12, dwReserved12);
    StoreLE16(p + 16, wStreamType);
    StoreLE16(p + 18, wVideoStandard);
    StoreLE16(p + 20, wAudioChannels);
    StoreLE16(p + 22, wAudioBits);
    StoreLE32(p + 24, dwAudioSamplesPerSec);
    StoreLE32(p + 28, dwResolution);
    StoreLE32(p + 32, dwAudioFormat);
    StoreLE32(p + 36, dwReserved36);
  }
};

// 48 bytes at the start of every group.
struct GroupHeader {
  static constexpr size_t kSize = 48;
  // Field offsets, for reading fields in place.
  static constexpr size_t kStartCode = 0, kGroupFlag = 12, kPacketCount = 16, kGroupType = 24,
                          kFrameRateCode = 28, kQuantValue1 = 32, kQuantValue2 = 36, kQuantValue3 = 40;

  DWORD dwStartCode = GROUP_START_CODE;
  BYTE bReserved4[8] = {};
  BYTE bGroupFlag = 0;
  BYTE bReserved13[3] = {};
  DWORD dwPacketCount = 0;  // low 8 bits count the packets
  DWORD dwReserved20 = 0;
  DWORD dwGroupType = 0;
  DWORD dwFrameRateCode = 0;
  DWORD dwQuantValue1 = 0;
  DWORD dwQuantValue2 = 0;
  DWORD dwQuantValue3 = 0;
  DWORD dwReserved44 = 0;

  DWORD PacketCount() const { return dwPacketCount & 0xFF; }

  static GroupHeader Load(const BYTE *p) {
    GroupHeader h;
    h.dwStartCode = LoadLE32(p + 0);
    for (int i = 0; i < 8; ++i) h.bReserved4[i] = p[4 + i];
    h.bGroupFlag = p[12];
    for (int i = 0; i < 3; ++i) h.bReserved13[i] = p[13 + i];
    h.dwPacketCount = LoadLE32(p + 16);
    h.dwReserved20 = LoadLE32(p + 20);
    h.dwGroupType = LoadLE32(p + 24);
    h.dwFrameRateCode = LoadLE32(p + 28);
    h.dwQuantValue1 = LoadLE32(p + 32);
    h.dwQuantValue2 = LoadLE32(p + 36);
    h.dwQuantValue3 = LoadLE32(p + 40);
    h.dwReserved44 = LoadLE32(p + 44);
    return h;
  }
  void Store(BYTE *p) const {
    StoreLE32(p + 0, dwStartCode);
    for (int i = 0; i < 8; ++i) p[4 + i] = bReserved4[i];
    p[12] = bGroupFlag;
    for (int i = 0; i < 3; ++i) p[13 + i] = bReserved13[i];
    StoreLE32(p + 16, dwPacketCount);
    StoreLE32(p + 20, dwReserved20);
    StoreLE32(p + 24, dwGroupType);
    StoreLE32(p + 28, dwFrameRateCode);
    StoreLE32(p + 32, dwQuantValue1);
    StoreLE32(p + 36, dwQuantValue2);
    StoreLE32(p + 40, dwQuantValue3);
    StoreLE32(p + 44, dwReserved44);
  }
};

// 20 bytes before every packet's payload.
struct PacketHeader {
  static constexpr size_t kSize = 20;
  static constexpr size_t kPacketType = 0, kBlockSize = 16;

  WORD wPacketType = 0;
  BYTE bReserved2[14] = {};  // not interpreted; carried into video samples
  DWORD dwBlockSize = 0;

  static PacketHeader Load(const BYTE *p) {
    PacketHeader h;
    h.wPacketType = LoadLE16(p + 0);
    for (int i = 0; i < 14; ++i) h.bReserved2[i] = p[2 + i];
    h.dwBlockSize = LoadLE32(p + 16);
    return h;
  }
  void Store(BYTE *p) const {
    StoreLE16(p + 0, wPacketType);
    for (int i = 0; i < 14; ++i) p[2 + i] = bReserved2[i];
    StoreLE32(p + 16, dwBlockSize);
  }
};

// First 32 bytes of every video sample; the group's video packets follow.
struct VideoSampleHeader {
  static constexpr size_t kSize = 32;

  DWORD dwPictureCount = 0;
  DWORD dwPictureNumber = 0;  // 1 .. dwPictureCount
  DWORD dwGroupType = 0;
  DWORD dwQuantValue1 = 0;
  DWORD dwQuantValue2 = 0;
  DWORD dwQuantValue3 = 0;
  DWORD dwFramesPerSecond = 0;
  DWORD dwMarker = 1;

  static VideoSampleHeader Load(const BYTE *p) {
    VideoSampleHeader h;
    h.dwPictureCount = LoadLE32(p + 0);
    h.dwPictureNumber = LoadLE32(p + 4);
    h.dwGroupType = LoadLE32(p + 8);
    h.dwQuantValue1 = LoadLE32(p + 12);
    h.dwQuantValue2 = LoadLE32(p + 16);
    h.dwQuantValue3 = LoadLE32(p + 20);
    h.dwFramesPerSecond = LoadLE32(p + 24);
    h.dwMarker = LoadLE32(p + 28);
    return h;
  }
  void Store(BYTE *p) const {
    StoreLE32(p + 0, dwPictureCount);
    StoreLE32(p + 4, dwPictureNumber);
    StoreLE32(p + 8, dwGroupType);
    StoreLE32(p + 12, dwQuantValue1);
    StoreLE32(p + 16, dwQuantValue2);
    StoreLE32(p + 20, dwQuantValue3);
    StoreLE32(p + 24, dwFramesPerSecond);
    StoreLE32(p + 28, dwMarker);
  }
};

// First 16 bytes of every audio sample; bytes 4..15 carry nothing.
struct AudioSampleHeader {
  static constexpr size_t kSize = 16;
  DWORD dwPacketType = 0;
};

// A non-owning view of a group or packet inside a buffer. All three null
// means "none".
struct Extent {
  const BYTE *head = nullptr;
  const BYTE *body = nullptr;
  const BYTE *end = nullptr;
  bool IsNone() const { return head == nullptr; }
  size_t Length() const { return size_t(end - head); }
};
