// One decoded picture into an output buffer in one of the decoder's five
// layouts: the line doubling of fields, the conversion on a colour path,
// the row order of top-down RGB, and black in the bytes of rows wider than the
// picture. The filter's transform path writes every picture through it,
// and so can a host that is not the filter (the GStreamer element): it
// installs no fault guard, writes no debug output and knows no media
// types.
//
// Picture geometry: W x H as displayed. A field source holds H / 2 rows
// and is line-doubled: frame row 2r is field row r, row 2r + 1 the
// rounded-up average of field rows r and r + 1, and the last row repeats
// the field's last row (it has none below it inside the plane).
#pragma once

#include <cstddef>
#include <cstdint>

#include "colour/colour.h"
#include "framework/wintypes.h"

struct PictureLayout {
  enum Format { YV12, UYVY, RGB32, RGB24, RGB565 };
  Format format = YV12;
  // YV12 and UYVY: the output row length in pixels, the luma stride in
  // bytes for YV12 (chroma at half of it) and half the row stride in bytes
  // for UYVY. RGB rows are always W pixels long and W pixels apart.
  LONG lStride = 0;
  // RGB: row 0 is the top picture row (the converters write bottom-up).
  bool bTopDown = false;
};

// One plane of a field line-doubled into a frame plane of twice its rows,
// by the rule above; cbRow bytes of each row.
void DoubleFieldPlane(const BYTE *pField, std::ptrdiff_t fieldStride, BYTE *pFrame, std::ptrdiff_t frameStride,
                      size_t cbRow, size_t nFieldRows);

class CPictureWriter {
 public:
  CPictureWriter() = default;
  ~CPictureWriter();
  CPictureWriter(const CPictureWriter &) = delete;
  CPictureWriter &operator=(const CPictureWriter &) = delete;

  // Buffers sized for another geometry are let go.
  void SetGeometry(LONG lWidth, LONG lHeight, bool bField);
  // The colour path this writer converts on; without one, the process's.
  void SetColourPath(ColourPath path);
  void ClearColourPath();
  bool HasColourPath() const { return m_bPathSet; }
  ColourPath GetColourPath() const;

  // Bytes the picture takes in the layout: (H x S x 3) / 2 for YV12,
  // H x S x 2 for UYVY, W x H x bytes per pixel for RGB.
  int64_t DataLength(const PictureLayout &layout) const;

  // Writes the picture. S_OK with *pcbData its length; S_FALSE when an RGB
  // output cannot hold the picture and E_FAIL when a YV12 or UYVY output
  // cannot (nothing is written then); E_OUTOFMEMORY when the frame for a
  // field cannot be had; E_UNEXPECTED before any geometry.
  HRESULT Write(const Yv12Planes &source, const PictureLayout &layout, BYTE *pOutput, LONG cbOutput,
                LONG *pcbData);

  // The whole W x H picture as planes, for a host that lays it out
  // itself: a field line-doubled into the writer's frame (valid until the
  // next call), any other picture as it is.
  HRESULT FullPicture(const Yv12Planes &source, Yv12Planes *pPicture);

 private:
  HRESULT DoubleField(const Yv12Planes &field, Yv12Planes *pFrame);
  HRESULT WriteUYVY(const Yv12Planes &source, LONG lStride, BYTE *pOutput);

  LONG m_nWidth = 0, m_nHeight = 0;
  bool m_bField = false;
  bool m_bPathSet = false;
  ColourPath m_Path = ColourPath::Reference;
  BYTE *m_pFrame = nullptr;   // the line-doubled picture, packed
  BYTE *m_pPacked = nullptr;  // a whole UYVY picture at its own width
};
