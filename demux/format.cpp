/*
 * Reads stream bytes as groups and packets, and header fields as sizes, formats and timing rules.
 * Nothing here keeps state between calls, and the extents it returns point into the caller's
 * bytes, so they last only as long as that buffer. ParseGroup runs ParsePacketHeader along the
 * packet chain; NextPacket repeats the same checks inside a finished group and feeds the counting
 * and lookup functions. Video samples have a walk of their own, which starts from ReadVideoSample.
 */
#include "demux/format.h"

#include <cstdio>
#include <cstring>

const BYTE *FindStartCodeIn(const BYTE *pBegin, const BYTE *pEnd) {
  if (pEnd - pBegin < 4) return pEnd;
  const BYTE *p = pBegin;
  // With exactly 4 bytes this is pBegin + 1, leaving one candidate. Every hit before it has three
  // more bytes in range, so the p[1]..p[3] tests cannot read past pEnd.
  const BYTE *const pLast = pEnd - 3;  // a start code begins before here
  // The start code is a lone 01 followed by three zero bytes: look for
  // the 01 with memchr and check the zeros, rather than load a word at
  // every byte.
  while (p < pLast) {
    const void *pHit = std::memchr(p, 0x01, size_t(pLast - p));
    if (!pHit) break;
    p = static_cast<const BYTE *>(pHit);
    if (p[1] == 0 && p[2] == 0 && p[3] == 0) return p;
    // Step a single byte only, since the next 01 may be the real one: in 01 01 00 00 00 the code
    // is at offset 1.
    ++p;
  }
  return pEnd;
}

int ParsePacketHeader(const BYTE *pBegin, const BYTE *pEnd, Extent *pPacket, GroupFault *pFault) {
  if (pEnd - pBegin < std::ptrdiff_t(PacketHeader::kSize)) return PARSE_INCOMPLETE;
  const WORD wType = LoadLE16(pBegin + PacketHeader::kPacketType);
  const DWORD dwBlockSize = LoadLE32(pBegin + PacketHeader::kBlockSize);
  const bool bTypeBad = !IsAudioPacketType(wType) && !IsVideoPacketType(wType);
  if (bTypeBad || dwBlockSize >= MAX_BLOCK_SIZE) {
    if (pFault) {
      // When both fields are wrong the type is the reason given, but both stored values are still
      // recorded.
      pFault->reason = bTypeBad ? GROUP_FAULT_PACKET_TYPE : GROUP_FAULT_BLOCK_SIZE;
      pFault->wPacketType = wType;
      pFault->dwBlockSize = dwBlockSize;
    }
    return PARSE_BAD;
  }
  const BYTE *pBody = pBegin + PacketHeader::kSize;
  // Compares the size with the bytes left instead of adding it to pBody first, so no pointer
  // beyond the buffer is formed. The header check above keeps the difference from going negative.
  if (size_t(pEnd - pBody) < dwBlockSize) return PARSE_INCOMPLETE;
  if (pPacket) {
    pPacket->head = pBegin;
    pPacket->body = pBody;
    pPacket->end = pBody + dwBlockSize;
  }
  return PARSE_COMPLETE;
}

GroupParse ParseGroup(const BYTE *pBegin, const BYTE *pEnd) {
  GroupParse out;
  if (pEnd - pBegin < std::ptrdiff_t(GroupHeader::kSize)) return out;
  // Only the low byte counts: a stored 0x0000010A means 10 packets. The count goes into the fault
  // before any check, so it is filled in even when the result is not bad.
  const DWORD dwPackets = LoadLE32(pBegin + GroupHeader::kPacketCount) & 0xFF;
  out.fault.dwPacketCount = dwPackets;
  if (LoadLE32(pBegin) != GROUP_START_CODE) {
    out.nResult = PARSE_BAD;
    out.fault.reason = GROUP_FAULT_START_CODE;
    return out;
  }
  if (dwPackets > MAX_PACKETS_PER_GROUP) {
    out.nResult = PARSE_BAD;
    out.fault.reason = GROUP_FAULT_PACKET_COUNT;
    return out;
  }
  const BYTE *p = pBegin + GroupHeader::kSize;
  // A count of 0 skips the loop and gives a complete group that is just its header.
  for (DWORD i = 0; i < dwPackets; ++i) {
    Extent packet;
    // The limit is the end of the bytes at hand, not the next start code, so a packet length that
    // runs over another group is not noticed here.
    const int nResult = ParsePacketHeader(p, pEnd, &packet, &out.fault);
    if (nResult != PARSE_COMPLETE) {
      out.nResult = nResult;
      // For an incomplete group nPacket stays -1, as no packet is at fault.
      if (nResult == PARSE_BAD) out.fault.nPacket = int(i);
      return out;
    }
    p = packet.end;
  }
  out.nResult = PARSE_COMPLETE;
  out.group.head = pBegin;
  out.group.body = pBegin + GroupHeader::kSize;
  out.group.end = p;
  return out;
}

