#include "decoder/engine_adapter.h"

#include <array>
#include <cstring>
#include <new>

#include "demux/format.h"
#include "framework/debug.h"

namespace {

// Written when starting, decoding and releasing without an engine.
const char kUnknownStreamType[] = "VDecoder : Unknow StreamType !";

// A group counts its packets in 8 bits; a sample announcing more pictures
// is damaged.
constexpr DWORD kMaxGroupPictures = 255;

const EngineTable g_RealEngines = {
    PvInitVideoDecoder,    PvSetQuantValue,         PvExpandVideoGroup,  PvReleaseVideoDecoder,
    H264GetDecoderMemSize, H264InitVideoDecoder,    H264ExpandVideoGroup, H264ReleaseVideoDecoder,
    MsInitVideoDecoder,    MsSetQuantValue,         MsExpandVideoGroup,  MsReleaseVideoDecoder,
    PvDecodeVideoGroup,    PvGetPicture,            H264DecodeVideoGroup, H264GetPicture,
};

// One black row as wide as any picture: a picture no engine gave repeats
// it, with nothing picture-sized behind it.
template <BYTE kValue>
constexpr std::array<BYTE, MAX_PICTURE_DIMENSION> FilledRow() {
  std::array<BYTE, MAX_PICTURE_DIMENSION> row{};
  row.fill(kValue);
  return row;
}
constexpr auto kBlackLumaRow = FilledRow<16>();
constexpr auto kBlackChromaRow = FilledRow<128>();

}  // namespace

const EngineTable &RealEngines() { return g_RealEngines; }

CEngineAdapter::CEngineAdapter(const EngineTable *pEngines)
    : m_pEngines(pEngines ? pEngines : &g_RealEngines) {}

CEngineAdapter::~CEngineAdapter() {
  ReleaseEngine();
  FreeEngineMemory();
  FreePictures();
}

bool CEngineAdapter::IsFieldMode() const { return ::IsFieldMode(m_Header); }

LONG CEngineAdapter::DecodeHeight() const {
  return LONG(DWORD(m_nAlignedHeight) >> (IsFieldMode() ? 1 : 0));
}

LONG CEngineAdapter::PictureRows() const { return IsFieldMode() ? m_nPictureHeight / 2 : m_nPictureHeight; }

PFN_DECODE_VIDEO_GROUP CEngineAdapter::DecodeCall() const {
  if (m_nDecoderType == DECODER_MP4) return m_pEngines->pfnPvDecodeVideoGroup;
  if (m_nDecoderType == DECODER_H264) return m_pEngines->pfnH264DecodeVideoGroup;
  return nullptr;
}

PFN_GET_PICTURE CEngineAdapter::PictureCall() const {
  if (m_nDecoderType == DECODER_MP4) return m_pEngines->pfnPvGetPicture;
  if (m_nDecoderType == DECODER_H264) return m_pEngines->pfnH264GetPicture;
  return nullptr;
}

bool CEngineAdapter::KeepsPictures() const { return DecodeCall() && PictureCall(); }

bool CEngineAdapter::CurrentPicture(Yv12Planes *pPicture) {
  if (!pPicture || m_cbPicture == 0 || m_nPictureIndex < 0) return false;
  if (!KeepsPictures()) {
    // Packed in the picture buffer at the decode height, as the engine
    // wrote them.
    if (!m_pPictures || m_nPictureIndex >= m_nPictureCapacity) return false;
    const size_t cbLuma = size_t(m_nPictureWidth) * size_t(DecodeHeight());
    const BYTE *pPicture0 = m_pPictures + size_t(m_nPictureIndex) * (cbLuma * 3 / 2);
    const std::ptrdiff_t w = m_nPictureWidth;
    *pPicture = Yv12Planes{pPicture0, pPicture0 + cbLuma + cbLuma / 4, pPicture0 + cbLuma, w, w / 2, w / 2};
    return true;
  }
  EnginePicture kept = {};
  if (m_hDecoder &&
      PictureCall()(m_hDecoder, DWORD(m_nPictureIndex), DWORD(PictureRows()), &kept) == 1) {
    *pPicture = Yv12Planes{kept.pLuma, kept.pCb, kept.pCr, kept.nLumaStride, kept.nCbStride, kept.nCrStride};
    return true;
  }
  *pPicture = Yv12Planes{kBlackLumaRow.data(), kBlackChromaRow.data(), kBlackChromaRow.data(), 0, 0, 0};
  return true;
}

