// The stream header: picture size derivation in both layouts, the audio
// format mapping, the five media type operations and the exact bytes of
// the two output format blocks.
#include <gtest/gtest.h>

#include "demux/header.h"
#include "framework/debug.h"
#include "tests/demux/test_demux.h"

namespace {

StreamFileHeader OlderHeader(WORD standard, DWORD resolution) {
  StreamFileHeader h = MakeHeader();
  // The last version that uses the older layout, where dwResolution is a code and the height also
  // depends on the video standard.
  h.dwVersion = 0x20020308;
  h.wVideoStandard = standard;
  h.dwResolution = resolution;
  return h;
}

// Standard 4097 selects the taller height of each pair, while 0 and 4098 both select the shorter
// one. Codes without an entry, such as 0 and 4101, fall back to 352 by 288 or 240. The last row,
// 0x02400160, would read as 352 by 576 in the newer layout, but here it is just another unknown
// code.
TEST(PictureSize, OlderLayoutTable) {
  struct Case {
    WORD standard;
    DWORD resolution;
    LONG width, height;
  } cases[] = {
      {4097, 4098, 176, 144}, {0, 4098, 176, 120},    {4097, 4099, 704, 576}, {4098, 4099, 704, 480},
      {4097, 4100, 704, 576}, {0, 4100, 704, 480},    {4097, 4104, 528, 384}, {0, 4104, 528, 320},
      {4097, 0, 352, 288},    {0, 0, 352, 240},       {4097, 4097, 352, 288}, {4098, 4097, 352, 240},
      {4097, 4101, 352, 288}, {4097, 0x02400160, 352, 288},
  };
  for (const Case &c : cases) {
    // Starting at -1 shows that both values are written, even for an unknown code.
    LONG w = -1, h = -1;
    DerivePictureSize(OlderHeader(c.standard, c.resolution), &w, &h);
    EXPECT_EQ(w, c.width) << c.standard << " " << c.resolution;
    EXPECT_EQ(h, c.height) << c.standard << " " << c.resolution;
  }
}

TEST(PictureSize, NewerLayoutTakesTheStoredSize) {
  StreamFileHeader h = OlderHeader(4097, 4098);
  h.dwVersion = 0x20020309;
  h.SetSize(704, 288);  // stated as stored, the decoder doubles it itself
  LONG w, ht;
  DerivePictureSize(h, &w, &ht);
  EXPECT_EQ(w, 704);
  EXPECT_EQ(ht, 288);
  // The version has to be compared as unsigned. As a signed number this value would be -1 and
  // would fall into the older layout.
  h.dwVersion = 0xFFFFFFFF;
  h.SetSize(1920, 1080);
  DerivePictureSize(h, &w, &ht);
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(ht, 1080);
  // The boundary value itself is the older layout: 704 | 288 << 16 is no size code.
  h.dwVersion = 0x20020308;
  h.SetSize(704, 288);
  DerivePictureSize(h, &w, &ht);
  EXPECT_EQ(w, 352);
}

TEST(AudioFormat, Mapping) {
  // Only 0 and 4099 are changed, to 4097 and 4114. Other codes pass through as they are, including
  // unknown ones like 7, so the result still has to be checked before use.
  const std::pair<DWORD, DWORD> cases[] = {{0, 4097},    {4097, 4097}, {4099, 4114}, {4113, 4113},
                                           {4114, 4114}, {4115, 4115}, {7, 7},       {4098, 4098}};
  for (auto [stored, used] : cases) EXPECT_EQ(MapAudioFormat(stored), used) << stored;
}

// The test framework builds a new fixture for each test, so the demux state and the captured debug
// messages start fresh every time.
struct MediaTypes : ::testing::Test {
  TestDemux demux;
  CDebugCapture debug;
  static CMediaType InputType(const StreamFileHeader &h, ULONG length = 40) {
    CMediaType mt;
    mt.majortype = MEDIATYPE_Stream;
    mt.subtype = MEDIASUBTYPE_Urvo;
    mt.formattype = FORMAT_UrvoHeader;
    // Store writes the whole 40-byte header, so the block is never smaller than that even when a
    // shorter format is wanted. SetFormat then passes on only the requested length. Bytes beyond
    // the header keep the filler 0x77.
    Bytes block(std::max<ULONG>(length, 40), 0x77);
    h.Store(block.data());
    mt.SetFormat(block.data(), length);
    return mt;
  }
};

TEST_F(MediaTypes, CheckInput) {
  CMediaType mt;
  mt.majortype = MEDIATYPE_Stream;
  mt.subtype = MEDIASUBTYPE_Urvo;
  mt.formattype = FORMAT_None;
  EXPECT_EQ(demux.CheckInputPinMediaType(0, &mt), S_OK);  // the format is not looked at
  EXPECT_EQ(demux.CheckInputPinMediaType(1, &mt), E_FAIL);
  EXPECT_EQ(demux.CheckInputPinMediaType(0, nullptr), E_FAIL);
  mt.subtype = MEDIASUBTYPE_YV12;
  EXPECT_EQ(demux.CheckInputPinMediaType(0, &mt), E_FAIL);
  // The subtype is put back before the major type is spoiled, so each refusal has a single cause.
  mt.subtype = MEDIASUBTYPE_Urvo;
  mt.majortype = MEDIATYPE_Video;
  EXPECT_EQ(demux.CheckInputPinMediaType(0, &mt), E_FAIL);
  // One message per call, whether it was accepted, refused or given a null type.
  EXPECT_EQ(debug.Count("CUrvoSplitter::CheckInputPinMediaType"), 5u);
}

TEST_F(MediaTypes, OfferedInputTypeIsBuiltFromZero) {
  CMediaType mt;
  // The type is filled with leftovers first, so a field that the call failed to reset would show
  // up below.
  mt.lSampleSize = 99;
  mt.SetFormat(reinterpret_cast<const BYTE *>("junk"), 4);
  ASSERT_EQ(demux.GetInputPinMediaType(0, 0, &mt), S_OK);
  EXPECT_EQ(mt.majortype, MEDIATYPE_Stream);
  EXPECT_EQ(mt.subtype, MEDIASUBTYPE_Urvo);
  EXPECT_EQ(mt.formattype, FORMAT_None);
  EXPECT_EQ(mt.bFixedSizeSamples, FALSE);
  EXPECT_EQ(mt.bTemporalCompression, TRUE);
  EXPECT_EQ(mt.lSampleSize, 0u);
  EXPECT_EQ(mt.cbFormat, 0u);
  EXPECT_EQ(mt.pbFormat, nullptr);
  // Running past the last type is reported with a success code, which a plain FAILED() test does
  // not catch. A wrong pin is a real failure.
  EXPECT_EQ(demux.GetInputPinMediaType(0, 1, &mt), VFW_S_NO_MORE_ITEMS);
  EXPECT_EQ(demux.GetInputPinMediaType(1, 0, &mt), E_FAIL);
  // The offered type cannot be set: it carries no header.
  EXPECT_EQ(demux.SetInputPinMediaType(0, &mt), E_UNEXPECTED);
}

TEST_F(MediaTypes, SetInputRefusals) {
  const StreamFileHeader h = MakeHeader();
  CMediaType good = InputType(h);
  EXPECT_EQ(demux.SetInputPinMediaType(1, &good), E_FAIL);
  // One byte less than the stream header needs.
  CMediaType shortBlock = InputType(h, 39);
  EXPECT_EQ(demux.SetInputPinMediaType(0, &shortBlock), E_UNEXPECTED);
  CMediaType wrongFormat = InputType(h);
  wrongFormat.formattype = FORMAT_VideoInfo;
  EXPECT_EQ(demux.SetInputPinMediaType(0, &wrongFormat), E_UNEXPECTED);
  // Three refused calls have left the kept values at zero: a type is checked before anything is
  // taken from it.
  EXPECT_EQ(demux.m_nWidth, 0);
  EXPECT_EQ(demux.m_rtAudioBlock, 0);
  CMediaType longer = InputType(h, 64);  // extra bytes are ignored
  EXPECT_EQ(demux.SetInputPinMediaType(0, &longer), S_OK);
  EXPECT_EQ(demux.m_nWidth, 704);
  EXPECT_EQ(demux.m_nHeight, 576);
  EXPECT_EQ(demux.m_nAudioFormat, audio_adpcm);
  // 400000 units of 100 ns, so one audio block lasts 40 ms.
  EXPECT_EQ(demux.m_rtAudioBlock, 400000);
}

// Setting a type again replaces what is derived from the header, here the picture size, but the
// running video time and the buffer fill must survive it.
TEST_F(MediaTypes, SetInputReplacesKeptValuesButNotTheStreamState) {
  CMediaType first = InputType(MakeHeader(STREAM_BOTH, 4099));
  ASSERT_EQ(demux.SetInputPinMediaType(0, &first), S_OK);
  EXPECT_EQ(demux.m_nAudioFormat, audio_g722_24);
  demux.m_rtVideo = 123;
  demux.m_nBufferFill = 5;
  CMediaType second = InputType(OlderHeader(4097, 4098));
  ASSERT_EQ(demux.SetInputPinMediaType(0, &second), S_OK);
  EXPECT_EQ(demux.m_nWidth, 176);
  EXPECT_EQ(demux.m_nHeight, 144);
  EXPECT_EQ(demux.m_rtVideo, 123);
  EXPECT_EQ(demux.m_nBufferFill, 5);
  // The 5 was set by hand with nothing behind it, so it is taken back before the demux is
  // destroyed.
  demux.m_nBufferFill = 0;
}

// Pin 0 is video and pin 1 is audio, and both use the same subtype, so only the major type tells
// them apart. Pins -1 and 2 check both ends of the range; the audio type on -1 would slip through
// if every pin other than 0 counted as audio. The format type is left unset and does not matter.
TEST_F(MediaTypes, CheckOutput) {
  struct Case {
    int pin;
    GUID major, sub;
    HRESULT hr;
  } cases[] = {
      {0, MEDIATYPE_Video, MEDIASUBTYPE_Urvo, S_OK},  {1, MEDIATYPE_Audio, MEDIASUBTYPE_Urvo, S_OK},
      {0, MEDIATYPE_Audio, MEDIASUBTYPE_Urvo, E_FAIL}, {1, MEDIATYPE_Video, MEDIASUBTYPE_Urvo, E_FAIL},
      {0, MEDIATYPE_Video, MEDIASUBTYPE_YV12, E_FAIL}, {2, MEDIATYPE_Video, MEDIASUBTYPE_Urvo, E_FAIL},
      {-1, MEDIATYPE_Audio, MEDIASUBTYPE_Urvo, E_FAIL},
  };
  for (const Case &c : cases) {
    CMediaType mt;
    mt.majortype = c.major;
    mt.subtype = c.sub;
    EXPECT_EQ(demux.CheckOutputPinMediaType(c.pin, &mt), c.hr) << c.pin;
  }
  EXPECT_EQ(demux.CheckOutputPinMediaType(0, nullptr), E_FAIL);
}

TEST_F(MediaTypes, OutputTypesWaitForTheInput) {
  CMediaType mt;
  demux.inputConnected = false;
  EXPECT_EQ(demux.GetOutputPinMediaType(0, 0, &mt), VFW_S_NO_MORE_ITEMS);
  EXPECT_EQ(demux.GetOutputPinMediaType(1, 0, &mt), VFW_S_NO_MORE_ITEMS);
  // The pin number is judged before the connection, so a bad pin is an error even while the input
  // is unconnected.
  EXPECT_EQ(demux.GetOutputPinMediaType(2, 0, &mt), E_FAIL);
  demux.inputConnected = true;
  EXPECT_EQ(demux.GetOutputPinMediaType(0, 1, &mt), VFW_S_NO_MORE_ITEMS);
  // None of the refused calls has attached a format block to the type.
  EXPECT_EQ(mt.pbFormat, nullptr);
}

TEST_F(MediaTypes, VideoFormatBlockBytes) {
  StreamFileHeader h = MakeHeader();
  h.dwReserved4 = 0x11223344;  // carried unchanged
  h.dwReserved12 = 0x55667788;
  h.dwReserved36 = 0x99AABBCC;
  CMediaType in = InputType(h);
  ASSERT_EQ(demux.SetInputPinMediaType(0, &in), S_OK);
  CMediaType mt;
  ASSERT_EQ(demux.GetOutputPinMediaType(0, 0, &mt), S_OK);
  EXPECT_EQ(mt.majortype, MEDIATYPE_Video);
  EXPECT_EQ(mt.subtype, MEDIASUBTYPE_Urvo);
  EXPECT_EQ(mt.formattype, FORMAT_VideoInfo);
  EXPECT_EQ(mt.bFixedSizeSamples, FALSE);
  EXPECT_EQ(mt.bTemporalCompression, TRUE);
  EXPECT_EQ(mt.lSampleSize, 0u);
  ASSERT_EQ(mt.cbFormat, 128u);
  // The block is the 40-byte stream header followed by an 88-byte VIDEOINFOHEADER. That
  // structure's bitmap header starts 48 bytes in, at 40 + 48 = 88, which gives its size at 88,
  // width at 92, height at 96 and planes at 100. Everything else must be zero, and the comparison
  // of all 128 bytes would catch a field left uninitialised.
  Bytes expected(128, 0);
  h.Store(expected.data());
  StoreLE32(&expected[88], 40);
  StoreLE32(&expected[92], 704);
  StoreLE32(&expected[96], 576);
  StoreLE16(&expected[100], 1);
  EXPECT_EQ(Bytes(mt.pbFormat, mt.pbFormat + 128), expected);
  EXPECT_EQ(LoadLE32(mt.pbFormat + 4), 0x11223344u);
}

TEST_F(MediaTypes, AudioFormatBlockBytes) {
  struct Case {
    WORD streamType;
    // Only the low byte of the channel field counts: 0x0102 gives 2 channels.
    WORD channels, bits;
    DWORD rate;
    // Block align is channels * bits / 8, cut to 16 bits. For 255 channels of 0xFFFF bits that is
    // 2088928, of which 57312 remains. The average byte rate is then computed from the cut value,
    // not from the full one.
    WORD nChannels, blockAlign;
    DWORD samplesPerSec, avgBytes;
  } cases[] = {
      {STREAM_BOTH, 0x0102, 16, 8000, 2, 4, 8000, 32000},
      {STREAM_AUDIO, 1, 4, 8000, 1, 0, 8000, 0},     // block align rounds down
      {STREAM_VIDEO, 1, 16, 8000, 1, 2, 0, 0},       // no rate without audio
      {STREAM_BOTH, 0xFF, 0xFFFF, 16000, 255, WORD((0xFFFFu * 255) / 8), 16000,
       DWORD(WORD((0xFFFFu * 255) / 8)) * 16000},  // kept to 16 bits
  };
  for (const Case &c : cases) {
    // Each case gets its own demux and capture, so the message count at the end covers this case
    // alone.
    TestDemux d;
    CDebugCapture capture;
    StreamFileHeader h = MakeHeader(c.streamType);
    h.wAudioChannels = c.channels;
    h.wAudioBits = c.bits;
    h.dwAudioSamplesPerSec = c.rate;
    CMediaType in = InputType(h);
    ASSERT_EQ(d.SetInputPinMediaType(0, &in), S_OK);
    CMediaType mt;
    ASSERT_EQ(d.GetOutputPinMediaType(1, 0, &mt), S_OK);
    EXPECT_EQ(mt.majortype, MEDIATYPE_Audio);
    EXPECT_EQ(mt.subtype, MEDIASUBTYPE_Urvo);
    EXPECT_EQ(mt.formattype, FORMAT_WaveFormatEx);
    EXPECT_EQ(mt.bFixedSizeSamples, FALSE);
    EXPECT_EQ(mt.bTemporalCompression, TRUE);
    ASSERT_EQ(mt.cbFormat, 60u);
    // A WAVEFORMATEX follows the 40-byte stream header. Its 18 bytes end at 58, and the block is
    // 60 long. The bytes from 56 on, cbSize included, stay zero.
    Bytes expected(60, 0);
    h.Store(expected.data());
    StoreLE16(&expected[40], 0x2865);
    StoreLE16(&expected[42], c.nChannels);
    StoreLE32(&expected[44], c.samplesPerSec);
    StoreLE32(&expected[48], c.avgBytes);
    StoreLE16(&expected[52], c.blockAlign);
    StoreLE16(&expected[54], c.bits);
    EXPECT_EQ(Bytes(mt.pbFormat, mt.pbFormat + 60), expected) << c.streamType << " " << c.channels;
    EXPECT_EQ(capture.Count("Splitter : set pWaveFmtEX->nSamplesPerSec to 0"),
              c.streamType == STREAM_VIDEO ? 1u : 0u);
  }
}

// Stands in for an output pin's allocator: grants what it is told to.
struct TestAllocator : IMemAllocator {
  // Handed back as the actual properties when exact is false; otherwise the request itself is
  // echoed.
  ALLOCATOR_PROPERTIES grant{};
  ALLOCATOR_PROPERTIES asked{};
  HRESULT result = S_OK;
  bool exact = true;
  STDMETHODIMP QueryInterface(REFIID, void **) override { return E_NOINTERFACE; }
  // The reference count is a constant and nothing is ever deleted, because the test owns this
  // object on its stack.
  STDMETHODIMP_(ULONG) AddRef() override { return 1; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES *req, ALLOCATOR_PROPERTIES *actual) override {
    // The request is kept even when the call is set to fail, so a test can look at what was asked
    // either way.
    asked = *req;
    *actual = exact ? *req : grant;
    return result;
  }
  STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES *p) override {
    *p = asked;
    return S_OK;
  }
  STDMETHODIMP Commit() override { return S_OK; }
  STDMETHODIMP Decommit() override { return S_OK; }
  STDMETHODIMP GetBuffer(IMediaSample **, REFERENCE_TIME *, REFERENCE_TIME *, DWORD) override { return E_FAIL; }
  STDMETHODIMP ReleaseBuffer(IMediaSample *) override { return S_OK; }
};

