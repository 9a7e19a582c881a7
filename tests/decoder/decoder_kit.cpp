/*
 * Gives the decoder tests their samples, media types, a source filter, two scripted engines and
 * the bytes a correct decoder must deliver. The engines decode nothing: they count the packets of
 * a group and draw a pattern fixed by picture index and group serial, so TestPicture can rebuild a
 * picture and ExpectedOutput can convert it on the reference path for comparison. Engine state
 * lies in globals shared by both engine tables and all handles, so Init must come before Expand or
 * Decode, and decoders alive together share one script and one set of kept pictures.
 */
#include "tests/decoder/decoder_kit.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>

#include "demux/endian.h"

namespace deckit {

// ---- sample ------------------------------------------------------------

Sample::~Sample() {
  if (attached) DeleteMediaType(attached);
}

// Stores a copy that the sample owns until GetMediaType hands it out; a type still waiting is
// freed first.
void Sample::Attach(const CMediaType &mt) {
  if (attached) DeleteMediaType(attached);
  attached = CreateMediaType(&mt);
}

STDMETHODIMP Sample::QueryInterface(REFIID, void **ppv) {
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP Sample::GetPointer(BYTE **pp) {
  ++pointerCalls;
  if (noPointer) return E_POINTER;
  *pp = data.data();
  return S_OK;
}

STDMETHODIMP Sample::GetTime(REFERENCE_TIME *s, REFERENCE_TIME *e) {
  if (!timed) return VFW_E_SAMPLE_TIME_NOT_SET;
  *s = start;
  *e = stop;
  return S_OK;
}

// A null start makes the sample untimed. A start with a null end leaves the old stop value in
// place.
STDMETHODIMP Sample::SetTime(REFERENCE_TIME *s, REFERENCE_TIME *e) {
  timed = s != nullptr;
  if (s) start = *s;
  if (e) stop = *e;
  return S_OK;
}

STDMETHODIMP Sample::SetActualDataLength(LONG l) {
  // A refused length leaves actual as it was; zero and the full buffer size are both accepted.
  if (l < 0 || l > LONG(data.size())) return VFW_E_BUFFER_OVERFLOW;
  actual = l;
  return S_OK;
}

STDMETHODIMP Sample::GetMediaType(AM_MEDIA_TYPE **pp) {
  *pp = attached;
  // Ownership passes to the caller, so an attached type is reported once: the next call gives null
  // and S_FALSE until Attach is called again.
  attached = nullptr;
  return *pp ? S_OK : S_FALSE;
}

STDMETHODIMP Sample::GetMediaTime(LONGLONG *s, LONGLONG *e) {
  if (!mediaTimed) return VFW_E_MEDIA_TIME_NOT_SET;
  *s = mediaStart;
  *e = mediaStop;
  return S_OK;
}

STDMETHODIMP Sample::SetMediaTime(LONGLONG *s, LONGLONG *e) {
  mediaTimed = s != nullptr;
  if (s) mediaStart = *s;
  if (e) mediaStop = *e;
  return S_OK;
}

// ---- types ---------------------------------------------------------------

StreamFileHeader NewerHeader(DWORD fileCode, WORD width, WORD height, WORD streamType) {
  StreamFileHeader h;
  h.dwFileCode = fileCode;
  h.dwVersion = 0x20060101;
  h.wStreamType = streamType;
  h.SetSize(width, height);
  return h;
}

// The resolution is stored as given, where NewerHeader passes a width and height through SetSize.
StreamFileHeader OlderHeader(DWORD fileCode, DWORD resolution, WORD streamType) {
  StreamFileHeader h;
  h.dwFileCode = fileCode;
  h.dwVersion = 0x20020308;
  h.wStreamType = streamType;
  h.dwResolution = resolution;
  return h;
}

CMediaType InputType(const StreamFileHeader &header, LONG biWidth, LONG biHeight) {
  BYTE block[INPUT_FORMAT_SIZE] = {};
  header.Store(block);
  // 40 is the size of a BITMAPINFOHEADER, whose width and height follow at offsets 4 and 8. Its
  // other fields stay zero from the block's initialiser.
  StoreLE32(block + INPUT_BITMAP_OFFSET, 40);
  StoreLE32(block + INPUT_BITMAP_OFFSET + 4, DWORD(biWidth));
  StoreLE32(block + INPUT_BITMAP_OFFSET + 8, DWORD(biHeight));
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_Urvo);
  mt.SetFormatType(&FORMAT_VideoInfo);
  mt.SetFormat(block, sizeof block);
  return mt;
}

// The bit count and image size stay zero, so the subtype alone tells the pixel format. A negative
// height passes through unchanged and asks for top-down rows.
CMediaType OutputType(const GUID &subtype, LONG biWidth, LONG biHeight) {
  VIDEOINFOHEADER vih;
  std::memset(&vih, 0, sizeof vih);
  vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  vih.bmiHeader.biWidth = biWidth;
  vih.bmiHeader.biHeight = biHeight;
  vih.bmiHeader.biPlanes = 1;
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&subtype);
  mt.SetFormatType(&FORMAT_VideoInfo);
  mt.SetFormat(reinterpret_cast<const BYTE *>(&vih), sizeof vih);
  return mt;
}

