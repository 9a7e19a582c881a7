// Whole graphs as a player builds them: the recorded-file source, the
// splitter and the decoder made by CLSID from the modules' own
// registration, and sinks for video and audio, run to the end of every
// fixture. Every picture is compared with ffmpeg's decode of the
// fixture's elementary stream converted by the reference colour path.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "decoder/control.h"
#include "demux/index.h"
#include "framework/graph.h"
#include "framework/mapper.h"
#include "framework/modload.h"
#include "io/sink.h"
#include "io/source.h"
#include "tests/decoder/decoder_kit.h"
#include "tests/decoder/fixture_counts.h"
#include "tests/engines/stream_kit.h"
#include "tests/graph/temp_registry.h"

using namespace deckit;

namespace {

// "Urvo Splitter Filter", as its module registers it.
URVO_GUID(kSplitterClsid, 0x9AE308B2, 0x1789, 0x45D6, 0x84, 0x73, 0x13, 0x13, 0xE6, 0xE8, 0x9F, 0x14);

// Longer than any fixture plays, even under the sanitizers.
constexpr DWORD kCompletionTimeoutMs = 120000;

using EntryFn = HRESULT (*)();

HRESULT RegisterModule(const char *path) {
  void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    ADD_FAILURE() << dlerror();
    return E_FAIL;
  }
  auto fn = reinterpret_cast<EntryFn>(dlsym(h, "DllRegisterServer"));
  HRESULT hr = fn ? fn() : E_FAIL;
  dlclose(h);
  return hr;
}

template <class T>
void QueryFilter(T *p, IBaseFilter **ppFilter) {
  EXPECT_EQ(p->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void **>(ppFilter)), S_OK);
}

CComPtr<IPin> Pin(IBaseFilter *filter, const wchar_t *name) {
  CComPtr<IPin> pin;
  EXPECT_EQ(filter->FindPin(name, &pin), S_OK) << "no pin named " << WideToUtf8(name);
  return pin;
}

// What a sink saw of one sample.
struct Seen {
  Bytes data;
  REFERENCE_TIME start = 0, stop = 0;
  HRESULT hrTime = E_FAIL;
  BOOL sync = FALSE, preroll = FALSE;
  std::optional<GUID> attachedSubtype;
};

// A sink that keeps a copy of everything it receives. The callback runs
// on the splitter's reader thread.
class Recorder {
 public:
  Recorder() {
    HRESULT hr = S_OK;
    sink = static_cast<CSinkFilter *>(CSinkFilter::CreateInstance(nullptr, &hr));
    QueryFilter(sink, &filter);
    sink->SetSampleCallback([this](const SINK_SAMPLE &s) {
      Seen seen;
      seen.data.assign(s.pData, s.pData + s.lActual);
      seen.start = s.tStart, seen.stop = s.tStop, seen.hrTime = s.hrTime;
      seen.sync = s.bSyncPoint, seen.preroll = s.bPreroll;
      if (s.Type) seen.attachedSubtype = *s.Type->Subtype();
      std::lock_guard<std::mutex> lock(lock_);
      samples_.push_back(std::move(seen));
      if (onSample_) onSample_(samples_.size());
      return S_OK;
    });
  }
  std::vector<Seen> Samples() {
    std::lock_guard<std::mutex> lock(lock_);
    return samples_;
  }
  // Called with the number of samples seen so far, on the reader thread.
  void OnSample(std::function<void(size_t)> fn) {
    std::lock_guard<std::mutex> lock(lock_);
    onSample_ = std::move(fn);
  }

  CSinkFilter *sink = nullptr;
  CComPtr<IBaseFilter> filter;

 private:
  std::mutex lock_;
  std::vector<Seen> samples_;
  std::function<void(size_t)> onSample_;
};