size_t DescribeGroupFault(const GroupFault &fault, char *psz, size_t cch) {
  if (!psz || cch == 0) return 0;
  int n = 0;
  switch (fault.reason) {
    case GROUP_FAULT_NONE:
      n = std::snprintf(psz, cch, "no fault");
      break;
    case GROUP_FAULT_START_CODE:
      n = std::snprintf(psz, cch, "no start code");
      break;
    case GROUP_FAULT_PACKET_COUNT:
      n = std::snprintf(psz, cch, "%u packets (at most 10)", unsigned(fault.dwPacketCount));
      break;
    case GROUP_FAULT_PACKET_TYPE:
      n = std::snprintf(psz, cch, "packet %d has type %u", fault.nPacket, unsigned(fault.wPacketType));
      break;
    case GROUP_FAULT_BLOCK_SIZE:
      n = std::snprintf(psz, cch, "packet %d has block size %u", fault.nPacket, unsigned(fault.dwBlockSize));
      break;
    case GROUP_FAULT_TOO_LONG:
      n = std::snprintf(psz, cch, "longer than the holding buffer");
      break;
    case GROUP_FAULT_OVERRUN:
      n = std::snprintf(psz, cch, "runs over the next group");
      break;
    case GROUP_FAULT_TRUNCATED:
      n = std::snprintf(psz, cch, "cut off by the stream's end, over another group");
      break;
  }
  if (n < 0) n = 0;
  // snprintf returns the length the full text needs, not what fitted. "no fault" needs 8, so with
  // cch 5 the buffer holds "no f" and 4 is returned.
  return size_t(n) < cch ? size_t(n) : cch - 1;
}

bool NextPacket(const Extent &group, const BYTE **ppCursor, Extent *pPacket) {
  if (*ppCursor >= group.end) return false;
  Extent packet;
  // Parses into a local extent, so the caller's cursor and packet stay untouched when this returns
  // false.
  if (ParsePacketHeader(*ppCursor, group.end, &packet, nullptr) != PARSE_COMPLETE) return false;
  *ppCursor = packet.end;
  *pPacket = packet;
  return true;
}

// Counts by walking the packets, not from the count in the group header.
PacketCounts CountPackets(const Extent &group) {
  PacketCounts counts;
  const BYTE *p = group.body;
  Extent packet;
  while (NextPacket(group, &p, &packet)) {
    const WORD wType = LoadLE16(packet.head + PacketHeader::kPacketType);
    if (IsVideoPacketType(wType)) ++counts.nPictures;
    if (IsAudioPacketType(wType)) ++counts.nAudio;
  }
  return counts;
}

Extent FindGroupPacket(const Extent &group, int n, bool bVideo) {
  const BYTE *p = group.body;
  Extent packet;
  while (NextPacket(group, &p, &packet)) {
    const WORD wType = LoadLE16(packet.head + PacketHeader::kPacketType);
    // The && order matters: n drops only on a packet of the wanted kind. With n = 1 the first
    // match lowers it to 0 and the second is returned; a negative n finds nothing.
    if ((bVideo ? IsVideoPacketType(wType) : IsAudioPacketType(wType)) && n-- == 0) return packet;
  }
  return Extent{};
}

