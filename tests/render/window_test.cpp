// The renderer in whole graphs, presenting into a window on SDL's
// offscreen driver with its software renderer (the same on every
// machine): every picture read back from the window is the decoded
// picture of that number exactly as SDL converts it for display, and
// within three steps per channel (half a step on average) of the
// decoder's own RGB conversion. SDL's YUV arithmetic keeps 6 fractional
// bits where ours is exact to the rounding: over all 2^24 (Y, U, V) the
// two differ by 3 at most (by 2 or 3 for 5 % of the channels), so one
// step apart is more than SDL can give.
// And the renderer's log of a 25 fps recording played on the system clock
// is in order, never early, with its late pictures dropped and counted.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "io/window_sdl.h"
#include "tests/common/manual_clock.h"
#include "tests/render/chain.h"

using namespace rendertest;

namespace {

constexpr auto kPatience = std::chrono::seconds(120);
constexpr DWORD kPatienceMs = 120000;

std::unique_ptr<CVideoWindow> MakeWindow(int w, int h) {
  SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");  // needs no display at all
  VIDEO_WINDOW_OPTIONS options;
  options.strTitle = "renderer test";
  options.nWidth = w;
  options.nHeight = h;
  options.strRenderDriver = "software";
  std::unique_ptr<CVideoWindow> window;
  std::string reason;
  EXPECT_EQ(CVideoWindow::Create(options, &window, &reason), S_OK) << reason;
  return window;
}

struct Renderer {
  Renderer() {
    HRESULT hr = S_OK;
    renderer = static_cast<CVideoRenderer *>(CVideoRenderer::CreateInstance(nullptr, &hr));
    filter = AsFilter(renderer);
  }
  CVideoRenderer *renderer;
  CComPtr<IBaseFilter> filter;
};

// The main loop of a window's application: waits for events, draws what
// came, and hands every drawn frame to `drawn`, until the graph completes.
template <class F>
void RunWindow(CVideoWindow &window, Chain &chain, F drawn) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  bool done = false;
  while (!done) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the stream did not end";
    SDL_Event event;
    if (SDL_WaitEventTimeout(&event, 20)) window.HandleEvent(event);
    done = chain.Done(0);  // the last picture is drawn below all the same
    if (window.Render()) drawn();
  }
}

struct ShowCase {
  const char *fixture;
  GUID subtype;
  const char *name;
};

class WindowShows : public ::testing::TestWithParam<ShowCase> {};

TEST_P(WindowShows, EveryPictureDrawnIsTheDecodedPictureOfItsNumber) {
  const ShowCase &c = GetParam();
  const std::string recording = DataPath(c.fixture);
  LONG w = 0, h = 0;
  const std::vector<Bytes> decoded = DecodedPictures(recording, &w, &h);
  ASSERT_GE(decoded.size(), 20u);
  // What the renderer is given: the same pictures in its layout.
  LONG sw = 0, sh = 0;
  const std::vector<Bytes> delivered =
      c.subtype == MEDIASUBTYPE_YV12 ? decoded : DecodedPictures(recording, &sw, &sh, c.subtype);
  ASSERT_EQ(delivered.size(), decoded.size());

  auto window = MakeWindow(w, h);
  ASSERT_TRUE(window);
  window->SetCapture(TRUE);
  CVideoCell *cell = window->AddCell();
  Renderer r;
  ASSERT_EQ(r.renderer->SetAcceptedSubtypes({c.subtype}), S_OK);
  ASSERT_EQ(r.renderer->SetPresenter(cell), S_OK);
  r.renderer->SetFrameRateCode(FirstFrameRateCode(recording));
  Chain chain(recording, r.filter);
  ASSERT_EQ(*r.renderer->ConnectedType().Subtype(), c.subtype);
  ASSERT_EQ(chain.graph->Run(), S_OK);

  std::set<LONG> checked;
  LONG lastDrawn = -1;
  RunWindow(*window, chain, [&] {
    Bytes pixels;
    int cw = 0, ch = 0;
    LONG picture = -1;
    if (window->CapturedCell(0, &pixels, &cw, &ch, &picture) != S_OK) return;
    ASSERT_EQ(cw, w);
    ASSERT_EQ(ch, h);
    ASSERT_GE(picture, 0);
    ASSERT_LT(size_t(picture), decoded.size());
    lastDrawn = picture;
    if (!checked.insert(picture).second) return;
    const Difference exact = Compare(pixels, SdlReference(delivered[size_t(picture)], c.subtype, w, h));
    EXPECT_EQ(exact.largest, 0) << "picture " << picture << " at pixel (" << exact.pixel % size_t(w) << ", "
                                << exact.pixel / size_t(w) << ")";
    const Difference ours = Compare(pixels, DisplayReference(decoded[size_t(picture)], w, h));
    EXPECT_LE(ours.largest, 3) << "picture " << picture << " at pixel (" << ours.pixel % size_t(w) << ", "
                               << ours.pixel / size_t(w) << ")";
    EXPECT_LT(ours.mean, 0.5) << "picture " << picture;
  });
  const RENDERER_STATISTICS st = r.renderer->Statistics();
  EXPECT_EQ(size_t(st.cReceived), decoded.size());
  EXPECT_EQ(st.cRefused, 0);
  // The window draws the newest picture when it gets to it: a loaded
  // machine may skip some, never the last one shown.
  Bytes last;
  LONG lastShown = -1;
  EXPECT_EQ(r.renderer->LastPresented(&last, &lastShown), S_OK);
  EXPECT_EQ(lastDrawn, lastShown) << "the window did not end on the last picture shown";
  EXPECT_EQ(last, delivered[size_t(lastShown)]);
  EXPECT_GE(checked.size(), 5u);
  chain.graph->Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, WindowShows,
    ::testing::Values(ShowCase{"mpeg4_352x288.urvo", MEDIASUBTYPE_YV12, "mpeg4_352x288_yv12"},
                      ShowCase{"mpeg4_352x288.urvo", MEDIASUBTYPE_UYVY, "mpeg4_352x288_uyvy"},
                      ShowCase{"h264_704x288_field.urvo", MEDIASUBTYPE_YV12, "h264_704x288_field_yv12"},
                      ShowCase{"h264_704x576.urvo", MEDIASUBTYPE_UYVY, "h264_704x576_uyvy"}),
    [](const auto &info) { return std::string(info.param.name); });

