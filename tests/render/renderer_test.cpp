// The renderer's scheduling on a clock the test sets: when each picture
// is presented, which are dropped, what pausing, flushing, stopping and
// the end of the stream do. Tiny pictures pushed by hand; no window.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "framework/graph.h"
#include "io/renderer.h"
#include "tests/common/manual_clock.h"

using urvo::test::CManualClock;
using urvo::test::ManualClockPtr;

namespace {

// Upper limit, in real milliseconds, for waits that should succeed. A broken renderer fails its
// test after 20 s instead of hanging it.
constexpr DWORD kPatienceMs = 20000;
// One millisecond in REFERENCE_TIME units of 100 ns.
constexpr REFERENCE_TIME kMs = 10000;
constexpr LONG kWidth = 4, kHeight = 2;
// 4 x 2 luma bytes and two 2 x 1 chroma planes: 8 + 2 + 2 = 12 bytes a picture.
constexpr LONG kYv12Bytes = kWidth * kHeight * 3 / 2;

URVO_GUID(CLSID_TestPictureSource, 0x7E57B05E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40);

// Only the size fields of the format block are filled in. The frame time stays 0, so the type
// itself states no picture duration, and the pixel layout is told by the subtype alone.
CMediaType PictureType(const GUID &subtype, LONG width, LONG height) {
  CMediaType mt(&MEDIATYPE_Video);
  mt.SetSubtype(&subtype);
  mt.SetFormatType(&FORMAT_VideoInfo);
  VIDEOINFOHEADER vih{};
  vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  vih.bmiHeader.biWidth = width;
  vih.bmiHeader.biHeight = height;
  mt.SetFormat(reinterpret_cast<const BYTE *>(&vih), sizeof vih);
  return mt;
}

// Pushes pictures on the calling thread: the byte at 0 names the picture.
class CPictureSource : public CBaseFilter {
 public:
  class CPin : public CBaseOutputPin {
   public:
    CPin(CPictureSource *f, HRESULT *phr) : CBaseOutputPin(L"pictures", f, &f->m_csFilter, phr, L"Out"), m_pOwner(f) {}
    // The subtype alone decides here, so a refusal over size or format block has to come from the
    // renderer's side.
    HRESULT CheckMediaType(const CMediaType *pmt) override {
      return *pmt->Subtype() == *m_pOwner->m_Type.Subtype() ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    HRESULT GetMediaType(int i, CMediaType *pmt) override {
      if (i > 0) return VFW_S_NO_MORE_ITEMS;
      *pmt = m_pOwner->m_Type;
      return S_OK;
    }
    // Ignores what the downstream pin asks for. 4096 bytes leave ample room for the pictures
    // pushed here, 16 bytes at most, and Push writes without checking the buffer's size.
    HRESULT DecideBufferSize(IMemAllocator *a, ALLOCATOR_PROPERTIES *) override {
      ALLOCATOR_PROPERTIES want{2, 4096, 1, 0}, got{};
      return a->SetProperties(&want, &got);
    }
    CPictureSource *m_pOwner;
  };
  explicit CPictureSource(const CMediaType &type)
      : CBaseFilter(L"pictures", nullptr, &m_csFilter, CLSID_TestPictureSource, nullptr), m_Type(type), m_Pin(this, nullptr) {}
  int GetPinCount() override { return 1; }
  CBasePin *GetPin(int n) override { return n == 0 ? &m_Pin : nullptr; }
  // A timed picture when start >= 0, else an untimed one.
  HRESULT Push(BYTE name, REFERENCE_TIME start, LONG length = kYv12Bytes) {
    CComPtr<IMediaSample> s;
    HRESULT hr = m_Pin.GetDeliveryBuffer(&s, nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    BYTE *p = nullptr;
    s->GetPointer(&p);
    // Byte i is name + i, so a test can tell the picture from its first byte and check a later one
    // too: name 11 has 16 at byte 5.
    for (LONG i = 0; i < length; ++i) p[i] = BYTE(name + i);
    s->SetActualDataLength(length);
    if (start >= 0) {
      REFERENCE_TIME stop = start + 40 * kMs;
      s->SetTime(&start, &stop);
    } else {
      // Samples come back from the allocator for reuse, so the times are cleared explicitly;
      // otherwise an earlier picture's times could make this one look timed.
      s->SetTime(nullptr, nullptr);
    }
    // Runs the renderer's Receive on the calling thread, so Push returns only when the renderer is
    // through with the picture, and returns its verdict: S_FALSE for one let go by a flush or a
    // stop.
    return m_Pin.Deliver(s);
  }
  HRESULT End() { return m_Pin.DeliverEndOfStream(); }
  // Declared before m_Pin, which is given its address: the lock is constructed first and destroyed
  // last.
  CCritSec m_csFilter;
  CMediaType m_Type;
  CPin m_Pin;
};

// Remembers what it was given, in order.
class CRecordingPresenter : public IPicturePresenter {
 public:
  HRESULT SetFormat(const PRESENTER_FORMAT &f) override {
    std::lock_guard lock(m_);
    format = f;
    // Counted so that a test can tell a format set once from one set again for each picture.
    ++formats;
    return S_OK;
  }
  HRESULT Present(const BYTE *p, LONG picture) override {
    std::lock_guard lock(m_);
    // Keeps the renderer's picture number beside the first byte of the content, so a mismatch
    // between the two shows up as well as a wrong order.
    shown.push_back({picture, p[0]});
    return S_OK;
  }
  // Returns a copy made under the lock, because Present may be adding to the list on the pushing
  // thread meanwhile.
  std::vector<std::pair<LONG, BYTE>> Shown() {
    std::lock_guard lock(m_);
    return shown;
  }
  std::mutex m_;
  PRESENTER_FORMAT format{};
  int formats = 0;
  std::vector<std::pair<LONG, BYTE>> shown;
};

template <class T>
CComPtr<IBaseFilter> AsFilter(T *p) {
  // The query adds the reference that the returned pointer then holds. The raw pointer passed in
  // stays usable only as long as some such reference lives, which is why callers keep both.
  CComPtr<IBaseFilter> f;
  p->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void **>(&f));
  return f;
}

// A graph of a picture source and the renderer on a manual clock. The
// graph's Run() puts stream time 0 at clock time Now() + the latency.
struct Rig {
  explicit Rig(const GUID &subtype = MEDIASUBTYPE_YV12, bool withClock = true) {
    HRESULT hr = S_OK;
    CUnknown *g = CFilterGraph::CreateInstance(nullptr, &hr);
    g->NonDelegatingQueryInterface(IID_IGraphControl, reinterpret_cast<void **>(&graph));
    graph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void **>(&media));
    source = new CPictureSource(PictureType(subtype, kWidth, kHeight));
    sourceFilter = AsFilter(source);
    renderer = static_cast<CVideoRenderer *>(CVideoRenderer::CreateInstance(nullptr, &hr));
    rendererFilter = AsFilter(renderer);
    EXPECT_EQ(graph->AddFilter(sourceFilter, L"pictures"), S_OK);
    EXPECT_EQ(graph->AddFilter(rendererFilter, L"renderer"), S_OK);
    EXPECT_EQ(graph->Connect(source->GetPin(0), renderer->GetPin(0)), S_OK);
    EXPECT_EQ(renderer->SetPresenter(&presenter), S_OK);
    // A null clock leaves the graph without one, the case in which pictures are not scheduled at
    // all.
    EXPECT_EQ(media->SetSyncSource(withClock ? clock.get() : nullptr), S_OK);
  }
  ~Rig() {
    // The stop has to come first: the pusher may be blocked in Receive on a clock nobody will move
    // again, and stopping lets it go. The wait must end before the members are destroyed, since
    // `results` goes before `pusher` and the thread still appends to it.
    graph->Stop();
    if (pusher.valid()) pusher.wait();
  }
  // Runs with the clock at stream time 0.
  void RunAtZero() {
    // Run() takes its start from the clock, so the clock is set before it. `base` repeats the
    // graph's sum, and moving to stream time 0 then skips the start latency.
    clock->Set(1'000'000);
    ASSERT_EQ(graph->Run(), S_OK);
    base = 1'000'000 + GRAPH_START_LATENCY;
    SetStreamTime(0);
  }
  void SetStreamTime(REFERENCE_TIME t) { clock->Set(base + t); }
  // Pushes on a thread of its own; Receive blocks until the picture's time.
  void PushLater(std::vector<std::pair<BYTE, REFERENCE_TIME>> pictures) {
    // The list is captured by value, as the caller's temporary is gone before the thread is done.
    // `results` has no lock: read it only after PusherDone() has returned true. Push a second
    // batch only after the first is finished.
    pusher = std::async(std::launch::async, [this, pictures] {
      for (auto [name, start] : pictures) results.push_back(source->Push(name, start));
    });
  }
  // Needs an earlier PushLater, as a future without a task cannot be waited on. A short wait
  // serves the opposite check: false after 50 ms means the pusher is still blocked.
  bool PusherDone(DWORD ms = kPatienceMs) {
    return pusher.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
  }
  // Waits until the renderer has dealt with n pictures.
  bool WaitLogged(size_t n) {
    // Real time, not the manual clock, which stands still unless the test moves it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    // The log takes pictures presented at their time and pictures dropped as late. Previews, steps
    // and pictures discarded by a flush add no entry, so they must not be counted in n.
    while (renderer->Log().size() < n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return renderer->Log().size() >= n;
  }

  ManualClockPtr clock{new CManualClock};
  CComPtr<IGraphControl> graph;
  CComPtr<IMediaFilter> media;
  // Plain pointers for the methods the interfaces lack; sourceFilter and rendererFilter hold the
  // references that keep both objects alive.
  CPictureSource *source;
  CComPtr<IBaseFilter> sourceFilter, rendererFilter;
  CVideoRenderer *renderer;
  // Destroyed before the renderer that was given its address, as members go in reverse order. By
  // then ~Rig has stopped the graph and waited for the pusher, so no picture is still on its way
  // here.
  CRecordingPresenter presenter;
  // The clock time at which stream time is 0. A test that calls Run() itself must set it again
  // before using SetStreamTime.
  REFERENCE_TIME base = 0;
  std::future<void> pusher;
  std::vector<HRESULT> results;
};

TEST(Renderer, ATimedPictureIsPresentedWhenTheClockReachesItsStartAndNotBefore) {
  Rig rig;
  rig.RunAtZero();
  rig.PushLater({{10, 0}, {11, 100 * kMs}});
  // Once picture 0 is logged, the next one is the only picture that can be holding up the pusher.
  ASSERT_TRUE(rig.WaitLogged(1));
  // Picture 1 is due at 100 ms: it waits while the clock is short of it.
  rig.SetStreamTime(99 * kMs);
  rig.clock->Settle();
  EXPECT_FALSE(rig.PusherDone(50)) << "presented before its time";
  EXPECT_EQ(rig.renderer->Log().size(), 1u);

  rig.SetStreamTime(100 * kMs);
  ASSERT_TRUE(rig.PusherDone());
  const auto log = rig.renderer->Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].lPicture, 1);
  EXPECT_TRUE(log[1].bTimed);
  EXPECT_EQ(log[1].rtDue, 100 * kMs);
  EXPECT_GE(log[1].rtAt, log[1].rtDue);
  EXPECT_FALSE(log[1].bDropped);
  EXPECT_EQ(rig.presenter.Shown(), (std::vector<std::pair<LONG, BYTE>>{{0, 10}, {1, 11}}));
  EXPECT_EQ(rig.presenter.formats, 1);
  EXPECT_EQ(rig.presenter.format.cbPicture, kYv12Bytes);
  EXPECT_EQ(rig.presenter.format.lStride, kWidth);
  std::vector<BYTE> last;
  LONG lastPicture = -1;
  EXPECT_EQ(rig.renderer->LastPresented(&last, &lastPicture), S_OK);
  EXPECT_EQ(lastPicture, 1);
  ASSERT_EQ(last.size(), size_t(kYv12Bytes));
  EXPECT_EQ(last[0], 11);
  // 11 + 5: the copy kept is the whole picture, not just its first byte.
  EXPECT_EQ(last[5], 16);
}