// ---- source ----------------------------------------------------------------

class CTestSource::COutPin : public CBaseOutputPin {
 public:
  COutPin(CTestSource *pFilter, CCritSec *pLock, const CMediaType &mt)
      : CBaseOutputPin(L"test source pin", pFilter, pLock, nullptr, L"Out"), m_mtOffer(mt) {}
  // Only the offered type is accepted, so a connection cannot settle on another one.
  HRESULT CheckMediaType(const CMediaType *pmt) override { return *pmt == m_mtOffer ? S_OK : S_FALSE; }
  HRESULT GetMediaType(int iPosition, CMediaType *pmt) override {
    if (iPosition != 0) return VFW_S_NO_MORE_ITEMS;
    *pmt = m_mtOffer;
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pProps) override {
    pProps->cBuffers = 1;
    pProps->cbBuffer = 4096;
    ALLOCATOR_PROPERTIES actual;
    return pAlloc->SetProperties(pProps, &actual);
  }

 private:
  CMediaType m_mtOffer;
};

CTestSource::CTestSource(const CMediaType &mt)
    : CBaseFilter(L"test source", nullptr, &m_csLock, GUID_NULL), m_pPin(new COutPin(this, &m_csLock, mt)) {
  // The filter starts with one reference of its own, so that the references taken and dropped
  // around a connection cannot bring the count to zero and delete it.
  NonDelegatingAddRef();
}

CTestSource::~CTestSource() { delete m_pPin; }

CBasePin *CTestSource::GetPin(int n) { return n == 0 ? m_pPin : nullptr; }

HRESULT CTestSource::ConnectTo(IPin *pInput) { return m_pPin->Connect(pInput, nullptr); }

// ---- test engine -------------------------------------------------------------

