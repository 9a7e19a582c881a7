// Helpers for driving the decoder filter without a graph: a sample over a
// byte vector that records what is done to it, input and output media
// types, a source filter that connects to the decoder's input, and a
// test engine that writes known pictures and can fault on purpose.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "colour/colour.h"
#include "decoder/xvid_decoder.h"
#include "framework/amfilter.h"

namespace deckit {

using Bytes = std::vector<uint8_t>;

// Owned by the test; the reference count only shows what was done.
class Sample : public IMediaSample {
 public:
  explicit Sample(size_t size, BYTE fill = 0xEE) : data(size, fill) {}
  explicit Sample(const Bytes &bytes) : data(bytes), actual(LONG(bytes.size())) {}
  ~Sample();

  Bytes data;
  LONG actual = 0;
  bool noPointer = false;
  bool timed = false, mediaTimed = false;
  REFERENCE_TIME start = 0, stop = 0;
  LONGLONG mediaStart = 0, mediaStop = 0;
  // The opposite of what Transform sets, so each write shows.
  BOOL sync = FALSE, preroll = TRUE, discontinuity = TRUE;
  AM_MEDIA_TYPE *attached = nullptr;  // handed out once by GetMediaType
  int pointerCalls = 0;
  long refs = 1;

  void Attach(const CMediaType &mt);

  STDMETHODIMP QueryInterface(REFIID, void **ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override { return ULONG(++refs); }
  STDMETHODIMP_(ULONG) Release() override { return ULONG(--refs); }
  STDMETHODIMP GetPointer(BYTE **pp) override;
  STDMETHODIMP_(LONG) GetSize() override { return LONG(data.size()); }
  STDMETHODIMP GetTime(REFERENCE_TIME *s, REFERENCE_TIME *e) override;
  STDMETHODIMP SetTime(REFERENCE_TIME *s, REFERENCE_TIME *e) override;
  STDMETHODIMP IsSyncPoint() override { return sync ? S_OK : S_FALSE; }
  STDMETHODIMP SetSyncPoint(BOOL b) override { sync = b; return S_OK; }
  STDMETHODIMP IsPreroll() override { return preroll ? S_OK : S_FALSE; }
  STDMETHODIMP SetPreroll(BOOL b) override { preroll = b; return S_OK; }
  STDMETHODIMP_(LONG) GetActualDataLength() override { return actual; }
  STDMETHODIMP SetActualDataLength(LONG l) override;
  STDMETHODIMP GetMediaType(AM_MEDIA_TYPE **pp) override;
  STDMETHODIMP SetMediaType(AM_MEDIA_TYPE *) override { return E_NOTIMPL; }
  STDMETHODIMP IsDiscontinuity() override { return discontinuity ? S_OK : S_FALSE; }
  STDMETHODIMP SetDiscontinuity(BOOL b) override { discontinuity = b; return S_OK; }
  STDMETHODIMP GetMediaTime(LONGLONG *s, LONGLONG *e) override;
  STDMETHODIMP SetMediaTime(LONGLONG *s, LONGLONG *e) override;
};

// A StreamFileHeader of either layout.
StreamFileHeader NewerHeader(DWORD fileCode, WORD width, WORD height, WORD streamType = STREAM_VIDEO);
StreamFileHeader OlderHeader(DWORD fileCode, DWORD resolution, WORD streamType = STREAM_VIDEO);

// The splitter's video type: the header and a VIDEOINFOHEADER whose
// bitmap header carries biWidth x biHeight.
CMediaType InputType(const StreamFileHeader &header, LONG biWidth, LONG biHeight);
// An output picture type with a VIDEOINFOHEADER.
CMediaType OutputType(const GUID &subtype, LONG biWidth, LONG biHeight);

// A decoder with access to its fields, with an optional test engine.
class TestDecoder : public CXvidDecoder {
 public:
  explicit TestDecoder(const EngineTable *pEngines = &RealEngines()) : CXvidDecoder(nullptr, nullptr, pEngines) {
    NonDelegatingAddRef();
  }
  using CXvidDecoder::m_cbPicture;
  using CXvidDecoder::m_cbRGB24;
  using CXvidDecoder::m_cbRGB32;
  using CXvidDecoder::m_cbRGB565;
  using CXvidDecoder::m_cbUYVY;
  using CXvidDecoder::m_mtOut;
  using CXvidDecoder::m_nAlignedHeight;
  using CXvidDecoder::m_nDecoderType;
  using CXvidDecoder::m_nPictureHeight;
  using CXvidDecoder::m_nPictureWidth;
  using CXvidDecoder::m_Params;
  using CXvidDecoder::m_pPictures;
  using CXvidDecoder::m_wStreamType;
};

// Deletes a TestDecoder through its reference count.
struct DecoderRelease {
  void operator()(TestDecoder *p) const { p->NonDelegatingRelease(); }
};
using DecoderPtr = std::unique_ptr<TestDecoder, DecoderRelease>;
inline DecoderPtr MakeDecoder(const EngineTable *pEngines = &RealEngines()) {
  return DecoderPtr(new TestDecoder(pEngines));
}

// A one-pin source that offers one type and connects it to a pin; the
// decoder's GetMediaType and DecideBufferSize need a connected input.
class CTestSource : public CBaseFilter {
 public:
  explicit CTestSource(const CMediaType &mt);
  ~CTestSource() override;
  int GetPinCount() override { return 1; }
  CBasePin *GetPin(int n) override;
  HRESULT ConnectTo(IPin *pInput);