// Stalls the streaming thread once, as a busy machine would, so that the
// pictures after it come late.
class CStallingPresenter : public IPicturePresenter {
 public:
  explicit CStallingPresenter(LONG at) : m_lAt(at) {}
  HRESULT SetFormat(const PRESENTER_FORMAT &) override { return S_OK; }
  HRESULT Present(const BYTE *, LONG picture) override {
    ++m_nPresents;
    if (picture == m_lAt && !m_bStalled) {
      m_bStalled = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return S_OK;
  }
  int m_nPresents = 0;

 private:
  LONG m_lAt;
  bool m_bStalled = false;
};

class ClockTrace : public ::testing::TestWithParam<const char *> {};

TEST_P(ClockTrace, PicturesComeInOrderNeverEarlyAndLateOnesAreDroppedAndCounted) {
  const std::string recording = DataPath(GetParam());
  const DWORD code = FirstFrameRateCode(recording);
  ASSERT_EQ(code, 4096u + 25u) << "a 25 fps recording";
  Renderer r;
  constexpr LONG kStallAt = 5;
  CStallingPresenter presenter(kStallAt);
  ASSERT_EQ(r.renderer->SetPresenter(&presenter), S_OK);
  r.renderer->SetFrameRateCode(code);
  const REFERENCE_TIME duration = r.renderer->PictureDuration();
  ASSERT_EQ(duration, UNITS / 25);
  Chain chain(recording, r.filter);
  ASSERT_EQ(chain.graph->Run(), S_OK);  // the graph's own system clock
  ASSERT_TRUE(chain.Done(120000)) << "the stream did not end";
  chain.graph->Stop();

  const std::vector<RENDER_LOG_ENTRY> log = r.renderer->Log();
  const RENDERER_STATISTICS st = r.renderer->Statistics();
  ASSERT_EQ(st.cReceived, 50) << "every picture of the recording reaches the renderer";
  EXPECT_EQ(st.cRefused + st.cDiscarded, 0);
  ASSERT_EQ(log.size(), size_t(st.cReceived));
  LONG dropped = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    const RENDER_LOG_ENTRY &e = log[i];
    SCOPED_TRACE("picture " + std::to_string(i));
    EXPECT_EQ(e.lPicture, LONG(i));
    EXPECT_TRUE(e.bClocked);
    if (i > 0) {
      EXPECT_GT(e.rtDue, log[i - 1].rtDue) << "due times run backwards";
    }
    if (e.bDropped) {
      ++dropped;
      EXPECT_GT(e.rtAt - e.rtDue, duration) << "dropped without being late by a picture";
    } else {
      EXPECT_GE(e.rtAt, e.rtDue) << "presented before its time";
    }
  }
  EXPECT_EQ(dropped, st.cDropped);
  EXPECT_EQ(st.cPresented + st.cDropped, st.cReceived);
  // The 300 ms stall at picture 5 leaves picture 6, due 40 ms after it,
  // more than a picture late.
  ASSERT_GT(log.size(), size_t(kStallAt + 1));
  EXPECT_TRUE(log[kStallAt + 1].bDropped);
  EXPECT_GE(st.cDropped, 1);
  // The presenter saw every presented picture once, and the first picture
  // once more if it came while the graph was still paused before it ran.
  EXPECT_LE(st.cPreviews, 1);
  EXPECT_EQ(presenter.m_nPresents, st.cPresented + st.cPreviews);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ClockTrace, ::testing::Values("mpeg4_352x288.urvo", "h264_704x576.urvo"),
                         [](const auto &info) {
                           std::string name = info.param;
                           return name.substr(0, name.find('.')) +
                                  (name.find("h264") == 0 ? std::string("_untimed") : std::string("_timed"));
                         });

