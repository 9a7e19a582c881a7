// Faults injected around the real filters in a graph: the splitter's
// output allocators and downstream, the source's reads, the decoder's
// engines and its output buffers. Each run must end (the graph completes),
// follow the splitter's and decoder's rules for the fault, and leave no
// object behind.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "decoder/xvid_decoder.h"
#include "framework/debug.h"
#include "framework/modload.h"
#include "io/source.h"
#include "tests/robust/chain_kit.h"
#include "tests/robust/watchdog.h"

namespace robust {
namespace {

constexpr int kVideo = 0, kAudio = 1;
constexpr DWORD kCompletionMs = 60000;

std::string Fixture(const std::string &name) { return std::string(URVO_DATA_DIR) + "/" + name; }

template <class T>
CComPtr<IBaseFilter> AsFilter(T *p) {
  CComPtr<IBaseFilter> f;
  p->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void **>(&f));
  return f;
}

CMediaType VideoOf(const GUID &subtype) {
  CMediaType mt(&MEDIATYPE_Video);
  mt.SetSubtype(&subtype);
  return mt;
}

// source [-> fault reader] -> splitter -> [decoder ->] video sink, and
// the audio sink on the splitter's audio output.
struct Chain {
  EventLog log;
  CComPtr<IGraphControl> graph;
  CUrvoSourceFilter *source = nullptr;
  CFaultReaderFilter *reader = nullptr;
  CLoggingSplitter *splitter = nullptr;
  CXvidDecoder *decoder = nullptr;
  CFaultSink *video = nullptr;
  CFaultSink *audio = nullptr;
  std::vector<CComPtr<IBaseFilter>> held;

  Chain(const std::string &recording, bool bReader, ReadFaults faults, const EngineTable *pEngines,
        const GUID &outputSubtype = MEDIASUBTYPE_YV12) {
    EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphControl,
                               reinterpret_cast<void **>(&graph)),
              S_OK);
    HRESULT hr = S_OK;
    source = static_cast<CUrvoSourceFilter *>(CUrvoSourceFilter::CreateInstance(nullptr, &hr));
    std::string reason;
    EXPECT_EQ(source->LoadFile(Fixture(recording), &reason), S_OK) << reason;
    Add(AsFilter(source), L"source");
    if (bReader) {
      reader = new CFaultReaderFilter(&hr);
      reader->Pin()->Wrap(source->GetPin(0), faults);
      Add(AsFilter(reader), L"reader");
    }
    splitter = new CLoggingSplitter(&log, &hr);
    Add(AsFilter(splitter), L"splitter");
    if (pEngines) {
      decoder = new CXvidDecoder(nullptr, &hr, pEngines);
      Add(AsFilter(decoder), L"decoder");
    }
    video = new CFaultSink(kVideo, &log, MEDIATYPE_Video, &hr);
    if (pEngines) video->Prefer(VideoOf(outputSubtype));
    Add(AsFilter(video), L"video");
    audio = new CFaultSink(kAudio, &log, MEDIATYPE_Audio, &hr);
    Add(AsFilter(audio), L"audio");
    EXPECT_EQ(hr, S_OK);
  }
  ~Chain() {
    if (graph) graph->Stop();
    for (auto &f : held) graph->RemoveFilter(f);
  }
  void Add(CComPtr<IBaseFilter> f, const wchar_t *name) {
    EXPECT_EQ(graph->AddFilter(f, name), S_OK);
    held.push_back(f);
  }
  IPin *SourceOut() { return reader ? static_cast<IPin *>(reader->GetPin(0)) : source->GetPin(0); }

  void Connect() {
    ASSERT_EQ(graph->ConnectDirect(SourceOut(), splitter->GetPin(0), nullptr), S_OK);
    if (decoder) {
      ASSERT_EQ(graph->ConnectDirect(splitter->GetPin(1), decoder->GetPin(0), nullptr), S_OK);
      ASSERT_EQ(graph->ConnectDirect(decoder->GetPin(1), video->GetPin(0), nullptr), S_OK);
    } else {
      ASSERT_EQ(graph->ConnectDirect(splitter->GetPin(1), video->GetPin(0), nullptr), S_OK);
    }
    ASSERT_EQ(graph->ConnectDirect(splitter->GetPin(2), audio->GetPin(0), nullptr), S_OK);
  }

  // Runs to the end; fails if the graph does not complete.
  void Play() {
    ASSERT_EQ(graph->Run(), S_OK);
    LONG code = 0;
    ASSERT_EQ(graph->WaitForCompletion(kCompletionMs, &code), S_OK) << "the graph did not complete";
    EXPECT_EQ(code, EC_COMPLETE);
    ASSERT_EQ(graph->Stop(), S_OK);
  }
};

