// Whole graphs over the recorded-file source, built and driven through
// the graph manager: run to completion, seek, stop while a sink holds the
// stream, and pick filters from the registry.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>

#include "framework/graph.h"
#include "framework/mapper.h"
#include "framework/modload.h"
#include "io/sink.h"
#include "io/source.h"
#include "pull_push.h"
#include "temp_registry.h"

namespace {

URVO_GUID(CLSID_TestPull, 0x7E57B05E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10);
URVO_GUID(CLSID_TestCopy, 0x7E57B05E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x11);
URVO_GUID(CLSID_TestPullHigh, 0x7E57B05E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12);
URVO_GUID(CLSID_TestPullLow, 0x7E57B05E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x13);

const std::string kFixture = std::string(URVO_DATA_DIR) + "/h264_704x576.urvo";
// An upper limit for a hang, not an expected duration; a passing run does not wait it out.
constexpr DWORD kWatchdogMs = 30000;

// Drops the first 40 bytes of the file and returns the rest, which is what the sink is expected to
// receive. The size check wants more than 40 + 49152 = 49192 bytes, and the fallback avoids an
// iterator past the end of a short file.
std::vector<BYTE> StreamBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<BYTE> file(std::istreambuf_iterator<char>(in), {});
  EXPECT_GT(file.size(), 40u + 3 * 16384u);  // several reads, one short
  return file.size() > 40 ? std::vector<BYTE>(file.begin() + 40, file.end()) : std::vector<BYTE>();
}

// Turns a raw filter pointer into a counted IBaseFilter reference, which is how the tests keep
// their filters alive.
template <class T>
CComPtr<IBaseFilter> AsFilter(T *p) {
  CComPtr<IBaseFilter> f;
  p->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void **>(&f));
  return f;
}

CComPtr<IGraphControl> MakeGraph() {
  CComPtr<IGraphControl> graph;
  EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphControl,
                             reinterpret_cast<void **>(&graph)),
            S_OK);
  return graph;
}

// What reached the sink since the last Clear, kept as the stream it makes.
class Collector {
 public:
  // The callback captures this and runs while the graph streams, so the graph must be stopped
  // before the Collector is destroyed.
  explicit Collector(CSinkFilter *sink) {
    sink->SetSampleCallback([this](const SINK_SAMPLE &s) {
      std::lock_guard lock(m_);
      EXPECT_EQ(s.hrTime, S_OK);
      if (starts_.empty()) first_ = s.tStart;
      // Each sample must follow the one before without a gap.
      if (!starts_.empty()) {
        EXPECT_EQ(s.tStart, last_stop_);
      }
      starts_.push_back(s.tStart);
      last_stop_ = s.tStop;
      // Stream time counts bytes, with one byte lasting UNITS, that is 10,000,000 ticks. A sample
      // of 1000 bytes therefore spans 10,000,000,000 ticks.
      EXPECT_EQ(s.tStop - s.tStart, LONGLONG(s.lActual) * UNITS);
      bytes_.insert(bytes_.end(), s.pData, s.pData + s.lActual);
      return S_OK;
    });
  }
  // Leaves first_ and last_stop_ as they are, because an empty starts_ marks both as stale: the
  // next sample sets first_ again and skips the gap check, so the time may jump after a seek.
  void Clear() {
    std::lock_guard lock(m_);
    bytes_.clear();
    starts_.clear();
  }
  std::vector<BYTE> Bytes() {
    std::lock_guard lock(m_);
    return bytes_;
  }
  // Returns -1 when nothing has arrived since the last Clear, which cannot be confused with a
  // stream that starts at 0.
  REFERENCE_TIME First() {
    std::lock_guard lock(m_);
    return starts_.empty() ? -1 : first_;
  }

 private:
  std::mutex m_;
  std::vector<BYTE> bytes_;
  std::vector<REFERENCE_TIME> starts_;
  REFERENCE_TIME first_ = -1, last_stop_ = 0;
};

// The raw pointers give access to the concrete filter classes and own nothing; the references in
// held are what keep them valid.
struct Pipeline {
  CComPtr<IGraphControl> graph;
  CComPtr<IMediaSeeking> seeking;
  CUrvoSourceFilter *source = nullptr;
  CPullPushFilter *pull = nullptr;
  CSinkFilter *sink = nullptr;
  std::vector<CComPtr<IBaseFilter>> held;
};

