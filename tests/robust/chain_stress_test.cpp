// The whole chain (source, splitter, decoder and two sinks in a graph)
// driven by a controller thread that runs, pauses, stops and seeks at
// random while the splitter's reader thread delivers. Every run the
// controller lets finish must complete, nothing may deadlock (the
// watchdog aborts), and no object may outlive the graph. Run under
// ThreadSanitizer by CI, where any race fails it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "decoder/xvid_decoder.h"
#include "framework/graph.h"
#include "framework/modload.h"
#include "io/sink.h"
#include "io/source.h"
#include "splitter/splitter.h"
#include "tests/robust/watchdog.h"

namespace robust {
namespace {

constexpr DWORD kFinishMs = 60000;  // a whole fixture plays in far less, even under TSan

template <class T>
CComPtr<IBaseFilter> AsFilter(T *p) {
  CComPtr<IBaseFilter> f;
  p->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void **>(&f));
  return f;
}

// Counts what a sink receives, so the controller can wait for data to
// flow instead of sleeping.
class Counter {
 public:
  explicit Counter(CSinkFilter *sink) {
    sink->SetSampleCallback([this](const SINK_SAMPLE &s) {
      std::lock_guard lock(m_lock);
      ++m_nSamples;
      m_lMin = std::min(m_lMin, s.lActual);
      m_lMax = std::max(m_lMax, s.lActual);
      m_cv.notify_all();
      return S_OK;
    });
  }
  long Samples() {
    std::lock_guard lock(m_lock);
    return m_nSamples;
  }
  // The smallest and largest sample seen.
  std::pair<LONG, LONG> Sizes() {
    std::lock_guard lock(m_lock);
    return {m_lMin, m_lMax};
  }
  // True when `more` samples beyond `from` arrived within the time.
  bool WaitBeyond(long from, long more, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_lock);
    return m_cv.wait_for(lock, limit, [&] { return m_nSamples >= from + more; });
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  long m_nSamples = 0;
  LONG m_lMin = std::numeric_limits<LONG>::max(), m_lMax = 0;
};

struct StressCase {
  const char *name;
  const char *recording;
  const char *level;  // null: file play; otherwise a net play level script
  // Fewer where seeks often land on bytes that look like a bad group,
  // which costs the reader a 200 ms pause each time.
  int operations;
};

struct Graph {
  CComPtr<IGraphControl> graph;
  CComPtr<IMediaSeeking> graphSeeking, pinSeeking;
  CUrvoSourceFilter *source = nullptr;
  CUrvoSplitter *splitter = nullptr;
  CXvidDecoder *decoder = nullptr;
  CSinkFilter *video = nullptr, *audio = nullptr;
  std::vector<CComPtr<IBaseFilter>> held;

  explicit Graph(const StressCase &c) {
    EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphControl,
                               reinterpret_cast<void **>(&graph)),
              S_OK);
    HRESULT hr = S_OK;
    source = static_cast<CUrvoSourceFilter *>(CUrvoSourceFilter::CreateInstance(nullptr, &hr));
    const std::string path = std::string(URVO_DATA_DIR) + "/" + c.recording;
    std::string reason;
    if (c.level) {
      LiveLevelFn level;
      EXPECT_TRUE(ParseLiveLevelScript(c.level, &level, &reason)) << reason;
      EXPECT_EQ(source->LoadLive(path, level, &reason), S_OK) << reason;
    } else {
      EXPECT_EQ(source->LoadFile(path, &reason), S_OK) << reason;
    }
    splitter = new CUrvoSplitter(nullptr, &hr);
    decoder = new CXvidDecoder(nullptr, &hr);
    video = static_cast<CSinkFilter *>(CSinkFilter::CreateInstance(nullptr, &hr));
    audio = static_cast<CSinkFilter *>(CSinkFilter::CreateInstance(nullptr, &hr));
    EXPECT_EQ(hr, S_OK);
    CMediaType yv12(&MEDIATYPE_Video);
    yv12.SetSubtype(&MEDIASUBTYPE_YV12);
    video->SetAcceptedTypes({yv12});
    audio->SetAcceptedTypes({CMediaType(&MEDIATYPE_Audio)});
    Add(AsFilter(source), L"source");
    Add(AsFilter(splitter), L"splitter");
    Add(AsFilter(decoder), L"decoder");
    Add(AsFilter(video), L"video");
    Add(AsFilter(audio), L"audio");
  }
  ~Graph() {
    if (graph) graph->Stop();
    for (auto &f : held) graph->RemoveFilter(f);
  }
  void Add(CComPtr<IBaseFilter> f, const wchar_t *name) {
    EXPECT_EQ(graph->AddFilter(f, name), S_OK);
    held.push_back(f);
  }
  void Connect() {
    ASSERT_EQ(graph->ConnectDirect(source->GetPin(0), splitter->GetPin(0), nullptr), S_OK);
    ASSERT_EQ(graph->ConnectDirect(splitter->GetPin(1), decoder->GetPin(0), nullptr), S_OK);
    ASSERT_EQ(graph->ConnectDirect(decoder->GetPin(1), video->GetPin(0), nullptr), S_OK);
    ASSERT_EQ(graph->ConnectDirect(splitter->GetPin(2), audio->GetPin(0), nullptr), S_OK);
    ASSERT_EQ(graph->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&graphSeeking)), S_OK);
    ASSERT_EQ(splitter->GetPin(1)->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&pinSeeking)), S_OK);
  }
};

