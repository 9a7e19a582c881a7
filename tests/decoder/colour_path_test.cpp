// The colour path is each decoder's own: chosen through
// IUrvoDecoderControl, untouched by another decoder's choice or the
// process's, and refused when the processor cannot run it.
#include <gtest/gtest.h>

#include "tests/colour/paths.h"
#include "tests/decoder/decoder_kit.h"

using namespace deckit;

namespace {

// The outputs start at -2, a value SetColourPath refuses as no path, so a call that returns S_OK
// without writing them fails the comparisons. The pair holds the decoder's own choice first and
// the path it runs second.
std::pair<LONG, LONG> PathOf(IUrvoDecoderControl *control) {
  LONG chosen = -2, running = -2;
  EXPECT_EQ(control->GetColourPath(&chosen, &running), S_OK);
  return {chosen, running};
}

TEST(DecoderColourPath, EachDecoderKeepsItsOwnChoiceBesideTheProcesssOne) {
  PathGuard restore;
  auto first = MakeDecoder(&TestEngines()), second = MakeDecoder(&TestEngines());
  ASSERT_TRUE(SetColourPath(ColourPath::Reference));
  // A new decoder follows the process.
  EXPECT_EQ(PathOf(first.get()), std::make_pair(LONG(URVO_COLOUR_DEFAULT), LONG(URVO_COLOUR_REFERENCE)));

  // Where the reference is the only runnable path, fastest equals it; the checks below then still
  // hold but cannot tell the decoder from the process.
  const std::vector<ColourPath> runnable = RunnablePaths();
  const ColourPath fastest = runnable.back();
  ASSERT_EQ(first->SetColourPath(LONG(fastest)), S_OK);
  EXPECT_EQ(PathOf(first.get()), std::make_pair(LONG(fastest), LONG(fastest)));
  EXPECT_EQ(PathOf(second.get()), std::make_pair(LONG(URVO_COLOUR_DEFAULT), LONG(URVO_COLOUR_REFERENCE)));
  EXPECT_EQ(GetColourPath(), ColourPath::Reference) << "the process's choice is not the decoder's to change";

  // The process changes its mind: only the decoder that follows it moves.
  ASSERT_TRUE(SetColourPath(fastest));
  ASSERT_EQ(second->SetColourPath(URVO_COLOUR_REFERENCE), S_OK);
  ASSERT_TRUE(SetColourPath(ColourPath::Reference));
  // The first decoder holds a choice of its own, so the process going back to the reference leaves
  // its running path alone.
  EXPECT_EQ(PathOf(first.get()).second, LONG(fastest));
  EXPECT_EQ(PathOf(second.get()).second, LONG(URVO_COLOUR_REFERENCE));
  // The default value gives the choice back to the process, whose current path takes effect at
  // once.
  ASSERT_EQ(first->SetColourPath(URVO_COLOUR_DEFAULT), S_OK);
  EXPECT_EQ(PathOf(first.get()), std::make_pair(LONG(URVO_COLOUR_DEFAULT), LONG(URVO_COLOUR_REFERENCE)));
  EXPECT_EQ(first->GetColourPath(nullptr, nullptr), S_OK);
}

TEST(DecoderColourPath, RefusesWhatNamesNoPathAndWhatThisProcessorCannotRun) {
  auto dec = MakeDecoder(&TestEngines());
  ASSERT_EQ(dec->SetColourPath(URVO_COLOUR_REFERENCE), S_OK);
  // A number that names no path gives E_INVALIDARG, while a real path that the processor lacks
  // gives E_NOTIMPL below, so a caller can tell the two apart.
  for (LONG bad : {LONG(-2), LONG(5), LONG(1000)}) EXPECT_EQ(dec->SetColourPath(bad), E_INVALIDARG) << bad;
  for (ColourPath p : {ColourPath::Sse2, ColourPath::Ssse3, ColourPath::Avx2, ColourPath::Avx512}) {
    // Set again on each round, because an earlier path may have been accepted; a refusal is then
    // always compared with the reference.
    ASSERT_EQ(dec->SetColourPath(URVO_COLOUR_REFERENCE), S_OK);
    const HRESULT hr = dec->SetColourPath(LONG(p));
    EXPECT_EQ(hr, ColourPathSupported(p) ? S_OK : E_NOTIMPL) << ColourPathName(p);
    if (FAILED(hr)) {
      EXPECT_EQ(PathOf(dec.get()).first, LONG(URVO_COLOUR_REFERENCE)) << "a refused path changes nothing";
    }
  }
  PrintPathsNotRun();
}

// Every runnable path gives the same pictures through the filter.
TEST(DecoderColourPath, TheChosenPathConvertsEveryLayoutAsTheReferenceDoes) {
  Script() = EngineScript{};
  for (ColourPath p : RunnablePaths()) {
    for (const GUID *subtype : {&MEDIASUBTYPE_RGB32, &MEDIASUBTYPE_RGB24, &MEDIASUBTYPE_RGB565, &MEDIASUBTYPE_UYVY}) {
      SCOPED_TRACE(ColourPathName(p));
      // The keeping engine hands out padded planes, here with a luma stride of 358 + 32 = 390
      // bytes, so each path is run on rows that do not follow each other directly.
      auto dec = MakeDecoder(&TestKeepingEngines());
      ASSERT_EQ(dec->SetColourPath(LONG(p)), S_OK);
      CMediaType in = InputType(NewerHeader(FILECODE_H264, 358, 300), 0, 0);
      ASSERT_EQ(dec->SetMediaType(PINDIR_INPUT, &in), S_OK);
      CMediaType outType = OutputType(*subtype, 358, -300);
      ASSERT_EQ(dec->SetMediaType(PINDIR_OUTPUT, &outType), S_OK);
      Sample sampleIn(VideoSampleBytes(1, 1, 1));
      Sample out(size_t(358) * 304 * 4);
      ASSERT_EQ(dec->Transform(&sampleIn, &out), S_OK);
      // StartGroup advances the serial after taking it, so the group just decoded is one below. A
      // 300-row picture serves even if more rows were decoded, because the pattern depends on row
      // and column and not on the height.
      const Bytes want =
          ExpectedOutput(*subtype, TestPicture(358, 300, 0, Script().groupSerial - 1), 358, 300, 358, true);
      // Checked first, since the comparison below walks only the expected length.
      ASSERT_EQ(out.actual, LONG(want.size()));
      EXPECT_TRUE(std::equal(want.begin(), want.end(), out.data.begin()));
    }
  }
}

}  // namespace