TEST(Renderer, UntimedPicturesFollowOnePictureDurationAfterThePreviousOne) {
  Rig rig;
  rig.renderer->SetFrameRateCode(4096 + 10);  // 10 pictures a second: 100 ms each
  EXPECT_EQ(rig.renderer->PictureDuration(), 100 * kMs);
  rig.RunAtZero();
  // Set before the push, because the first untimed picture is due at the stream time of its
  // arrival: 30 ms here, so the next is due at 130 ms.
  rig.SetStreamTime(30 * kMs);
  // The first untimed picture is due at once, the next 100 ms after it; a
  // timed picture in between takes its own time and the chain goes on
  // from there.
  rig.PushLater({{1, -1}, {2, -1}, {3, 250 * kMs}, {4, -1}});
  ASSERT_TRUE(rig.WaitLogged(1));
  rig.SetStreamTime(129 * kMs);
  rig.clock->Settle();
  EXPECT_EQ(rig.renderer->Log().size(), 1u) << "an untimed picture came early";
  rig.SetStreamTime(130 * kMs);
  ASSERT_TRUE(rig.WaitLogged(2));
  rig.SetStreamTime(250 * kMs);
  ASSERT_TRUE(rig.WaitLogged(3));
  rig.SetStreamTime(349 * kMs);
  rig.clock->Settle();
  EXPECT_EQ(rig.renderer->Log().size(), 3u);
  rig.SetStreamTime(350 * kMs);
  ASSERT_TRUE(rig.PusherDone());
  const auto log = rig.renderer->Log();
  ASSERT_EQ(log.size(), 4u);
  // 30 on arrival, 30 + 100, the timed picture's own 250, then 250 + 100.
  const REFERENCE_TIME due[] = {30 * kMs, 130 * kMs, 250 * kMs, 350 * kMs};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(log[i].rtDue, due[i]) << "picture " << i;
    EXPECT_GE(log[i].rtAt, log[i].rtDue) << "picture " << i;
    EXPECT_FALSE(log[i].bDropped) << "picture " << i;
    EXPECT_EQ(log[i].bTimed, i == 2) << "picture " << i;
  }
}