TEST(DecideBufferSize, AlwaysAsksForFourBuffersOf512000) {
  TestDemux demux;
  TestAllocator alloc;
  // All four wishes differ from the values asked for below, which shows that the demux overrides
  // them.
  ALLOCATOR_PROPERTIES props{8, 1 << 20, 16, 0};  // what downstream wanted
  ASSERT_EQ(demux.DecideBufferSize(&alloc, &props), S_OK);
  EXPECT_EQ(alloc.asked.cBuffers, 4);
  EXPECT_EQ(alloc.asked.cbBuffer, 512000);
  EXPECT_EQ(alloc.asked.cbAlign, 4);
  EXPECT_EQ(alloc.asked.cbPrefix, 240);

  // Each row falls short in just one field. The allocator still returns S_OK, so DecideBufferSize
  // has to compare the granted properties itself to notice.
  const ALLOCATOR_PROPERTIES shortfalls[] = {{3, 512000, 4, 240}, {4, 511999, 4, 240}, {4, 512000, 2, 240},
                                             {4, 512000, 4, 239}};
  alloc.exact = false;
  for (const auto &g : shortfalls) {
    alloc.grant = g;
    EXPECT_EQ(demux.DecideBufferSize(&alloc, &props), E_FAIL);
  }
  alloc.grant = {6, 600000, 8, 256};  // more is fine
  EXPECT_EQ(demux.DecideBufferSize(&alloc, &props), S_OK);
  // The last grant was large enough, so this failure comes from the allocator's own result, which
  // is passed on unchanged.
  alloc.result = VFW_E_ALREADY_COMMITTED;
  EXPECT_EQ(demux.DecideBufferSize(&alloc, &props), VFW_E_ALREADY_COMMITTED);
  EXPECT_EQ(demux.DecideBufferSize(nullptr, &props), E_POINTER);
}

}  // namespace