// source -> pull-to-push -> [copy transform] -> sink
void Build(Pipeline &p, bool withTransform) {
  // A failed ASSERT only leaves Build, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the
  // test before it uses a half-built pipeline.
  ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphControl,
                             reinterpret_cast<void **>(&p.graph)),
            S_OK);
  HRESULT hr = S_OK;
  p.source = static_cast<CUrvoSourceFilter *>(CUrvoSourceFilter::CreateInstance(nullptr, &hr));
  std::string reason;
  ASSERT_EQ(p.source->LoadFile(kFixture, &reason), S_OK) << reason;
  p.pull = new CPullPushFilter(CLSID_TestPull, &hr);
  p.sink = static_cast<CSinkFilter *>(CSinkFilter::CreateInstance(nullptr, &hr));
  ASSERT_EQ(hr, S_OK);
  p.held = {AsFilter(p.source), AsFilter(p.pull), AsFilter(p.sink)};
  ASSERT_EQ(p.graph->AddFilter(p.held[0], L"source"), S_OK);
  ASSERT_EQ(p.graph->AddFilter(p.held[1], L"pull"), S_OK);
  ASSERT_EQ(p.graph->AddFilter(p.held[2], L"sink"), S_OK);
  ASSERT_EQ(p.graph->Connect(p.source->GetPin(0), p.pull->Input()), S_OK);
  // Tracks the output pin that is still open, so the sink is connected the same way with or
  // without the transform.
  IPin *last = p.pull->Output();
  if (withTransform) {
    auto *copy = new CCopyTransform(CLSID_TestCopy);
    p.held.push_back(AsFilter(copy));
    ASSERT_EQ(p.graph->AddFilter(p.held.back(), L"copy"), S_OK);
    ASSERT_EQ(p.graph->ConnectDirect(last, copy->GetPin(0), nullptr), S_OK);
    last = copy->GetPin(1);
  }
  ASSERT_EQ(p.graph->Connect(last, p.sink->GetPin(0)), S_OK);
  // The sink must end up with the source's subtype, which shows that neither filter in between
  // changed the format.
  EXPECT_EQ(*p.sink->ConnectedType().Subtype(), MEDIASUBTYPE_Urvo);
  ASSERT_EQ(p.graph->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&p.seeking)), S_OK);
}

LONG WaitDone(IGraphControl *graph) {
  LONG code = 0;
  // On a timeout code stays 0, which is not EC_COMPLETE, so the caller's comparison fails too.
  EXPECT_EQ(graph->WaitForCompletion(kWatchdogMs, &code), S_OK) << "the stream never completed";
  return code;
}

// Runs f on another thread; fails (and calls unstick so the thread can
// end) when it does not return within the watchdog.
template <class F, class U>
HRESULT WithinWatchdog(F f, U unstick) {
  // The async policy forces a real thread; a deferred call would not start until get, and the wait
  // would never see it ready.
  auto fut = std::async(std::launch::async, f);
  if (fut.wait_for(std::chrono::milliseconds(kWatchdogMs)) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not return";
    unstick();
  }
  // Blocks until f has returned, which is why unstick must really free the call after a timeout.
  return fut.get();
}

// The parameter says whether the copy transform sits between the pull filter and the sink.
class PipelineTest : public ::testing::TestWithParam<bool> {};