bool IsKnownStreamType(WORD wStreamType) {
  return wStreamType == STREAM_VIDEO || wStreamType == STREAM_AUDIO || wStreamType == STREAM_BOTH;
}

bool PassesFirstGroupRule(WORD wStreamType, BYTE bGroupFlag, DWORD dwGroupType) {
  const bool bFlag = bGroupFlag != 0;
  switch (wStreamType) {
    case STREAM_VIDEO:
      return dwGroupType == 4097 || dwGroupType == 4098;
    case STREAM_AUDIO:
      return bFlag;
    case STREAM_BOTH:
      // In a stream of both, a set flag narrows the choice: type 4098 passes with flag 0 but not
      // with flag 1. Audio goes by the flag alone, video by the type alone.
      return bFlag ? dwGroupType == 4097 : (dwGroupType == 4097 || dwGroupType == 4098);
    default:
      return false;
  }
}

REFERENCE_TIME PictureDuration(DWORD dwFrameRateCode) {
  const DWORD dwRate = dwFrameRateCode - FRAME_RATE_BASE;
  // Integer division drops the remainder: code 4121 gives 10000000 / 25 = 400000 (40 ms), code
  // 4126 gives 333333.
  return dwRate == 0 ? 0 : REFERENCE_TIME(DWORD(UNITS) / dwRate);
}

REFERENCE_TIME VideoClockCorrection(WORD wStreamType, REFERENCE_TIME rtVideo, REFERENCE_TIME rtAudio, bool bNetPlay,
                                    DWORD dwNetLevel) {
  // An audio clock of 0 gives nothing to compare with, so such a stream falls through to the net
  // play rule below.
  if (wStreamType == STREAM_BOTH && rtAudio != 0) {
    // Video at 5000000 and audio at 3000000 are 2000000 apart, over the limit of 1600000, so the
    // picture is shortened by 100000. A lead of exactly the limit is left alone.
    if (rtVideo - rtAudio > VIDEO_AHEAD_LIMIT) return -CLOCK_CORRECTION;
    if (rtAudio - rtVideo > VIDEO_BEHIND_LIMIT) return CLOCK_CORRECTION;
    return 0;
  }
  // Here the buffered level steers instead of the audio clock: a low level lengthens pictures, a
  // high one shortens them, and levels between change nothing.
  if (bNetPlay && (rtAudio == 0 || wStreamType == STREAM_VIDEO)) {
    if (dwNetLevel <= NET_LEVEL_LOW) return CLOCK_CORRECTION;
    if (dwNetLevel >= NET_LEVEL_HIGH) return -CLOCK_CORRECTION;
  }
  return 0;
}

REFERENCE_TIME PictureStop(REFERENCE_TIME rtStart, REFERENCE_TIME rtDuration, REFERENCE_TIME rtCorrection) {
  const REFERENCE_TIME rtStop = rtStart + rtDuration + rtCorrection;
  return rtStop < rtStart ? rtStart : rtStop;
}

bool PicturesUntimed(WORD wStreamType, bool bManyAudio) { return bManyAudio && wStreamType == STREAM_BOTH; }

void DerivePictureSize(const StreamFileHeader &hdr, LONG *pWidth, LONG *pHeight) {
  if (hdr.IsNewerLayout()) {
    *pWidth = hdr.wWidth();
    *pHeight = hdr.wHeight();
    return;
  }
  const bool bPal = hdr.wVideoStandard == 4097;
  // Any standard other than 4097 takes the 240 base. Code 4098 thus gives 176 x 144 or 176 x 120,
  // and code 4099 gives 704 x 576 or 704 x 480.
  const LONG nBaseHeight = bPal ? 288 : 240;
  switch (hdr.dwResolution) {
    case 4098:
      *pWidth = 176;
      *pHeight = nBaseHeight / 2;
      break;
    case 4099:
    // Has the same size as 4099; IsFieldMode is what tells the two apart.
    case 4100:
      *pWidth = 704;
      *pHeight = nBaseHeight * 2;
      break;
    case 4104:
      *pWidth = 528;
      *pHeight = bPal ? 384 : 320;
      break;
    default:
      *pWidth = 352;
      *pHeight = nBaseHeight;
      break;
  }
}