TEST(Renderer, APictureLateByMoreThanOneDurationIsDroppedAndCounted) {
  Rig rig;  // 40 ms pictures
  rig.RunAtZero();
  rig.SetStreamTime(200 * kMs);
  // Due at 100 ms (100 ms late: dropped), at 161 ms (39 ms late: shown),
  // at 159 ms (41 ms late: dropped), untimed after it (due 199 ms, shown).
  rig.PushLater({{1, 100 * kMs}, {2, 161 * kMs}, {3, 159 * kMs}, {4, -1}});
  // The clock stays at 200 ms throughout. Nothing has to wait, since all four pictures are already
  // due, and each one's lateness is 200 ms less its due time.
  ASSERT_TRUE(rig.PusherDone());
  const auto log = rig.renderer->Log();
  ASSERT_EQ(log.size(), 4u);
  const bool dropped[] = {true, false, true, false};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(log[i].bDropped, dropped[i]) << "picture " << i;
    EXPECT_EQ(log[i].rtAt, 200 * kMs) << "picture " << i;
  }
  EXPECT_EQ(log[3].rtDue, 199 * kMs) << "the chain goes on from a dropped picture's time";
  const RENDERER_STATISTICS st = rig.renderer->Statistics();
  EXPECT_EQ(st.cReceived, 4);
  EXPECT_EQ(st.cPresented, 2);
  EXPECT_EQ(st.cDropped, 2);
  // Dropped pictures use up a number too, so those shown are 1 and 3, not 0 and 1.
  EXPECT_EQ(rig.presenter.Shown(), (std::vector<std::pair<LONG, BYTE>>{{1, 2}, {3, 4}}));
}