TEST_P(PipelineTest, RunsToCompletionThenSeeksToHalfAndRunsFromThatByte) {
  const std::vector<BYTE> stream = StreamBytes(kFixture);
  Pipeline p;
  ASSERT_NO_FATAL_FAILURE(Build(p, GetParam()));
  Collector got(p.sink);

  ASSERT_EQ(p.graph->Run(), S_OK);
  EXPECT_EQ(WaitDone(p.graph), EC_COMPLETE);
  // Compares inside EXPECT_TRUE so that a mismatch prints two sizes and not the contents of both
  // buffers.
  EXPECT_TRUE(got.Bytes() == stream) << "got " << got.Bytes().size() << " of " << stream.size() << " bytes";
  EXPECT_EQ(got.First(), 0);
  ASSERT_EQ(p.graph->Stop(), S_OK);

  LONGLONG duration = 0;
  ASSERT_EQ(p.seeking->GetDuration(&duration), S_OK);
  EXPECT_EQ(duration, LONGLONG(stream.size()) * UNITS);
  // With an odd size the half falls inside a byte and the stream must start at that byte. For 5
  // bytes, duration is 50,000,000 and half is 25,000,000; byte is then 2 and the first sample
  // starts at 20,000,000.
  LONGLONG half = duration / 2;
  ASSERT_EQ(p.seeking->SetPositions(&half, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
  const LONGLONG byte = half / UNITS;

  got.Clear();
  ASSERT_EQ(p.graph->Run(), S_OK);
  EXPECT_EQ(WaitDone(p.graph), EC_COMPLETE);
  EXPECT_EQ(got.First(), byte * UNITS);
  EXPECT_TRUE(got.Bytes() == std::vector<BYTE>(stream.begin() + byte, stream.end()))
      << "got " << got.Bytes().size() << " bytes from " << byte;
  // The source has read to the end, and says so in its own units.
  LONGLONG current = 0;
  ASSERT_EQ(p.seeking->GetCurrentPosition(&current), S_OK);
  // The current position is smaller than stream time by SOURCE_POSITION_FACTOR, while the duration
  // checked above is not scaled.
  EXPECT_EQ(current, LONGLONG(stream.size()) * UNITS / SOURCE_POSITION_FACTOR);
  ASSERT_EQ(p.graph->Stop(), S_OK);
}

INSTANTIATE_TEST_SUITE_P(Graph, PipelineTest, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "ThroughCopyTransform" : "PullToSink"; });

TEST(Pipeline, StopWhileTheSinkHoldsASampleReturnsAndCompletesNothing) {
  Pipeline p;
  ASSERT_NO_FATAL_FAILURE(Build(p, true));
  // Set before Run, so the sink holds the very first sample.
  p.sink->SetBlocking(true);
  ASSERT_EQ(p.graph->Run(), S_OK);
  // Stop has to be called while a sample is known to be held; otherwise it might return easily
  // without meeting the case under test.
  ASSERT_TRUE(p.sink->WaitBlocked(kWatchdogMs));
  EXPECT_EQ(WithinWatchdog([&] { return p.graph->Stop(); }, [&] { p.sink->SetBlocking(false); }), S_OK);
  FILTER_STATE state{};
  EXPECT_EQ(p.graph->GetState(&state), S_OK);
  EXPECT_EQ(state, State_Stopped);
  LONG code = 0;
  // With a zero timeout this returns at once, and E_ABORT tells a stopped graph apart from one
  // that completed.
  EXPECT_EQ(p.graph->WaitForCompletion(0, &code), E_ABORT);
  EXPECT_EQ(p.sink->SampleCount(), 0) << "the held sample was released, not received";
}

TEST(Pipeline, SeekWhileTheSinkHoldsASampleFlushesItAndRestartsFromTheNewByte) {
  const std::vector<BYTE> stream = StreamBytes(kFixture);
  Pipeline p;
  ASSERT_NO_FATAL_FAILURE(Build(p, false));
  Collector got(p.sink);
  p.sink->SetBlocking(true);
  ASSERT_EQ(p.graph->Run(), S_OK);
  ASSERT_TRUE(p.sink->WaitBlocked(kWatchdogMs));

  LONGLONG duration = 0;
  ASSERT_EQ(p.seeking->GetDuration(&duration), S_OK);
  // Divides before multiplying, and may land inside a byte as well: for 5 bytes, 12,500,000 * 3 =
  // 37,500,000, which gives byte 3.
  LONGLONG pos = duration / 4 * 3;
  EXPECT_EQ(WithinWatchdog(
                [&] {
                  return p.seeking->SetPositions(&pos, AM_SEEKING_AbsolutePositioning, nullptr,
                                                 AM_SEEKING_NoPositioning);
                },
                [&] { p.sink->SetBlocking(false); }),
            S_OK);
  // Exactly one flush, and it is the seek that frees the held sample, since the sink is still
  // blocking at this point.
  EXPECT_EQ(p.sink->FlushCount(), 1);
  // Blocking outlives the flush, so without this the sink would hold the first sample after the
  // seek and the stream would never complete.
  p.sink->SetBlocking(false);

  EXPECT_EQ(WaitDone(p.graph), EC_COMPLETE);
  const LONGLONG byte = pos / UNITS;
  // Had the sample held before the seek been delivered, it would have been the first one collected
  // and this would read 0.
  EXPECT_EQ(got.First(), byte * UNITS);
  EXPECT_TRUE(got.Bytes() == std::vector<BYTE>(stream.begin() + byte, stream.end()))
      << "got " << got.Bytes().size() << " bytes from " << byte;
  ASSERT_EQ(p.graph->Stop(), S_OK);
}

// ------------------------------------------------- ConnectToRegistered

std::atomic<bool> g_highRefuses{false}, g_lowRefuses{false};

// A factory has a fixed signature with no room for test data, so the refusal setting comes from a
// global that is read when the filter is created.
CUnknown *MakeHigh(LPUNKNOWN, HRESULT *phr) {
  auto *f = new CPullPushFilter(CLSID_TestPullHigh, phr);
  f->SetRefuseInput(g_highRefuses);
  return f;
}
CUnknown *MakeLow(LPUNKNOWN, HRESULT *phr) {
  auto *f = new CPullPushFilter(CLSID_TestPullLow, phr);
  f->SetRefuseInput(g_lowRefuses);
  return f;
}

// One outcome to check. The chosen pointer is compared by address further down, so it must point
// at one of this file's class id constants.
struct RegisteredCase {
  const char *name;
  bool highRefuses, lowRefuses;
  HRESULT expected;
  const CLSID *chosen;  // null: none
};

class ConnectToRegisteredTest : public ::testing::TestWithParam<RegisteredCase> {};

TEST_P(ConnectToRegisteredTest, TriesCandidatesInMeritOrderAndKeepsOnlyTheOneThatConnects) {
  const RegisteredCase &c = GetParam();
  TempRegistry temp;
  CComPtr<IFilterMapper2> mapper;
  ASSERT_EQ(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                             reinterpret_cast<void **>(&mapper)),
            S_OK);
  const REGPINTYPES in = {&MEDIATYPE_Stream, &MEDIASUBTYPE_Urvo};
  const REGFILTERPINS pin{L"In", FALSE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &in};
  // Both candidates share the same pin description, so merit alone decides which is tried first.
  const REGFILTER2 high{1, MERIT_PREFERRED, 1, &pin}, low{1, MERIT_NORMAL, 1, &pin};
  ASSERT_EQ(mapper->RegisterFilter(CLSID_TestPullHigh, L"High", nullptr, nullptr, nullptr, &high), S_OK);
  ASSERT_EQ(mapper->RegisterFilter(CLSID_TestPullLow, L"Low", nullptr, nullptr, nullptr, &low), S_OK);
  // Set before the connection attempt, because the factories copy the flags into each filter they
  // make.
  g_highRefuses = c.highRefuses;
  g_lowRefuses = c.lowRefuses;
  // Lets the mapper's candidates be created without a module on disk. These entries are not part
  // of the temporary registry, so they are removed by hand at the end of the test.
  CoRegisterBuiltinClass(CLSID_TestPullHigh, &MakeHigh);
  CoRegisterBuiltinClass(CLSID_TestPullLow, &MakeLow);

  {
    // The inner block releases the graph and its filters before the factories are taken away.
    auto graph = MakeGraph();
    HRESULT hr = S_OK;
    auto *source = static_cast<CUrvoSourceFilter *>(CUrvoSourceFilter::CreateInstance(nullptr, &hr));
    auto sourceFilter = AsFilter(source);
    std::string reason;
    ASSERT_EQ(source->LoadFile(kFixture, &reason), S_OK) << reason;
    ASSERT_EQ(graph->AddFilter(sourceFilter, L"source"), S_OK);

    CComPtr<IBaseFilter> chosen;
    // High is tried first because of its higher merit; when it refuses, it must be taken out of
    // the graph again before Low gets its turn.
    EXPECT_EQ(graph->ConnectToRegistered(source->GetPin(0), &chosen), c.expected);
    CComPtr<IBaseFilter> found;
    EXPECT_EQ(graph->FindFilterByName(L"High", &found) == S_OK, c.chosen == &CLSID_TestPullHigh)
        << "a candidate that refused stays in the graph, or the chosen one is missing";
    // Drops any reference from the first lookup, so the pointer is empty when it is reused.
    found.Reset();
    EXPECT_EQ(graph->FindFilterByName(L"Low", &found) == S_OK, c.chosen == &CLSID_TestPullLow);
    if (c.chosen) {
      ASSERT_TRUE(chosen);
      CLSID id{};
      EXPECT_EQ(chosen->GetClassID(&id), S_OK);
      EXPECT_EQ(id, *c.chosen);
      CComPtr<IPin> peer;
      EXPECT_EQ(source->GetPin(0)->ConnectedTo(&peer), S_OK);
      PIN_INFO info{};
      ASSERT_EQ(peer->QueryPinInfo(&info), S_OK);
      // Ties the two results together: the filter handed back must be the one that owns the pin
      // joined to the source.
      EXPECT_EQ(info.pFilter, chosen.get());
      // QueryPinInfo returns the filter with a reference added, which the caller has to release.
      info.pFilter->Release();
    } else {
      EXPECT_FALSE(chosen);
      EXPECT_FALSE(source->GetPin(0)->IsConnected());
    }
  }
  CoRegisterBuiltinClass(CLSID_TestPullHigh, nullptr);
  CoRegisterBuiltinClass(CLSID_TestPullLow, nullptr);
}

// The case name becomes the suffix of the test name, so it may contain only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Graph, ConnectToRegisteredTest,
                         ::testing::Values(RegisteredCase{"HighRefusesLowTaken", true, false, S_OK, &CLSID_TestPullLow},
                                           RegisteredCase{"HighTaken", false, false, S_OK, &CLSID_TestPullHigh},
                                           RegisteredCase{"BothRefuse", true, true, VFW_E_CANNOT_RENDER, nullptr}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