// One graph over one recording. The source is made here; the splitter
// and the decoder come from the registry, found by the types they take.
class Player {
 public:
  explicit Player(const std::string &recording) {
    EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphControl,
                               reinterpret_cast<void **>(&graph)),
              S_OK);
    HRESULT hr = S_OK;
    source = static_cast<CUrvoSourceFilter *>(CUrvoSourceFilter::CreateInstance(nullptr, &hr));
    QueryFilter(source, &sourceFilter);
    std::string reason;
    EXPECT_EQ(source->LoadFile(recording, &reason), S_OK) << reason;
  }
  ~Player() {
    if (graph) graph->Stop();
  }

  // Connects everything; the video sink takes what `video` allows.
  void Build() {
    ASSERT_EQ(graph->AddFilter(sourceFilter, L"source"), S_OK);
    ASSERT_EQ(graph->AddFilter(videoSink.filter, L"video sink"), S_OK);
    ASSERT_EQ(graph->AddFilter(audioSink.filter, L"audio sink"), S_OK);
    ASSERT_EQ(graph->ConnectToRegistered(source->GetPin(0), &splitter), S_OK) << "no splitter";
    CLSID clsid{};
    ASSERT_EQ(splitter->GetClassID(&clsid), S_OK);
    ASSERT_EQ(clsid, kSplitterClsid);
    auto videoOut = Pin(splitter, L"Video Out");
    auto audioOut = Pin(splitter, L"Audio Out");
    ASSERT_TRUE(videoOut && audioOut);
    ASSERT_EQ(graph->ConnectToRegistered(videoOut, &decoder), S_OK) << "no decoder";
    ASSERT_EQ(decoder->GetClassID(&clsid), S_OK);
    ASSERT_EQ(clsid, CLSID_UrvoVideoDecoder);
    auto decoderOut = Pin(decoder, L"XForm Out");
    ASSERT_TRUE(decoderOut);
    ASSERT_EQ(graph->Connect(decoderOut, videoSink.sink->GetPin(0)), S_OK);
    ASSERT_EQ(graph->Connect(audioOut, audioSink.sink->GetPin(0)), S_OK);
  }

  void PlayToTheEnd() {
    ASSERT_EQ(graph->Run(), S_OK);
    LONG code = 0;
    ASSERT_EQ(graph->WaitForCompletion(kCompletionTimeoutMs, &code), S_OK) << "the stream did not end";
    HRESULT error = S_OK;
    EXPECT_EQ(graph->GetErrorResult(&error), S_OK);
    EXPECT_EQ(error, S_OK);
    ASSERT_EQ(code, EC_COMPLETE);
    EXPECT_TRUE(videoSink.sink->IsEndOfStream());
    EXPECT_TRUE(audioSink.sink->IsEndOfStream());
    ASSERT_EQ(graph->Stop(), S_OK);
  }

  CComPtr<IGraphControl> graph;
  CUrvoSourceFilter *source = nullptr;
  CComPtr<IBaseFilter> sourceFilter, splitter, decoder;
  Recorder videoSink, audioSink;
};

// The registry for the whole program: both modules registered once.
class ModulesRegistered : public ::testing::Environment {
 public:
  void SetUp() override {
    registry_ = std::make_unique<TempRegistry>();
    ASSERT_EQ(RegisterModule(URVO_OMBRIX_PATH), S_OK);
    ASSERT_EQ(RegisterModule(URVO_TAVELIN_PATH), S_OK);
  }
  void TearDown() override { registry_.reset(); }

 private:
  std::unique_ptr<TempRegistry> registry_;
};
const auto *const g_modules = ::testing::AddGlobalTestEnvironment(new ModulesRegistered);

CMediaType VideoOf(const GUID &subtype) {
  CMediaType mt(&MEDIATYPE_Video);
  mt.SetSubtype(&subtype);
  return mt;
}

std::vector<Bytes> Reference(const VideoFixture &f) {
  return streamkit::ReferencePictures(streamkit::DataPath(f.elementary), int(f.width), int(f.streamHeight));
}

// Pictures come in order, each a sync point, with the splitter's times
// passed on: a timed picture starts where the last timed one stopped. The
// splitter leaves pictures of audio-heavy groups untimed; so do we.
void ExpectTimedInOrder(const std::vector<Seen> &samples) {
  const Seen *previous = nullptr;
  for (size_t i = 0; i < samples.size(); ++i) {
    EXPECT_TRUE(samples[i].sync) << "picture " << i;
    EXPECT_FALSE(samples[i].preroll) << "picture " << i;
    if (samples[i].hrTime != S_OK) {
      EXPECT_EQ(samples[i].hrTime, VFW_E_SAMPLE_TIME_NOT_SET) << "picture " << i;
      continue;
    }
    EXPECT_LT(samples[i].start, samples[i].stop) << "picture " << i;
    if (previous) {
      EXPECT_GE(samples[i].start, previous->stop) << "picture " << i;
    }
    previous = &samples[i];
  }
}