TEST(Renderer, PausedTheFirstPictureShowsAtOnceAndWaitsForTheRun) {
  Rig rig;
  rig.clock->Set(1'000'000);
  ASSERT_EQ(rig.graph->Pause(), S_OK);
  rig.PushLater({{7, 0}, {8, 40 * kMs}});
  ASSERT_TRUE(rig.renderer->WaitHeld(kPatienceMs));
  EXPECT_EQ(rig.presenter.Shown(), (std::vector<std::pair<LONG, BYTE>>{{0, 7}})) << "no preview while paused";
  EXPECT_TRUE(rig.renderer->Log().empty()) << "a preview is no presentation";
  rig.clock->Advance(5 * UNITS);  // however long the pause
  rig.clock->Settle();
  EXPECT_FALSE(rig.PusherDone(50));

  ASSERT_EQ(rig.graph->Run(), S_OK);
  // The manual clock has not moved since Run(), so Now() still gives the time the graph started
  // from.
  rig.base = rig.clock->Now() + GRAPH_START_LATENCY;
  rig.SetStreamTime(0);
  ASSERT_TRUE(rig.WaitLogged(1));
  rig.SetStreamTime(40 * kMs);
  ASSERT_TRUE(rig.PusherDone());
  const auto log = rig.renderer->Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_FALSE(log[0].bDropped);
  EXPECT_FALSE(log[1].bDropped);
  // Picture 0 reaches the presenter twice, once as the preview and once at its time; only the
  // second is in the log.
  EXPECT_EQ(rig.presenter.Shown(), (std::vector<std::pair<LONG, BYTE>>{{0, 7}, {0, 7}, {1, 8}}));
  EXPECT_EQ(rig.renderer->Statistics().cPreviews, 1);
}

