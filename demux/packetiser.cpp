// The packetiser: one complete group becomes one sample per audio block
// and one per picture. Times come from counts, never from the stream:
// the video clock advances by the picture duration, the audio clock by
// the block duration, with small corrections that pace a live source and
// keep video near audio.
#include <cstdio>
#include <cstring>

#include "demux/demux.h"
#include "demux/format.h"
#include "framework/debug.h"

namespace {

constexpr DWORD UNTIMED_PICTURE_PAUSE_MS = 20;
constexpr DWORD NET_PICTURE_PAUSE_MS = 3;
constexpr BYTE CHEAT_AUDIO_FILL = 0x0F;
// Nothing says how long a silent block of an unknown coding is; the ADPCM
// block is as good a dummy as any and the decoder sees 4098.
constexpr LONG UNKNOWN_CHEAT_BLOCK = 160;

// Sample buffers are reused, so the flags are set each time instead of trusting what the last use
// left.
void SetSampleFlags(IMediaSample *pSample) {
  pSample->SetDiscontinuity(FALSE);
  pSample->SetPreroll(FALSE);
  pSample->SetSyncPoint(TRUE);
}

}  // namespace

void CUrvoDemux::WritePacketFault(const GroupFault &fault) {
  // The size goes out as the platform's 32-bit signed long would print it.
  char szLine[96];
  // A size of 0xFFFFFFFF prints as -1, also where long has 64 bits.
  std::snprintf(szLine, sizeof szLine, "-----------Splitter : block_size = %ld %08x", long(LONG(fault.dwBlockSize)),
                unsigned(fault.wPacketType));
  Debug(szLine);
}

// Only PARSE_BAD is logged; a packet that is merely incomplete returns its result silently.
int CUrvoDemux::ParsePacket(const BYTE *pBegin, const BYTE *pEnd, Extent *pPacket) {
  GroupFault fault;
  const int nResult = ParsePacketHeader(pBegin, pEnd, pPacket, &fault);
  if (nResult == PARSE_BAD) WritePacketFault(fault);
  return nResult;
}

// The walk stops, with ParsePacket's message, at a packet that is not
// valid; the groups reassembly passes on never hold one.
static Extent FindPacket(CUrvoDemux *pDemux, const Extent &group, int n, bool bVideo) {
  const BYTE *p = group.body;
  while (p < group.end) {
    Extent packet;
    if (pDemux->ParsePacket(p, group.end, &packet) != SCAN_COMPLETE) break;
    const WORD wType = LoadLE16(p);
    // n drops only on a packet of the wanted kind, because && skips n-- otherwise. With types
    // 4099, 4097, 4100 and n = 1 for video, 4099 lowers n to 0, 4097 leaves it, and 4100 is
    // returned.
    if ((bVideo ? IsVideoPacketType(wType) : IsAudioPacketType(wType)) && n-- == 0) return packet;
    p = packet.end;
  }
  return Extent{};
}

Extent CUrvoDemux::FindVideoPacket(const Extent &group, int n) { return FindPacket(this, group, n, true); }

Extent CUrvoDemux::FindAudioPacket(const Extent &group, int n) { return FindPacket(this, group, n, false); }

// Best effort: an early return leaves the audio clock where it was, and the caller clears its flag
// either way, so the block is not tried again.
void CUrvoDemux::DeliverCheatAudio() {
  IMediaSample *pSample = nullptr;
  if (FAILED(GetDeliveryBuffer(OUTPUT_AUDIO, &pSample)) || !pSample) return;
  BYTE *pData = nullptr;
  if (FAILED(pSample->GetPointer(&pData)) || !pData) {
    pSample->Release();
    return;
  }
  LONG lBlock = AudioFormatBlockSize(m_nAudioFormat);
  switch (m_nAudioFormat) {
    case audio_adpcm:
      Debug("Splitter : audio_adpcm block_size = 160");
      break;
    case audio_g722_16:
      Debug("Splitter : audio_g722_16 block_size = 80");
      break;
    case audio_g722_24:
      Debug("Splitter : audio_g722_24 block_size = 120");
      break;
    case audio_g722_32:
      Debug("Splitter : audio_g722_32 block_size = 160");
      break;
    default:
      lBlock = UNKNOWN_CHEAT_BLOCK;
      Debug("Splitter : unknow Stream Type");
      break;
  }
  if (pSample->GetSize() < LONG(AudioSampleHeader::kSize) + lBlock) {
    pSample->Release();
    return;
  }
  StoreLE32(pData, PACKET_AUDIO_LAST);
  std::memset(pData + AudioSampleHeader::kSize, CHEAT_AUDIO_FILL, size_t(lBlock));
  SetSampleFlags(pSample);
  pSample->SetActualDataLength(LONG(AudioSampleHeader::kSize) + lBlock);
  REFERENCE_TIME rtStart = m_rtAudio;
  REFERENCE_TIME rtStop = m_rtAudio + m_rtAudioBlock;
  pSample->SetTime(&rtStart, &rtStop);
  // The clock moves by CHEAT_AUDIO_BLOCKS durations although the sample spans one, and it moves
  // before Deliver, so a failed delivery still shifts the audio that follows.
  m_rtAudio += CHEAT_AUDIO_BLOCKS * m_rtAudioBlock;
  Debug("Splitter : send cheat audio");
  const HRESULT hr = Deliver(OUTPUT_AUDIO, pSample);
  pSample->Release();
  if (SUCCEEDED(hr)) {
    std::lock_guard<std::mutex> lock(m_mxStatistics);
    ++m_Statistics.cFillerBlocks;
  }
}

