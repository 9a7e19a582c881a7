// The decoder's transform path with a test engine: which picture each
// sample shows, the output layouts, buffer sizes, media changes, field
// doubling, flags and times, and faults.
#include <gtest/gtest.h>

#include "framework/debug.h"
#include "tests/decoder/decoder_kit.h"

using namespace deckit;

namespace {

// Each test runs with a test engine that decodes into the adapter's
// picture buffer, and with one that keeps its pictures in padded planes.
class TransformTest : public ::testing::TestWithParam<const EngineTable *> {
 protected:
  void SetUp() override { Script() = EngineScript{}; }

  // A decoder for a newer-layout H.264 header of this size, with the output type set.
  void Open(WORD width, WORD height, const CMediaType &out, WORD streamType = STREAM_VIDEO) {
    CMediaType in = InputType(NewerHeader(FILECODE_H264, width, height, streamType), 0, 0);
    ASSERT_EQ(dec->SetMediaType(PINDIR_INPUT, &in), S_OK);
    if (streamType != STREAM_AUDIO) {
      ASSERT_EQ(dec->SetMediaType(PINDIR_OUTPUT, &out), S_OK);
    }
  }
  HRESULT Run(DWORD count, DWORD number, Sample &out) {
    Sample in(VideoSampleBytes(count, number, count));
    return dec->Transform(&in, &out);
  }

  DecoderPtr dec = MakeDecoder(GetParam());
};

TEST_P(TransformTest, LaterPicturesOfAGroupComeFromTheBufferWithoutEngineCalls) {
  Open(352, 288, OutputType(MEDIASUBTYPE_YV12, 352, 288));
  Sample out(352 * 288 * 4);
  ASSERT_EQ(Run(5, 1, out), S_OK);
  EXPECT_EQ(Script().expands, 1);
  ASSERT_EQ(Run(5, 3, out), S_OK);
  EXPECT_EQ(Script().expands, 1);
  EXPECT_EQ(Script().inits, 1);
  const Bytes want = TestPicture(352, 288, 2, 0);
  ASSERT_EQ(out.actual, LONG(want.size()));
  EXPECT_TRUE(std::equal(want.begin(), want.end(), out.data.begin()));
}

TEST_P(TransformTest, EveryOutputMatchesTheReferenceConversion) {
  struct Case {
    const GUID *subtype;
    WORD width, height;  // 358 and 300: neither is a multiple of 16
    LONG biWidth, biHeight;
    LONG length;
  };
  const Case cases[] = {
      {&MEDIASUBTYPE_YV12, 704, 576, 768, 576, 576 * 768 * 3 / 2},
      {&MEDIASUBTYPE_YV12, 358, 300, 358, 300, 358 * 300 * 3 / 2},
      {&MEDIASUBTYPE_UYVY, 704, 576, 704, 576, 704 * 576 * 2},
      {&MEDIASUBTYPE_UYVY, 358, 300, 400, 300, 300 * 400 * 2},
      {&MEDIASUBTYPE_UYVY, 358, 300, 300, 300, 300 * 300 * 2},
      {&MEDIASUBTYPE_RGB24, 704, 576, 704, -576, 704 * 576 * 3},
      {&MEDIASUBTYPE_RGB24, 704, 576, 704, 576, 704 * 576 * 3},
      // RGB holds the picture's own rows, not the aligned height's.
      {&MEDIASUBTYPE_RGB24, 358, 300, 358, -300, 358 * 300 * 3},
      {&MEDIASUBTYPE_RGB32, 358, 300, 358, 300, 358 * 300 * 4},
      {&MEDIASUBTYPE_RGB32, 358, 300, 358, -300, 358 * 300 * 4},
      {&MEDIASUBTYPE_RGB565, 358, 300, 358, 300, 358 * 300 * 2},
      {&MEDIASUBTYPE_RGB565, 704, 576, 704, -576, 704 * 576 * 2},
      {&MEDIASUBTYPE_RGB32, 704, 570, 704, 570, 704 * 570 * 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " biWidth " << c.biWidth << " biHeight "
                                      << c.biHeight << " length " << c.length);
    dec = MakeDecoder(GetParam());
    Open(c.width, c.height, OutputType(*c.subtype, c.biWidth, c.biHeight));
    Sample out(size_t(c.width) * ((c.height + 15) & ~15) * 4 + 100000);
    ASSERT_EQ(Run(2, 1, out), S_OK);
    ASSERT_EQ(Run(2, 2, out), S_OK);
    ASSERT_EQ(out.actual, c.length);
    const int group = Script().groupSerial - 1;
    const Bytes want = ExpectedOutput(*c.subtype, TestPicture(c.width, c.height, 1, group), c.width, c.height,
                                      std::abs(c.biWidth), c.biHeight < 0);
    ASSERT_LE(want.size(), out.data.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), out.data.begin()));
  }
}