TEST(Renderer, PausingWhileAPictureWaitsHoldsItAndResumingKeepsItsTime) {
  Rig rig;
  rig.RunAtZero();
  rig.PushLater({{1, 0}, {2, 100 * kMs}});
  ASSERT_TRUE(rig.WaitLogged(1));
  rig.SetStreamTime(50 * kMs);
  ASSERT_EQ(rig.graph->Pause(), S_OK);  // stream time 50 ms kept
  ASSERT_TRUE(rig.renderer->WaitHeld(kPatienceMs));
  rig.clock->Advance(10 * UNITS);
  rig.clock->Settle();
  EXPECT_EQ(rig.renderer->Log().size(), 1u) << "presented while paused";
  // Read before Run(), which puts the kept 50 ms of stream time one latency after this moment.
  // Stream time 0 therefore lies 50 ms earlier than that, and picture 2 is still due at 100 ms.
  const REFERENCE_TIME resumeAt = rig.clock->Now();
  ASSERT_EQ(rig.graph->Run(), S_OK);
  // Stream time 50 ms again one latency after the resume.
  rig.base = resumeAt + GRAPH_START_LATENCY - 50 * kMs;
  rig.SetStreamTime(99 * kMs);
  rig.clock->Settle();
  EXPECT_EQ(rig.renderer->Log().size(), 1u) << "the pause moved the picture's time";
  rig.SetStreamTime(100 * kMs);
  ASSERT_TRUE(rig.PusherDone());
  const auto log = rig.renderer->Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_FALSE(log[1].bDropped);
  EXPECT_EQ(log[1].rtAt, 100 * kMs);
}

// Step while paused: the next picture not shown yet comes at once,
// whatever its time, and the one after it is held; a preview counts as
// shown, so the step after it is the picture after it.
TEST(Renderer, StepShowsTheNextPictureNotShownYetAndHoldsTheOneAfter) {
  Rig rig;
  rig.clock->Set(1'000'000);
  LONG picture = -1;
  REFERENCE_TIME due = -1;
  ASSERT_EQ(rig.graph->Pause(), S_OK);
  rig.PushLater({{1, 0}, {2, 40 * kMs}, {3, 80 * kMs}, {4, 900 * kMs}});
  ASSERT_TRUE(rig.renderer->WaitHeld(kPatienceMs));  // picture 1, previewed
  ASSERT_EQ(rig.renderer->Step(kPatienceMs, &picture, &due), S_OK);
  EXPECT_EQ(picture, 1);
  EXPECT_EQ(due, 40 * kMs);
  // The pusher needs a moment to bring up the next picture, so the test waits until it is held
  // before stepping again.
  ASSERT_TRUE(rig.renderer->WaitHeld(kPatienceMs));
  ASSERT_EQ(rig.renderer->Step(kPatienceMs, &picture, &due), S_OK);
  EXPECT_EQ(picture, 2);
  EXPECT_EQ(due, 80 * kMs);
  EXPECT_EQ(rig.presenter.Shown(), (std::vector<std::pair<LONG, BYTE>>{{0, 1}, {1, 2}, {2, 3}}))
      << "the clock never moved: only the steps showed pictures";
  EXPECT_EQ(rig.renderer->Statistics().cStepped, 2);
  EXPECT_TRUE(rig.renderer->Log().empty()) << "a step is no presentation at its time";

  // Running, a step is refused; the held picture goes at its time.
  ASSERT_EQ(rig.graph->Run(), S_OK);
  EXPECT_EQ(rig.renderer->Step(0, &picture, &due), VFW_E_WRONG_STATE);
  rig.base = rig.clock->Now() + GRAPH_START_LATENCY;
  rig.SetStreamTime(900 * kMs);
  ASSERT_TRUE(rig.WaitLogged(1));
  // The first entry is picture 3: picture 0 was only previewed and pictures 1 and 2 only stepped
  // to, so none of them was logged.
  EXPECT_EQ(rig.renderer->Log()[0].lPicture, 3);
  ASSERT_TRUE(rig.PusherDone());
  ASSERT_EQ(rig.source->End(), S_OK);
  // Paused at the end, a step finds nothing to show.
  ASSERT_EQ(rig.graph->Pause(), S_OK);
  EXPECT_EQ(rig.renderer->Step(50, &picture, &due), S_FALSE);
  // One preview, two steps and one picture at its time.
  EXPECT_EQ(rig.presenter.Shown().size(), 4u);
}