HRESULT CEngineAdapter::SetPictureGeometry(const StreamFileHeader &header, LONG lWidth, LONG lHeight) {
  if (lWidth <= 0 || lHeight <= 0 || lWidth > MAX_PICTURE_DIMENSION ||
      lHeight > MAX_PICTURE_DIMENSION || (lWidth & 1) || (lHeight & 1))
    return E_UNEXPECTED;
  const StreamFileHeader previousHeader = m_Header;
  const LONG previousWidth = m_nPictureWidth, previousHeight = m_nPictureHeight;
  const LONG previousDecodeHeight = DecodeHeight();

  m_Header = header;
  // A field is half the picture's lines; both halves need whole chroma rows.
  if (IsFieldMode() && (lHeight & 3)) {
    m_Header = previousHeader;
    return E_UNEXPECTED;
  }
  m_nPictureWidth = lWidth;
  m_nPictureHeight = lHeight;
  m_nAlignedHeight = (lHeight + 15) & ~15;
  m_cbPicture = DWORD(m_nPictureWidth) * DWORD(m_nAlignedHeight) * 3 / 2;

  const bool changed = lWidth != previousWidth || lHeight != previousHeight ||
                       DecodeHeight() != previousDecodeHeight;
  if (changed) {
    // The buffer counts pictures of the old size, and the engine was
    // opened for it.
    StartAfresh();
    OnGeometryChanged();
  }
  return S_OK;
}

void CEngineAdapter::SelectDecoderType(DWORD dwFileCode) {
  LONG type;
  if (dwFileCode == FILECODE_H264) {
    type = DECODER_H264;
    OutputDebugStringA("VDecoder : This is h264 stream !");
  } else if (dwFileCode == FILECODE_MPEG4) {
    type = DECODER_MP4;
    OutputDebugStringA("VDecoder : This is mp4 stream !");
  } else {
    OutputDebugStringA("VDecoder : Unknow filecode");
    return;
  }
  if (type != m_nDecoderType) StartAfresh();
  m_nDecoderType = type;
}

HRESULT CEngineAdapter::ReadSampleHeader(IMediaSample *pSample) {
  if (!pSample) return E_FAIL;
  BYTE *pData = nullptr;
  if (FAILED(pSample->GetPointer(&pData)) || !pData) return E_FAIL;
  LONG cbData = pSample->GetActualDataLength();
  const LONG cbSize = pSample->GetSize();
  if (cbData > cbSize) cbData = cbSize;
  return ReadSampleHeader(pData, cbData);
}