 private:
  class COutPin;
  CCritSec m_csLock;
  COutPin *m_pPin;
};

// ---- test engine --------------------------------------------------------

// What the test engine does; one process-wide instance, reset per test.
struct EngineScript {
  int inits = 0, expands = 0, releases = 0;
  bool faultOnExpand = false;  // the next expand faults (then clears)
  bool failExpand = false;     // the next expand reports 0 pictures (then clears)
  LONG width = 0, decodeHeight = 0;
  int groupSerial = 0;  // counts expand calls, so groups differ
};
EngineScript &Script();
// Parvune and Sorrelin stand-ins that write TestPicture(k, group) for
// each picture k of the group (one per video packet) into the adapter's
// picture buffer.
const EngineTable &TestEngines();
// The same pictures kept in the engine and handed out as planes, each row
// followed by padding, the way a decoder's frames lie.
const EngineTable &TestKeepingEngines();
// The decoded-picture bytes the test engine writes: Y, then Cr, then Cb,
// of width x height, with a pattern that differs per pixel, picture and
// group.
Bytes TestPicture(LONG width, LONG height, int picture, int group);

// A sample as the splitter builds it: the header and nPackets video
// packets of a few bytes each.
Bytes VideoSampleBytes(DWORD count, DWORD number, DWORD nPackets);

// Line doubling as the filter's contract states it, for expected pictures.
Bytes DoubleField(const Bytes &field, LONG width, LONG height);

// The expected output of one YV12 picture, computed with the reference
// colour path, in the layout Transform writes for that subtype.
Bytes ExpectedOutput(const GUID &subtype, const Bytes &yv12, LONG width, LONG height, LONG stride, bool topDown);

// ---- recorded fixtures ---------------------------------------------------

// A recording in tests/data and the elementary stream it was made from.
// A field recording (streamHeight half of height) decodes as fields.
struct VideoFixture {
  const char *recording, *elementary;
  LONG width, height, streamHeight;
};
const std::vector<VideoFixture> &VideoFixtures();

// What the decoder delivers for one of ffmpeg's pictures of a fixture:
// line-doubled for fields, then laid out like ExpectedOutput.
Bytes ExpectedFixtureOutput(const VideoFixture &f, const Bytes &reference, const GUID &subtype, LONG stride,
                            bool topDown);

}  // namespace deckit
