/*
 * Lays out the two output format blocks, each starting with the stream header and followed by the
 * platform's format structure, stored field by field in little-endian order.
 */
#include "demux/header.h"

#include <cstring>

void WriteVideoFormatBlock(BYTE *pBlock, const StreamFileHeader &hdr, LONG nWidth, LONG nHeight) {
  std::memset(pBlock, 0, VIDEO_FORMAT_BLOCK_SIZE);
  hdr.Store(pBlock);
  // The bitmap header's 40 bytes end the block exactly: 40 + 48 + 40 = 128.
  BYTE *pBmi = pBlock + StreamFileHeader::kSize + 48;  // rcSource..AvgTimePerFrame stay 0
  StoreLE32(pBmi + 0, 40);                             // biSize
  StoreLE32(pBmi + 4, DWORD(nWidth));
  StoreLE32(pBmi + 8, DWORD(nHeight));
  StoreLE16(pBmi + 12, 1);  // biPlanes
}

void WriteAudioFormatBlock(BYTE *pBlock, const StreamFileHeader &hdr) {
  std::memset(pBlock, 0, AUDIO_FORMAT_BLOCK_SIZE);
  hdr.Store(pBlock);
  const WORD nChannels = WORD(hdr.wAudioChannels & 0xFF);
  // A video-only stream gets rate 0, which also makes the byte rate below 0.
  const DWORD nSamplesPerSec = hdr.wStreamType == STREAM_VIDEO ? 0 : hdr.dwAudioSamplesPerSec;
  // 16 bits and 1 channel give 2.
  const WORD nBlockAlign = WORD((DWORD(hdr.wAudioBits) * nChannels) / 8);
  BYTE *pWfx = pBlock + StreamFileHeader::kSize;
  StoreLE16(pWfx + 0, WAVE_FORMAT_URVO);
  StoreLE16(pWfx + 2, nChannels);
  StoreLE32(pWfx + 4, nSamplesPerSec);
  StoreLE32(pWfx + 8, DWORD(nBlockAlign) * nSamplesPerSec);
  StoreLE16(pWfx + 12, nBlockAlign);
  StoreLE16(pWfx + 14, hdr.wAudioBits);
  // cbSize and the two bytes after it stay 0.
}
