#include "decoder/picture_writer.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Black in YV12: luma 16, both chroma planes 128. The luma plane is the
// first cbLuma bytes of the cb delivered.
void FillBlackYV12(BYTE *p, size_t cb, size_t cbLuma) {
  std::memset(p, 16, std::min(cb, cbLuma));
  if (cb > cbLuma) std::memset(p + cbLuma, 128, cb - cbLuma);
}

// Black UYVY pixel pairs in each row beyond the picture's W pixels.
void FillBlackUYVYTails(BYTE *p, LONG W, LONG S, LONG H) {
  const size_t cbRow = size_t(S) * 2, cbPicture = size_t(W) * 2;
  for (LONG r = 0; r < H; ++r) {
    BYTE *tail = p + size_t(r) * cbRow + cbPicture;
    for (size_t i = 0; i + cbPicture < cbRow; i += 2) {
      tail[i] = 128;
      tail[i + 1] = 16;
    }
  }
}

}  // namespace

// Frame row 2r is field row r; row 2r + 1 averages field rows r and r + 1,
// rounding up. The last odd row has no field row below it inside the
// plane, so it repeats the field's last row.
void DoubleFieldPlane(const BYTE *pField, std::ptrdiff_t fieldStride, BYTE *pFrame, std::ptrdiff_t frameStride,
                      size_t cbRow, size_t nFieldRows) {
  for (size_t r = 0; r < nFieldRows; ++r) {
    const BYTE *pRow = pField + std::ptrdiff_t(r) * fieldStride;
    BYTE *pEven = pFrame + std::ptrdiff_t(2 * r) * frameStride;
    BYTE *pOdd = pEven + frameStride;
    std::memcpy(pEven, pRow, cbRow);
    if (r + 1 < nFieldRows) {
      const BYTE *pNext = pRow + fieldStride;
      for (size_t i = 0; i < cbRow; ++i) pOdd[i] = BYTE((unsigned(pRow[i]) + pNext[i] + 1) >> 1);
    } else {
      std::memcpy(pOdd, pRow, cbRow);
    }
  }
}


CPictureWriter::~CPictureWriter() {
  delete[] m_pFrame;
  delete[] m_pPacked;
}

void CPictureWriter::SetGeometry(LONG lWidth, LONG lHeight, bool bField) {
  if (lWidth == m_nWidth && lHeight == m_nHeight && bField == m_bField) return;
  delete[] m_pFrame;
  delete[] m_pPacked;
  m_pFrame = m_pPacked = nullptr;
  m_nWidth = lWidth > 0 ? lWidth : 0;
  m_nHeight = lHeight > 0 ? lHeight : 0;
  m_bField = bField;
}

void CPictureWriter::SetColourPath(ColourPath path) {
  m_Path = path;
  m_bPathSet = true;
}

void CPictureWriter::ClearColourPath() { m_bPathSet = false; }

ColourPath CPictureWriter::GetColourPath() const { return m_bPathSet ? m_Path : ::GetColourPath(); }

int64_t CPictureWriter::DataLength(const PictureLayout &layout) const {
  const int64_t W = m_nWidth, H = m_nHeight, S = layout.lStride;
  switch (layout.format) {
    case PictureLayout::YV12:
      return H * S * 3 / 2;
    case PictureLayout::UYVY:
      return H * S * 2;
    case PictureLayout::RGB32:
      return W * H * 4;
    case PictureLayout::RGB24:
      return W * H * 3;
    case PictureLayout::RGB565:
      return W * H * 2;
  }
  return 0;
}

HRESULT CPictureWriter::DoubleField(const Yv12Planes &field, Yv12Planes *pFrame) {
  const size_t W = size_t(m_nWidth), H = size_t(m_nHeight), F = H / 2;
  if (!m_pFrame) {
    m_pFrame = new (std::nothrow) BYTE[W * H * 3 / 2];
    if (!m_pFrame) return E_OUTOFMEMORY;
  }
  // The frame is laid out as a packed picture of W x H.
  *pFrame = PackedYv12Planes(m_pFrame, m_nWidth, m_nHeight);
  const std::ptrdiff_t cw = std::ptrdiff_t(W / 2);
  DoubleFieldPlane(field.luma, field.lumaStride, m_pFrame, std::ptrdiff_t(W), W, F);
  DoubleFieldPlane(field.cr, field.crStride, const_cast<BYTE *>(pFrame->cr), cw, W / 2, F / 2);
  DoubleFieldPlane(field.cb, field.cbStride, const_cast<BYTE *>(pFrame->cb), cw, W / 2, F / 2);
  return S_OK;
}

HRESULT CPictureWriter::FullPicture(const Yv12Planes &source, Yv12Planes *pPicture) {
  if (m_nWidth <= 0 || m_nHeight <= 0) return E_UNEXPECTED;
  if (!pPicture) return E_POINTER;
  if (!m_bField) {
    *pPicture = source;
    return S_OK;
  }
  return DoubleField(source, pPicture);
}