TEST_P(TransformTest, TopDownRgbStartsWithTheTopRow) {
  Open(704, 576, OutputType(MEDIASUBTYPE_RGB24, 704, -576));
  Sample out(704 * 576 * 4);
  ASSERT_EQ(Run(1, 1, out), S_OK);
  const Bytes bottomUp = ExpectedOutput(MEDIASUBTYPE_RGB24, TestPicture(704, 576, 0, 0), 704, 576, 704, false);
  // Row 0 of the output is the last row of the bottom-up picture.
  EXPECT_TRUE(std::equal(out.data.begin(), out.data.begin() + 704 * 3, bottomUp.end() - 704 * 3));
}

TEST_P(TransformTest, OutputBuffersThatCannotHoldThePicture) {
  struct Case {
    const GUID *subtype;
    LONG biWidth;
    size_t size;
    HRESULT result;
  };
  const size_t rgb32 = 704 * 576 * 4;
  const Case cases[] = {
      {&MEDIASUBTYPE_RGB32, 704, rgb32 - 1, S_FALSE},
      {&MEDIASUBTYPE_RGB24, 704, 704 * 576 * 3 - 1, S_FALSE},
      {&MEDIASUBTYPE_RGB565, 704, 704 * 576 * 2 - 1, S_FALSE},
      // A wider stride from a media change can outgrow the negotiated buffer.
      {&MEDIASUBTYPE_YV12, 2048, rgb32, E_FAIL},
      {&MEDIASUBTYPE_UYVY, 2048, rgb32, E_FAIL},
      {&MEDIASUBTYPE_YV12, 704, 576 * 704 * 3 / 2, S_OK},
  };
  for (const Case &c : cases) {
    dec = MakeDecoder(GetParam());
    Open(704, 576, OutputType(*c.subtype, c.biWidth, 576));
    Sample out(c.size, 0xEE);
    CDebugCapture debug;
    EXPECT_EQ(Run(1, 1, out), c.result) << c.size;
    if (c.result != S_OK) {
      EXPECT_TRUE(debug.Contains("VDecoder : output sample too small for the picture !"));
      EXPECT_EQ(std::count(out.data.begin(), out.data.end(), 0xEE), LONG(out.data.size()));
    }
  }
}

// A height that is not a multiple of 16 decodes at the aligned height, but
// a buffer of exactly the picture's own bytes holds it.
TEST_P(TransformTest, RgbBuffersOfExactlyThePictureHoldAPictureOfUnalignedHeight) {
  struct Case {
    const GUID *subtype;
    LONG cbPixel;
  };
  for (const Case c : {Case{&MEDIASUBTYPE_RGB24, 3}, Case{&MEDIASUBTYPE_RGB32, 4}, Case{&MEDIASUBTYPE_RGB565, 2}}) {
    for (const bool topDown : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.cbPixel << " bytes per pixel, top-down " << topDown);
      dec = MakeDecoder(GetParam());
      Open(704, 570, OutputType(*c.subtype, 704, topDown ? -570 : 570));
      const size_t exact = size_t(704) * 570 * size_t(c.cbPixel);
      Sample out(exact);
      ASSERT_EQ(Run(1, 1, out), S_OK);
      ASSERT_EQ(out.actual, LONG(exact));
      EXPECT_TRUE(out.data == ExpectedOutput(*c.subtype, TestPicture(704, 570, 0, Script().groupSerial - 1), 704,
                                             570, 704, topDown));
      Sample tooSmall(exact - 1, 0xEE);
      EXPECT_EQ(Run(1, 1, tooSmall), S_FALSE);
      EXPECT_EQ(std::count(tooSmall.data.begin(), tooSmall.data.end(), 0xEE), LONG(tooSmall.data.size()));
    }
  }
}

