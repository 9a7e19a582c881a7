// The decoder filter's media negotiation: the input type's picture size
// rules, the output types it offers and accepts, the buffer it asks for,
// and the state changes.
#include <gtest/gtest.h>

#include "framework/allocator.h"
#include "framework/debug.h"
#include "tests/decoder/decoder_kit.h"

using namespace deckit;

namespace {

// One row of the size table: the input type to build, the result SetMediaType must give, and the
// size expected afterwards. For a refused row the expected sizes are 0 and go unread, because the
// test returns before comparing them.
struct GeometryCase {
  const char *name;
  StreamFileHeader header;
  // Size written into the bitmap header. Newer-layout rows pass 0 here, except
  // newer_ignores_bitmap, whose 176x144 must lose to the 352x288 of the stream header.
  LONG biWidth, biHeight;
  HRESULT result;
  // The aligned height is the picture height rounded up to a multiple of 16: 300 gives 304, 120
  // gives 128, and 576 stays as it is.
  LONG width, height, aligned;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// GeometryCase. A failing row then prints its name instead of its raw bytes.
void PrintTo(const GeometryCase &c, std::ostream *os) { *os << c.name; }

class InputGeometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(InputGeometry, SizeComesFromTheHeaderLayout) {
  const GeometryCase c = GetParam();
  auto dec = MakeDecoder();
  CMediaType mt = InputType(c.header, c.biWidth, c.biHeight);
  ASSERT_EQ(dec->SetMediaType(PINDIR_INPUT, &mt), c.result);
  // The decoder is new for each row, so a refused type must leave its sizes at their initial 0,
  // with nothing half set.
  if (FAILED(c.result)) {
    EXPECT_EQ(dec->m_nPictureWidth, 0);
    EXPECT_EQ(dec->m_cbRGB32, 0u);
    return;
  }
  EXPECT_EQ(dec->m_nPictureWidth, c.width);
  EXPECT_EQ(dec->m_nPictureHeight, c.height);
  EXPECT_EQ(dec->m_nAlignedHeight, c.aligned);
  const DWORD w = DWORD(c.width), a = DWORD(c.aligned);
  // The planar and RGB sizes count the aligned height, while UYVY counts the picture's own. For
  // 704x300, RGB32 needs 704 x 304 x 4 = 856064 bytes and UYVY 704 x 300 x 2 = 422400.
  EXPECT_EQ(dec->m_cbPicture, w * a * 3 / 2);
  EXPECT_EQ(dec->m_cbRGB24, w * a * 3);
  EXPECT_EQ(dec->m_cbRGB32, w * a * 4);
  EXPECT_EQ(dec->m_cbRGB565, w * a * 2);
  EXPECT_EQ(dec->m_cbUYVY, w * DWORD(c.height) * 2);
}

// Shared by older-layout rows that differ only in their bitmap size. The same header yields
// 352x240, 176x120 or a refusal, which shows that the size is taken from the bitmap header.
const StreamFileHeader kOlder352 = OlderHeader(FILECODE_MPEG4, 0);

// Heights of 240 and 288 are doubled at width 704 but not at 352 or 358, and 704x300 is not
// doubled either. In version_boundary the packed value would read as 704x288 and double to 576 if
// it were taken for a size. In the overflowing row, width times height is 2 to the 60th, which
// wraps to 0 in 32 bits, so a limit tested on a 32-bit product alone would let it pass.
INSTANTIATE_TEST_SUITE_P(
    Cases, InputGeometry,
    ::testing::Values(
        GeometryCase{"newer_704x288_doubles", NewerHeader(FILECODE_H264, 704, 288), 0, 0, S_OK, 704, 576, 576},
        GeometryCase{"newer_704x240_doubles", NewerHeader(FILECODE_H264, 704, 240), 0, 0, S_OK, 704, 480, 480},
        GeometryCase{"newer_704x300_aligns", NewerHeader(FILECODE_H264, 704, 300), 0, 0, S_OK, 704, 300, 304},
        GeometryCase{"newer_ragged_width", NewerHeader(FILECODE_H264, 358, 240), 0, 0, S_OK, 358, 240, 240},
        GeometryCase{"newer_ignores_bitmap", NewerHeader(FILECODE_H264, 352, 288), 176, 144, S_OK, 352, 288, 288},
        GeometryCase{"older_352x240", kOlder352, 352, 240, S_OK, 352, 240, 240},
        GeometryCase{"older_176x120_aligns", kOlder352, 176, 120, S_OK, 176, 120, 128},
        // dwVersion 0x20020308 is still the older layout: bytes 28..31 are
        // not a size, the bitmap header is.
        GeometryCase{"version_boundary", OlderHeader(FILECODE_MPEG4, (288u << 16) | 704u), 352, 288, S_OK, 352, 288,
                     288},
        GeometryCase{"odd_width", NewerHeader(FILECODE_H264, 353, 288), 0, 0, E_UNEXPECTED, 0, 0, 0},
        GeometryCase{"zero_size", NewerHeader(FILECODE_H264, 0, 0), 0, 0, E_UNEXPECTED, 0, 0, 0},
        GeometryCase{"too_big", NewerHeader(FILECODE_H264, 8192, 576), 0, 0, E_UNEXPECTED, 0, 0, 0},
        GeometryCase{"negative_height", kOlder352, 352, -288, E_UNEXPECTED, 0, 0, 0},
        GeometryCase{"overflowing", kOlder352, 0x40000000, 0x40000000, E_UNEXPECTED, 0, 0, 0}));

// One decoder takes two types in turn, so the second call shows what an unknown file code leaves
// in place from the first.
TEST(InputType, StreamTypeAndEngineComeFromTheHeader) {
  auto dec = MakeDecoder();
  CDebugCapture debug;
  CMediaType mt = InputType(NewerHeader(FILECODE_H264, 704, 576, STREAM_BOTH), 0, 0);
  ASSERT_EQ(dec->SetMediaType(PINDIR_INPUT, &mt), S_OK);
  EXPECT_EQ(dec->m_wStreamType, STREAM_BOTH);
  EXPECT_EQ(dec->m_nDecoderType, DECODER_H264);
  EXPECT_TRUE(debug.Contains("VDecoder : This is h264 stream !"));

  // An unknown file code is accepted and keeps the engine chosen before.
  CMediaType unknown = InputType(NewerHeader(0x12345678, 704, 576), 0, 0);
  EXPECT_EQ(dec->SetMediaType(PINDIR_INPUT, &unknown), S_OK);
  // Still the engine chosen by the first type: the unknown code is reported in the debug output,
  // not through the return value.
  EXPECT_EQ(dec->m_nDecoderType, DECODER_H264);
  EXPECT_TRUE(debug.Contains("VDecoder : Unknow filecode"));
}

// Each bad type except the last is a copy of the good one with a single defect, so a refusal can
// be put down to that defect alone.
TEST(InputType, BadFormatBlocksAreRefusedAndChangeNothing) {
  auto dec = MakeDecoder();
  CMediaType good = InputType(NewerHeader(FILECODE_MPEG4, 352, 288), 0, 0);
  ASSERT_EQ(dec->SetMediaType(PINDIR_INPUT, &good), S_OK);

  CMediaType noBlock = good;
  noBlock.ResetFormatBuffer();
  CMediaType shortBlock = good;
  // One byte below the smallest block the decoder may read, which pins the exact limit.
  shortBlock.ReallocFormatBuffer(INPUT_FORMAT_SIZE - 1);
  CMediaType otherFormat = good;
  otherFormat.SetFormatType(&FORMAT_WaveFormatEx);
  CMediaType videoInfo2 = good;
  videoInfo2.SetFormatType(&FORMAT_VideoInfo2);
  // The odd width 351 causes the refusal. The file code and stream type also differ from the good
  // type's, so a decoder that stored them before checking the size would show DECODER_H264 below.
  CMediaType badSize = InputType(NewerHeader(FILECODE_H264, 351, 288, STREAM_BOTH), 0, 0);

  CDebugCapture debug;
  CDebugCapture trace(CDebugCapture::Trace);
  for (CMediaType *pmt : {&noBlock, &shortBlock, &otherFormat, &videoInfo2, &badSize})
    EXPECT_EQ(dec->SetMediaType(PINDIR_INPUT, pmt), E_UNEXPECTED);
  // Traced once per call, refused or not, so five calls give five lines. The debug message below
  // appears only once over the same five calls.
  EXPECT_EQ(trace.Count(" +++++++++ Set Input MediaType +++++++++"), 5u);
  EXPECT_EQ(debug.Count("VDecoder : should not be here!"), 1u);

  // These are the values of the good type: 352 x 288 x 4 = 405504 bytes for RGB32, with the MPEG-4
  // engine still selected.
  EXPECT_EQ(dec->m_nPictureWidth, 352);
  EXPECT_EQ(dec->m_nPictureHeight, 288);
  EXPECT_EQ(dec->m_nDecoderType, DECODER_MP4);
  EXPECT_EQ(dec->m_cbRGB32, 352u * 288u * 4u);
}

// Both the major type and the subtype must match: each refused copy changes just one of them. A
// null type is refused with the same code instead of being dereferenced.
TEST(InputType, CheckInputTypeWantsUrvoVideo) {
  auto dec = MakeDecoder();
  CMediaType mt = InputType(NewerHeader(FILECODE_H264, 704, 576), 0, 0);
  EXPECT_EQ(dec->CheckInputType(&mt), S_OK);
  EXPECT_EQ(dec->CheckInputType(nullptr), VFW_E_TYPE_NOT_ACCEPTED);
  CMediaType audio = mt;
  audio.SetType(&MEDIATYPE_Audio);
  EXPECT_EQ(dec->CheckInputType(&audio), VFW_E_TYPE_NOT_ACCEPTED);
  CMediaType yv12 = mt;
  yv12.SetSubtype(&MEDIASUBTYPE_YV12);
  EXPECT_EQ(dec->CheckInputType(&yv12), VFW_E_TYPE_NOT_ACCEPTED);
}

// ---- output ---------------------------------------------------------------

struct OutputCase {
  const GUID *subtype;
  // The line SetMediaType traces for this subtype, which shows the branch it took and not merely
  // that it returned S_OK.
  const char *trace;
};

TEST(OutputType, TheFivePictureTypesAndTheNullTypeAreAccepted) {
  const OutputCase cases[] = {
      {&MEDIASUBTYPE_YV12, "//++++++++++++++ Set Media Type YV12 +++++++++++++"},
      {&MEDIASUBTYPE_RGB32, "//++++++++++++++ Set Media Type RGB32 ++++++++++++"},
      {&MEDIASUBTYPE_RGB24, "//++++++++++++++ Set Media Type RGB24 ++++++++++++"},
      {&MEDIASUBTYPE_RGB565, "//++++++++++++++ Set Media Type RGB565 ++++++++++++"},
      {&MEDIASUBTYPE_UYVY, "//++++++++++++++ Set Media Type UYVY ++++++++++++"},
      {&MEDIASUBTYPE_Urvo_Null, "//++++++++++++++ MEDIASUBTYPE_Urvo_Null ++++++++++++"},
  };
  // A single decoder goes through all six types without ever getting an input type, so setting the
  // output type depends neither on the input nor on the type set before.
  auto dec = MakeDecoder();
  for (const OutputCase &c : cases) {
    CDebugCapture trace(CDebugCapture::Trace);
    CMediaType mt = OutputType(*c.subtype, 704, 576);
    EXPECT_EQ(dec->SetMediaType(PINDIR_OUTPUT, &mt), S_OK) << c.trace;
    EXPECT_TRUE(trace.Contains(c.trace));
    EXPECT_TRUE(dec->m_mtOut == mt);
  }
}

// The two checks differ on purpose here: CheckTransform lets RGB555 through, and SetMediaType is
// the step that turns it down.
TEST(OutputType, Rgb555PassesCheckTransformButNotSetMediaType) {
  auto dec = MakeDecoder();
  CMediaType in = InputType(NewerHeader(FILECODE_H264, 704, 576), 0, 0);
  CMediaType rgb555 = OutputType(MEDIASUBTYPE_RGB555, 704, 576);
  CDebugCapture trace(CDebugCapture::Trace);
  EXPECT_EQ(dec->CheckTransform(&in, &rgb555), S_OK);
  EXPECT_TRUE(trace.Contains(" +++++++++ Check Transform +++++++++"));
  EXPECT_EQ(dec->SetMediaType(PINDIR_OUTPUT, &rgb555), E_UNEXPECTED);
  EXPECT_TRUE(trace.Contains("//++++++++++++++ Set Media Type Unkonw !!! ++++++++++++"));
}

// The current type is RGB32 and every refused one is YV12, so storing a type before checking its
// block would show up in m_mtOut.
TEST(OutputType, PictureTypesWithoutVideoInfoAreRefusedAndKeepTheCurrentType) {
  auto dec = MakeDecoder();
  CMediaType good = OutputType(MEDIASUBTYPE_RGB32, 704, 576);
  ASSERT_EQ(dec->SetMediaType(PINDIR_OUTPUT, &good), S_OK);
  CMediaType noBlock = OutputType(MEDIASUBTYPE_YV12, 704, 576);
  noBlock.ResetFormatBuffer();
  CMediaType shortBlock = OutputType(MEDIASUBTYPE_YV12, 704, 576);
  shortBlock.ReallocFormatBuffer(sizeof(VIDEOINFOHEADER) - 1);
  CMediaType wrongFormat = OutputType(MEDIASUBTYPE_YV12, 704, 576);
  wrongFormat.SetFormatType(&FORMAT_VideoInfo2);
  for (CMediaType *pmt : {&noBlock, &shortBlock, &wrongFormat}) {
    EXPECT_EQ(dec->SetMediaType(PINDIR_OUTPUT, pmt), E_UNEXPECTED);
    EXPECT_TRUE(dec->m_mtOut == good);
  }
}

// The decoder with its input connected to a source offering `in`.
struct Connected {
  // The decoder member is declared first and is therefore already built when this body connects
  // the source to its input pin.
  explicit Connected(const CMediaType &in) : source(new CTestSource(in)) {
    hr = source->ConnectTo(dec->GetPin(0));
  }
  ~Connected() {
    // Each side of a connection holds the other's filter.
    dec->GetPin(0)->Disconnect();
    // Both ends are disconnected before the source's reference is dropped. The decoder goes last,
    // as a member destroyed after this body.
    source->GetPin(0)->Disconnect();
    source->NonDelegatingRelease();
  }
  DecoderPtr dec = MakeDecoder();
  CTestSource *source;
  // Result of the connection. Tests assert it first, because a decoder without an input type
  // answers GetMediaType and DecideBufferSize with E_UNEXPECTED.
  HRESULT hr;
};

TEST(GetMediaType, OffersUyvyYv12Rgb32ThenNoMoreItems) {
  struct Offer {
    const GUID *subtype;
    DWORD compression;
    WORD bits;
    DWORD sizeImage;
    const char *trace;
  };
  const Offer offers[] = {
      {&MEDIASUBTYPE_UYVY, MAKEFOURCC('U', 'Y', 'V', 'Y'), 16, 704 * 576 * 2,
       " +++++++++ Get Media Type UYVY +++++++++"},
      {&MEDIASUBTYPE_YV12, MAKEFOURCC('Y', 'V', '1', '2'), 12, 704 * 576 * 3 / 2,
       " +++++++++ Get Media Type YV12 +++++++++"},
      {&MEDIASUBTYPE_RGB32, 0, 32, 704 * 576 * 4, " +++++++++ Get Media Type RGB32 +++++++++"},
  };
  // Fields of 704x288 are offered as doubled 704x576 pictures, so UYVY takes 811008 bytes, YV12
  // 608256 and RGB32 1622016.
  Connected c(InputType(NewerHeader(FILECODE_H264, 704, 288), 0, 0));
  ASSERT_EQ(c.hr, S_OK);
  for (int i = 0; i < 3; ++i) {
    CDebugCapture trace(CDebugCapture::Trace);
    CMediaType mt;
    ASSERT_EQ(c.dec->GetMediaType(i, &mt), S_OK);
    EXPECT_TRUE(trace.Contains(offers[i].trace));
    EXPECT_EQ(mt.majortype, MEDIATYPE_Video);
    EXPECT_EQ(mt.subtype, *offers[i].subtype);
    EXPECT_EQ(mt.formattype, FORMAT_VideoInfo);
    // An assertion, not an expectation, because the block is read through a cast pointer right
    // after it.
    ASSERT_EQ(mt.cbFormat, sizeof(VIDEOINFO));
    const auto *vi = reinterpret_cast<const VIDEOINFOHEADER *>(mt.pbFormat);
    EXPECT_EQ(vi->rcSource.right, 352);
    EXPECT_EQ(vi->rcTarget.bottom, 288);
    EXPECT_EQ(vi->bmiHeader.biWidth, 704);
    EXPECT_EQ(vi->bmiHeader.biHeight, 576);
    EXPECT_EQ(vi->bmiHeader.biBitCount, offers[i].bits);
    EXPECT_EQ(vi->bmiHeader.biCompression, offers[i].compression);
    EXPECT_EQ(vi->bmiHeader.biSizeImage, offers[i].sizeImage);
    EXPECT_TRUE(mt.bFixedSizeSamples);
    EXPECT_FALSE(mt.bTemporalCompression);
    EXPECT_EQ(mt.lSampleSize, offers[i].sizeImage);
  }
  CDebugCapture trace(CDebugCapture::Trace);
  CMediaType mt;
  // VFW_S_NO_MORE_ITEMS is a success code, so a caller that enumerates types must compare for it;
  // FAILED would not end the loop. A negative position is a real error.
  EXPECT_EQ(c.dec->GetMediaType(3, &mt), VFW_S_NO_MORE_ITEMS);
  EXPECT_TRUE(trace.Contains(" +++++++++ Get Media Type No More Items +++++++++"));
  EXPECT_EQ(c.dec->GetMediaType(-1, &mt), E_INVALIDARG);
}

TEST(GetMediaType, AStreamWithoutVideoOffersTheNullTypeAtEveryPosition) {
  // The recorder writes no picture size for an audio-only stream.
  Connected c(InputType(NewerHeader(FILECODE_H264, 0, 0, STREAM_AUDIO), 0, 0));
  // The zero_size row refuses the same 0x0 header; with STREAM_AUDIO it is accepted and the pins
  // connect.
  ASSERT_EQ(c.hr, S_OK);
  // The position still picks the bit depth of UYVY, YV12 or RGB32, although the type offered is
  // the null type each time.
  const WORD bits[] = {16, 12, 32};
  for (int i = 0; i < 3; ++i) {
    CDebugCapture debug;
    CMediaType mt;
    ASSERT_EQ(c.dec->GetMediaType(i, &mt), S_OK);
    EXPECT_TRUE(debug.Contains("VDecoder : connect to null"));
    EXPECT_EQ(mt.majortype, MEDIATYPE_Urvo_Null);
    EXPECT_EQ(mt.subtype, MEDIASUBTYPE_Urvo_Null);
    EXPECT_EQ(mt.formattype, GUID_NULL);
    ASSERT_EQ(mt.cbFormat, sizeof(VIDEOINFO));
    EXPECT_EQ(reinterpret_cast<const VIDEOINFOHEADER *>(mt.pbFormat)->bmiHeader.biBitCount, bits[i]);
  }
  CMediaType mt;
  EXPECT_EQ(c.dec->GetMediaType(3, &mt), VFW_S_NO_MORE_ITEMS);
}

// Grants less than asked, or fails.
class CStingyAllocator : public CMemAllocator {
 public:
  // The object lives on the stack, so it holds a reference to itself: a caller's last Release must
  // not bring the count to 0 and delete it.
  CStingyAllocator() : CMemAllocator(L"stingy", nullptr, nullptr) { NonDelegatingAddRef(); }
  HRESULT failWith = S_OK;
  STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES *pRequest, ALLOCATOR_PROPERTIES *pActual) override {
    if (FAILED(failWith)) return failWith;
    // Halves a copy, leaving the caller's request untouched. Asked for 1622016 bytes, it grants
    // 811008, and the decoder has to notice that from the actual properties.
    ALLOCATOR_PROPERTIES less = *pRequest;
    less.cbBuffer /= 2;
    return CMemAllocator::SetProperties(&less, pActual);
  }
};

TEST(DecideBufferSize, OneBufferOfRgb32Size) {
  // With no input type set there is no picture size to work from, so both calls fail.
  auto lone = MakeDecoder();
  CMemAllocator alloc(L"test", nullptr, nullptr);
  // In field order: 4 buffers of 100 bytes, alignment 8, prefix 16. The decoder overwrites the
  // count, size and prefix and keeps the alignment.
  ALLOCATOR_PROPERTIES props = {4, 100, 8, 16};
  EXPECT_EQ(lone->DecideBufferSize(&alloc, &props), E_UNEXPECTED);
  CMediaType mt;
  EXPECT_EQ(lone->GetMediaType(0, &mt), E_UNEXPECTED);

  Connected c(InputType(NewerHeader(FILECODE_H264, 704, 576), 0, 0));
  ASSERT_EQ(c.hr, S_OK);
  ASSERT_EQ(c.dec->DecideBufferSize(&alloc, &props), S_OK);
  EXPECT_EQ(props.cBuffers, 1);
  EXPECT_EQ(props.cbBuffer, 704 * 576 * 4);
  EXPECT_EQ(props.cbPrefix, 0);
  EXPECT_EQ(props.cbAlign, 8);
  ALLOCATOR_PROPERTIES actual;
  ASSERT_EQ(alloc.GetProperties(&actual), S_OK);
  EXPECT_EQ(actual.cbBuffer, 704 * 576 * 4);

  CStingyAllocator stingy;
  // A grant that is too small succeeds in the allocator, so the decoder turns it into E_FAIL
  // itself; an error from the allocator is passed on unchanged.
  EXPECT_EQ(c.dec->DecideBufferSize(&stingy, &props), E_FAIL);
  stingy.failWith = E_OUTOFMEMORY;
  EXPECT_EQ(c.dec->DecideBufferSize(&stingy, &props), E_OUTOFMEMORY);
}

TEST(DecideBufferSize, AStreamWithoutVideoStillGetsABufferThatCommits) {
  Connected c(InputType(NewerHeader(FILECODE_H264, 0, 0, STREAM_AUDIO), 0, 0));
  ASSERT_EQ(c.hr, S_OK);
  ASSERT_EQ(c.dec->m_cbRGB32, 0u);
  CMemAllocator alloc(L"test", nullptr, nullptr);
  ALLOCATOR_PROPERTIES props = {4, 100, 1, 16};
  ASSERT_EQ(c.dec->DecideBufferSize(&alloc, &props), S_OK);
  EXPECT_EQ(props.cBuffers, 1);
  // The RGB32 size is 0 here, and a DirectShow memory allocator does not commit buffers of size 0,
  // so the request is raised to one byte.
  EXPECT_EQ(props.cbBuffer, 1);
  EXPECT_EQ(alloc.Commit(), S_OK);
  EXPECT_EQ(alloc.Decommit(), S_OK);
}

TEST(States, RunPauseStopKeepTheDecoderState) {
  Connected c(InputType(NewerHeader(FILECODE_H264, 704, 576), 0, 0));
  ASSERT_EQ(c.hr, S_OK);
  CMediaType out = OutputType(MEDIASUBTYPE_YV12, 704, 576);
  ASSERT_EQ(c.dec->SetMediaType(PINDIR_OUTPUT, &out), S_OK);
  CDebugCapture debug;
  CDebugCapture trace(CDebugCapture::Trace);
  // The second round shows that a stopped decoder can be run again.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(c.dec->Run(0), S_OK);
    FILTER_STATE state;
    EXPECT_EQ(c.dec->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Running);
    EXPECT_EQ(c.dec->Stop(), S_OK);
    EXPECT_EQ(c.dec->Pause(), S_OK);
    EXPECT_EQ(c.dec->Stop(), S_OK);
  }
  // Run from Stopped pauses first, through the decoder's own Pause.
  EXPECT_EQ(trace.Count(" CXvidDecoder::Run !!!!!!!!"), 2u);
  // Each round has one Pause from inside Run and one called directly, so two rounds give 4; the
  // two Stop calls per round also give 4.
  EXPECT_EQ(trace.Count(" CXvidDecoder::Pause !!!!!!!!"), 4u);
  EXPECT_EQ(debug.Count(" CXvidDecoder::Stop!!!!!!!!"), 4u);
  EXPECT_TRUE(c.dec->m_mtOut == out);
  EXPECT_EQ(c.dec->m_nPictureWidth, 704);
}

TEST(Filter, QueryInterfaceAndPins) {
  auto dec = MakeDecoder();
  EXPECT_EQ(dec->NonDelegatingQueryInterface(IID_IBaseFilter, nullptr), E_POINTER);
  void *p = nullptr;
  ASSERT_EQ(dec->NonDelegatingQueryInterface(IID_IBaseFilter, &p), S_OK);
  // Gives back the reference that QueryInterface added; the decoder stays alive through its own
  // pointer.
  static_cast<IBaseFilter *>(p)->Release();
  CLSID clsid;
  ASSERT_EQ(dec->GetClassID(&clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_UrvoVideoDecoder);
  ASSERT_EQ(dec->GetPinCount(), 2);
  // Pin 0 is the input, which Connected relies on, and these names are the ones a host passes to
  // FindPin.
  EXPECT_EQ(std::wstring(dec->GetPin(0)->Name()), L"XForm In");
  EXPECT_EQ(std::wstring(dec->GetPin(1)->Name()), L"XForm Out");
}

}  // namespace
