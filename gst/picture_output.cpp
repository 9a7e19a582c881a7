/*
 * Decodes one video sample to a packed YV12 picture and writes that picture out in a chosen
 * layout. SetStream must succeed first, since it sets the size and engine type the other two
 * methods work with. DecodeSample decodes a whole group at its first picture, and later samples of
 * the group draw on that result, so samples must arrive in group order. WritePicture then takes
 * the pointer DecodeSample gave.
 */
#include "gst/picture_output.h"

#include <cstring>

#include "colour/colour.h"
#include "demux/header.h"
#include "gst/recording_probe.h"

HRESULT CPictureDecoder::SetStream(const StreamFileHeader &header) {
  const PictureGeometry g = DerivePictureGeometry(header);
  // A refused size returns before the engine type is selected.
  const HRESULT hr = SetPictureGeometry(header, g.lDecodedWidth, g.lDecodedHeight);
  if (FAILED(hr)) return hr;
  SelectDecoderType(header.dwFileCode);
  return S_OK;
}

HRESULT CPictureDecoder::DecodeSample(const BYTE *pSample, LONG cbSample, const BYTE **ppPicture) {
  if (!ppPicture) return E_POINTER;
  *ppPicture = nullptr;
  if (m_nDecoderType != DECODER_MP4 && m_nDecoderType != DECODER_H264) return E_UNEXPECTED;
  if (FAILED(ReadSampleHeader(pSample, cbSample))) return E_FAIL;
  if (FAILED(StartEngine())) return E_FAIL;
  if (m_nPictureIndex == 0) {
    LONG nCount = 0;
    if (FAILED(DecodeGroup(&nCount))) return E_FAIL;
  }
  // The adapter gives the picture as the engine's planes; what follows
  // reads a packed picture of W x H: a field is line-doubled by the
  // decoder's own writer (into a packed frame), any other picture packed.
  Yv12Planes planes{};
  if (!CurrentPicture(&planes)) return E_FAIL;
  m_Writer.SetGeometry(m_nPictureWidth, m_nPictureHeight, IsFieldMode());
  Yv12Planes full{};
  if (FAILED(m_Writer.FullPicture(planes, &full))) return E_FAIL;
  const BYTE *pPicture = full.luma;
  // The field writer's frame is already packed, so its luma pointer serves for the whole picture.
  // Other pictures are copied into m_Packed, which the next such call overwrites, so the returned
  // pointer must be used before then.
  if (!IsFieldMode()) {
    m_Packed.resize(size_t(m_nPictureWidth) * size_t(m_nPictureHeight) * 3 / 2);
    CopyYV12Planes(full, m_Packed.data(), m_nPictureWidth, m_nPictureWidth, m_nPictureHeight);
    pPicture = m_Packed.data();
  }
  *ppPicture = pPicture;
  return S_OK;
}

namespace {

// Source rows are adjacent while target rows lie lStride apart; only cbRow bytes are written per
// row, leaving the padding alone.
void CopyPlane(const BYTE *pSource, size_t cbRow, size_t nRows, BYTE *pTarget, LONG lStride) {
  for (size_t r = 0; r < nRows; ++r) std::memcpy(pTarget + r * size_t(lStride), pSource + r * cbRow, cbRow);
}

// The converters write bottom-up, as the decoder's RGB outputs are by
// default; GStreamer's rows are top-down, which the decoder gives for a
// negative biHeight by swapping the rows afterwards.
void FlipRows(BYTE *pTarget, LONG lStride, size_t cbRow, LONG nRows) {
  std::vector<BYTE> row(cbRow);
  // Swapping half the rows is enough; with an odd count the middle one stays put.
  for (LONG i = 0; i < nRows / 2; ++i) {
    BYTE *pTop = pTarget + size_t(i) * size_t(lStride);
    BYTE *pBottom = pTarget + size_t(nRows - 1 - i) * size_t(lStride);
    std::memcpy(row.data(), pTop, cbRow);
    std::memcpy(pTop, pBottom, cbRow);
    std::memcpy(pBottom, row.data(), cbRow);
  }
}

}  // namespace

HRESULT CPictureDecoder::WritePicture(const BYTE *pPicture, PictureFormat format, const PictureTarget &target) {
  if (!pPicture || !target.pPlane[0]) return E_POINTER;
  const LONG W = m_nPictureWidth, H = m_nPictureHeight;
  const size_t cbLuma = size_t(W) * size_t(H);
  const BYTE *pY = pPicture;
  // Cr precedes Cb in packed YV12: at 704x576 Cr starts at byte 405504 and Cb at 506880.
  const BYTE *pCr = pY + cbLuma;
  const BYTE *pCb = pCr + cbLuma / 4;
  switch (format) {
    case PICTURE_I420:
    case PICTURE_YV12: {
      if (!target.pPlane[1] || !target.pPlane[2]) return E_POINTER;
      // The two chroma indexes add up to 3: I420 puts U in plane 1 and V in 2, YV12 the reverse.
      const int iU = format == PICTURE_I420 ? 1 : 2, iV = 3 - iU;
      CopyPlane(pY, size_t(W), size_t(H), target.pPlane[0], target.lStride[0]);
      CopyPlane(pCb, size_t(W / 2), size_t(H / 2), target.pPlane[iU], target.lStride[iU]);
      CopyPlane(pCr, size_t(W / 2), size_t(H / 2), target.pPlane[iV], target.lStride[iV]);
      return S_OK;
    }
    case PICTURE_UYVY:
      ConvertYV12ToUYVY(pY, pCb, pCr, target.pPlane[0], target.lStride[0], W / 2, H);
      return S_OK;
    case PICTURE_BGRX:
      ConvertYV12ToRGB32(pY, pCb, pCr, target.pPlane[0], target.lStride[0], W, H);
      FlipRows(target.pPlane[0], target.lStride[0], size_t(W) * 4, H);
      return S_OK;
    case PICTURE_BGR:
      ConvertYV12ToRGB24(pY, pCb, pCr, target.pPlane[0], target.lStride[0], W, H);
      FlipRows(target.pPlane[0], target.lStride[0], size_t(W) * 3, H);
      return S_OK;
    case PICTURE_RGB16:
      ConvertYV12ToRGB565(pY, pCb, pCr, target.pPlane[0], target.lStride[0], W, H);
      FlipRows(target.pPlane[0], target.lStride[0], size_t(W) * 2, H);
      return S_OK;
  }
  return E_INVALIDARG;
}