// A group that announces more pictures than its video packets give: the
// engine writes one, and the other two samples show black, never what the
// heap held before the picture buffer was allocated.
TEST_P(TransformTest, PicturesTheEngineDidNotWriteAreBlack) {
  Open(352, 288, OutputType(MEDIASUBTYPE_YV12, 352, 288));
  const size_t cb = size_t(352) * 288 * 3 / 2;
  Bytes black(cb, 128);
  std::fill(black.begin(), black.begin() + 352 * 288, BYTE(16));
  for (DWORD number = 1; number <= 3; ++number) {
    Sample in(VideoSampleBytes(3, number, 1));
    Sample out(cb, 0xEE);
    ASSERT_EQ(dec->Transform(&in, &out), S_OK) << number;
    ASSERT_EQ(out.actual, LONG(cb));
    EXPECT_TRUE(out.data == (number == 1 ? TestPicture(352, 288, 0, 0) : black)) << "picture " << number;
  }
  EXPECT_EQ(Script().expands, 1);
}

TEST_P(TransformTest, AMediaTypeOnTheOutputSampleGovernsThatSample) {
  Open(704, 576, OutputType(MEDIASUBTYPE_RGB32, 704, 576));
  Sample out(704 * 576 * 4);
  out.Attach(OutputType(MEDIASUBTYPE_YV12, 768, 576));
  CDebugCapture trace(CDebugCapture::Trace);
  ASSERT_EQ(Run(1, 1, out), S_OK);
  EXPECT_TRUE(trace.Contains(" +++++++++Detect Meida Change !!!!#######################################"));
  EXPECT_TRUE(trace.Contains(" YV12 directly .... "));
  EXPECT_EQ(out.actual, 576 * 768 * 3 / 2);
  const Bytes want = ExpectedOutput(MEDIASUBTYPE_YV12, TestPicture(704, 576, 0, 0), 704, 576, 768, false);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), out.data.begin()));
  // Chroma rows: 352 bytes at a stride of 384, from 576 x 768.
  EXPECT_EQ(out.data[576 * 768 + 384], TestPicture(704, 576, 0, 0)[704 * 576 + 352]);
  EXPECT_EQ(dec->m_mtOut.subtype, MEDIASUBTYPE_YV12);
  EXPECT_EQ(dec->m_cbRGB32, 704u * 576u * 4u);

  // A type without a VIDEOINFOHEADER is not followed.
  CMediaType bare = OutputType(MEDIASUBTYPE_RGB32, 704, 576);
  bare.ResetFormatBuffer();
  out.Attach(bare);
  CDebugCapture debug;
  ASSERT_EQ(Run(1, 1, out), S_OK);
  EXPECT_TRUE(debug.Contains("VDecoder : media change without a video format ignored"));
  EXPECT_EQ(dec->m_mtOut.subtype, MEDIASUBTYPE_YV12);
}

TEST_P(TransformTest, FieldsAreLineDoubled) {
  Open(704, 288, OutputType(MEDIASUBTYPE_YV12, 704, 576));
  Sample out(704 * 576 * 4);
  ASSERT_EQ(Run(2, 1, out), S_OK);
  EXPECT_EQ(Script().decodeHeight, 288);
  ASSERT_EQ(Run(2, 2, out), S_OK);
  const Bytes field = TestPicture(704, 288, 1, 0);
  const BYTE *frame = out.data.data();
  for (size_t c = 0; c < 704; ++c) {
    EXPECT_EQ(frame[c], field[c]);
    ASSERT_EQ(frame[704 + c], BYTE((field[c] + field[704 + c] + 1) / 2)) << c;
    ASSERT_EQ(frame[574 * 704 + c], field[287 * 704 + c]);
    // The last row repeats the field's last row.
    ASSERT_EQ(frame[575 * 704 + c], field[287 * 704 + c]);
  }
  const Bytes want = DoubleField(field, 704, 576);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), out.data.begin()));
}