namespace {

EngineScript g_script;
// Borrowed from the latest Init and read again for each group, so the caller must keep it alive
// and may change the sizes between groups.
EngineParams *g_pParams = nullptr;

// The sum wraps to a byte. Row 2, column 8 of plane 0 in picture 1, group 0 gives 14 + 24 + 31 + 2
// = 71. The row-by-column term keeps one row from being the previous one plus a constant.
BYTE PatternByte(int plane, LONG row, LONG col, int picture, int group) {
  return BYTE(row * 7 + col * 3 + picture * 31 + group * 17 + plane * 85 + ((row * col) >> 3));
}

// Writes the planes without gaps in YV12 order: luma, then plane 1 as Cr and plane 2 as Cb. Width
// and height must be even, or the halved chroma sizes fall short of the picture's byte count.
void WritePicture(BYTE *p, LONG width, LONG height, int picture, int group) {
  const LONG cw = width / 2, ch = height / 2;
  for (LONG r = 0; r < height; ++r)
    for (LONG c = 0; c < width; ++c) *p++ = PatternByte(0, r, c, picture, group);
  for (int plane = 1; plane <= 2; ++plane)
    for (LONG r = 0; r < ch; ++r)
      for (LONG c = 0; c < cw; ++c) *p++ = PatternByte(plane, r, c, picture, group);
}

// A real processor fault: a write to a page that allows no access.
void Fault() {
  void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int *>(page) = 1;
}

ENGINE_HANDLE Init(EngineParams *params) {
  ++g_script.inits;
  g_pParams = params;
  return params;
}
int32_t Quant(ENGINE_HANDLE, uint32_t, uint32_t, uint32_t) { return 0; }
// Pictures in padded planes, as the keeping engine holds them.
constexpr LONG kLumaPad = 32, kChromaPad = 16;
struct KeptPicture {
  Bytes luma, cr, cb;
};
// Filled by Decode and emptied by the next Decode or Release, which ends the life of pointers that
// GetPicture gave out.
std::vector<KeptPicture> g_kept;

// Runs the script for one group; the group's serial, or -1 when the
// group fails.
int StartGroup() {
  ++g_script.expands;
  // The serial advances even for a group that then faults or fails, so the next good group has a
  // higher number.
  const int group = g_script.groupSerial++;
  if (g_script.faultOnExpand) {
    // Cleared before the fault, because control does not come back here; left set, it would make
    // the following group fault too.
    g_script.faultOnExpand = false;
    Fault();
  }
  if (g_script.failExpand) {
    g_script.failExpand = false;
    return -1;
  }
  g_script.width = LONG(g_pParams->dwWidth);
  g_script.decodeHeight = LONG(g_pParams->dwDecodeHeight);
  return group;
}

uint32_t CountPictures(const uint8_t *data) {
  uint32_t count = 0;
  // Each packet is a 20-byte header, with its payload length at offset 16, and then the payload.
  // Three packets with 4-byte payloads make 72 bytes: the walk stops at offsets 0, 24 and 48, then
  // ends at 72 with a count of 3.
  for (uint32_t offset = 0; offset + 20 <= g_pParams->dwVideoBytes; ++count) offset += 20 + LoadLE32(data + offset + 16);
  return count;
}

uint32_t Expand(ENGINE_HANDLE, const uint8_t *data, uint32_t, uint8_t *pictures) {
  const int group = StartGroup();
  if (group < 0) return 0;
  const LONG width = g_script.width, height = g_script.decodeHeight;
  const size_t cbPicture = size_t(width) * size_t(height) * 3 / 2;
  const uint32_t count = CountPictures(data);
  // Pictures lie end to end, so the buffer must hold count times the picture size, which is 152064
  // bytes at 352x288. A failed group returns before anything is written.
  for (uint32_t k = 0; k < count; ++k) WritePicture(pictures + k * cbPicture, width, height, int(k), group);
  return count;
}

uint32_t Decode(ENGINE_HANDLE, const uint8_t *data, uint32_t) {
  // Emptied before the script runs, so a failed group leaves no older pictures for GetPicture to
  // return.
  g_kept.clear();
  const int group = StartGroup();
  if (group < 0) return 0;
  const LONG width = g_script.width, height = g_script.decodeHeight;
  const size_t cbLuma = size_t(width) * size_t(height), cw = size_t(width / 2), ch = size_t(height / 2);
  const uint32_t count = CountPictures(data);
  for (uint32_t k = 0; k < count; ++k) {
    const Bytes packed = TestPicture(width, height, int(k), group);
    // Each plane's padding has its own fill value, so a reader that takes the width for the stride
    // picks up bytes foreign to the pattern. At width 352 the luma stride is 384 and the chroma
    // stride 192.
    KeptPicture kept{Bytes(size_t(height) * (width + kLumaPad), 0xA1), Bytes(ch * (cw + kChromaPad), 0xA2),
                     Bytes(ch * (cw + kChromaPad), 0xA3)};
    for (LONG r = 0; r < height; ++r)
      std::memcpy(&kept.luma[size_t(r) * (width + kLumaPad)], &packed[size_t(r) * width], size_t(width));
    for (size_t r = 0; r < ch; ++r) {
      std::memcpy(&kept.cr[r * (cw + kChromaPad)], &packed[cbLuma + r * cw], cw);
      std::memcpy(&kept.cb[r * (cw + kChromaPad)], &packed[cbLuma + ch * cw + r * cw], cw);
    }
    g_kept.push_back(std::move(kept));
  }
  return count;
}

// Returns 0 for an index past the kept pictures and leaves the output untouched. The pointers it
// gives are borrowed from g_kept.
int32_t GetPicture(ENGINE_HANDLE, uint32_t index, uint32_t, EnginePicture *picture) {
  if (index >= g_kept.size()) return 0;
  const KeptPicture &k = g_kept[index];
  const int32_t cs = int32_t(g_script.width / 2 + kChromaPad);
  *picture = EnginePicture{k.luma.data(), k.cr.data(), k.cb.data(), int32_t(g_script.width + kLumaPad), cs, cs};
  return 1;
}
int32_t Release(ENGINE_HANDLE) {
  ++g_script.releases;
  g_kept.clear();
  return 0;
}
int32_t MemSize(EngineParams *params) {
  params->dwEngineMemorySize = 64;
  return 0;
}
int32_t MsInit() { return 0; }
int32_t MsQuant(uint32_t, uint32_t, uint32_t) { return 0; }
int32_t MsExpand(const uint8_t *, uint32_t, uint8_t *) { return 0; }
int32_t MsRelease() { return 0; }

// The last four slots are null, so pictures can only come packed through Expand. The keeping table
// below fills them with Decode and GetPicture, twice over.
const EngineTable g_testEngines = {Init,   Quant,   Expand,   Release,   MemSize, Init,    Expand,  Release,
                                   MsInit, MsQuant, MsExpand, MsRelease, nullptr, nullptr, nullptr, nullptr};
const EngineTable g_keepingEngines = {Init,   Quant,   Expand,   Release,   MemSize, Init,       Expand, Release,
                                      MsInit, MsQuant, MsExpand, MsRelease, Decode,  GetPicture, Decode, GetPicture};

}  // namespace

