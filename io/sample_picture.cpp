#include "io/sample_picture.h"

HRESULT FindSamplePicture(const BYTE *pSample, LONG cbSample, SAMPLE_PICTURE *pPicture) {
  if (!pSample || !pPicture) return E_POINTER;
  if (cbSample < LONG(VideoSampleHeader::kSize)) return E_INVALIDARG;
  const VideoSampleHeader header = VideoSampleHeader::Load(pSample);
  if (header.dwPictureNumber < 1 || header.dwPictureNumber > header.dwPictureCount) return E_INVALIDARG;
  const BYTE *p = pSample + VideoSampleHeader::kSize;
  const BYTE *const pEnd = pSample + cbSample;
  DWORD nVideo = 0;
  while (size_t(pEnd - p) >= PacketHeader::kSize) {
    const WORD wType = LoadLE16(p + PacketHeader::kPacketType);
    const DWORD cbBlock = LoadLE32(p + PacketHeader::kBlockSize);
    if (cbBlock > size_t(pEnd - p) - PacketHeader::kSize) return E_INVALIDARG;
    if (IsVideoPacketType(wType) && ++nVideo == header.dwPictureNumber) {
      pPicture->Header = header;
      pPicture->wPacketType = wType;
      pPicture->pPayload = p + PacketHeader::kSize;
      pPicture->cbPayload = cbBlock;
      return S_OK;
    }
    p += PacketHeader::kSize + cbBlock;
  }
  return E_INVALIDARG;
}
