// The adapter and the picture writer hosted outside the filter, as the
// GStreamer element hosts them: every picture of a fixture as the filter
// delivers it, and no signal handler of the process touched.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "decoder/engine_adapter.h"
#include "decoder/picture_writer.h"
#include "demux/demux.h"
#include "demux/format.h"
#include "tests/decoder/decoder_kit.h"
#include "tests/decoder/fixture_counts.h"
#include "tests/engines/stream_kit.h"

using namespace deckit;

namespace {

// The splitter's core with its video samples handed to a callback.
class CSampleDemux : public CUrvoDemux {
 public:
  std::vector<Bytes> samples;

 protected:
  HRESULT GetDeliveryBuffer(int, IMediaSample **pp) override {
    m_samples.push_back(std::make_unique<Sample>(OUTPUT_BUFFER_SIZE));
    *pp = m_samples.back().get();
    return S_OK;
  }
  HRESULT Deliver(int nOutput, IMediaSample *p) override {
    if (nOutput != OUTPUT_VIDEO) return S_OK;
    auto *s = static_cast<Sample *>(p);
    samples.emplace_back(s->data.begin(), s->data.begin() + s->actual);
    return S_OK;
  }
  BOOL IsInputConnected() override { return TRUE; }

 private:
  std::vector<std::unique_ptr<Sample>> m_samples;
};

std::vector<Bytes> VideoSamples(const Bytes &recording) {
  CSampleDemux demux;
  CMediaType source;
  source.SetType(&MEDIATYPE_Stream);
  source.SetSubtype(&MEDIASUBTYPE_Urvo);
  source.SetFormatType(&FORMAT_UrvoHeader);
  source.SetFormat(recording.data(), StreamFileHeader::kSize);
  EXPECT_EQ(demux.SetInputPinMediaType(0, &source), S_OK);
  demux.DecideInputMode(FALSE);
  demux.ProcessStream(recording.data() + StreamFileHeader::kSize,
                      LONG(recording.size() - StreamFileHeader::kSize));
  return demux.samples;
}

struct sigaction Current(int sig) {
  struct sigaction sa {};
  sigaction(sig, nullptr, &sa);
  return sa;
}

// Plays a field fixture (line doubling) and one of an unaligned height into
// RGB24 top-down and YV12, compares each picture with ffmpeg's, and exits
// 0 only when all match and no fault handler was installed on the way.
int PlayWithoutTheFilter() {
  const int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
  struct sigaction before[4];
  for (int i = 0; i < 4; ++i) before[i] = Current(kSignals[i]);
  int failures = 0;
  for (const VideoFixture &f : VideoFixtures()) {
    if (std::string(f.recording) != "h264_704x288_field.urvo" && std::string(f.recording) != "h264_704x570.urvo")
      continue;
    const Bytes recording = ReadFixture(f.recording);
    const StreamFileHeader header = StreamFileHeader::Load(recording.data());
    const auto reference =
        streamkit::ReferencePictures(streamkit::DataPath(f.elementary), int(f.width), int(f.streamHeight));
    const DeliveredRange delivered = DeliveredPictures(recording);
    LONG width = 0, height = 0;
    DeriveDecodedPictureSize(header, &width, &height);
    CEngineAdapter adapter;
    if (FAILED(adapter.SetPictureGeometry(header, width, height))) return 10;
    adapter.SelectDecoderType(header.dwFileCode);
    CPictureWriter writer;
    writer.SetGeometry(width, height, IsFieldMode(header));
    const std::vector<Bytes> samples = VideoSamples(recording);
    if (samples.size() != delivered.count) return 11;
    for (const bool rgb : {true, false}) {
      for (size_t i = 0; i < samples.size(); ++i) {
        Yv12Planes picture{};
        if (FAILED(adapter.DecodeSample(samples[i].data(), LONG(samples[i].size()), &picture))) return 12;
        PictureLayout layout;
        layout.format = rgb ? PictureLayout::RGB24 : PictureLayout::YV12;
        layout.lStride = width;
        layout.bTopDown = rgb;
        Bytes out(size_t(width) * size_t(height) * 4);
        LONG cbData = 0;
        if (writer.Write(picture, layout, out.data(), LONG(out.size()), &cbData) != S_OK) return 13;
        out.resize(size_t(cbData));
        const Bytes want = ExpectedFixtureOutput(f, reference[delivered.first + i],
                                                 rgb ? MEDIASUBTYPE_RGB24 : MEDIASUBTYPE_YV12, width, rgb);
        if (out != want) {
          std::fprintf(stderr, "%s picture %zu differs\n", f.recording, i);
          ++failures;
        }
        // A host that lays the picture out itself gets the same picture
        // as planes.
        Yv12Planes full{};
        if (writer.FullPicture(picture, &full) != S_OK) return 14;
        Bytes copied(size_t(width) * size_t(height) * 3 / 2);
        CopyYV12Planes(full, copied.data(), width, width, height);
        if (!rgb && copied != want) {
          std::fprintf(stderr, "%s picture %zu differs as planes\n", f.recording, i);
          ++failures;
        }
      }
    }
  }
  for (int i = 0; i < 4; ++i) {
    const struct sigaction after = Current(kSignals[i]);
    if (after.sa_handler != before[i].sa_handler || after.sa_flags != before[i].sa_flags) {
      std::fprintf(stderr, "the handler of signal %d changed\n", kSignals[i]);
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}

// In a process of its own, so that no other test's guard has put its
// handlers in first.
TEST(HostedAdapterDeathTest, DeliversWhatTheFilterDeliversAndLeavesTheSignalsAlone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const int code = PlayWithoutTheFilter();
        std::fflush(nullptr);
        _exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