// Runs a whole scenario with the object count checked around it.
template <class F>
void Counted(F f) {
  const long before = CBaseObject::ObjectsActive();
  {
    Watchdog dog(std::chrono::seconds(120), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    f();
  }
  EXPECT_EQ(CBaseObject::ObjectsActive(), before) << "objects left behind";
}

bool IsAlloc(const Event &e) {
  return e.kind == Event::Granted || e.kind == Event::Refused || e.kind == Event::BadPointer ||
         e.kind == Event::Shrunk;
}

// Walks the log of a chain without decoder and checks, group by group,
// that the splitter asked for, delivered and gave up exactly what its
// rules say for the faults the log shows. Returns the faults seen.
struct Seen {
  int groups = 0, cheatRefused = 0, videoRefused = 0, audioRefused = 0, badPointers = 0, refusedDeliveries = 0, pictures = 0;
};

Seen CheckSplitterRules(const std::vector<Event> &all) {
  std::vector<Event> ev;
  int ended = 0;
  for (const Event &e : all) {
    if (e.kind == Event::Ended)
      ++ended;
    else
      ev.push_back(e);
  }
  EXPECT_EQ(ended, 2) << "both outputs end";
  Seen seen;
  size_t j = 0;
  auto fail = [&](const std::string &what) {
    ADD_FAILURE() << "group " << seen.groups << ", event " << j << ": " << what;
  };
  while (j < ev.size()) {
    if (ev[j].kind != Event::Group) {
      fail("an event outside any group");
      return seen;
    }
    const Event group = ev[j++];
    ++seen.groups;
    auto next = [&](int output) -> const Event * {
      if (j >= ev.size() || ev[j].kind == Event::Group) return nullptr;
      const Event *e = &ev[j];
      if (e->output != output) return nullptr;
      ++j;
      return e;
    };
    auto expectAlloc = [&](int output) -> const Event * {
      const Event *e = next(output);
      if (!e || !IsAlloc(*e)) fail(output == kVideo ? "expected a video buffer request" : "expected an audio buffer request");
      return e && IsAlloc(*e) ? e : nullptr;
    };
    auto expectReceived = [&](int output) -> const Event * {
      const Event *e = next(output);
      if (!e || e->kind != Event::Received) fail("a granted buffer was not delivered");
      if (e && FAILED(e->hr)) ++seen.refusedDeliveries;
      return e && e->kind == Event::Received ? e : nullptr;
    };
    bool over = false;
    if (group.cheat) {
      const Event *a = expectAlloc(kAudio);
      if (!a) return seen;
      if (a->kind == Event::Granted && !expectReceived(kAudio)) return seen;
      if (a->kind == Event::BadPointer) ++seen.badPointers;
      if (a->kind == Event::Refused) ++seen.cheatRefused;
    }
    for (int i = 0; i < group.audio && !over; ++i) {
      const Event *a = expectAlloc(kAudio);
      if (!a) return seen;
      if (a->kind == Event::Refused) {
        ++seen.audioRefused;
        break;  // the rest of the audio is lost, the pictures still go
      }
      if (a->kind == Event::BadPointer) {
        ++seen.badPointers;
        over = true;  // audio returns the failure: no pictures
        break;
      }
      const Event *r = expectReceived(kAudio);
      if (!r) return seen;
      if (FAILED(r->hr)) over = true;
    }
    for (int k = 1; k <= group.output && !over; ++k) {
      const Event *v = expectAlloc(kVideo);
      if (!v) return seen;
      if (v->kind == Event::Refused) ++seen.videoRefused;
      if (v->kind == Event::BadPointer) ++seen.badPointers;
      if (v->kind != Event::Granted) break;
      const Event *r = expectReceived(kVideo);
      if (!r) return seen;
      ++seen.pictures;
      EXPECT_EQ(r->audio, k) << "picture number in group " << seen.groups;
      if (FAILED(r->hr)) break;
    }
    if (j < ev.size() && ev[j].kind != Event::Group) fail("more than the rules allow after the group's faults");
  }
  return seen;
}

struct OutputCase {
  const char *name;
  BufferPlan video, audio;
  ReceivePlan videoReceive, audioReceive;
};

BufferPlan Every(int n, BufferFault f) {
  return [n, f](int call) { return call % n == 0 ? f : BufferFault::None; };
}
ReceivePlan RefuseEvery(int n) {
  return [n](int k) { return k % n == 0 ? E_FAIL : S_OK; };
}

class SplitterOutputFaults : public ::testing::TestWithParam<OutputCase> {};

TEST_P(SplitterOutputFaults, EachGroupLosesWhatTheFaultCostsAndTheGraphCompletes) {
  const OutputCase &c = GetParam();
  int hit = 0;
  for (const char *recording : {"mpeg4_352x288.urvo", "h264_704x576.urvo", "audio_only.urvo"}) {
    SCOPED_TRACE(recording);
    Counted([&] {
      CDebugCapture debug;
      Chain chain(recording, false, {}, nullptr);
      ASSERT_NO_FATAL_FAILURE(chain.Connect());
      chain.video->Allocator()->SetPlan(c.video);
      chain.audio->Allocator()->SetPlan(c.audio);
      chain.video->SetReceivePlan(c.videoReceive);
      chain.audio->SetReceivePlan(c.audioReceive);
      ASSERT_NO_FATAL_FAILURE(chain.Play());
      const Seen seen = CheckSplitterRules(chain.log.Events());
      EXPECT_GT(seen.groups, 3);
      EXPECT_EQ(debug.Count(" Get video buffer fail !!"), size_t(seen.videoRefused));
      EXPECT_EQ(debug.Count(" Get  audio buffer fail !!"), size_t(seen.audioRefused));
      hit += seen.cheatRefused + seen.videoRefused + seen.audioRefused + seen.badPointers + seen.refusedDeliveries;
    });
  }
  EXPECT_GT(hit, 0) << "no fault was hit";
}

INSTANTIATE_TEST_SUITE_P(
    Robust, SplitterOutputFaults,
    ::testing::Values(OutputCase{"VideoBufferRefused", Every(5, BufferFault::Refuse), nullptr, nullptr, nullptr},
                      OutputCase{"AudioBufferRefused", nullptr, Every(3, BufferFault::Refuse), nullptr, nullptr},
                      OutputCase{"VideoPointerFails", Every(4, BufferFault::BadPointer), nullptr, nullptr, nullptr},
                      OutputCase{"AudioPointerFails", nullptr, Every(4, BufferFault::BadPointer), nullptr, nullptr},
                      OutputCase{"VideoDeliveryRefused", nullptr, nullptr, RefuseEvery(3), nullptr},
                      OutputCase{"AudioDeliveryRefused", nullptr, nullptr, nullptr, RefuseEvery(3)},
                      OutputCase{"CheatAudioRefused", nullptr, [](int call) {
                                   return call == 1 ? BufferFault::Refuse : BufferFault::None;
                                 }, nullptr, nullptr},
                      OutputCase{"Everything", Every(7, BufferFault::Refuse), Every(5, BufferFault::BadPointer),
                                 RefuseEvery(4), RefuseEvery(6)}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SplitterAllocator, FewerOrSmallerBuffersThanAskedFailTheConnection) {
  struct Case {
    LONG cBuffers, cbBuffer;
  } cases[] = {{3, 0}, {1, 0}, {0, 511996}, {0, 16384}, {2, 1000}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.cBuffers << " x " << c.cbBuffer);
    Counted([&] {
      Chain chain("h264_704x576.urvo", false, {}, nullptr);
      ASSERT_EQ(chain.graph->ConnectDirect(chain.SourceOut(), chain.splitter->GetPin(0), nullptr), S_OK);
      chain.video->Allocator()->Limit(c.cBuffers, c.cbBuffer);
      ALLOCATOR_PROPERTIES props{};
      EXPECT_EQ(chain.splitter->DecideBufferSize(chain.video->Allocator(), &props), E_FAIL);
      // A sink that takes only its own allocator leaves no way out.
      chain.video->SetStrict(true);
      EXPECT_TRUE(FAILED(chain.graph->ConnectDirect(chain.splitter->GetPin(1), chain.video->GetPin(0), nullptr)));
      IPin *peer = nullptr;
      EXPECT_EQ(chain.splitter->GetPin(1)->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
      if (peer) peer->Release();
      // Otherwise the pin falls back on an allocator of its own, sized as it must be.
      chain.video->SetStrict(false);
      chain.audio->Allocator()->Limit(c.cBuffers, c.cbBuffer);
      ASSERT_EQ(chain.graph->ConnectDirect(chain.splitter->GetPin(2), chain.audio->GetPin(0), nullptr), S_OK);
      IMemAllocator *used = static_cast<CBaseInputPin *>(chain.audio->GetPin(0))->Allocator();
      ASSERT_NE(used, nullptr);
      EXPECT_NE(used, static_cast<IMemAllocator *>(chain.audio->Allocator()));
      ALLOCATOR_PROPERTIES actual{};
      ASSERT_EQ(used->GetProperties(&actual), S_OK);
      EXPECT_GE(actual.cBuffers, 4);
      EXPECT_GE(actual.cbBuffer, 512000);
    });
  }
}

// The source's reads failing or coming back short.
struct ReadCase {
  const char *name;
  ReadFaults faults;
  bool bLast;  // failWait is the last read
  const char *message;
};

class ReaderFaults : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReaderFaults, TheReaderStopsWithItsMessageAndTheGraphStillCompletes) {
  const ReadCase &c = GetParam();
  Counted([&] {
    CDebugCapture debug;
    ReadFaults faults = c.faults;
    LONGLONG length = 0;
    {
      Chain probe("h264_704x576.urvo", false, {}, nullptr);
      length = probe.source->ReaderLength();
    }
    const int reads = int((length + 16383) / 16384);
    ASSERT_GE(reads, 4);
    if (c.bLast) faults.failWait = reads;
    Chain chain("h264_704x576.urvo", true, faults, nullptr);
    ASSERT_NO_FATAL_FAILURE(chain.Connect());
    ASSERT_NO_FATAL_FAILURE(chain.Play());
    EXPECT_TRUE(debug.Contains(c.message)) << c.message;
    const bool bFault = c.faults.failRequest || c.faults.failWait || c.bLast;
    EXPECT_EQ(debug.Contains("CSplitterInputPin::ReportError"), bFault);
    // Whatever reached the splitter was delivered by its rules.
    const Seen seen = CheckSplitterRules(chain.log.Events());
    if (!bFault) {
      EXPECT_EQ(chain.reader->Pin()->Waits(), reads);
    }
    if (c.faults.failWait > 1 || c.bLast || c.faults.failRequest > 2) {
      EXPECT_GT(seen.groups, 0);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(
    Robust, ReaderFaults,
    ::testing::Values(ReadCase{"FirstRequest", {1, 0, 0}, false, "Thread error 1 stopped ."},
                      ReadCase{"LaterRequest", {4, 0, 0}, false, "Thread error 2 stopped ."},
                      ReadCase{"FirstWait", {0, 1, 0}, false, "Thread error 3 stopped ."},
                      ReadCase{"LaterWait", {0, 3, 0}, false, "Thread error 3 stopped ."},
                      ReadCase{"LastWait", {0, 0, 0}, true, "Thread error 4 stopped ."},
                      ReadCase{"ShortReads", {0, 0, 3}, false, "Thread normal stopped ."}),
    [](const auto &info) { return std::string(info.param.name); });

// A test engine in front of the real ones: starts and expand calls fail
// on the calls listed.
struct EngineFaults {
  std::atomic<int> inits{0}, expands{0};
  std::atomic<int> failInitsUpTo{0};  // the first n starts fail
  std::atomic<int> failExpand{0};     // this expand call (from 1) fails; -1 every one
};
EngineFaults g_engine;

ENGINE_HANDLE PvInit(EngineParams *p) {
  return ++g_engine.inits <= g_engine.failInitsUpTo ? nullptr : RealEngines().pfnPvInitVideoDecoder(p);
}
ENGINE_HANDLE H264Init(EngineParams *p) {
  return ++g_engine.inits <= g_engine.failInitsUpTo ? nullptr : RealEngines().pfnH264InitVideoDecoder(p);
}
bool ExpandFails() {
  const int n = ++g_engine.expands;
  return g_engine.failExpand == -1 || n == g_engine.failExpand;
}
uint32_t PvExpand(ENGINE_HANDLE h, const uint8_t *d, uint32_t t, uint8_t *out) {
  return ExpandFails() ? 0 : RealEngines().pfnPvExpandVideoGroup(h, d, t, out);
}
uint32_t H264Expand(ENGINE_HANDLE h, const uint8_t *d, uint32_t t, uint8_t *out) {
  return ExpandFails() ? 0 : RealEngines().pfnH264ExpandVideoGroup(h, d, t, out);
}
// The calls the adapter decodes with when the engine keeps its pictures.
uint32_t PvDecode(ENGINE_HANDLE h, const uint8_t *d, uint32_t t) {
  return ExpandFails() ? 0 : RealEngines().pfnPvDecodeVideoGroup(h, d, t);
}
uint32_t H264Decode(ENGINE_HANDLE h, const uint8_t *d, uint32_t t) {
  return ExpandFails() ? 0 : RealEngines().pfnH264DecodeVideoGroup(h, d, t);
}
const EngineTable &FaultyEngines() {
  static const EngineTable table = [] {
    EngineTable t = RealEngines();
    t.pfnPvInitVideoDecoder = PvInit;
    t.pfnH264InitVideoDecoder = H264Init;
    t.pfnPvExpandVideoGroup = PvExpand;
    t.pfnH264ExpandVideoGroup = H264Expand;
    t.pfnPvDecodeVideoGroup = PvDecode;
    t.pfnH264DecodeVideoGroup = H264Decode;
    return t;
  }();
  return table;
}

// The pictures each group gave at the decoder's output, by group.
std::vector<std::vector<std::vector<BYTE>>> PicturesByGroup(const std::vector<Event> &ev) {
  std::vector<std::vector<std::vector<BYTE>>> groups;
  for (const Event &e : ev) {
    if (e.kind == Event::Group) groups.emplace_back();
    if (e.kind == Event::Received && e.output == kVideo && !groups.empty()) groups.back().push_back(e.data);
  }
  return groups;
}

struct EngineCase {
  const char *name;
  int failInits, failExpand;
};

class EngineFailures : public ::testing::TestWithParam<EngineCase> {};

TEST_P(EngineFailures, TheFailedGroupIsLostAndTheRestDecodeAsWithoutFaults) {
  const EngineCase &c = GetParam();
  for (const char *recording : {"mpeg4_352x288.urvo", "h264_704x576.urvo"}) {
    SCOPED_TRACE(recording);
    Counted([&] {
      g_engine.failInitsUpTo = 0;
      g_engine.failExpand = 0;
      std::vector<std::vector<std::vector<BYTE>>> reference;
      {
        Chain chain(recording, false, {}, &FaultyEngines());
        chain.video->KeepData(true);
        ASSERT_NO_FATAL_FAILURE(chain.Connect());
        ASSERT_NO_FATAL_FAILURE(chain.Play());
        reference = PicturesByGroup(chain.log.Events());
      }
      ASSERT_GT(reference.size(), 3u);
      g_engine.inits = 0;
      g_engine.expands = 0;
      g_engine.failInitsUpTo = c.failInits;
      g_engine.failExpand = c.failExpand;
      CDebugCapture debug;
      Chain chain(recording, false, {}, &FaultyEngines());
      chain.video->KeepData(true);
      ASSERT_NO_FATAL_FAILURE(chain.Connect());
      ASSERT_NO_FATAL_FAILURE(chain.Play());
      const auto got = PicturesByGroup(chain.log.Events());
      ASSERT_EQ(got.size(), reference.size());
      // A group's first sample that fails is refused, so the splitter
      // drops the whole group; every start that failed cost one group.
      std::vector<bool> lost(got.size(), false);
      for (int g = 0; g < c.failInits && g < int(lost.size()); ++g) lost[size_t(g)] = true;
      if (c.failExpand > 0) lost[size_t(c.failInits + c.failExpand - 1)] = true;
      // With the engine started on the first group, a lost group leaves
      // the engine as it was and every other group decodes exactly as
      // without faults. An engine started late has not seen the stream's
      // first groups: it may fail its own first group too, and after
      // that gives as many pictures of the same sizes.
      bool bLostBefore = false;
      for (size_t g = 0; g < got.size(); ++g) {
        if (c.failExpand == -1 || lost[g]) {
          EXPECT_TRUE(got[g].empty()) << "group " << g << " should be lost";
          bLostBefore = true;
        } else if (!bLostBefore || c.failInits == 0) {
          EXPECT_TRUE(got[g] == reference[g]) << "group " << g << " differs from the run without faults";
        } else if (!got[g].empty()) {
          ASSERT_EQ(got[g].size(), reference[g].size()) << "group " << g;
          for (size_t k = 0; k < got[g].size(); ++k)
            EXPECT_EQ(got[g][k].size(), reference[g][k].size()) << "group " << g << " picture " << k;
        }
      }
      if (c.failExpand != -1) {
        EXPECT_FALSE(got.back().empty()) << "the stream goes on after the failed group";
      }
      EXPECT_EQ(g_engine.inits.load(), c.failInits + 1) << "a failed start is retried with the next sample";
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Robust, EngineFailures,
                         ::testing::Values(EngineCase{"FirstStart", 1, 0}, EngineCase{"ThreeStarts", 3, 0},
                                           EngineCase{"SecondGroup", 0, 2}, EngineCase{"StartThenGroup", 1, 3},
                                           EngineCase{"EveryGroup", 0, -1}),
                         [](const auto &info) { return std::string(info.param.name); });

// Output buffers that cannot hold the picture: the planar and packed
// formats refuse the sample (the splitter then drops the rest of the
// group), the RGB formats skip just that picture; nothing is written past
// the buffer. (RGB24 and RGB565 share the RGB32 path; the decoder's own
// tests cover their sizes one by one.)
struct SmallCase {
  const GUID *subtype;
  const char *name;
  bool bRefused;
};

class SmallOutputBuffer : public ::testing::TestWithParam<SmallCase> {};

TEST_P(SmallOutputBuffer, IsRefusedOrSkippedAndNeverOverrun) {
  const SmallCase &c = GetParam();
  Counted([&] {
    CDebugCapture debug;
    Chain chain("mpeg4_352x288.urvo", false, {}, &RealEngines(), *c.subtype);
    ASSERT_NO_FATAL_FAILURE(chain.Connect());
    ASSERT_EQ(*chain.video->GetPin(0)->CurrentMediaType().Subtype(), *c.subtype);
    // Every fifth buffer claims a little less than the smallest picture.
    chain.video->Allocator()->SetPlan(Every(5, BufferFault::Shrink), 352 * 288 * 3 / 2 - 1);
    ASSERT_NO_FATAL_FAILURE(chain.Play());
    EXPECT_EQ(chain.video->Allocator()->Overruns(), 0) << "written past the buffer";
    EXPECT_TRUE(debug.Contains("VDecoder : output sample too small for the picture !"));
    // Per group: where a buffer was short, how many pictures followed.
    int group = -1, pictures = 0, allocs = 0, received = 0, shrunkAt = 0, shrunk = 0, checked = 0;
    auto close = [&] {
      if (group < 0 || !shrunkAt) return;
      ++checked;
      if (c.bRefused) {
        EXPECT_EQ(allocs, shrunkAt) << "group " << group << ": the rest of the group is dropped";
        EXPECT_EQ(received, shrunkAt - 1) << "group " << group;
      } else {
        EXPECT_EQ(allocs, pictures) << "group " << group << ": the group goes on";
        EXPECT_EQ(received, pictures - shrunk) << "group " << group;
      }
    };
    for (const Event &e : chain.log.Events()) {
      if (e.kind == Event::Group) {
        close();
        ++group, pictures = e.output, allocs = received = shrunkAt = shrunk = 0;
      } else if (e.output == kVideo && IsAlloc(e)) {
        ++allocs;
        if (e.kind == Event::Shrunk && !shrunk++) shrunkAt = allocs;
      } else if (e.output == kVideo && e.kind == Event::Received) {
        ++received;
      }
    }
    close();
    EXPECT_GT(checked, 0);
  });
}

INSTANTIATE_TEST_SUITE_P(Robust, SmallOutputBuffer,
                         ::testing::Values(SmallCase{&MEDIASUBTYPE_YV12, "YV12", true},
                                           SmallCase{&MEDIASUBTYPE_UYVY, "UYVY", true},
                                           SmallCase{&MEDIASUBTYPE_RGB32, "RGB32", false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace robust