HRESULT CPictureWriter::Write(const Yv12Planes &source, const PictureLayout &layout, BYTE *pOutput, LONG cbOutput,
                              LONG *pcbData) {
  if (m_nWidth <= 0 || m_nHeight <= 0) return E_UNEXPECTED;
  if (!pOutput || !pcbData) return E_POINTER;
  const LONG W = m_nWidth, H = m_nHeight, S = layout.lStride;
  const int64_t cbNeeded = DataLength(layout);
  const bool bRgb = layout.format != PictureLayout::YV12 && layout.format != PictureLayout::UYVY;
  if (cbNeeded > cbOutput || (!bRgb && S < 1)) return bRgb ? S_FALSE : E_FAIL;
  const ColourPath path = GetColourPath();

  Yv12Planes picture = source;
  if (m_bField) {
    if (layout.format == PictureLayout::YV12 && S >= W && S % 2 == 0) {
      // Doubled straight into the output: the only copy this picture gets.
      if (S != W) FillBlackYV12(pOutput, size_t(cbNeeded), size_t(H) * size_t(S));
      const size_t F = size_t(H) / 2;
      BYTE *pCr = pOutput + size_t(H) * size_t(S);
      BYTE *pCb = pCr + size_t(S / 2) * (F);
      DoubleFieldPlane(source.luma, source.lumaStride, pOutput, S, size_t(W), F);
      DoubleFieldPlane(source.cr, source.crStride, pCr, S / 2, size_t(W) / 2, F / 2);
      DoubleFieldPlane(source.cb, source.cbStride, pCb, S / 2, size_t(W) / 2, F / 2);
      *pcbData = LONG(cbNeeded);
      return S_OK;
    }
    const HRESULT hr = DoubleField(source, &picture);
    if (FAILED(hr)) return hr;
  }

  switch (layout.format) {
    case PictureLayout::YV12:
      // Rows longer than the picture's, or an odd stride that leaves a
      // gap at the end, hold bytes no picture row covers: black.
      if (S != W || (S & 1)) FillBlackYV12(pOutput, size_t(cbNeeded), size_t(H) * size_t(S));
      CopyYV12Planes(picture, pOutput, S, W, H);
      break;
    case PictureLayout::UYVY: {
      const HRESULT hr = WriteUYVY(picture, S, pOutput);
      if (FAILED(hr)) return hr;
      break;
    }
    default: {
      // The converters write bottom-up; a top-down picture is the same
      // rows written from the last row up, at a negative stride, rather
      // than converted and flipped afterwards (a second pass over every
      // byte).
      const LONG cbPixel = layout.format == PictureLayout::RGB32 ? 4 : layout.format == PictureLayout::RGB24 ? 3 : 2;
      const LONG cbRow = W * cbPixel;
      BYTE *pFirst = layout.bTopDown ? pOutput + size_t(H - 1) * size_t(cbRow) : pOutput;
      const LONG lStride = layout.bTopDown ? -cbRow : cbRow;
      if (layout.format == PictureLayout::RGB32)
        ConvertYV12ToRGB32(picture, pFirst, lStride, W, H, path);
      else if (layout.format == PictureLayout::RGB24)
        ConvertYV12ToRGB24(picture, pFirst, lStride, W, H, path);
      else
        ConvertYV12ToRGB565(picture, pFirst, lStride, W, H, path);
      break;
    }
  }
  *pcbData = LONG(cbNeeded);
  return S_OK;
}

HRESULT CPictureWriter::WriteUYVY(const Yv12Planes &source, LONG S, BYTE *pOutput) {
  const LONG W = m_nWidth, H = m_nHeight;
  const ColourPath path = GetColourPath();
  if (S >= W) {
    // Rows as wide as the picture or wider take the picture's rows at
    // their own stride; the rest of each row is black.
    ConvertYV12ToUYVY(source, pOutput, S * 2, W / 2, H, path);
    if (S > W) FillBlackUYVYTails(pOutput, W, S, H);
    return S_OK;
  }
  if (S % 2 == 0) {
    // A narrower output keeps the left part of each row: its pixel pairs.
    ConvertYV12ToUYVY(source, pOutput, S * 2, S / 2, H, path);
    return S_OK;
  }
  // An odd width ends inside a pixel pair: whole rows converted aside,
  // then their first S x 2 bytes.
  if (!m_pPacked) {
    m_pPacked = new (std::nothrow) BYTE[size_t(W) * size_t(H) * 2];
    if (!m_pPacked) return E_OUTOFMEMORY;
  }
  ConvertYV12ToUYVY(source, m_pPacked, W * 2, W / 2, H, path);
  for (LONG i = 0; i < H; ++i)
    std::memcpy(pOutput + size_t(i) * size_t(S) * 2, m_pPacked + size_t(i) * size_t(W) * 2, size_t(S) * 2);
  return S_OK;
}