EngineScript &Script() { return g_script; }
const EngineTable &TestEngines() { return g_testEngines; }
const EngineTable &TestKeepingEngines() { return g_keepingEngines; }

Bytes TestPicture(LONG width, LONG height, int picture, int group) {
  Bytes p(size_t(width) * size_t(height) * 3 / 2);
  WritePicture(p.data(), width, height, picture, group);
  return p;
}

// The count and number go into the header as given, apart from the packets really appended, so a
// test can make them disagree. The test engines read only the length of a payload, never its
// bytes.
Bytes VideoSampleBytes(DWORD count, DWORD number, DWORD nPackets) {
  Bytes s(VideoSampleHeader::kSize, 0);
  StoreLE32(s.data(), count);
  StoreLE32(s.data() + 4, number);
  StoreLE32(s.data() + 28, 1);
  for (DWORD i = 0; i < nPackets; ++i) {
    BYTE head[20] = {};
    StoreLE16(head, PACKET_VIDEO_FIRST);
    StoreLE32(head + 16, 4);
    s.insert(s.end(), head, head + 20);
    const BYTE payload[4] = {0, 0, 1, BYTE(i)};
    s.insert(s.end(), payload, payload + 4);
  }
  return s;
}

// Field lines become the even rows, and each odd row is the average of its neighbours, rounded up:
// 10 and 13 give 12. The height is the frame's and must be a multiple of four for the chroma rows
// to divide evenly.
Bytes DoubleField(const Bytes &field, LONG width, LONG height) {
  Bytes frame(size_t(width) * size_t(height) * 3 / 2);
  auto plane = [](const BYTE *src, BYTE *dst, size_t w, size_t rows) {
    for (size_t r = 0; r < rows; ++r) {
      std::memcpy(dst + 2 * r * w, src + r * w, w);
      // The last line has nothing below it and is averaged with itself, which repeats it exactly.
      const BYTE *below = src + (r + 1 < rows ? r + 1 : r) * w;
      for (size_t c = 0; c < w; ++c) dst[(2 * r + 1) * w + c] = BYTE((src[r * w + c] + below[c] + 1) / 2);
    }
  };
  const size_t w = size_t(width), f = size_t(height) / 2;
  plane(field.data(), frame.data(), w, f);
  plane(field.data() + w * f, frame.data() + w * 2 * f, w / 2, f / 2);
  // Offsets count field sizes in the source and frame sizes in the target. For 704x576 the second
  // chroma plane is read from 202752 + 50688 = 253440 and written at 405504 + 101376 = 506880.
  plane(field.data() + w * f + (w / 2) * (f / 2), frame.data() + w * 2 * f + (w / 2) * f, w / 2, f / 2);
  return frame;
}