// Every picture of every group from the first one delivery starts at,
// counted from the fixture's own groups. Returns the stream index of the
// first delivered picture.
size_t ExpectPictureCount(const VideoFixture &f, size_t delivered, size_t reference) {
  const DeliveredRange expected = DeliveredPictures(ReadFixture(f.recording));
  EXPECT_GT(expected.count, 0u);
  EXPECT_EQ(expected.first + expected.count, reference);
  EXPECT_EQ(delivered, expected.count);
  return expected.first;
}

struct Case {
  VideoFixture fixture;
  const GUID *subtype;
  const char *format;
  bool topDown;
  bool proposed;  // the sink proposes the type; the decoder does not offer it
};

std::string CaseName(const ::testing::TestParamInfo<Case> &info) {
  std::string name = std::string(info.param.fixture.recording) + "_" + info.param.format;
  for (char &ch : name)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

class WholeGraph : public ::testing::TestWithParam<Case> {};

TEST_P(WholeGraph, PlaysEveryPictureAsFfmpegDecodesIt) {
  const Case c = GetParam();
  const VideoFixture &f = c.fixture;
  Player player(streamkit::DataPath(f.recording));
  player.videoSink.sink->SetAcceptedTypes({VideoOf(*c.subtype)});
  if (c.proposed) player.videoSink.sink->SetPreferredTypes({OutputType(*c.subtype, f.width, c.topDown ? -f.height : f.height)});
  ASSERT_NO_FATAL_FAILURE(player.Build());
  CMediaType connected = player.videoSink.sink->ConnectedType();
  ASSERT_EQ(*connected.Subtype(), *c.subtype);
  ASSERT_NO_FATAL_FAILURE(player.PlayToTheEnd());

  const auto reference = Reference(f);
  const auto pictures = player.videoSink.Samples();
  const size_t first = ExpectPictureCount(f, pictures.size(), reference.size());
  ExpectTimedInOrder(pictures);
  for (size_t i = 0; i < pictures.size() && first + i < reference.size(); ++i) {
    const Bytes want = ExpectedFixtureOutput(f, reference[first + i], *c.subtype, f.width, c.topDown);
    ASSERT_EQ(pictures[i].data.size(), want.size()) << "picture " << i;
    ASSERT_TRUE(pictures[i].data == want) << "picture " << i << ": "
                                          << streamkit::FirstDifference(pictures[i].data.data(), want);
  }
  EXPECT_FALSE(player.audioSink.Samples().empty()) << "audio goes its own way";

  // The decoder's own account of the run, through the module's filter.
  CComPtr<IUrvoDecoderControl> control;
  ASSERT_EQ(player.decoder->QueryInterface(IID_IUrvoDecoderControl, reinterpret_cast<void **>(&control)), S_OK);
  DecoderStatistics stats;
  ASSERT_EQ(control->GetStatistics(&stats), S_OK);
  EXPECT_EQ(stats.llGroupsDecoded, LONGLONG(DeliveredPictures(ReadFixture(f.recording)).groups));
  EXPECT_EQ(stats.llPicturesDecoded, LONGLONG(pictures.size()));
  EXPECT_EQ(stats.llPicturesDelivered, LONGLONG(pictures.size()));
  EXPECT_EQ(stats.llGroupsFailed + stats.llFaultsCaught + stats.llPicturesUndecoded, 0);
}

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (const VideoFixture &f : VideoFixtures()) {
    cases.push_back({f, &MEDIASUBTYPE_UYVY, "UYVY", false, false});
    cases.push_back({f, &MEDIASUBTYPE_YV12, "YV12", false, false});
    cases.push_back({f, &MEDIASUBTYPE_RGB32, "RGB32", false, false});
    cases.push_back({f, &MEDIASUBTYPE_RGB24, "RGB24", false, true});
    cases.push_back({f, &MEDIASUBTYPE_RGB565, "RGB565", false, true});
  }
  cases.push_back({VideoFixtures()[0], &MEDIASUBTYPE_RGB32, "RGB32_top_down", true, true});
  cases.push_back({VideoFixtures()[1], &MEDIASUBTYPE_RGB24, "RGB24_top_down", true, true});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, WholeGraph, ::testing::ValuesIn(AllCases()), CaseName);

