// CXvidDecoder: the object's life, media type negotiation on both pins,
// the output buffer size and the state changes.
#include <cstdlib>
#include <cstring>
#include <new>

#include "decoder/xvid_decoder.h"
#include "demux/format.h"
#include "framework/debug.h"

namespace {

constexpr DWORD FOURCC_UYVY = MAKEFOURCC('U', 'Y', 'V', 'Y');
constexpr DWORD FOURCC_YV12 = MAKEFOURCC('Y', 'V', '1', '2');

// The preferred output types, in the order they are offered.
struct OfferedType {
  const GUID *pSubtype;
  DWORD dwCompression;
  WORD wBitCount;
  const char *pTrace;
};
const OfferedType kOffered[] = {
    {&MEDIASUBTYPE_UYVY, FOURCC_UYVY, 16, " +++++++++ Get Media Type UYVY +++++++++"},
    {&MEDIASUBTYPE_YV12, FOURCC_YV12, 12, " +++++++++ Get Media Type YV12 +++++++++"},
    {&MEDIASUBTYPE_RGB32, 0, 32, " +++++++++ Get Media Type RGB32 +++++++++"},
};
constexpr int kOfferedCount = int(sizeof kOffered / sizeof kOffered[0]);

// The output subtypes the filter converts to, with what it traces when one
// is set.
struct AcceptedType {
  const GUID *pSubtype;
  const char *pTrace;
};
const AcceptedType kAccepted[] = {
    {&MEDIASUBTYPE_YV12, "//++++++++++++++ Set Media Type YV12 +++++++++++++"},
    {&MEDIASUBTYPE_RGB32, "//++++++++++++++ Set Media Type RGB32 ++++++++++++"},
    {&MEDIASUBTYPE_RGB24, "//++++++++++++++ Set Media Type RGB24 ++++++++++++"},
    {&MEDIASUBTYPE_RGB565, "//++++++++++++++ Set Media Type RGB565 ++++++++++++"},
    {&MEDIASUBTYPE_UYVY, "//++++++++++++++ Set Media Type UYVY ++++++++++++"},
};

}  // namespace

// ------------------------------------------------------------------ life

CUnknown *CXvidDecoder::CreateInstance(LPUNKNOWN pUnk, HRESULT *phr) {
  CXvidDecoder *pFilter = new (std::nothrow) CXvidDecoder(pUnk, phr);
  if (!pFilter && phr) *phr = E_OUTOFMEMORY;
  return pFilter;
}

CXvidDecoder::CXvidDecoder(LPUNKNOWN pUnk, HRESULT *, const EngineTable *pEngines)
    : CTransformFilter(nullptr, pUnk, CLSID_UrvoVideoDecoder), CEngineAdapter(pEngines) {}

CXvidDecoder::~CXvidDecoder() {
  // The adapter's destructor releases the engine and the picture buffer,
  // the writer's its frame and row.
  m_mtOut.ResetFormatBuffer();
  m_mtOut.InitMediaType();
}

STDMETHODIMP CXvidDecoder::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUrvoDecoderControl) return GetInterface(static_cast<IUrvoDecoderControl *>(this), ppv);
  return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
}

static_assert(URVO_COLOUR_REFERENCE == LONG(ColourPath::Reference) && URVO_COLOUR_SSE2 == LONG(ColourPath::Sse2) &&
              URVO_COLOUR_SSSE3 == LONG(ColourPath::Ssse3) && URVO_COLOUR_AVX2 == LONG(ColourPath::Avx2) &&
              URVO_COLOUR_AVX512 == LONG(ColourPath::Avx512));

STDMETHODIMP CXvidDecoder::SetColourPath(LONG lPath) {
  if (lPath == URVO_COLOUR_DEFAULT) {
    m_lColourPath.store(lPath);
    return S_OK;
  }
  if (lPath < URVO_COLOUR_REFERENCE || lPath > URVO_COLOUR_AVX512) return E_INVALIDARG;
  if (!ColourPathSupported(ColourPath(lPath))) return E_NOTIMPL;
  m_lColourPath.store(lPath);
  return S_OK;
}

STDMETHODIMP CXvidDecoder::GetColourPath(LONG *plChosen, LONG *plRunning) {
  const LONG lChosen = m_lColourPath.load();
  if (plChosen) *plChosen = lChosen;
  if (plRunning) *plRunning = lChosen == URVO_COLOUR_DEFAULT ? LONG(::GetColourPath()) : lChosen;
  return S_OK;
}