HRESULT CEngineAdapter::ReadSampleHeader(const BYTE *pData, LONG cbData) {
  VideoSampleView view;
  if (cbData < 0 || !ReadVideoSample(pData, size_t(cbData), &view)) return E_FAIL;
  const VideoSampleHeader &h = view.header;

  // The picture must exist in the group and, for a later picture, in the
  // buffer its first picture was decoded into.
  if (h.dwPictureCount == 0 || h.dwPictureCount > kMaxGroupPictures || h.dwPictureNumber == 0 ||
      h.dwPictureNumber > h.dwPictureCount || m_cbPicture == 0)
    return E_FAIL;
  const LONG nIndex = LONG(h.dwPictureNumber - 1);
  const LONG nCount = LONG(h.dwPictureCount);
  // The capacity is -1 until a group's first sample was taken.
  if (nIndex > 0 && nIndex >= m_nPictureCapacity) return E_FAIL;
  if (nIndex == 0 && uint64_t(m_cbPicture) * DWORD(nCount) > 0xFFFFFFFFull) return E_FAIL;

  m_nPictureCount = nCount;
  m_nPictureIndex = nIndex;
  m_Params.dwGroupType = h.dwGroupType & 0xFFFF;
  m_Params.dwQuantValue1 = h.dwQuantValue1;
  m_Params.dwQuantValue2 = h.dwQuantValue2;
  m_Params.dwQuantValue3 = h.dwQuantValue3;
  m_Params.dwFramesPerSecond = h.dwFramesPerSecond;
  m_Params.dwMarker = h.dwMarker;

  m_Params.dwOne = 1;
  m_Params.dwDecodeHeight = DWORD(DecodeHeight());
  m_Params.pVideoData = view.pPackets;
  m_Params.dwWidth = DWORD(m_nPictureWidth);
  // The recorder leaves word 13 unnamed and the expand calls take no
  // length; our engines read the group's video byte count here and never
  // read past it.
  m_Params.dwVideoBytes = DWORD(view.pEnd - view.pPackets);

  if (m_nPictureIndex == 0 && m_nPictureCount > m_nPictureCapacity) {
    FreePictures();
    // An engine that keeps its pictures needs no buffer of ours; the
    // capacity still bounds the picture numbers, as the buffer would.
    if (!KeepsPictures()) {
      m_pPictures = new (std::nothrow) BYTE[size_t(m_cbPicture) * DWORD(m_nPictureCount)];
      if (!m_pPictures) return E_FAIL;
    }
    m_nPictureCapacity = m_nPictureCount;
    FillBlackPictures();
  }
  return S_OK;
}

HRESULT CEngineAdapter::DecodeSample(const BYTE *pData, LONG cbData, Yv12Planes *pPicture, LONG *pnDecoded) {
  if (pnDecoded) *pnDecoded = -1;
  if (FAILED(ReadSampleHeader(pData, cbData)) || FAILED(StartEngine())) return E_FAIL;
  if (m_nPictureIndex == 0) {
    LONG nCount = 0;
    const HRESULT hr = DecodeGroup(&nCount);
    if (pnDecoded) *pnDecoded = nCount;
    if (FAILED(hr)) return E_FAIL;
  }
  return CurrentPicture(pPicture) ? S_OK : E_FAIL;
}

HRESULT CEngineAdapter::StartEngine() {
  try {
    switch (m_nDecoderType) {
      case DECODER_MP4:
        if (m_hDecoder) return S_OK;
        OutputDebugStringA("VDecoder : ini mp4 decoder !");
        m_hDecoder = m_pEngines->pfnPvInitVideoDecoder(&m_Params);
        return m_hDecoder ? S_OK : E_FAIL;
      case DECODER_H264:
        if (m_hDecoder) return S_OK;
        OutputDebugStringA("VDecoder : ini h264 decoder !");
        m_pEngines->pfnH264GetDecoderMemSize(&m_Params);
        FreeEngineMemory();
        m_pEngineMemory = new (std::nothrow) BYTE[m_Params.dwEngineMemorySize];
        if (!m_pEngineMemory) return E_FAIL;
        m_Params.pEngineMemory = m_pEngineMemory;
        m_hDecoder = m_pEngines->pfnH264InitVideoDecoder(&m_Params);
        if (!m_hDecoder) {
          FreeEngineMemory();
          return E_FAIL;
        }
        return S_OK;
      default:
        OutputDebugStringA(kUnknownStreamType);
        return S_OK;
    }
  } catch (...) {
    // An engine start that threw left no instance we could use.
    m_hDecoder = nullptr;
    FreeEngineMemory();
    return E_FAIL;
  }
}

