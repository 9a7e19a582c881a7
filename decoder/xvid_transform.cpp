// CXvidDecoder::Transform: one input sample becomes one picture in the
// output format that m_mtOut names.
//
// Engine calls and the RGB32 conversion run under the processor-fault
// guard. A guarded section is left by a long jump when it faults, so
// nothing inside one owns memory on its own stack: the media type handed
// out by a sample is freed before the section goes on to decode.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "colour/colour.h"
#include "decoder/xvid_decoder.h"
#include "framework/debug.h"
#include "framework/faultguard.h"

namespace {

// Written where a picture would not fit the output sample.
const char kOutputTooSmall[] = "VDecoder : output sample too small for the picture !";

// The output's row length and direction, from a VIDEOINFOHEADER block.
struct OutputGeometry {
  LONG lStride;  // |biWidth|, in pixels
  bool bTopDown;
};

bool ReadOutputGeometry(const AM_MEDIA_TYPE &mt, OutputGeometry *pGeometry) {
  if (mt.formattype != FORMAT_VideoInfo || !mt.pbFormat || mt.cbFormat < sizeof(VIDEOINFOHEADER)) return false;
  const BYTE *pBmi = mt.pbFormat + offsetof(VIDEOINFOHEADER, bmiHeader);
  const LONG lWidth = LONG(LoadLE32(pBmi + offsetof(BITMAPINFOHEADER, biWidth)));
  const LONG lHeight = LONG(LoadLE32(pBmi + offsetof(BITMAPINFOHEADER, biHeight)));
  // The most negative width has no magnitude in 32 bits.
  if (lWidth == INT32_MIN) return false;
  pGeometry->lStride = std::abs(lWidth);
  pGeometry->bTopDown = lHeight < 0;
  return true;
}

// Frame row 2r is field row r; row 2r + 1 averages field rows r and r + 1,
// rounding up. The last odd row has no field row below it inside the
// plane, so it repeats the field's last row.
void DoublePlane(const BYTE *pField, BYTE *pFrame, size_t cbRow, size_t nFieldRows) {
  for (size_t r = 0; r < nFieldRows; ++r) {
    const BYTE *pRow = pField + r * cbRow;
    BYTE *pEven = pFrame + 2 * r * cbRow;
    BYTE *pOdd = pEven + cbRow;
    std::memcpy(pEven, pRow, cbRow);
    if (r + 1 < nFieldRows) {
      const BYTE *pNext = pRow + cbRow;
      for (size_t i = 0; i < cbRow; ++i) pOdd[i] = BYTE((unsigned(pRow[i]) + pNext[i] + 1) >> 1);
    } else {
      std::memcpy(pOdd, pRow, cbRow);
    }
  }
}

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

HRESULT CXvidDecoder::Transform(IMediaSample *pIn, IMediaSample *pOut) {
  if (!pIn || !pOut) return E_POINTER;
  if (m_wStreamType == STREAM_AUDIO) {
    // Nothing is read or decoded, but the sample goes downstream with
    // the length it was prepared with: those bytes are zeros, not
    // whatever the allocator's buffer held before.
    BYTE *pOutput = nullptr;
    if (SUCCEEDED(pOut->GetPointer(&pOutput)) && pOutput) {
      const LONG cbFill = std::min(pOut->GetActualDataLength(), pOut->GetSize());
      if (cbFill > 0) std::memset(pOutput, 0, size_t(cbFill));
    }
    return S_OK;
  }
  if (FAILED(ReadSampleHeader(pIn))) return E_FAIL;

  const bool bFirst = m_nPictureIndex == 0;
  if (bFirst) m_nGroupPictures = 0;
  int nFault = 0;
  HRESULT hr = RunGuarded([this, pOut] { return DecodeSection(pOut); }, &nFault);
  if (bFirst) CountGroup(hr, nFault);
  if (nFault != 0) {
    m_Statistics.llFaultsCaught.fetch_add(1, std::memory_order_relaxed);
    OutputTraceString("!!!!!!!!!!Dec EXCEPTION_EXECUTE_HANDLER!!!!!!!!!!!");
    ReleaseFaultedEngine();
    return E_FAIL;
  }
  if (FAILED(hr)) return E_FAIL;

  BYTE *pOutput = nullptr;
  if (FAILED(pOut->GetPointer(&pOutput)) || !pOutput) return E_FAIL;
  SetOutputBuffer(pOutput);

  const BYTE *pSource = CurrentPicture();
  if (!pSource) return E_FAIL;
  if (IsFieldMode()) {
    if (FAILED(DoubleLines(pSource))) return E_FAIL;
    pSource = m_pFrame;
  }

  hr = ConvertPicture(pSource, pOutput, pOut->GetSize(), pOut);
  if (hr != S_OK) return hr;

  pOut->SetDiscontinuity(FALSE);
  pOut->SetPreroll(FALSE);
  pOut->SetSyncPoint(TRUE);
  m_Statistics.llPicturesDelivered.fetch_add(1, std::memory_order_relaxed);
  if (m_nPictureIndex >= m_nGroupPictures) m_Statistics.llPicturesUndecoded.fetch_add(1, std::memory_order_relaxed);

  REFERENCE_TIME rtStart = 0, rtStop = 0;
  if (pIn->GetTime(&rtStart, &rtStop) == S_OK) pOut->SetTime(&rtStart, &rtStop);
  LONGLONG llStart = 0, llStop = 0;
  if (pIn->GetMediaTime(&llStart, &llStop) == S_OK) pOut->SetMediaTime(&llStart, &llStop);
  return S_OK;
}

// Guarded section A: engine start, media change and the group's decode.
HRESULT CXvidDecoder::DecodeSection(IMediaSample *pOut) {
  if (FAILED(StartEngine())) return E_FAIL;
  FollowMediaChange(pOut);
  if (m_nPictureIndex == 0) {
    LONG nCount = 0;
    if (FAILED(DecodeGroup(&nCount))) return E_FAIL;
    if (m_nPictureHeight != m_nAlignedHeight) CompactPictures(nCount);
    m_nGroupPictures = nCount;
  }
  return S_OK;
}

void CXvidDecoder::CountGroup(HRESULT hr, int nFault) {
  constexpr auto relaxed = std::memory_order_relaxed;
  if (nFault == 0 && SUCCEEDED(hr) && m_nGroupPictures > 0) {
    m_Statistics.llGroupsDecoded.fetch_add(1, relaxed);
    m_Statistics.llPicturesDecoded.fetch_add(m_nGroupPictures, relaxed);
  } else {
    // Also a group no engine decodes: nothing of it was decoded.
    m_nGroupPictures = 0;
    m_Statistics.llGroupsFailed.fetch_add(1, relaxed);
  }
}

// A fault may have left the engine half way through a picture, with its
// state inconsistent: the next group starts with a new instance. Its
// release runs guarded too; if that faults as well, the instance is
// dropped without another call into it.
void CXvidDecoder::ReleaseFaultedEngine() {
  int nFault = 0;
  RunGuarded(
      [this] {
        ReleaseEngine();
        return S_OK;
      },
      &nFault);
  if (nFault == 0) return;
  m_Statistics.llFaultsCaught.fetch_add(1, std::memory_order_relaxed);
  AbandonEngine();
}

// Downstream may attach a new type to an output sample; it governs the
// conversion of that very sample. The filter's sizes and the output pin's
// type stay as they are.
void CXvidDecoder::FollowMediaChange(IMediaSample *pOut) {
  AM_MEDIA_TYPE *pmt = nullptr;
  if (pOut->GetMediaType(&pmt) != S_OK || !pmt) return;
  OutputTraceString(" +++++++++Detect Meida Change !!!!#######################################");
  OutputGeometry geometry;
  if (pmt->subtype == MEDIASUBTYPE_Urvo_Null || ReadOutputGeometry(*pmt, &geometry)) {
    m_mtOut = *pmt;
  } else {
    // Without a VIDEOINFOHEADER the picture could not be laid out; the
    // current type stays.
    OutputDebugStringA("VDecoder : media change without a video format ignored");
  }
  DeleteMediaType(pmt);
}

HRESULT CXvidDecoder::ConvertPicture(const BYTE *pSource, BYTE *pOutput, LONG cbOutput, IMediaSample *pOut) {
  const GUID &subtype = m_mtOut.subtype;
  OutputGeometry geometry = {0, false};
  const bool bPicture = subtype == MEDIASUBTYPE_YV12 || subtype == MEDIASUBTYPE_UYVY ||
                        subtype == MEDIASUBTYPE_RGB24 || subtype == MEDIASUBTYPE_RGB32 ||
                        subtype == MEDIASUBTYPE_RGB565;
  if (!bPicture || !ReadOutputGeometry(m_mtOut, &geometry)) {
    OutputTraceString(" return E_FAIL .... ");
    return E_FAIL;
  }

  const LONG W = m_nPictureWidth, H = m_nPictureHeight, S = geometry.lStride;
  const DWORD cbLuma = DWORD(W) * DWORD(H);
  const BYTE *pY = pSource;
  const BYTE *pCr = pY + cbLuma;
  const BYTE *pCb = pCr + cbLuma / 4;
  const int64_t cbAvailable = cbOutput;

  if (subtype == MEDIASUBTYPE_YV12) {
    OutputTraceString(" YV12 directly .... ");
    const int64_t cbNeeded = int64_t(H) * S * 3 / 2;
    if (cbNeeded > cbAvailable) {
      OutputDebugStringA(kOutputTooSmall);
      return E_FAIL;
    }
    // Rows longer than the picture's, or an odd stride that leaves a
    // gap at the end, hold bytes no picture row covers: black.
    if (S != W || (S & 1)) FillBlackYV12(pOutput, size_t(cbNeeded), DWORD(H) * DWORD(S));
    CopyYV12Picture(pSource, pOutput, S, W, H);
    pOut->SetActualDataLength(LONG(cbNeeded));
    return S_OK;
  }

  if (subtype == MEDIASUBTYPE_UYVY) {
    OutputTraceString(" YV12 -> UYVY .... ");
    const int64_t cbNeeded = int64_t(H) * S * 2;
    if (cbNeeded > cbAvailable) {
      OutputDebugStringA(kOutputTooSmall);
      return E_FAIL;
    }
    if (S >= W) {
      // Rows as wide as the picture or wider take the picture's rows at
      // their own stride, as a copy out of a packed conversion would put
      // them, without the extra picture-sized buffer and copy.
      ConvertYV12ToUYVY(pY, pCb, pCr, pOutput, S * 2, W / 2, H);
      if (S > W) FillBlackUYVYTails(pOutput, W, S, H);
    } else {
      BYTE *pTemp = new (std::nothrow) BYTE[m_cbUYVY];
      if (!pTemp) return E_FAIL;
      ConvertYV12ToUYVY(pY, pCb, pCr, pTemp, W * 2, W / 2, H);
      // A narrower output keeps the left part of each row.
      const size_t cbRow = size_t(std::min(W, S)) * 2;
      for (LONG i = 0; i < H; ++i)
        std::memcpy(pOutput + size_t(i) * size_t(S) * 2, pTemp + size_t(i) * size_t(W) * 2, cbRow);
      delete[] pTemp;
    }
    pOut->SetActualDataLength(LONG(cbNeeded));
    return S_OK;
  }

  // The RGB outputs are W pixels wide whatever S says, and hold exactly
  // the picture's H rows: counted with the aligned height, the rows below
  // the picture would reach the receiver unwritten. A buffer that cannot
  // hold the picture is not delivered as if it held one.
  LONG cbPixel;
  if (subtype == MEDIASUBTYPE_RGB24) {
    OutputTraceString(" YV12 -> RGB24 .... ");
    cbPixel = 3;
  } else if (subtype == MEDIASUBTYPE_RGB32) {
    OutputTraceString(" YV12 -> RGB32");
    cbPixel = 4;
  } else {
    OutputTraceString(">> YV12 -> RGB565 .... ");
    cbPixel = 2;
  }
  const DWORD cbPicture = DWORD(W) * DWORD(H) * DWORD(cbPixel);
  if (int64_t(cbPicture) > cbAvailable) {
    OutputDebugStringA(kOutputTooSmall);
    return S_FALSE;
  }
  if (subtype == MEDIASUBTYPE_RGB24) {
    ConvertYV12ToRGB24(pY, pCb, pCr, pOutput, W * 3, W, H);
  } else if (subtype == MEDIASUBTYPE_RGB32) {
    HRESULT hr = ConvertRGB32(pY, pCb, pCr, pOutput);
    if (FAILED(hr)) return hr;
  } else {
    ConvertYV12ToRGB565(pY, pCb, pCr, pOutput, W * 2, W, H);
  }
  if (geometry.bTopDown && FAILED(FlipRows(pOutput, cbPixel))) return E_FAIL;
  pOut->SetActualDataLength(LONG(cbPicture));
  return S_OK;
}

// Guarded section B.
HRESULT CXvidDecoder::ConvertRGB32(const BYTE *pY, const BYTE *pCb, const BYTE *pCr, BYTE *pOutput) {
  const LONG W = m_nPictureWidth, H = m_nPictureHeight;
  int nFault = 0;
  RunGuarded(
      [=] {
        ConvertYV12ToRGB32(pY, pCb, pCr, pOutput, W * 4, W, H);
        return S_OK;
      },
      &nFault);
  if (nFault == 0) return S_OK;
  m_Statistics.llFaultsCaught.fetch_add(1, std::memory_order_relaxed);
  OutputTraceString("!!!!!!!!!!convert EXCEPTION_EXECUTE_HANDLER!!!!!!!!!!!");
  MessageBoxA(nullptr, "convert excption", "error", MB_OKCANCEL);
  return E_FAIL;
}

// The converters write bottom-up; a negative biHeight asks for row 0 to be
// the top picture row.
HRESULT CXvidDecoder::FlipRows(BYTE *pOutput, LONG cbPixel) {
  const LONG H = m_nPictureHeight;
  const size_t cbRow = size_t(m_nPictureWidth) * size_t(cbPixel);
  if (H < 2 || cbRow == 0) return S_OK;
  if (m_cbRowBuffer < cbRow) {
    delete[] m_pRowBuffer;
    m_cbRowBuffer = 0;
    m_pRowBuffer = new (std::nothrow) BYTE[cbRow];
    if (!m_pRowBuffer) return E_OUTOFMEMORY;
    m_cbRowBuffer = DWORD(cbRow);
  }
  for (LONG i = 0; i < H / 2; ++i) {
    BYTE *pTop = pOutput + size_t(i) * cbRow;
    BYTE *pBottom = pOutput + size_t(H - 1 - i) * cbRow;
    std::memcpy(m_pRowBuffer, pTop, cbRow);
    std::memcpy(pTop, pBottom, cbRow);
    std::memcpy(pBottom, m_pRowBuffer, cbRow);
  }
  return S_OK;
}

HRESULT CXvidDecoder::DoubleLines(const BYTE *pField) {
  if (!pField) return E_POINTER;
  const size_t W = size_t(m_nPictureWidth);
  // The field holds half the picture's real rows; the frame is laid out as
  // the converters read a whole picture, W x H with its chroma planes.
  const size_t H = size_t(m_nPictureHeight), F = H / 2;
  if (!m_pFrame) {
    m_pFrame = new (std::nothrow) BYTE[DWORD(m_nAlignedHeight) * DWORD(W) * 3 / 2];
    if (!m_pFrame) return E_OUTOFMEMORY;
  }
  const BYTE *pFieldCr = pField + W * F;
  const BYTE *pFieldCb = pFieldCr + (W / 2) * (F / 2);
  BYTE *pFrameCr = m_pFrame + W * H;
  BYTE *pFrameCb = pFrameCr + (W / 2) * F;
  DoublePlane(pField, m_pFrame, W, F);
  DoublePlane(pFieldCr, pFrameCr, W / 2, F / 2);
  DoublePlane(pFieldCb, pFrameCb, W / 2, F / 2);
  return S_OK;
}
