/*
 * Finds one picture inside a video sample: it checks the header, then walks the packets to the one
 * the header numbers.
 */
#include "io/sample_picture.h"

#include "demux/format.h"

HRESULT FindSamplePicture(const BYTE *pSample, LONG cbSample, SAMPLE_PICTURE *pPicture) {
  if (!pSample || !pPicture) return E_POINTER;
  VideoSampleView view;
  if (cbSample < 0 || !ReadVideoSample(pSample, size_t(cbSample), &view)) return E_INVALIDARG;
  const DWORD number = view.header.dwPictureNumber;
  if (number < 1 || number > view.header.dwPictureCount) return E_INVALIDARG;
  const BYTE *cursor = view.pPackets;
  Extent packet;
  // Counts from 1, as the picture number does: number 3 skips two packets and returns the third.
  for (DWORD n = 1; NextVideoPacket(view, &cursor, &packet); ++n) {
    if (n != number) continue;
    pPicture->Header = view.header;
    pPicture->wPacketType = LoadLE16(packet.head + PacketHeader::kPacketType);
    pPicture->pPayload = packet.body;
    pPicture->cbPayload = DWORD(packet.end - packet.body);
    return S_OK;
  }
  return E_INVALIDARG;
}