void DeriveDecodedPictureSize(const StreamFileHeader &hdr, LONG *pWidth, LONG *pHeight) {
  DerivePictureSize(hdr, pWidth, pHeight);
  // Older headers need no doubling, since code 4100 already comes out at full height.
  if (hdr.IsNewerLayout() && *pWidth == 704 && (*pHeight == 288 || *pHeight == 240)) *pHeight *= 2;
}

bool IsFieldMode(const StreamFileHeader &hdr) {
  // Tests the stored height, not the decoded one, which is already doubled to 576 or 480.
  if (hdr.IsNewerLayout()) return hdr.wWidth() == 704 && (hdr.wHeight() == 288 || hdr.wHeight() == 240);
  return hdr.dwResolution == 4100;
}

DWORD MapAudioFormat(DWORD dwStored) {
  switch (dwStored) {
    case 0:
      return audio_adpcm;
    case 4099:  // an early recorder's name for the 24 kbit/s variant
      return audio_g722_24;
    default:
      // A code unknown here later gets block size 0 and a null name, so callers must be ready for
      // both.
      return dwStored;
  }
}

// The sizes follow from the bit rate over 40 ms: 80 bytes are 640 bits, or 16 kbit/s; 120 bytes
// make 24 kbit/s and 160 make 32.
LONG AudioFormatBlockSize(DWORD dwAudioFormat) {
  switch (dwAudioFormat) {
    case audio_adpcm:
      return 160;
    case audio_g722_16:
      return 80;
    case audio_g722_24:
      return 120;
    case audio_g722_32:
      return 160;
    default:
      return 0;
  }
}

const char *GetAudioFormatName(DWORD dwAudioFormat) {
  switch (dwAudioFormat) {
    case audio_adpcm:
      return "audio_adpcm";
    case audio_g722_16:
      return "audio_g722_16";
    case audio_g722_24:
      return "audio_g722_24";
    case audio_g722_32:
      return "audio_g722_32";
    default:
      return nullptr;
  }
}

bool ReadVideoSample(const BYTE *pData, size_t cbData, VideoSampleView *pView) {
  if (!pData || cbData < VideoSampleHeader::kSize) return false;
  pView->header = VideoSampleHeader::Load(pData);
  // The view borrows pData without copying the packets, so the sample must outlive it.
  pView->pPackets = pData + VideoSampleHeader::kSize;
  pView->pEnd = pData + cbData;
  return true;
}

bool NextVideoPacket(const VideoSampleView &view, const BYTE **ppCursor, Extent *pPacket) {
  const BYTE *p = *ppCursor;
  while (view.pEnd - p >= std::ptrdiff_t(PacketHeader::kSize)) {
    const WORD wType = LoadLE16(p + PacketHeader::kPacketType);
    const DWORD dwBlock = LoadLE32(p + PacketHeader::kBlockSize);
    // The subtraction cannot wrap, because the loop condition has ensured a whole packet header.
    // Unlike ParsePacketHeader, this sets no limit on size beyond the sample's end.
    if (dwBlock > size_t(view.pEnd - p) - PacketHeader::kSize) break;
    const BYTE *pNext = p + PacketHeader::kSize + dwBlock;
    if (IsVideoPacketType(wType)) {
      pPacket->head = p;
      pPacket->body = p + PacketHeader::kSize;
      pPacket->end = pNext;
      *ppCursor = pNext;
      return true;
    }
    // Tested after the bounds, so an audio packet is passed over only when it lies wholly inside
    // the sample.
    if (!IsAudioPacketType(wType)) break;
    p = pNext;
  }
  *ppCursor = p;
  return false;
}

DWORD CountVideoPackets(const VideoSampleView &view) {
  DWORD dwCount = 0;
  const BYTE *p = view.pPackets;
  Extent packet;
  while (NextVideoPacket(view, &p, &packet)) ++dwCount;
  return dwCount;
}
