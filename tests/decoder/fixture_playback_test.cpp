// Every recorded fixture through the demultiplexer and the decoder with
// the real engines, in each output format, against ffmpeg's decode of the
// fixture's elementary stream converted by the reference colour path.
#include <gtest/gtest.h>


#include "demux/demux.h"
#include "tests/decoder/decoder_kit.h"
#include "tests/decoder/fixture_counts.h"
#include "tests/engines/stream_kit.h"

using namespace deckit;

namespace {

// Hands each video sample the demultiplexer makes straight to the decoder.
class CDecodingDemux : public CUrvoDemux {
 public:
  CDecodingDemux(CXvidDecoder *pDecoder, LONG cbOutput) : m_pDecoder(pDecoder), m_cbOutput(cbOutput) {}
  std::vector<Bytes> pictures;
  std::vector<HRESULT> results;

 protected:
  HRESULT GetDeliveryBuffer(int, IMediaSample **pp) override {
    // Every request gets a new Sample that lives as long as this object. The vector may move its
    // unique_ptrs when it grows, but the samples stay put, so pointers handed out earlier remain
    // valid.
    m_samples.push_back(std::make_unique<Sample>(OUTPUT_BUFFER_SIZE));
    *pp = m_samples.back().get();
    return S_OK;
  }
  HRESULT Deliver(int nOutput, IMediaSample *p) override {
    if (nOutput != OUTPUT_VIDEO) return S_OK;
    Sample out(static_cast<size_t>(m_cbOutput));
    HRESULT hr = m_pDecoder->Transform(p, &out);
    // Recorded for every video sample, failures included, while pictures grows only on S_OK; the
    // two vectors can therefore differ in length.
    results.push_back(hr);
    if (hr == S_OK) pictures.emplace_back(out.data.begin(), out.data.begin() + out.actual);
    // A failed Transform is not passed back, so the demultiplexer sees success and later samples
    // still reach the decoder. Tests find failures in results.
    return S_OK;
  }
  BOOL IsInputConnected() override { return TRUE; }

 private:
  CXvidDecoder *m_pDecoder;
  LONG m_cbOutput;
  std::vector<std::unique_ptr<Sample>> m_samples;
};

// subtype points at a global GUID, so copies of a Case stay valid; format only labels the case in
// test output.
struct Case {
  VideoFixture fixture;
  const GUID *subtype;
  const char *format;
  bool topDown;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.fixture.recording << "_" << c.format; }

class FixturePlayback : public ::testing::TestWithParam<Case> {};

TEST_P(FixturePlayback, EveryPictureMatchesFfmpeg) {
  const Case c = GetParam();
  const VideoFixture &f = c.fixture;
  const Bytes bytes = ReadFixture(f.recording);
  ASSERT_GT(bytes.size(), StreamFileHeader::kSize);
  const DeliveredRange expected = DeliveredPictures(bytes);
  // With nothing to deliver, the comparison loop below would pass without checking a picture.
  ASSERT_GT(expected.count, 0u);

  auto dec = MakeDecoder();
  CDecodingDemux demux(dec.get(), OUTPUT_BUFFER_SIZE * 4);
  // Types are settled from the source onwards: the recording's own header configures the
  // demultiplexer, the video type it then offers configures the decoder's input, and the output
  // type comes last.
  CMediaType source;
  source.SetType(&MEDIATYPE_Stream);
  source.SetSubtype(&MEDIASUBTYPE_Urvo);
  source.SetFormatType(&FORMAT_UrvoHeader);
  source.SetFormat(bytes.data(), StreamFileHeader::kSize);
  ASSERT_EQ(demux.SetInputPinMediaType(0, &source), S_OK);
  CMediaType video;
  ASSERT_EQ(demux.GetOutputPinMediaType(OUTPUT_VIDEO, 0, &video), S_OK);
  ASSERT_EQ(dec->CheckInputType(&video), S_OK);
  ASSERT_EQ(dec->SetMediaType(PINDIR_INPUT, &video), S_OK);
  ASSERT_EQ(dec->m_nPictureWidth, f.width);
  ASSERT_EQ(dec->m_nPictureHeight, f.height);
  // A negative height asks for rows stored top to bottom; a positive one means bottom-up for RGB.
  CMediaType out = OutputType(*c.subtype, f.width, c.topDown ? -f.height : f.height);
  ASSERT_EQ(dec->SetMediaType(PINDIR_OUTPUT, &out), S_OK);

  demux.DecideInputMode(FALSE);
  // The whole stream behind the header goes in as one call, and the results are read right after
  // it without waiting.
  demux.ProcessStream(bytes.data() + StreamFileHeader::kSize, LONG(bytes.size() - StreamFileHeader::kSize));

  const auto reference =
      streamkit::ReferencePictures(streamkit::DataPath(f.elementary), int(f.width), int(f.streamHeight));
  ASSERT_FALSE(reference.empty());
  // The reference also holds the pictures before delivery starts: 2 skipped and 7 delivered need
  // 9. This keeps the index expected.first + i in range below.
  ASSERT_EQ(expected.first + expected.count, reference.size());
  for (HRESULT hr : demux.results) ASSERT_EQ(hr, S_OK);
  // Every picture of every group from the first one delivery starts at.
  ASSERT_EQ(demux.pictures.size(), expected.count);
  for (size_t i = 0; i < demux.pictures.size(); ++i) {
    const Bytes want = ExpectedFixtureOutput(f, reference[expected.first + i], *c.subtype, f.width, c.topDown);
    const Bytes &got = demux.pictures[i];
    // Sizes must agree first, because FirstDifference gets only a bare pointer to the decoded
    // bytes.
    ASSERT_EQ(got.size(), want.size()) << "picture " << i;
    ASSERT_TRUE(got == want) << "picture " << i << ": " << streamkit::FirstDifference(got.data(), want);
  }
}

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (const VideoFixture &f : VideoFixtures()) {
    cases.push_back({f, &MEDIASUBTYPE_UYVY, "UYVY", false});
    cases.push_back({f, &MEDIASUBTYPE_YV12, "YV12", false});
    cases.push_back({f, &MEDIASUBTYPE_RGB32, "RGB32", false});
    cases.push_back({f, &MEDIASUBTYPE_RGB24, "RGB24", false});
    cases.push_back({f, &MEDIASUBTYPE_RGB565, "RGB565", false});
  }
  cases.push_back({VideoFixtures()[0], &MEDIASUBTYPE_RGB32, "RGB32_top_down", true});
  cases.push_back({VideoFixtures()[1], &MEDIASUBTYPE_RGB24, "RGB24_top_down", true});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixturePlayback, ::testing::ValuesIn(AllCases()));