// Seeks to a whole percentage of the duration.
HRESULT SeekPercent(IMediaSeeking *seeking, int percent) {
  LONGLONG duration = 0;
  HRESULT hr = seeking->GetDuration(&duration);
  if (FAILED(hr)) return hr;
  LONGLONG position = duration / 100 * percent;
  return seeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
}

class ChainStress : public ::testing::TestWithParam<StressCase> {};

TEST_P(ChainStress, RandomStateChangesAndSeeksWhileDataFlows) {
  const StressCase &c = GetParam();
  const long objectsBefore = CBaseObject::ObjectsActive();
  {
    Watchdog dog(std::chrono::seconds(240), std::string("chain stress ") + c.name);
    Graph g(c);
    ASSERT_NO_FATAL_FAILURE(g.Connect());
    Counter pictures(g.video), blocks(g.audio);

    // A clean run first: what a whole play delivers.
    ASSERT_EQ(g.graph->Run(), S_OK);
    LONG code = 0;
    ASSERT_EQ(g.graph->WaitForCompletion(kFinishMs, &code), S_OK);
    ASSERT_EQ(code, EC_COMPLETE);
    ASSERT_EQ(g.graph->Stop(), S_OK);
    const long wholePictures = pictures.Samples(), wholeBlocks = blocks.Samples();
    const std::pair<LONG, LONG> pictureSizes = pictures.Sizes();
    ASSERT_EQ(pictureSizes.first, pictureSizes.second) << "the fixture's pictures are all of one size";
    ASSERT_GT(wholePictures, 10);

    // The controller is this thread; the data flows on the splitter's
    // reader thread, which every operation below races with.
    std::mt19937 rng(std::hash<std::string>{}(c.name));
    int finished = 0, ops = 0;
    for (; ops < c.operations; ++ops) {
      SCOPED_TRACE(::testing::Message() << "operation " << ops);
      const unsigned pick = rng() % 16;
      if (pick < 4) {
        EXPECT_EQ(g.graph->Run(), S_OK);
        // Let some pictures through before the next change, if any come.
        pictures.WaitBeyond(pictures.Samples(), 1 + long(rng() % 4), std::chrono::milliseconds(50));
      } else if (pick < 6) {
        EXPECT_EQ(g.graph->Pause(), S_OK);
      } else if (pick < 8) {
        EXPECT_EQ(g.graph->Stop(), S_OK);
      } else if (pick < 11) {
        EXPECT_EQ(SeekPercent(g.pinSeeking, int(rng() % 100)), S_OK);
      } else if (pick < 14) {
        EXPECT_EQ(SeekPercent(g.graphSeeking, int(rng() % 100)), S_OK);
      } else if (pick == 14) {
        // A run let finish: from a late position, so that it is short.
        EXPECT_EQ(g.graph->Stop(), S_OK);
        EXPECT_EQ(SeekPercent(rng() % 2 ? g.graphSeeking : g.pinSeeking, 70 + int(rng() % 30)), S_OK);
        EXPECT_EQ(g.graph->Run(), S_OK);
        code = 0;
        ASSERT_EQ(g.graph->WaitForCompletion(kFinishMs, &code), S_OK) << "a run let finish did not complete";
        EXPECT_EQ(code, EC_COMPLETE);
        ++finished;
      } else {
        // A run from somewhere, finished while a seek is made in it.
        EXPECT_EQ(g.graph->Run(), S_OK);
        EXPECT_EQ(SeekPercent(g.graphSeeking, 50 + int(rng() % 50)), S_OK);
        code = 0;
        ASSERT_EQ(g.graph->WaitForCompletion(kFinishMs, &code), S_OK) << "a run seeked in did not complete";
        EXPECT_EQ(code, EC_COMPLETE);
        ++finished;
      }
    }
    EXPECT_GT(finished, 5);

    // Still sound afterwards: a whole run from the start delivers what
    // the first one did.
    ASSERT_EQ(g.graph->Stop(), S_OK);
    ASSERT_EQ(SeekPercent(g.graphSeeking, 0), S_OK);
    const long picturesFrom = pictures.Samples(), blocksFrom = blocks.Samples();
    ASSERT_EQ(g.graph->Run(), S_OK);
    code = 0;
    ASSERT_EQ(g.graph->WaitForCompletion(kFinishMs, &code), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);
    ASSERT_EQ(g.graph->Stop(), S_OK);
    EXPECT_EQ(pictures.Samples() - picturesFrom, wholePictures);
    EXPECT_EQ(blocks.Samples() - blocksFrom, wholeBlocks);
    EXPECT_EQ(pictures.Sizes(), pictureSizes) << "a picture of another size";
  }
  EXPECT_EQ(CBaseObject::ObjectsActive(), objectsBefore) << "objects left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Robust, ChainStress,
    ::testing::Values(StressCase{"FileMpeg4", "mpeg4_352x288.urvo", nullptr, 300},
                      StressCase{"FileH264", "h264_704x288_field.urvo", nullptr, 80},
                      StressCase{"NetConstant", "mpeg4_352x288.urvo", "const:60000", 120},
                      StressCase{"NetRising", "h264_704x288_field.urvo", "rise:0:600000", 80}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace robust
