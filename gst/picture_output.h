// The decoder's transform path without the filter: the engine adapter
// decodes each splitter video sample's group once, the sample's own
// picture is taken out of the picture buffer, fields are line-doubled by
// the decoder's picture writer, and the picture is written in one of the output layouts with the
// project's conversions. No fault guard is installed: a host process
// keeps its own signal handling.
#pragma once

#include <vector>

#include "decoder/engine_adapter.h"
#include "decoder/picture_writer.h"

enum PictureFormat {
  PICTURE_I420,   // planes Y, U, V
  PICTURE_YV12,   // planes Y, V, U
  PICTURE_UYVY,
  PICTURE_BGRX,   // the decoder's RGB32, rows top-down
  PICTURE_BGR,    // RGB24, rows top-down
  PICTURE_RGB16,  // RGB565, rows top-down
};

// Where a picture goes: up to three planes with their row strides in bytes.
struct PictureTarget {
  BYTE *pPlane[3] = {};
  LONG lStride[3] = {};
};

class CPictureDecoder : public CEngineAdapter {
 public:
  explicit CPictureDecoder(const EngineTable *pEngines = &RealEngines()) : CEngineAdapter(pEngines) {}

  // The stream header as the demultiplexer read it; E_UNEXPECTED for a
  // picture size the decoder refuses.
  HRESULT SetStream(const StreamFileHeader &header);
  LONG Width() const { return m_nPictureWidth; }
  LONG Height() const { return m_nPictureHeight; }

  // One splitter video sample: decodes its group when it is the group's
  // first picture, then points *ppPicture at its packed YV12 picture
  // (fields already doubled). E_FAIL when the sample or its group cannot
  // be decoded.
  HRESULT DecodeSample(const BYTE *pSample, LONG cbSample, const BYTE **ppPicture);

  // Writes a packed YV12 picture of Width() x Height().
  HRESULT WritePicture(const BYTE *pPicture, PictureFormat format, const PictureTarget &target);

 private:
  CPictureWriter m_Writer;     // doubles a field into its frame
  std::vector<BYTE> m_Packed;  // the adapter's planes of the sample's picture, packed
};

// The decoder's line doubling of one packed plane (decoder/picture_writer.h).
inline void DoubleFieldPlane(const BYTE *pField, BYTE *pFrame, size_t cbRow, size_t nFieldRows) {
  DoubleFieldPlane(pField, std::ptrdiff_t(cbRow), pFrame, std::ptrdiff_t(cbRow), cbRow, nFieldRows);
}