Bytes ExpectedOutput(const GUID &subtype, const Bytes &yv12, LONG width, LONG height, LONG stride, bool topDown) {
  const ColourPath previous = GetColourPath();
  // This switches the whole process, so a decoder that follows the process must not convert
  // meanwhile. The earlier choice is put back before returning.
  SetColourPath(ColourPath::Reference);
  const size_t luma = size_t(width) * size_t(height);
  // Cr comes before Cb in the YV12 buffer, while the converters below take Cb first.
  const BYTE *y = yv12.data(), *cr = y + luma, *cb = cr + luma / 4;
  Bytes out;
  LONG bpp = 0;
  // Bytes of the delivered length that no picture row covers (rows
  // wider than the picture) are black.
  if (subtype == MEDIASUBTYPE_YV12) {
    const size_t cbLuma = size_t(height) * size_t(stride);
    out.assign(cbLuma * 3 / 2, 128);
    std::fill(out.begin(), out.begin() + ptrdiff_t(cbLuma), BYTE(16));
    CopyYV12Picture(y, out.data(), stride, width, height);
  } else if (subtype == MEDIASUBTYPE_UYVY) {
    // Converted at the picture's width, then laid out at the stride.
    Bytes packed(luma * 2);
    ConvertYV12ToUYVY(y, cb, cr, packed.data(), width * 2, width / 2, height);
    out.assign(size_t(height) * size_t(stride) * 2, 128);
    // UYVY holds luma in the odd bytes, so 16 there and 128 in the even ones make black.
    for (size_t i = 1; i < out.size(); i += 2) out[i] = 16;
    for (LONG r = 0; r < height; ++r)
      std::memcpy(out.data() + size_t(r) * stride * 2, packed.data() + size_t(r) * width * 2,
                  size_t(std::min(width, stride)) * 2);
  } else {
    bpp = subtype == MEDIASUBTYPE_RGB32 ? 4 : subtype == MEDIASUBTYPE_RGB24 ? 3 : 2;
    // RGB rows are packed at the picture's width and the stride is not used. The fill makes a
    // pixel the converter skipped stand out.
    out.assign(luma * size_t(bpp), 0xEE);
    if (bpp == 4) ConvertYV12ToRGB32(y, cb, cr, out.data(), width * 4, width, height);
    if (bpp == 3) ConvertYV12ToRGB24(y, cb, cr, out.data(), width * 3, width, height);
    if (bpp == 2) ConvertYV12ToRGB565(y, cb, cr, out.data(), width * 2, width, height);
    // The converters write the bottom row first, so top-down output needs the rows reversed: row 0
    // of 300 comes from row 299. YV12 and UYVY ignore this flag.
    if (topDown) {
      const size_t row = size_t(width) * size_t(bpp);
      Bytes flipped(out.size());
      for (LONG r = 0; r < height; ++r)
        std::memcpy(flipped.data() + size_t(r) * row, out.data() + size_t(height - 1 - r) * row, row);
      out.swap(flipped);
    }
  }
  SetColourPath(previous);
  return out;
}

// ---- recorded fixtures ---------------------------------------------------

const std::vector<VideoFixture> &VideoFixtures() {
  static const std::vector<VideoFixture> fixtures = {
      {"h264_704x576.urvo", "h264_704x576.264", 704, 576, 576},
      {"h264_704x288_field.urvo", "h264_704x288_field.264", 704, 576, 288},
      {"mpeg4_352x288.urvo", "mpeg4_352x288.m4v", 352, 288, 288},
      {"mpeg4_352x240.urvo", "mpeg4_352x240.m4v", 352, 240, 240},
      {"mpeg4_176x144.urvo", "mpeg4_176x144.m4v", 176, 144, 144},
      {"mpeg4_704x288_field.urvo", "mpeg4_704x288_field.m4v", 704, 576, 288},
      // Decoded at the aligned heights 576 and 304.
      {"h264_704x570.urvo", "h264_704x570.264", 704, 570, 570},
      {"mpeg4_358x300.urvo", "mpeg4_358x300.m4v", 358, 300, 300},
  };
  return fixtures;
}

Bytes ExpectedFixtureOutput(const VideoFixture &f, const Bytes &reference, const GUID &subtype, LONG stride,
                            bool topDown) {
  // A fixture whose stream height is below its picture height holds single fields, as with 288
  // against 576, and its reference is doubled before conversion.
  const Bytes picture = f.streamHeight == f.height ? reference : DoubleField(reference, f.width, f.height);
  return ExpectedOutput(subtype, picture, f.width, f.height, stride, topDown);
}

}  // namespace deckit