HRESULT CEngineAdapter::DecodeGroup(LONG *pCount) {
  LONG nCount = 0;
  if (pCount) *pCount = 0;
  if (m_nDecoderType != DECODER_MP4 && m_nDecoderType != DECODER_H264) {
    OutputDebugStringA(kUnknownStreamType);
    return S_OK;
  }
  const bool bKeeps = KeepsPictures();
  if (!m_hDecoder || (!bKeeps && !m_pPictures) || !m_Params.pVideoData || m_nPictureCapacity < 0) return E_FAIL;
  // The engine makes one picture per video packet; the group announced
  // m_nPictureCapacity of them at most (and the buffer holds that many).
  VideoSampleView view;
  view.pPackets = m_Params.pVideoData;
  view.pEnd = m_Params.pVideoData + m_Params.dwVideoBytes;
  if (CountVideoPackets(view) > DWORD(m_nPictureCapacity)) return E_FAIL;
  try {
    if (m_nDecoderType == DECODER_MP4)
      m_pEngines->pfnPvSetQuantValue(m_hDecoder, m_Params.dwQuantValue1, m_Params.dwQuantValue2,
                                     m_Params.dwQuantValue3);
    if (bKeeps)
      nCount = LONG(DecodeCall()(m_hDecoder, m_Params.pVideoData, m_Params.dwGroupType));
    else if (m_nDecoderType == DECODER_MP4)
      nCount = LONG(m_pEngines->pfnPvExpandVideoGroup(m_hDecoder, m_Params.pVideoData, m_Params.dwGroupType,
                                                       m_pPictures));
    else
      nCount = LONG(m_pEngines->pfnH264ExpandVideoGroup(m_hDecoder, m_Params.pVideoData, m_Params.dwGroupType,
                                                         m_pPictures));
    if (nCount == 0) {
      OutputDebugStringA(m_nDecoderType == DECODER_MP4 ? "VDecoder : mp4 expand err !"
                                                       : "VDecoder : h264 expand err !");
      return E_FAIL;
    }
  } catch (...) {
    return E_FAIL;
  }
  if (pCount) *pCount = nCount;
  return S_OK;
}

void CEngineAdapter::ReleaseEngine() {
  try {
    switch (m_nDecoderType) {
      case DECODER_MP4:
        if (m_hDecoder) {
          OutputDebugStringA("VDecoder : close mp4 decoder!");
          m_pEngines->pfnPvReleaseVideoDecoder(m_hDecoder);
          m_hDecoder = nullptr;
        }
        break;
      case DECODER_H264:
        if (m_hDecoder) {
          OutputDebugStringA("VDecoder : close h264 decoder!");
          m_pEngines->pfnH264ReleaseVideoDecoder(m_hDecoder);
          // Only now is the instance out of its working memory.
          FreeEngineMemory();
          m_hDecoder = nullptr;
        }
        break;
      default:
        OutputDebugStringA(kUnknownStreamType);
        break;
    }
  } catch (...) {
    m_hDecoder = nullptr;
  }
}

void CEngineAdapter::AbandonEngine() {
  m_hDecoder = nullptr;
  FreeEngineMemory();
}

void CEngineAdapter::StartAfresh() {
  if (m_hDecoder) ReleaseEngine();
  FreePictures();
}

// A picture the engine does not write (a group with fewer video packets
// than it announced, a decode that failed) is then black, not whatever
// the heap held.
void CEngineAdapter::FillBlackPictures() {
  if (!m_pPictures) return;
  // Laid out as the engine writes them: at the decode height, one after
  // another (a field takes half of a slot of m_cbPicture bytes).
  const size_t cbLuma = size_t(m_nPictureWidth) * size_t(DecodeHeight());
  const size_t cbDecoded = cbLuma * 3 / 2;
  for (LONG i = 0; i < m_nPictureCapacity; ++i) {
    BYTE *p = m_pPictures + size_t(i) * cbDecoded;
    std::memset(p, 16, cbLuma);
    std::memset(p + cbLuma, 128, cbDecoded - cbLuma);
  }
}

void CEngineAdapter::FreePictures() {
  delete[] m_pPictures;
  m_pPictures = nullptr;
  m_nPictureCapacity = -1;
}

void CEngineAdapter::FreeEngineMemory() {
  delete[] m_pEngineMemory;
  m_pEngineMemory = nullptr;
  m_Params.pEngineMemory = nullptr;
}