// Audio goes out before pictures, so the video clock correction sees m_rtAudio already moved past
// this group's blocks. The two kinds fail differently: a failed audio Deliver is returned, while a
// failed video Deliver or a missing video buffer ends the group with S_OK. A sample buffer too
// small for its data gives E_FAIL for both.
HRESULT CUrvoDemux::DeliverGroup(const Extent &group) {
  // 1. Count.
  int nPictures = 0;
  int nAudio = 0;
  // This is the same walk FindPacket makes, with the same stopping rule, so every index below
  // these counts finds its packet later.
  for (const BYTE *p = group.body; p < group.end;) {
    Extent packet;
    if (ParsePacket(p, group.end, &packet) != SCAN_COMPLETE) break;
    const WORD wType = LoadLE16(p);
    if (IsVideoPacketType(wType)) ++nPictures;
    if (IsAudioPacketType(wType)) ++nAudio;
    p = packet.end;
  }
  const DWORD dwFrameRateCode = LoadLE32(group.head + GroupHeader::kFrameRateCode);
  const REFERENCE_TIME rtPicture = PictureDuration(dwFrameRateCode);
  // A group without audio keeps the value set by the last group that had some, so pictures do not
  // switch between timed and untimed on its account.
  if (nAudio > 0) m_bManyAudio = nAudio >= MANY_AUDIO_BLOCKS;

  // 2. The cheat audio, once after construction or a stop.
  if (m_bCheatAudio) {
    DeliverCheatAudio();
    m_bCheatAudio = FALSE;
  }

  // 3. Audio blocks.
  for (int i = 0; i < nAudio; ++i) {
    IMediaSample *pSample = nullptr;
    if (FAILED(GetDeliveryBuffer(OUTPUT_AUDIO, &pSample)) || !pSample) {
      Debug(" Get  audio buffer fail !!");
      // Without a buffer the rest of the group's audio is dropped, but its pictures are still
      // sent.
      break;
    }
    BYTE *pData = nullptr;
    HRESULT hr = pSample->GetPointer(&pData);
    if (FAILED(hr) || !pData) {
      pSample->Release();
      return FAILED(hr) ? hr : E_POINTER;
    }
    const LONG lSize = pSample->GetSize();
    const Extent packet = FindAudioPacket(group, i);
    const LONG lBlock = LONG(packet.end - packet.body);
    if (lSize < LONG(AudioSampleHeader::kSize) + lBlock) {
      pSample->Release();
      return E_FAIL;
    }
    // The 20-byte packet header stays behind; only its type survives, widened to 32 bits. A
    // 160-byte block thus makes a 176-byte sample.
    StoreLE32(pData, LoadLE16(packet.head + PacketHeader::kPacketType));
    std::memcpy(pData + AudioSampleHeader::kSize, packet.body, size_t(lBlock));
    SetSampleFlags(pSample);
    pSample->SetActualDataLength(LONG(AudioSampleHeader::kSize) + lBlock);
    REFERENCE_TIME rtStart = m_rtAudio;
    REFERENCE_TIME rtStop = rtStart + m_rtAudioBlock;
    // The next block starts at this stop, so the added time stays in the audio clock and builds up
    // for as long as the fill level is low.
    if (m_bNetPlay && m_nNetLevel <= NET_LEVEL_AUDIO_LOW) rtStop += CLOCK_CORRECTION;
    pSample->SetTime(&rtStart, &rtStop);
    m_rtAudio = rtStop;
    hr = Deliver(OUTPUT_AUDIO, pSample);
    pSample->Release();
    if (FAILED(hr)) return hr;
    // The lock is taken after Deliver, so the mutex is not held during the downstream call.
    std::lock_guard<std::mutex> lock(m_mxStatistics);
    ++m_Statistics.cAudioBlocks;
  }

  // 4. Pictures: each sample carries the whole group's video; only the
  // picture number differs.
  VideoSampleHeader vsh;
  vsh.dwPictureCount = DWORD(nPictures);
  vsh.dwGroupType = LoadLE32(group.head + GroupHeader::kGroupType);
  vsh.dwQuantValue1 = LoadLE32(group.head + GroupHeader::kQuantValue1);
  vsh.dwQuantValue2 = LoadLE32(group.head + GroupHeader::kQuantValue2);
  vsh.dwQuantValue3 = LoadLE32(group.head + GroupHeader::kQuantValue3);
  // A code of 4121 gives 25 pictures a second.
  vsh.dwFramesPerSecond = dwFrameRateCode - FRAME_RATE_BASE;
  vsh.dwMarker = 1;
  for (int k = 1; k <= nPictures; ++k) {
    IMediaSample *pSample = nullptr;
    if (FAILED(GetDeliveryBuffer(OUTPUT_VIDEO, &pSample)) || !pSample) {
      Debug(" Get video buffer fail !!");
      return S_OK;
    }
    BYTE *pData = nullptr;
    if (FAILED(pSample->GetPointer(&pData)) || !pData) {
      pSample->Release();
      return S_OK;
    }
    const LONG lSize = pSample->GetSize();
    if (lSize < LONG(VideoSampleHeader::kSize)) {
      pSample->Release();
      return E_FAIL;
    }
    vsh.dwPictureNumber = DWORD(k);
    vsh.Store(pData);
    LONG lCopied = 0;
    for (int j = 0; j < nPictures; ++j) {
      const Extent packet = FindVideoPacket(group, j);
      const LONG lPacket = LONG(packet.Length());
      // Comparing with the room left avoids a sum that could overflow, and the header check above
      // keeps that room from going negative. With lSize 1000 and 600 bytes copied, 368 remain: a
      // packet of 368 fits, one of 369 fails.
      if (lPacket > lSize - LONG(VideoSampleHeader::kSize) - lCopied) {
        pSample->Release();
        return E_FAIL;
      }
      // Copying starts at head, so unlike audio each packet keeps its 20-byte header.
      std::memcpy(pData + VideoSampleHeader::kSize + lCopied, packet.head, size_t(lPacket));
      lCopied += lPacket;
    }
    SetSampleFlags(pSample);
    pSample->SetActualDataLength(LONG(VideoSampleHeader::kSize) + lCopied);

    REFERENCE_TIME rtStart = m_rtVideo;
    REFERENCE_TIME rtStop = PictureStop(
        rtStart, rtPicture,
        VideoClockCorrection(m_Header.wStreamType, m_rtVideo, m_rtAudio, m_bNetPlay != FALSE, m_nNetLevel));
    // The clock advances for untimed pictures too, and before Deliver, so later timed pictures
    // continue from the right count.
    m_rtVideo = rtStop;
    const bool bUntimed = PicturesUntimed(m_Header.wStreamType, m_bManyAudio != FALSE);
    if (bUntimed) {
      // Audio-heavy groups: let the renderer show pictures as they come.
      pSample->SetTime(nullptr, nullptr);
      Pace(PAUSE_UNTIMED_PICTURE, UNTIMED_PICTURE_PAUSE_MS);
    } else {
      pSample->SetTime(&rtStart, &rtStop);
    }
    // An untimed picture at a low net level asks for both pauses, 20 + 3 = 23 ms, before it is
    // delivered.
    if (m_bNetPlay && m_nNetLevel <= NET_LEVEL_PAUSE) Pace(PAUSE_NET_PICTURE, NET_PICTURE_PAUSE_MS);

    const HRESULT hr = Deliver(OUTPUT_VIDEO, pSample);
    pSample->Release();
    // The group's remaining pictures are dropped without advancing the video clock, and the failed
    // one is not counted.
    if (FAILED(hr)) return S_OK;
    std::lock_guard<std::mutex> lock(m_mxStatistics);
    ++m_Statistics.cPictures;
    if (bUntimed) ++m_Statistics.cUntimedPictures;
  }
  return S_OK;
}