TEST(Renderer, AFlushOrAStopLetsAWaitingPictureGoUnshown) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop" : "flush");
    Rig rig;
    rig.RunAtZero();
    // Due at 10 s, a time the clock never reaches while this picture waits, so only the flush or
    // the stop can release the pusher.
    rig.PushLater({{1, 0}, {2, 10 * UNITS}});
    ASSERT_TRUE(rig.WaitLogged(1));
    rig.clock->Settle();
    if (stop) {
      ASSERT_EQ(rig.graph->Stop(), S_OK);
    } else {
      // Sent from the test's thread while the pusher is still inside Receive; the flush has to
      // overtake the waiting picture.
      ASSERT_EQ(rig.source->m_Pin.DeliverBeginFlush(), S_OK);
    }
    ASSERT_TRUE(rig.PusherDone()) << "the waiting picture was not let go";
    EXPECT_EQ(rig.results.back(), S_FALSE);
    EXPECT_EQ(rig.renderer->Statistics().cDiscarded, 1);
    EXPECT_EQ(rig.presenter.Shown().size(), 1u);
    if (!stop) {
      // Ended only after the pusher has returned, so that no picture from before the flush can
      // arrive after it.
      ASSERT_EQ(rig.source->m_Pin.DeliverEndFlush(), S_OK);
      // After the flush the stream starts again: its first untimed picture
      // is due at once, not one duration after what was flushed.
      rig.SetStreamTime(3 * UNITS);
      rig.PushLater({{3, -1}});
      ASSERT_TRUE(rig.PusherDone());
      const auto log = rig.renderer->Log();
      // Pictures 1 and 3; the discarded picture 2 left no entry.
      ASSERT_EQ(log.size(), 2u);
      // The flush leaves stream time running on, so the picture is due at its arrival, 3 s. Had
      // the chain survived, it would count from a flushed picture's time instead.
      EXPECT_EQ(log[1].rtDue, 3 * UNITS);
      EXPECT_FALSE(log[1].bDropped);
    }
  }
}

