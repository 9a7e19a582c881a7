// Two decoders on two threads at once, each with a colour path of its own,
// while a third thread keeps changing the process's path: every picture
// each delivers is ffmpeg's picture converted by the reference, and (under
// the thread sanitizer) nothing is shared between them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/colour/paths.h"
#include "tests/decoder/decoder_kit.h"
#include "tests/engines/stream_kit.h"

using namespace deckit;

namespace {

constexpr LONG kWidth = 176, kHeight = 144;
constexpr size_t kGroup = 5;

struct DecoderRun {
  ColourPath path;
  const GUID *subtype;
  std::vector<Bytes> want;  // per picture of the stream
  int mismatches = 0, failures = 0;
};

void Decode(DecoderRun &run, const std::vector<Bytes> &payloads, int rounds) {
  auto dec = MakeDecoder();
  CMediaType in = InputType(NewerHeader(FILECODE_MPEG4, WORD(kWidth), WORD(kHeight)), 0, 0);
  CMediaType out = OutputType(*run.subtype, kWidth, -kHeight);
  if (dec->SetColourPath(LONG(run.path)) != S_OK || dec->SetMediaType(PINDIR_INPUT, &in) != S_OK ||
      dec->SetMediaType(PINDIR_OUTPUT, &out) != S_OK) {
    ++run.failures;
    return;
  }
  for (int round = 0; round < rounds; ++round)
    for (size_t first = 0; first < payloads.size(); first += kGroup) {
      const size_t n = std::min(kGroup, payloads.size() - first);
      const Bytes packets = streamkit::VideoPackets(payloads, first, n);
      for (size_t k = 1; k <= n; ++k) {
        Sample sampleIn(streamkit::VideoSample(uint32_t(n), uint32_t(k), packets));
        Sample sampleOut(size_t(kWidth) * kHeight * 4);
        if (dec->Transform(&sampleIn, &sampleOut) != S_OK) {
          ++run.failures;
          continue;
        }
        const Bytes &want = run.want[first + k - 1];
        if (size_t(sampleOut.actual) != want.size() || !std::equal(want.begin(), want.end(), sampleOut.data.begin()))
          ++run.mismatches;
      }
    }
}

TEST(TwoDecoders, EachOnItsOwnPathWhileTheProcessChangesItsOwn) {
  PathGuard restore;
  const std::string stream = streamkit::DataPath("mpeg4_176x144.m4v");
  const auto payloads = streamkit::SplitElementaryStream(stream, streamkit::Codec::Mpeg4);
  const auto reference = streamkit::ReferencePictures(stream, kWidth, kHeight);
  ASSERT_EQ(payloads.size(), reference.size());
  ASSERT_FALSE(payloads.empty());
  const std::vector<ColourPath> paths = RunnablePaths();
  DecoderRun a{paths.front(), &MEDIASUBTYPE_RGB32, {}}, b{paths.back(), &MEDIASUBTYPE_RGB24, {}};
  std::printf("[ paths    ] decoders on %s and %s\n", ColourPathName(a.path), ColourPathName(b.path));
  PrintPathsNotRun();
  // Worked out before the threads start: the reference conversion sets
  // the process's path while it runs.
  for (const Bytes &picture : reference) {
    a.want.push_back(ExpectedOutput(*a.subtype, picture, kWidth, kHeight, kWidth, true));
    b.want.push_back(ExpectedOutput(*b.subtype, picture, kWidth, kHeight, kWidth, true));
  }
  std::atomic<bool> done{false};
  std::thread flipper([&] {
    for (size_t i = 0; !done.load(); ++i) SetColourPath(paths[i % paths.size()]);
  });
  std::thread first([&] { Decode(a, payloads, 3); });
  std::thread second([&] { Decode(b, payloads, 3); });
  first.join();
  second.join();
  done = true;
  flipper.join();
  EXPECT_EQ(a.failures + b.failures, 0);
  EXPECT_EQ(a.mismatches, 0);
  EXPECT_EQ(b.mismatches, 0);
}

}  // namespace
