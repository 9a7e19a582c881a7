#include "demux/header_check.h"

#include <cstdio>

#include "demux/format.h"

namespace {

bool IsKnownFileCode(DWORD dwCode) { return dwCode == FILECODE_MPEG4 || dwCode == FILECODE_H264; }

// A recorder writes only these picture sizes in the newer layout's words;
// an audio-only stream may leave them 0.
bool IsPlausibleSize(const StreamFileHeader &h) {
  if (!h.IsNewerLayout()) return true;  // a size code: every value maps to a size
  if (h.wStreamType == STREAM_AUDIO) return true;
  const LONG w = h.wWidth(), ht = h.wHeight();
  return w > 0 && ht > 0 && w <= 4096 && ht <= 4096 && (w & 1) == 0 && (ht & 1) == 0;
}

// The group header and its first packet header, as the splitter's scan
// reads them.
bool IsGroupStart(const BYTE *p, size_t cb) {
  if (cb < GroupHeader::kSize + PacketHeader::kSize) return false;
  if (LoadLE32(p + GroupHeader::kStartCode) != GROUP_START_CODE) return false;
  const DWORD nPackets = LoadLE32(p + GroupHeader::kPacketCount) & 0xFF;
  if (nPackets == 0 || nPackets > MAX_PACKETS_PER_GROUP) return false;
  // Only the first packet's header need be in view: its payload may not be.
  Extent packet;
  GroupFault fault;
  return ParsePacketHeader(p + GroupHeader::kSize, p + cb, &packet, &fault) != PARSE_BAD;
}

}  // namespace

RecordingMatch MatchRecording(const BYTE *pData, size_t cbData) {
  if (!pData || cbData < StreamFileHeader::kSize) return RECORDING_NONE;
  const StreamFileHeader h = StreamFileHeader::Load(pData);
  if (!IsKnownFileCode(h.dwFileCode) || !IsKnownStreamType(h.wStreamType) || !IsPlausibleSize(h))
    return RECORDING_NONE;
  if (IsGroupStart(pData + StreamFileHeader::kSize, cbData - StreamFileHeader::kSize)) return RECORDING_GROUP;
  return RECORDING_HEADER;
}

HRESULT CheckRecordingHeader(const StreamFileHeader &h, std::string *pReason) {
  auto fail = [pReason](const std::string &why) {
    if (pReason) *pReason = why;
    return E_FAIL;
  };
  if (!IsKnownStreamType(h.wStreamType))
    return fail("not a recording: its header gives stream type " + std::to_string(h.wStreamType) +
                " (4097 video, 4098 audio or 4099 both expected)");
  if (h.wStreamType == STREAM_AUDIO) return S_OK;
  if (!IsKnownFileCode(h.dwFileCode)) {
    char szLine[160];
    std::snprintf(szLine, sizeof szLine,
                  "video coding 0x%08X is not one any decoder engine decodes (0x%08X MPEG-4 or 0x%08X H.264 expected)",
                  unsigned(h.dwFileCode), unsigned(FILECODE_MPEG4), unsigned(FILECODE_H264));
    return fail(szLine);
  }
  LONG lWidth = 0, lHeight = 0;
  DeriveDecodedPictureSize(h, &lWidth, &lHeight);
  if (lWidth <= 0 || lHeight <= 0 || lWidth > 4096 || lHeight > 4096 || (lWidth & 1) || (lHeight & 1))
    return fail("not a recording: its header gives a picture size of " + std::to_string(lWidth) + "x" +
                std::to_string(lHeight));
  return S_OK;
}