// MPEG-4 pictures in a recording whose header says H.264: the H.264
// engine decodes none of them, and the statistics say so instead of
// counting the black pictures the failed groups leave as decoded ones.
TEST(MislabelledCoding, DecodesNothingAndCountsEveryGroupAsFailed) {
  Bytes bytes = ReadFixture("mpeg4_352x288.urvo");
  ASSERT_GT(bytes.size(), StreamFileHeader::kSize);
  // Counted before the header is changed, so the expectation rests on the recording as it was
  // made.
  const DeliveredRange delivered = DeliveredPictures(bytes);
  // Only the first four bytes change. SetFormat below takes the header from this buffer, while the
  // groups behind it keep their MPEG-4 data.
  StoreLE32(bytes.data(), FILECODE_H264);

  auto dec = MakeDecoder();
  CDecodingDemux demux(dec.get(), OUTPUT_BUFFER_SIZE * 4);
  CMediaType source;
  source.SetType(&MEDIATYPE_Stream);
  source.SetSubtype(&MEDIASUBTYPE_Urvo);
  source.SetFormatType(&FORMAT_UrvoHeader);
  source.SetFormat(bytes.data(), StreamFileHeader::kSize);
  ASSERT_EQ(demux.SetInputPinMediaType(0, &source), S_OK);
  CMediaType video;
  ASSERT_EQ(demux.GetOutputPinMediaType(OUTPUT_VIDEO, 0, &video), S_OK);
  ASSERT_EQ(dec->SetMediaType(PINDIR_INPUT, &video), S_OK);
  // Shows that the changed code reached the decoder; otherwise the counts below would concern
  // another engine.
  ASSERT_EQ(dec->m_nDecoderType, DECODER_H264);
  CMediaType out = OutputType(MEDIASUBTYPE_YV12, 352, 288);
  ASSERT_EQ(dec->SetMediaType(PINDIR_OUTPUT, &out), S_OK);
  demux.DecideInputMode(FALSE);
  demux.ProcessStream(bytes.data() + StreamFileHeader::kSize, LONG(bytes.size() - StreamFileHeader::kSize));

  ASSERT_EQ(demux.results.size(), delivered.count);
  DecoderStatistics stats;
  ASSERT_EQ(dec->GetStatistics(&stats), S_OK);
  EXPECT_EQ(stats.llGroupsDecoded, 0);
  EXPECT_EQ(stats.llPicturesDecoded, 0);
  EXPECT_EQ(stats.llGroupsFailed, LONGLONG(delivered.groups));
  EXPECT_EQ(stats.llFaultsCaught, 0);
  // Each group's first sample fails; the rest show what the buffer holds.
  EXPECT_EQ(stats.llPicturesDelivered, LONGLONG(delivered.count - delivered.groups));
  // For example, 4 groups with 100 pictures give 100 results, 4 failed groups, and 96 pictures
  // both delivered and undecoded.
  EXPECT_EQ(stats.llPicturesUndecoded, stats.llPicturesDelivered);
  EXPECT_EQ(LONGLONG(demux.pictures.size()), stats.llPicturesDelivered);
}

}  // namespace