// Doubled straight into a YV12 output of an even stride, or into the
// frame and converted from there: the same picture either way.
TEST_P(TransformTest, DoubledFieldsInEveryLayout) {
  struct Case {
    const GUID *subtype;
    LONG biWidth, biHeight;
  };
  for (const Case c : {Case{&MEDIASUBTYPE_YV12, 768, 576}, Case{&MEDIASUBTYPE_YV12, 705, 576},
                       Case{&MEDIASUBTYPE_YV12, 640, 576}, Case{&MEDIASUBTYPE_UYVY, 704, 576},
                       Case{&MEDIASUBTYPE_RGB24, 704, -576}, Case{&MEDIASUBTYPE_RGB565, 704, 576}}) {
    SCOPED_TRACE(::testing::Message() << "biWidth " << c.biWidth << " biHeight " << c.biHeight);
    dec = MakeDecoder(GetParam());
    Open(704, 288, OutputType(*c.subtype, c.biWidth, c.biHeight));
    Sample out(size_t(768) * 576 * 4);
    ASSERT_EQ(Run(1, 1, out), S_OK);
    const Bytes frame = DoubleField(TestPicture(704, 288, 0, Script().groupSerial - 1), 704, 576);
    const Bytes want = ExpectedOutput(*c.subtype, frame, 704, 576, c.biWidth, c.biHeight < 0);
    ASSERT_EQ(out.actual, LONG(want.size()));
    EXPECT_TRUE(std::equal(want.begin(), want.end(), out.data.begin()));
  }
}

TEST_P(TransformTest, FlagsAndTimesAreSet) {
  Open(352, 288, OutputType(MEDIASUBTYPE_YV12, 352, 288));
  Sample in(VideoSampleBytes(1, 1, 1));
  in.timed = in.mediaTimed = true;
  in.start = 400000, in.stop = 800000, in.mediaStart = 3, in.mediaStop = 4;
  Sample out(352 * 288 * 4);
  ASSERT_EQ(dec->Transform(&in, &out), S_OK);
  EXPECT_TRUE(out.sync);
  EXPECT_FALSE(out.preroll);
  EXPECT_FALSE(out.discontinuity);
  EXPECT_EQ(out.start, 400000);
  EXPECT_EQ(out.stop, 800000);
  EXPECT_EQ(out.mediaStart, 3);
  EXPECT_EQ(out.mediaStop, 4);
  EXPECT_EQ(static_cast<void *>(dec->m_Params.pOutputBuffer), static_cast<void *>(out.data.data()));
}

// Nothing of the input is read or decoded; the output goes downstream
// with the length it was prepared with, and those bytes are zeros rather
// than what the buffer held from its last trip.
TEST_P(TransformTest, AStreamWithoutVideoReadsNothingAndDeliversZeros) {
  Open(704, 288, CMediaType(), STREAM_AUDIO);
  Sample in(VideoSampleBytes(1, 1, 1));
  Sample out(4096, 0x5A);
  out.actual = 1000;
  EXPECT_EQ(dec->Transform(&in, &out), S_OK);
  EXPECT_EQ(in.pointerCalls, 0);
  EXPECT_EQ(out.actual, 1000);
  EXPECT_EQ(std::count(out.data.begin(), out.data.begin() + 1000, 0), 1000);
  EXPECT_EQ(std::count(out.data.begin() + 1000, out.data.end(), 0x5A), 4096 - 1000);
  EXPECT_EQ(Script().inits, 0);
}

TEST_P(TransformTest, FailuresFailTheSampleAndTheStreamGoesOn) {
  Open(352, 288, OutputType(MEDIASUBTYPE_RGB32, 352, 288));
  Sample out(352 * 288 * 4);

  CDebugCapture trace(CDebugCapture::Trace);
  Script().faultOnExpand = true;
  EXPECT_EQ(Run(3, 1, out), E_FAIL);
  EXPECT_EQ(trace.Count("!!!!!!!!!!Dec EXCEPTION_EXECUTE_HANDLER!!!!!!!!!!!"), 1u);
  // The faulted instance may be inconsistent: it is released, and the
  // next group starts a new one.
  EXPECT_EQ(Script().releases, 1);
  EXPECT_EQ(Script().inits, 1);

  CDebugCapture debug;
  Script().failExpand = true;
  EXPECT_EQ(Run(3, 1, out), E_FAIL);
  EXPECT_TRUE(debug.Contains("VDecoder : h264 expand err !"));

  EXPECT_EQ(Script().inits, 2);
  EXPECT_EQ(Script().releases, 1);

  // The next group decodes and converts normally.
  ASSERT_EQ(Run(3, 1, out), S_OK);
  ASSERT_EQ(Run(3, 2, out), S_OK);
  EXPECT_EQ(Script().inits, 2);
  const Bytes want = ExpectedOutput(MEDIASUBTYPE_RGB32, TestPicture(352, 288, 1, 2), 352, 288, 352, false);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), out.data.begin()));
  EXPECT_EQ(trace.Count("!!!!!!!!!!Dec EXCEPTION_EXECUTE_HANDLER!!!!!!!!!!!"), 1u);

  // Samples the decoder cannot use.
  Sample noData(VideoSampleBytes(3, 1, 3));
  noData.noPointer = true;
  EXPECT_EQ(dec->Transform(&noData, &out), E_FAIL);
  Sample noOutput(16);
  noOutput.noPointer = true;
  EXPECT_EQ(Run(3, 1, noOutput), E_FAIL);
  Sample beyond(VideoSampleBytes(3, 9, 3));
  EXPECT_EQ(dec->Transform(&beyond, &out), E_FAIL);
}

