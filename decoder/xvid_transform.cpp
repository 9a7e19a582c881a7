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

  hr = ConvertPicture(pOutput, pOut->GetSize(), pOut);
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

// Guarded section A: engine start, media change, the group's decode and
// the engine's planes of this sample's picture.
HRESULT CXvidDecoder::DecodeSection(IMediaSample *pOut) {
  if (FAILED(StartEngine())) return E_FAIL;
  FollowMediaChange(pOut);
  if (m_nPictureIndex == 0) {
    LONG nCount = 0;
    if (FAILED(DecodeGroup(&nCount))) return E_FAIL;
    m_nGroupPictures = nCount;
  }
  return CurrentPicture(&m_Picture) ? S_OK : E_FAIL;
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

HRESULT CXvidDecoder::ConvertPicture(BYTE *pOutput, LONG cbOutput, IMediaSample *pOut) {
  const GUID &subtype = m_mtOut.subtype;
  OutputGeometry geometry = {0, false};
  PictureLayout layout;
  const char *pTrace = nullptr;
  if (subtype == MEDIASUBTYPE_YV12) {
    layout.format = PictureLayout::YV12;
    pTrace = " YV12 directly .... ";
  } else if (subtype == MEDIASUBTYPE_UYVY) {
    layout.format = PictureLayout::UYVY;
    pTrace = " YV12 -> UYVY .... ";
  } else if (subtype == MEDIASUBTYPE_RGB24) {
    layout.format = PictureLayout::RGB24;
    pTrace = " YV12 -> RGB24 .... ";
  } else if (subtype == MEDIASUBTYPE_RGB32) {
    layout.format = PictureLayout::RGB32;
    pTrace = " YV12 -> RGB32";
  } else if (subtype == MEDIASUBTYPE_RGB565) {
    layout.format = PictureLayout::RGB565;
    pTrace = ">> YV12 -> RGB565 .... ";
  }
  if (!pTrace || !ReadOutputGeometry(m_mtOut, &geometry)) {
    OutputTraceString(" return E_FAIL .... ");
    return E_FAIL;
  }
  OutputTraceString(pTrace);
  layout.lStride = geometry.lStride;
  layout.bTopDown = geometry.bTopDown;
  m_Writer.SetGeometry(m_nPictureWidth, m_nPictureHeight, IsFieldMode());
  const LONG lPath = m_lColourPath.load(std::memory_order_relaxed);
  if (lPath == URVO_COLOUR_DEFAULT)
    m_Writer.ClearColourPath();
  else
    m_Writer.SetColourPath(ColourPath(lPath));

  // YV12 and UYVY rows follow S, which a media change can widen past the
  // negotiated buffer; RGB rows are the picture's own and hold exactly its
  // H rows (counted with the aligned height, the rows below the picture
  // would reach the receiver unwritten). A picture that does not fit is
  // not delivered as if it were there.
  LONG cbData = 0;
  HRESULT hr;
  if (layout.format == PictureLayout::RGB32) {
    hr = ConvertRGB32(layout, pOutput, cbOutput, &cbData);
  } else {
    hr = m_Writer.Write(m_Picture, layout, pOutput, cbOutput, &cbData);
  }
  const bool bRows = layout.format == PictureLayout::YV12 || layout.format == PictureLayout::UYVY;
  if (hr == S_FALSE || (hr == E_FAIL && bRows)) OutputDebugStringA(kOutputTooSmall);
  if (hr != S_OK) return FAILED(hr) ? E_FAIL : hr;
  pOut->SetActualDataLength(cbData);
  return S_OK;
}

// Guarded section B: the RGB32 conversion.
HRESULT CXvidDecoder::ConvertRGB32(const PictureLayout &layout, BYTE *pOutput, LONG cbOutput, LONG *pcbData) {
  int nFault = 0;
  const HRESULT hr = RunGuarded([&] { return m_Writer.Write(m_Picture, layout, pOutput, cbOutput, pcbData); },
                                &nFault);
  if (nFault == 0) return hr;
  m_Statistics.llFaultsCaught.fetch_add(1, std::memory_order_relaxed);
  OutputTraceString("!!!!!!!!!!convert EXCEPTION_EXECUTE_HANDLER!!!!!!!!!!!");
  MessageBoxA(nullptr, "convert excption", "error", MB_OKCANCEL);
  return E_FAIL;
}