// The sink asks for another layout in the middle of the stream, as a
// renderer does when its surface changes: the very next picture comes in
// it, and so does every picture after.
TEST(WholeGraphMediaChange, RGB32BecomesYV12AtAWiderStrideFromTheSampleThatCarriesIt) {
  const VideoFixture &f = VideoFixtures()[0];
  ASSERT_EQ(f.width, 704);
  constexpr LONG kStride = 768;
  constexpr size_t kChangeAfter = 3;
  Player player(streamkit::DataPath(f.recording));
  player.videoSink.sink->SetAcceptedTypes({VideoOf(MEDIASUBTYPE_RGB32), VideoOf(MEDIASUBTYPE_YV12)});
  player.videoSink.sink->SetPreferredTypes({OutputType(MEDIASUBTYPE_RGB32, f.width, f.height)});
  CSinkFilter *sink = player.videoSink.sink;
  player.videoSink.OnSample([sink, &f](size_t seen) {
    if (seen == kChangeAfter) sink->AttachTypeToNextSample(OutputType(MEDIASUBTYPE_YV12, kStride, f.height));
  });
  ASSERT_NO_FATAL_FAILURE(player.Build());
  ASSERT_EQ(*player.videoSink.sink->ConnectedType().Subtype(), MEDIASUBTYPE_RGB32);
  ASSERT_NO_FATAL_FAILURE(player.PlayToTheEnd());

  const auto reference = Reference(f);
  const auto pictures = player.videoSink.Samples();
  ASSERT_GT(pictures.size(), kChangeAfter + 1);
  ASSERT_EQ(ExpectPictureCount(f, pictures.size(), reference.size()), 0u);
  ExpectTimedInOrder(pictures);
  for (size_t i = 0; i < pictures.size() && i < reference.size(); ++i) {
    const bool changed = i >= kChangeAfter;
    if (i == kChangeAfter) {
      ASSERT_TRUE(pictures[i].attachedSubtype.has_value()) << "the change rides on this sample";
      EXPECT_EQ(*pictures[i].attachedSubtype, MEDIASUBTYPE_YV12);
    }
    const Bytes want = changed ? ExpectedFixtureOutput(f, reference[i], MEDIASUBTYPE_YV12, kStride, false)
                               : ExpectedFixtureOutput(f, reference[i], MEDIASUBTYPE_RGB32, f.width, false);
    ASSERT_EQ(pictures[i].data.size(), changed ? size_t(f.height) * kStride * 3 / 2 : want.size()) << i;
    // The padding beyond each row is the renderer's; only the picture is compared.
    const LONG rowBytes = changed ? f.width : f.width * 4, stride = changed ? kStride : f.width * 4;
    const LONG rows = changed ? f.height * 3 / 2 : f.height;
    for (LONG r = 0; r < rows; ++r) {
      // Chroma rows are half as long at half the stride.
      const bool chroma = changed && r >= f.height;
      const size_t at = chroma ? size_t(f.height) * kStride + size_t(r - f.height) * (kStride / 2)
                               : size_t(r) * size_t(stride);
      const size_t length = size_t(chroma ? rowBytes / 2 : rowBytes);
      ASSERT_TRUE(std::equal(want.begin() + at, want.begin() + at + length, pictures[i].data.begin() + at))
          << "picture " << i << " row " << r;
    }
  }
}