TEST(Renderer, EndOfStreamCompletesOnlyOnceRunning) {
  Rig rig;
  ASSERT_EQ(rig.graph->Pause(), S_OK);
  ASSERT_EQ(rig.source->End(), S_OK);
  EXPECT_TRUE(rig.renderer->WaitEndOfStream(kPatienceMs));
  LONG code = 0;
  // E_ABORT is the timeout's result: the renderer has seen the end of the stream, but the graph
  // has not been told of it.
  EXPECT_EQ(rig.graph->WaitForCompletion(50, &code), E_ABORT) << "completed while paused";
  ASSERT_EQ(rig.graph->Run(), S_OK);
  EXPECT_EQ(rig.graph->WaitForCompletion(kPatienceMs, &code), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
  ASSERT_EQ(rig.graph->Stop(), S_OK);
  EXPECT_FALSE(rig.renderer->WaitEndOfStream(0)) << "an end still stands after a stop";
}

TEST(Renderer, WithoutAClockPicturesArePresentedAsTheyCome) {
  Rig rig(MEDIASUBTYPE_YV12, false);
  ASSERT_EQ(rig.graph->Run(), S_OK);
  // Start times of 50 s and 90 s would keep the pusher blocked if they counted for anything.
  rig.PushLater({{1, 50 * UNITS}, {2, -1}, {3, 90 * UNITS}});
  ASSERT_TRUE(rig.PusherDone());
  const auto log = rig.renderer->Log();
  ASSERT_EQ(log.size(), 3u);
  for (const auto &e : log) {
    EXPECT_FALSE(e.bClocked);
    EXPECT_FALSE(e.bDropped);
  }
  EXPECT_EQ(rig.presenter.Shown().size(), 3u);
}

TEST(Renderer, TakesYv12AndUyvyOfEvenSizesAndRefusesShortPictures) {
  HRESULT hr = S_OK;
  auto *r = static_cast<CVideoRenderer *>(CVideoRenderer::CreateInstance(nullptr, &hr));
  auto holder = AsFilter(r);
  struct Case {
    const char *what;
    CMediaType type;
    bool accepted;
  } cases[] = {
      {"YV12", PictureType(MEDIASUBTYPE_YV12, 704, 576), true},
      {"UYVY", PictureType(MEDIASUBTYPE_UYVY, 352, 288), true},
      {"YV12 with a negative height", PictureType(MEDIASUBTYPE_YV12, 704, -576), true},
      {"RGB32", PictureType(MEDIASUBTYPE_RGB32, 704, 576), false},
      {"odd width", PictureType(MEDIASUBTYPE_YV12, 703, 576), false},
      {"odd height", PictureType(MEDIASUBTYPE_YV12, 704, 575), false},
      {"no width", PictureType(MEDIASUBTYPE_UYVY, 0, 576), false},
      {"huge", PictureType(MEDIASUBTYPE_YV12, 70400, 576), false},
      {"most negative height", PictureType(MEDIASUBTYPE_YV12, 704, INT32_MIN), false},
      {"no format block", CMediaType(&MEDIATYPE_Video), false},
  };
  // Index 9 is the "no format block" case, so keep it in step with the table. With an accepted
  // subtype set, the missing block is the only reason left to refuse it.
  cases[9].type.SetSubtype(&MEDIASUBTYPE_YV12);
  for (const Case &c : cases)
    EXPECT_EQ(r->GetPin(0)->CheckMediaType(&c.type), c.accepted ? S_OK : VFW_E_TYPE_NOT_ACCEPTED) << c.what;
  ASSERT_EQ(r->SetAcceptedSubtypes({MEDIASUBTYPE_YV12}), S_OK);
  EXPECT_EQ(r->GetPin(0)->CheckMediaType(&cases[1].type), VFW_E_TYPE_NOT_ACCEPTED) << "UYVY after YV12 only";
  EXPECT_EQ(r->SetAcceptedSubtypes({MEDIASUBTYPE_RGB24}), E_INVALIDARG);

  Rig rig(MEDIASUBTYPE_UYVY);
  EXPECT_EQ(*rig.renderer->ConnectedType().Subtype(), MEDIASUBTYPE_UYVY);
  rig.RunAtZero();
  // UYVY takes 2 bytes a pixel: 4 x 2 x 2 = 16, and 15 are sent. Pushing on the test's own thread
  // cannot block here, as stream time already stands at the start time 0.
  rig.source->Push(1, 0, kWidth * kHeight * 2 - 1);  // one byte short
  rig.source->Push(2, 0, kWidth * kHeight * 2);
  const RENDERER_STATISTICS st = rig.renderer->Statistics();
  EXPECT_EQ(st.cRefused, 1);
  EXPECT_EQ(st.cPresented, 1);
  EXPECT_EQ(rig.presenter.format.lStride, kWidth * 2);
  // The refused picture took number 0, so the whole one is shown as picture 1.
  EXPECT_EQ(rig.presenter.Shown(), (std::vector<std::pair<LONG, BYTE>>{{1, 2}}));
}

}  // namespace