STDMETHODIMP CXvidDecoder::GetStatistics(DecoderStatistics *pStatistics) {
  if (!pStatistics) return E_POINTER;
  constexpr auto relaxed = std::memory_order_relaxed;
  pStatistics->llGroupsDecoded = m_Statistics.llGroupsDecoded.load(relaxed);
  pStatistics->llPicturesDecoded = m_Statistics.llPicturesDecoded.load(relaxed);
  pStatistics->llGroupsFailed = m_Statistics.llGroupsFailed.load(relaxed);
  pStatistics->llFaultsCaught = m_Statistics.llFaultsCaught.load(relaxed);
  pStatistics->llPicturesDelivered = m_Statistics.llPicturesDelivered.load(relaxed);
  pStatistics->llPicturesUndecoded = m_Statistics.llPicturesUndecoded.load(relaxed);
  return S_OK;
}

BOOL CXvidDecoder::IsInputConnected() const { return m_pInput && m_pInput->IsConnected(); }

// ------------------------------------------------------------------ input

HRESULT CXvidDecoder::CheckInputType(const CMediaType *mtIn) {
  if (!mtIn) return VFW_E_TYPE_NOT_ACCEPTED;
  if (*mtIn->Type() == MEDIATYPE_Video && *mtIn->Subtype() == MEDIASUBTYPE_Urvo) return S_OK;
  return VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CXvidDecoder::SetMediaType(PIN_DIRECTION direction, const CMediaType *pmt) {
  if (!pmt) return E_POINTER;
  if (direction == PINDIR_INPUT) return SetInputType(pmt);
  if (direction == PINDIR_OUTPUT) return SetOutputType(pmt);
  return S_OK;
}

HRESULT CXvidDecoder::SetInputType(const CMediaType *pmt) {
  OutputTraceString(" +++++++++ Set Input MediaType +++++++++");
  if (*pmt->FormatType() == FORMAT_VideoInfo2) {
    // A VIDEOINFOHEADER2 carries no stream header, and every step below
    // reads one.
    OutputDebugStringA("VDecoder : should not be here!");
    return E_UNEXPECTED;
  }
  if (*pmt->FormatType() != FORMAT_VideoInfo) return E_UNEXPECTED;
  if (!pmt->Format() || pmt->FormatLength() < INPUT_FORMAT_SIZE) return E_UNEXPECTED;

  // Nothing of the filter changes until the whole block has been accepted.
  BYTE block[INPUT_FORMAT_SIZE];
  std::memcpy(block, pmt->Format(), INPUT_FORMAT_SIZE);
  const StreamFileHeader header = StreamFileHeader::Load(block);

  LONG lWidth, lHeight;
  if (header.IsNewerLayout()) {
    // The header's own size, a field's height doubled.
    DeriveDecodedPictureSize(header, &lWidth, &lHeight);
  } else {
    // The splitter has already derived the size from the older layout.
    lWidth = LONG(LoadLE32(block + INPUT_BITMAP_OFFSET + 4));
    lHeight = LONG(LoadLE32(block + INPUT_BITMAP_OFFSET + 8));
  }

  if (FAILED(SetPictureGeometry(header, lWidth, lHeight))) {
    if (header.wStreamType != STREAM_AUDIO) {
      OutputDebugStringA("VDecoder : picture size refused");
      return E_UNEXPECTED;
    }
    // A stream without video needs no picture: its samples pass through
    // untouched, and any later size counts as a change of geometry.
    m_nPictureWidth = m_nPictureHeight = m_nAlignedHeight = 0;
    m_cbPicture = 0;
  }
  std::memcpy(m_InputFormat, block, INPUT_FORMAT_SIZE);
  m_wStreamType = header.wStreamType;
  SelectDecoderType(header.dwFileCode);

  const DWORD w = DWORD(m_nPictureWidth), a = DWORD(m_nAlignedHeight);
  m_cbRGB24 = w * a * 3;
  m_cbRGB32 = w * a * 4;
  m_cbRGB565 = w * a * 2;
  m_cbUYVY = w * DWORD(m_nPictureHeight) * 2;
  return S_OK;
}

// ------------------------------------------------------------------ output

// The output geometry Transform reads: a picture type needs a VIDEOINFOHEADER.
static bool HasVideoInfo(const AM_MEDIA_TYPE &mt) {
  return mt.formattype == FORMAT_VideoInfo && mt.pbFormat && mt.cbFormat >= sizeof(VIDEOINFOHEADER);
}

HRESULT CXvidDecoder::SetOutputType(const CMediaType *pmt) {
  OutputTraceString(" +++++++++ Set Output MediaType +++++++++");
  if (*pmt->Subtype() == MEDIASUBTYPE_Urvo_Null) {
    // Carries no picture, so no format block is read from it.
    m_mtOut = *pmt;
    OutputTraceString("//++++++++++++++ MEDIASUBTYPE_Urvo_Null ++++++++++++");
    return S_OK;
  }
  for (const AcceptedType &t : kAccepted) {
    if (*pmt->Subtype() != *t.pSubtype) continue;
    if (!HasVideoInfo(*pmt)) {
      OutputDebugStringA("VDecoder : output type without a video format refused");
      return E_UNEXPECTED;
    }
    m_mtOut = *pmt;
    OutputTraceString(t.pTrace);
    return S_OK;
  }
  m_mtOut = *pmt;
  OutputTraceString("//++++++++++++++ Set Media Type Unkonw !!! ++++++++++++");
  return E_UNEXPECTED;
}

HRESULT CXvidDecoder::GetMediaType(int iPosition, CMediaType *pMediaType) {
  if (!IsInputConnected()) return E_UNEXPECTED;
  if (iPosition < 0) return E_INVALIDARG;
  if (!pMediaType) return E_POINTER;
  if (iPosition >= kOfferedCount) {
    OutputTraceString(" +++++++++ Get Media Type No More Items +++++++++");
    return VFW_S_NO_MORE_ITEMS;
  }
  const OfferedType &offer = kOffered[iPosition];

  VIDEOINFO vi;
  std::memset(&vi, 0, sizeof vi);
  // The rectangles are fixed whatever the picture size; renderers take the
  // size from the bitmap header.
  vi.rcSource = {0, 0, 352, 288};
  vi.rcTarget = {0, 0, 352, 288};
  BITMAPINFOHEADER &bmi = vi.bmiHeader;
  bmi.biSize = sizeof(BITMAPINFOHEADER);
  bmi.biWidth = m_nPictureWidth;
  bmi.biHeight = m_nPictureHeight;
  bmi.biPlanes = 1;
  bmi.biCompression = offer.dwCompression;
  bmi.biBitCount = offer.wBitCount;
  bmi.biSizeImage = ((DWORD(bmi.biWidth) * bmi.biBitCount + 31) / 32) * 4 * DWORD(std::abs(bmi.biHeight));
  OutputTraceString(offer.pTrace);

  if (!pMediaType->SetFormat(reinterpret_cast<const BYTE *>(&vi), sizeof vi)) return E_OUTOFMEMORY;
  if (m_wStreamType == STREAM_AUDIO) {
    OutputDebugStringA("VDecoder : connect to null");
    pMediaType->SetType(&MEDIATYPE_Urvo_Null);
    pMediaType->SetSubtype(&MEDIASUBTYPE_Urvo_Null);
  } else {
    pMediaType->SetType(&MEDIATYPE_Video);
    pMediaType->SetSubtype(offer.pSubtype);
    pMediaType->SetFormatType(&FORMAT_VideoInfo);
  }
  pMediaType->SetTemporalCompression(FALSE);
  pMediaType->SetSampleSize(bmi.biSizeImage);
  return S_OK;
}

HRESULT CXvidDecoder::CheckTransform(const CMediaType *, const CMediaType *) {
  // The output subtype is policed by SetMediaType alone.
  OutputTraceString(" +++++++++ Check Transform +++++++++");
  return S_OK;
}

HRESULT CXvidDecoder::DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pProperties) {
  if (!IsInputConnected()) return E_UNEXPECTED;
  if (!pAlloc || !pProperties) return E_POINTER;
  // RGB32 at the picture's own row length is the largest of the formats.
  // A stream without video has no picture size, but its null connection
  // still needs an allocator that commits, and none commits empty buffers.
  pProperties->cBuffers = 1;
  pProperties->cbBuffer = m_cbRGB32 > 0 ? LONG(m_cbRGB32) : 1;
  pProperties->cbPrefix = 0;
  ALLOCATOR_PROPERTIES actual = {};
  HRESULT hr = pAlloc->SetProperties(pProperties, &actual);
  if (FAILED(hr)) return hr;
  if (actual.cbBuffer < pProperties->cbBuffer) return E_FAIL;
  return S_OK;
}

// ------------------------------------------------------------------ states

STDMETHODIMP CXvidDecoder::Run(REFERENCE_TIME tStart) {
  CAutoLock lock(&m_csFilter);
  OutputTraceString(" CXvidDecoder::Run !!!!!!!!");
  HRESULT hr = CBaseFilter::Run(tStart);
  return FAILED(hr) ? hr : S_OK;
}

STDMETHODIMP CXvidDecoder::Pause() {
  CAutoLock lock(&m_csFilter);
  OutputTraceString(" CXvidDecoder::Pause !!!!!!!!");
  return CBaseFilter::Pause();
}

STDMETHODIMP CXvidDecoder::Stop() {
  CAutoLock lock(&m_csFilter);
  OutputDebugStringA(" CXvidDecoder::Stop!!!!!!!!");
  HRESULT hr = CBaseFilter::Stop();
  return FAILED(hr) ? hr : S_OK;
}