// Every way a group or a picture can go, counted where it happened.
TEST_P(TransformTest, StatisticsCountDecodedAndFailedGroupsFaultsAndDeliveredPictures) {
  Open(352, 288, OutputType(MEDIASUBTYPE_RGB32, 352, 288));
  Sample out(352 * 288 * 4);
  auto stats = [&] {
    DecoderStatistics s;
    EXPECT_EQ(dec->GetStatistics(&s), S_OK);
    return s;
  };
  // A whole group of three.
  for (DWORD k = 1; k <= 3; ++k) ASSERT_EQ(Run(3, k, out), S_OK);
  // A group that announces four pictures but carries two.
  for (DWORD k = 1; k <= 4; ++k) {
    Sample in(VideoSampleBytes(4, k, 2));
    ASSERT_EQ(dec->Transform(&in, &out), S_OK);
  }
  // A group the engine reports no picture for, then one it faults in.
  Script().failExpand = true;
  EXPECT_EQ(Run(2, 1, out), E_FAIL);
  EXPECT_EQ(Run(2, 2, out), S_OK);
  Script().faultOnExpand = true;
  EXPECT_EQ(Run(2, 1, out), E_FAIL);
  EXPECT_EQ(Run(2, 2, out), S_OK);
  // A sample the output cannot take is not delivered.
  Sample tooSmall(16);
  EXPECT_EQ(Run(1, 1, tooSmall), S_FALSE);

  const DecoderStatistics s = stats();
  EXPECT_EQ(s.llGroupsDecoded, 3);
  EXPECT_EQ(s.llPicturesDecoded, 3 + 2 + 1);
  EXPECT_EQ(s.llGroupsFailed, 2);
  EXPECT_EQ(s.llFaultsCaught, 1);
  EXPECT_EQ(s.llPicturesDelivered, 3 + 4 + 1 + 1);
  EXPECT_EQ(s.llPicturesUndecoded, 2 + 1 + 1);

  CComPtr<IUrvoDecoderControl> control;
  ASSERT_EQ(dec->QueryInterface(IID_IUrvoDecoderControl, reinterpret_cast<void **>(&control)), S_OK);
  DecoderStatistics viaInterface;
  ASSERT_EQ(control->GetStatistics(&viaInterface), S_OK);
  EXPECT_EQ(viaInterface.llPicturesDelivered, s.llPicturesDelivered);
  EXPECT_EQ(control->GetStatistics(nullptr), E_POINTER);
}

TEST_P(TransformTest, AnOutputTypeThatIsNotAPictureFails) {
  Open(352, 288, OutputType(MEDIASUBTYPE_RGB32, 352, 288));
  CMediaType null = OutputType(MEDIASUBTYPE_Urvo_Null, 352, 288);
  ASSERT_EQ(dec->SetMediaType(PINDIR_OUTPUT, &null), S_OK);
  Sample out(352 * 288 * 4);
  CDebugCapture trace(CDebugCapture::Trace);
  EXPECT_EQ(Run(1, 1, out), E_FAIL);
  EXPECT_TRUE(trace.Contains(" return E_FAIL .... "));
}

INSTANTIATE_TEST_SUITE_P(Engines, TransformTest, ::testing::Values(&TestEngines(), &TestKeepingEngines()),
                         [](const ::testing::TestParamInfo<const EngineTable *> &info) {
                           return std::string(info.param == &TestEngines() ? "IntoTheBuffer" : "KeepingPictures");
                         });

}  // namespace