// A seek while the graph plays flushes the stream and restarts stream
// time with it: the pictures after the seek, timed from 0 again by the
// splitter, are shown at their new times, none dropped as late. The clock
// is the test's, moved a picture at a time, so nothing here depends on
// how fast the machine is.
TEST(SeekWhilePlaying, PicturesAfterTheSeekAreShownAtTheirNewTimes) {
  const std::string recording = DataPath("mpeg4_352x288.urvo");
  Renderer r;
  Chain chain(recording, r.filter);
  urvo::test::ManualClockPtr clock(new urvo::test::CManualClock);
  ASSERT_EQ(chain.media->SetSyncSource(clock.get()), S_OK);
  clock->Set(10 * UNITS);
  ASSERT_EQ(chain.graph->Run(), S_OK);
  const REFERENCE_TIME step = UNITS / 25;
  // Time moves only while the renderer waits for it (its advise is the
  // clock's only one), a quarter picture at a time, and never again before
  // the advise thread has fired what the last step made due: however
  // slowly the machine decodes, no picture is ever late.
  auto playUntil = [&](size_t logged) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (r.renderer->Log().size() < logged && !chain.Done(0)) {
      ASSERT_LT(std::chrono::steady_clock::now(), until);
      if (clock->PendingAdvises() > 0) {
        clock->Advance(step / 4);
        clock->Settle();  // what that made due has fired before we look again
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  };
  playUntil(10);
  ASSERT_GE(r.renderer->Log().size(), 10u);

  CComPtr<IMediaSeeking> seeking;
  ASSERT_EQ(chain.graph->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&seeking)), S_OK);
  LONGLONG duration = 0;
  ASSERT_EQ(seeking->GetDuration(&duration), S_OK);
  LONGLONG half = duration / 2;
  const size_t before = r.renderer->Log().size();
  ASSERT_EQ(seeking->SetPositions(&half, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
  playUntil(SIZE_MAX);
  ASSERT_TRUE(chain.Done(kPatienceMs)) << "the stream did not end after the seek";

  const std::vector<RENDER_LOG_ENTRY> log = r.renderer->Log();
  // Past what was shown before the seek: the new stream, from time 0.
  size_t first = before;
  while (first < log.size() && log[first].rtDue > 0) ++first;
  ASSERT_LT(first, log.size()) << "no picture after the seek starts the stream again";
  EXPECT_GE(log.size() - first, 10u);
  for (size_t i = first; i < log.size(); ++i) {
    EXPECT_FALSE(log[i].bDropped) << "picture " << log[i].lPicture << " due " << log[i].rtDue;
    EXPECT_GE(log[i].rtAt, log[i].rtDue) << "picture " << log[i].lPicture;
  }
  chain.graph->Stop();
}

TEST(WindowLayout, PicturesKeepTheirAspectInTheirCells) {
  struct Case {
    SDL_Rect cell;
    int w, h;
    SDL_Rect expected;
  } cases[] = {
      {{0, 0, 704, 576}, 704, 576, {0, 0, 704, 576}},        // exactly
      {{0, 0, 1408, 576}, 704, 576, {352, 0, 704, 576}},     // wide window: bars left and right
      {{0, 0, 704, 1152}, 704, 576, {0, 288, 704, 576}},     // tall window: bars above and below
      {{100, 50, 352, 288}, 704, 576, {100, 50, 352, 288}},  // halved, in place
      {{0, 0, 10, 10}, 0, 576, {0, 0, 0, 0}},                // no picture size: nothing drawn
  };
  for (const Case &c : cases) {
    const SDL_Rect r = FitPicture(c.cell, c.w, c.h);
    EXPECT_EQ(r.x, c.expected.x);
    EXPECT_EQ(r.y, c.expected.y);
    EXPECT_EQ(r.w, c.expected.w);
    EXPECT_EQ(r.h, c.expected.h);
  }
  // 1, 2x1, 2x2, 3x3 (with room to spare) grids cover the window.
  for (size_t n : {1u, 2u, 4u, 5u, 9u}) {
    const auto cells = GridCells(n, 1000, 600);
    ASSERT_EQ(cells.size(), n);
    const int cols = n == 1 ? 1 : n <= 4 ? 2 : 3;
    EXPECT_EQ(cells[0].w, 1000 / cols) << n << " cells";
    EXPECT_EQ(cells.back().x + cells.back().w, (int(n - 1) % cols + 1) * 1000 / cols) << n << " cells";
  }
}

TEST(WindowLayout, AResizedWindowShowsThePictureAtItsAspectWithBlackAround) {
  const std::string recording = DataPath("mpeg4_352x288.urvo");
  LONG w = 0, h = 0;
  const std::vector<Bytes> decoded = DecodedPictures(recording, &w, &h);
  auto window = MakeWindow(int(w), int(h));
  ASSERT_TRUE(window);
  window->SetCapture(TRUE);
  CVideoCell *cell = window->AddCell();
  // One picture by hand, then the window twice as wide.
  PRESENTER_FORMAT f{MEDIASUBTYPE_YV12, w, h, w, LONG(decoded[0].size())};
  ASSERT_EQ(cell->SetFormat(f), S_OK);
  ASSERT_EQ(cell->Present(decoded[3].data(), 3), S_OK);
  ASSERT_TRUE(window->Render());
  SDL_SetWindowSize(window->Window(), 2 * int(w), int(h));
  SDL_Event event;
  while (SDL_PollEvent(&event)) window->HandleEvent(event);
  // The offscreen driver may report the new size without an event.
  SDL_Event resized{};
  resized.type = SDL_WINDOWEVENT;
  resized.window.windowID = SDL_GetWindowID(window->Window());
  resized.window.event = SDL_WINDOWEVENT_SIZE_CHANGED;
  EXPECT_TRUE(window->HandleEvent(resized));
  ASSERT_TRUE(window->Render()) << "a resize does not redraw";

  Bytes all;
  int ww = 0, wh = 0;
  ASSERT_EQ(window->CapturedWindow(&all, &ww, &wh), S_OK);
  ASSERT_EQ(ww, 2 * w);
  ASSERT_EQ(wh, h);
  Bytes pixels;
  int cw = 0, ch = 0;
  LONG picture = -1;
  ASSERT_EQ(window->CapturedCell(0, &pixels, &cw, &ch, &picture), S_OK);
  EXPECT_EQ(picture, 3);
  EXPECT_EQ(cw, w) << "the picture was stretched";
  EXPECT_EQ(ch, h);
  EXPECT_EQ(Compare(pixels, SdlReference(decoded[3], MEDIASUBTYPE_YV12, w, h)).largest, 0);
  // Black bars of w / 2 columns on either side.
  for (int y = 0; y < wh; y += 7)
    for (int x : {0, int(w) / 2 - 1, int(w) * 3 / 2, 2 * int(w) - 1}) {
      const BYTE *p = all.data() + (size_t(y) * size_t(ww) + size_t(x)) * 4;
      ASSERT_EQ(p[0] | p[1] | p[2], 0) << "(" << x << ", " << y << ") is not black";
    }
}

TEST(WindowLayout, FourCellsShowTheirOwnPicturesInAGrid) {
  const std::string recording = DataPath("mpeg4_352x288.urvo");
  LONG w = 0, h = 0;
  const std::vector<Bytes> decoded = DecodedPictures(recording, &w, &h);
  ASSERT_GE(decoded.size(), 40u);
  auto window = MakeWindow(2 * int(w), 2 * int(h));
  ASSERT_TRUE(window);
  window->SetCapture(TRUE);
  const PRESENTER_FORMAT f{MEDIASUBTYPE_YV12, w, h, w, LONG(decoded[0].size())};
  for (int i = 0; i < 4; ++i) {
    CVideoCell *cell = window->AddCell();
    ASSERT_EQ(cell->SetFormat(f), S_OK);
    ASSERT_EQ(cell->Present(decoded[size_t(10 * i)].data(), 10 * i), S_OK);
  }
  ASSERT_TRUE(window->Render());
  Bytes all;
  int ww = 0, wh = 0;
  ASSERT_EQ(window->CapturedWindow(&all, &ww, &wh), S_OK);
  for (int i = 0; i < 4; ++i) {
    Bytes pixels;
    int cw = 0, ch = 0;
    LONG picture = -1;
    ASSERT_EQ(window->CapturedCell(size_t(i), &pixels, &cw, &ch, &picture), S_OK) << "cell " << i;
    EXPECT_EQ(picture, 10 * i);
    ASSERT_EQ(cw, w);
    ASSERT_EQ(ch, h);
    EXPECT_EQ(Compare(pixels, SdlReference(decoded[size_t(10 * i)], MEDIASUBTYPE_YV12, w, h)).largest, 0)
        << "cell " << i;
    // And that picture is where the grid puts cell i: row by row, left first.
    const size_t x0 = size_t(i % 2) * size_t(w), y0 = size_t(i / 2) * size_t(h);
    Bytes region(size_t(w) * size_t(h) * 4);
    for (size_t y = 0; y < size_t(h); ++y)
      std::memcpy(region.data() + y * size_t(w) * 4, all.data() + ((y0 + y) * size_t(ww) + x0) * 4, size_t(w) * 4);
    EXPECT_EQ(Compare(region, SdlReference(decoded[size_t(10 * i)], MEDIASUBTYPE_YV12, w, h)).largest, 0)
        << "cell " << i << " is not where the grid puts it";
  }
}

TEST(WindowLayout, FullscreenFillsTheDisplayAtThePicturesAspectAndComesBack) {
  const std::string recording = DataPath("mpeg4_352x288.urvo");
  LONG w = 0, h = 0;
  const std::vector<Bytes> decoded = DecodedPictures(recording, &w, &h);
  auto window = MakeWindow(int(w), int(h));
  ASSERT_TRUE(window);
  window->SetCapture(TRUE);
  CVideoCell *cell = window->AddCell();
  PRESENTER_FORMAT f{MEDIASUBTYPE_YV12, w, h, w, LONG(decoded[0].size())};
  ASSERT_EQ(cell->SetFormat(f), S_OK);
  ASSERT_EQ(cell->Present(decoded[0].data(), 0), S_OK);
  ASSERT_TRUE(window->Render());

  // As the application's loop would, between the change and the drawing.
  auto pump = [&] {
    SDL_Event event;
    while (SDL_PollEvent(&event)) window->HandleEvent(event);
  };
  ASSERT_EQ(window->SetFullscreen(TRUE), S_OK);
  EXPECT_TRUE(window->IsFullscreen());
  pump();
  SDL_DisplayMode mode{};
  ASSERT_EQ(SDL_GetDesktopDisplayMode(0, &mode), 0) << SDL_GetError();
  ASSERT_TRUE(window->Render()) << "going fullscreen does not redraw";
  Bytes all, pixels;
  int ww = 0, wh = 0, cw = 0, ch = 0;
  LONG picture = -1;
  ASSERT_EQ(window->CapturedWindow(&all, &ww, &wh), S_OK);
  EXPECT_EQ(ww, mode.w);
  EXPECT_EQ(wh, mode.h);
  ASSERT_EQ(window->CapturedCell(0, &pixels, &cw, &ch, &picture), S_OK);
  const SDL_Rect fit = FitPicture(SDL_Rect{0, 0, ww, wh}, int(w), int(h));
  EXPECT_EQ(cw, fit.w);
  EXPECT_EQ(ch, fit.h);
  EXPECT_TRUE(cw == ww || ch == wh) << "the picture does not fill the display one way";

  ASSERT_EQ(window->SetFullscreen(FALSE), S_OK);
  EXPECT_FALSE(window->IsFullscreen());
  pump();
  ASSERT_TRUE(window->Render());
  ASSERT_EQ(window->CapturedCell(0, &pixels, &cw, &ch, &picture), S_OK);
  EXPECT_EQ(cw, w);
  EXPECT_EQ(ch, h);
  EXPECT_EQ(Compare(pixels, SdlReference(decoded[0], MEDIASUBTYPE_YV12, w, h)).largest, 0);
}

}  // namespace