// A seek made through the graph's IMediaSeeking while it plays: the reader
// is stopped, the graph flushed, and reading starts again at the byte the
// position asks for; delivery resumes at the first group the splitter's
// demultiplexer would deliver from that byte (a key group), and every
// picture from there to the end is ffmpeg's picture of the elementary
// stream at that group's first picture and on. The pictures before the
// seek are the run's first ones, in order.
TEST(WholeGraphRunningSeek, PicturesAfterTheSeekAreFfmpegsFromTheKeyGroup) {
  constexpr size_t kSeekAfter = 3;
  for (const VideoFixture &f : VideoFixtures()) {
    const auto reference = Reference(f);
    for (int percent : {40, 70}) {
      SCOPED_TRACE(::testing::Message() << f.recording << " at " << percent << "%");
      const Bytes file = ReadFixture(f.recording);
      const StreamFileHeader header = StreamFileHeader::Load(file.data());
      const Bytes stream(file.begin() + StreamFileHeader::kSize, file.end());
      CGroupIndex whole;
      ASSERT_EQ(whole.Build(header, stream.data(), LONGLONG(stream.size())), S_OK);
      const DeliveredRange fromStart = DeliveredPictures(file);

      Player player(streamkit::DataPath(f.recording));
      player.videoSink.sink->SetAcceptedTypes({VideoOf(MEDIASUBTYPE_YV12)});
      std::mutex lock;
      std::condition_variable changed;
      bool reached = false, seekIssued = false;
      // The reader waits at the third picture until the seek is on its way
      // and a little after, so that it stops in the middle of the stream.
      player.videoSink.OnSample([&](size_t seen) {
        if (seen != kSeekAfter) return;
        std::unique_lock<std::mutex> guard(lock);
        reached = true;
        changed.notify_all();
        changed.wait_for(guard, std::chrono::seconds(10), [&] { return seekIssued; });
        guard.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      });
      ASSERT_NO_FATAL_FAILURE(player.Build());
      CComPtr<IMediaSeeking> seeking;
      ASSERT_EQ(player.graph->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&seeking)), S_OK);
      LONGLONG duration = 0;
      ASSERT_EQ(seeking->GetDuration(&duration), S_OK);
      ASSERT_GT(duration, 0);
      ASSERT_EQ(player.graph->Run(), S_OK);
      {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(60), [&] { return reached; }));
        seekIssued = true;
        changed.notify_all();
      }
      LONGLONG position = duration / 100 * percent;
      ASSERT_EQ(seeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
      LONG code = 0;
      ASSERT_EQ(player.graph->WaitForCompletion(kCompletionTimeoutMs, &code), S_OK) << "the stream did not end";
      ASSERT_EQ(code, EC_COMPLETE);
      ASSERT_EQ(player.graph->Stop(), S_OK);

      // Where the reader lands (a whole percent of the stream, on four
      // bytes) and the group the demultiplexer delivers first from there.
      const LONGLONG landing = LONGLONG(__int128(position) * 100 / duration * LONGLONG(stream.size()) / 100) & ~3LL;
      CGroupIndex after;
      ASSERT_EQ(after.Build(header, stream.data() + landing, LONGLONG(stream.size()) - landing), S_OK);
      size_t tail = 0, firstAfter = 0;
      auto delivered = std::find_if(after.Entries().begin(), after.Entries().end(),
                                    [](const GroupIndexEntry &e) { return e.bDelivered; });
      if (delivered != after.Entries().end()) {
        auto same = std::find_if(whole.Entries().begin(), whole.Entries().end(), [&](const GroupIndexEntry &e) {
          return e.llOffset == landing + delivered->llOffset;
        });
        ASSERT_NE(same, whole.Entries().end()) << "delivery after the seek starts at a group of the recording";
        ASSERT_TRUE(same->bKey);
        firstAfter = fromStart.first + size_t(same->llFirstPicture);
        for (; same != whole.Entries().end(); ++same) tail += size_t(same->nPictures);
      }

      const auto pictures = player.videoSink.Samples();
      ASSERT_EQ(firstAfter + tail, tail ? reference.size() : firstAfter);
      ASSERT_GE(pictures.size(), kSeekAfter + tail);
      const size_t before = pictures.size() - tail;
      // Had the seek come after the end, the run's own pictures would
      // fill the place of those before the key group.
      ASSERT_LT(before, firstAfter - fromStart.first) << "the seek did not cut the run short";
      for (size_t i = 0; i < pictures.size(); ++i) {
        const size_t at = i < before ? fromStart.first + i : firstAfter + (i - before);
        ASSERT_LT(at, reference.size());
        const Bytes want = ExpectedFixtureOutput(f, reference[at], MEDIASUBTYPE_YV12, f.width, false);
        ASSERT_TRUE(pictures[i].data == want)
            << (i < before ? "before" : "after") << " the seek, picture " << i << " is not ffmpeg's picture " << at
            << ": " << streamkit::FirstDifference(pictures[i].data.data(), want);
      }
      EXPECT_GT(tail, 0u) << "no key group after the landing byte";
    }
  }
}

// A recording without video: the decoder connects its null type, and no
// picture is ever made, while the audio is delivered.
TEST(WholeGraphWithoutVideo, ConnectsTheNullTypeAndPlaysTheAudio) {
  Player player(streamkit::DataPath("audio_only.urvo"));
  ASSERT_EQ(player.source->Header().wStreamType, STREAM_AUDIO);
  ASSERT_NO_FATAL_FAILURE(player.Build());
  const CMediaType connected = player.videoSink.sink->ConnectedType();
  EXPECT_EQ(*connected.Type(), MEDIATYPE_Urvo_Null);
  EXPECT_EQ(*connected.Subtype(), MEDIASUBTYPE_Urvo_Null);
  ASSERT_NO_FATAL_FAILURE(player.PlayToTheEnd());
  EXPECT_TRUE(player.videoSink.Samples().empty());
  EXPECT_FALSE(player.audioSink.Samples().empty());
}

}  // namespace
