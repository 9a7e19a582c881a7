/*
 * Plays a set of recordings side by side in one SDL window. The Player constructor makes the
 * clock, the window and a cell for each recording; Play then starts one thread per session and
 * loops over events, failures, the script and drawing until quit_ is set. Pause, Resume, Seek and
 * Step share paused_at_ and anchor_, which only the loop's thread touches, so they have no lock.
 * The loop follows the running sessions through their SessionControl, and reads a cell's result
 * and failure only after StopAll has joined its thread.
 */
#include "app/window_play.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/recording_groups.h"
#include "app/session_control.h"
#include "framework/refclock.h"
#include "io/window_sdl.h"
#include "tools/common/files.h"
#include "app/recording_check.h"

namespace urvo::app {

using urvo::tools::ToolError;

namespace {

// Time for every graph to take its start before stream time 0.
constexpr REFERENCE_TIME kStartLatency = 100 * 10000;
constexpr double kUnits = 1e7;
// How long a script command may stay unfulfilled before RunScript throws; wait-ms sets its own
// deadline instead.
constexpr int kScriptWaitMs = 60000;

// One recording with what steers and shows it. The session's thread writes result and failure,
// while map, base and marked belong to the loop's thread. cell points at an object obtained from
// the window.
struct Cell {
  WindowCell given;
  std::unique_ptr<SessionControl> control;
  CVideoCell *cell = nullptr;
  CGroupIndex map;  // its key groups, where its seeks land
  double base = 0;  // seconds of its recording at its stream time 0
  std::thread thread;
  std::optional<SessionResult> result;
  std::string failure;
  bool marked = false;

  bool cued() const { return control->phase() == SessionControl::Phase::kCued; }
};

// Rounds to tenths before splitting, so a carry reaches the minutes: 59.97 s becomes 600 tenths
// and prints "1:00.0", and 75.26 s becomes 753 tenths and prints "1:15.3". Minutes run on past 59,
// so an hour is "60:00.0".
std::string Clock(double seconds) {
  if (seconds < 0) seconds = 0;
  const int tenths = int(seconds * 10 + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%d:%02d.%d", tenths / 600, tenths / 10 % 60, tenths % 10);
  return text;
}

// A failed recording's cell: a plain dark red picture, so the grid keeps
// its place and shape.
void MarkFailed(CVideoCell *cell, int w, int h) {
  // Both sides are made even and at least 2, because a YV12 chroma plane has half the width and
  // half the height: 353x1 becomes 352x2, with 704 luma bytes and 176 in each chroma plane.
  w = std::max(2, w - w % 2);
  h = std::max(2, h - h % 2);
  const size_t luma = size_t(w) * size_t(h), chroma = luma / 4;
  std::vector<BYTE> picture(luma + 2 * chroma);
  std::fill(picture.begin(), picture.begin() + ptrdiff_t(luma), BYTE(50));                    // Y
  std::fill(picture.begin() + ptrdiff_t(luma), picture.begin() + ptrdiff_t(luma + chroma), BYTE(180));  // V (Cr)
  std::fill(picture.begin() + ptrdiff_t(luma + chroma), picture.end(), BYTE(110));           // U (Cb)
  cell->SetFormat(PRESENTER_FORMAT{MEDIASUBTYPE_YV12, w, h, w, LONG(picture.size())});
  cell->Present(picture.data(), 0);
}

// Looks up a script's key name, which must match exactly. *code is left as it was when the name is
// not in the table.
bool KeyNamed(const std::string &name, SDL_Keycode *code) {
  static const std::pair<const char *, SDL_Keycode> keys[] = {
      {"space", SDLK_SPACE}, {"left", SDLK_LEFT}, {"right", SDLK_RIGHT}, {"up", SDLK_UP},     {"down", SDLK_DOWN},
      {"period", SDLK_PERIOD}, {"f", SDLK_f},     {"q", SDLK_q},         {"escape", SDLK_ESCAPE}};
  for (const auto &[n, c] : keys)
    if (name == n) return *code = c, true;
  return false;
}

class Player {
 public:
  Player(const std::vector<WindowCell> &cells, const WindowPlayOptions &options, CancelToken *cancel)
      : options_(options), cancel_(cancel) {
    HRESULT hr = S_OK;
    CUnknown *clock = CSystemClock::CreateInstance(nullptr, &hr);
    if (!clock || FAILED(hr)) throw ToolError("cannot make the reference clock");
    // The query gives clock_ the reference it releases at the end. Every cell's control is built
    // on this one clock, which makes their start times comparable.
    clock->NonDelegatingQueryInterface(IID_IReferenceClock, reinterpret_cast<void **>(&clock_));

    VIDEO_WINDOW_OPTIONS w;
    // No cell exists yet, so Title() gives the bare "urvo-play" here.
    w.strTitle = Title();
    w.bFullscreen = options.fullscreen;
    w.strRenderDriver = options.render_driver;
    std::string reason;
    if (FAILED(CVideoWindow::Create(w, &window_, &reason))) throw ToolError(reason);
    // Capturing is turned on only for a script, whose capture command reads the drawn pictures
    // back.
    window_->SetCapture(options.script.empty() ? FALSE : TRUE);
    if (!options.script.empty()) ReadScript(options.script);

    for (const WindowCell &given : cells) {
      auto c = std::make_unique<Cell>();
      c->given = given;
      c->control = std::make_unique<SessionControl>(clock_);
      c->cell = window_->AddCell();
      cells_.push_back(std::move(c));
    }
    title_ = Title();
  }

  // Needed when Play throws, as a failing script makes it do: destroying a std::thread that is
  // still joinable would end the process.
  ~Player() { StopAll(); }

  std::vector<WindowCellOutcome> Play() {
    for (auto &c : cells_) {
      // Presenter and control are set before the thread starts, so Run finds both in place.
      c->given.session->SetPresenter(c->cell);
      c->given.session->SetControl(c->control.get());
      // The thread keeps a plain pointer to the Cell. It stays valid because cells_ owns each Cell
      // through a unique_ptr and StopAll joins the thread before the cells go.
      Cell *cell = c.get();
      c->thread = std::thread([this, cell] {
        try {
          cell->result = cell->given.session->Run(cancel_);
        } catch (const std::exception &e) {
          cell->failure = e.what();
          // The reason goes to the control as well, since MarkFailures looks there while playing;
          // cell->failure is left alone until the join.
          cell->control->Fail(cell->failure);
        }
      });
    }
    // The key-group maps while the graphs are built.
    for (auto &c : cells_) {
      try {
        IndexRecording(c->given.recording, CheckRecording(c->given.recording), &c->map);
      } catch (const std::exception &) {
        // Its session reports why.
      }
    }

    auto last_title = std::chrono::steady_clock::now();
    while (!quit_) {
      SDL_Event event;
      // The 20 ms timeout keeps the checks below going when no event comes. Once one arrives, the
      // whole queue is emptied before the next drawing.
      if (SDL_WaitEventTimeout(&event, 20)) {
        do {
          if (!window_->HandleEvent(event)) HandleOther(event);
        } while (!quit_ && SDL_PollEvent(&event));
      }
      if (cancel_ && cancel_->cancelled()) quit_ = true;
      MarkFailures();
      // Nothing starts until no cell is preparing any more, so that all cued cells get their start
      // from the same anchor. A cell that failed does not hold the others back.
      if (!started_ && std::none_of(cells_.begin(), cells_.end(), [](const auto &c) {
            return c->control->phase() == SessionControl::Phase::kPreparing;
          })) {
        started_ = true;
        // Space pressed during preparation has already set paused_; the cells then wait for the
        // Resume of a later key.
        if (!paused_) Resume();
      }
      if (started_ && !quit_) RunScript();
      if (started_ && AllOver()) quit_ = true;
      Draw();
      if (std::chrono::steady_clock::now() - last_title > std::chrono::milliseconds(200)) {
        last_title = std::chrono::steady_clock::now();
        const std::string t = Title();
        if (t != title_) window_->SetTitle(title_ = t);
      }
    }
    // The threads must have ended before result and failure are read below. MarkFailures runs once
    // more to report a failure that came after its last pass.
    StopAll();
    MarkFailures();
    std::vector<WindowCellOutcome> out;
    for (auto &c : cells_) out.push_back({c->result, c->failure});
    return out;
  }

 private:
  REFERENCE_TIME Now() const {
    REFERENCE_TIME t = 0;
    clock_->GetTime(&t);
    return t;
  }

  // The longest mapped recording sets the length for the whole window, in seconds.
  double Duration() const {
    double d = 0;
    for (const auto &c : cells_) d = std::max(d, double(c->map.PresentedDuration()) / kUnits);
    return d;
  }

  double Position() const {
    // Just after Resume the clock is still short of the start: resumed at 12 s, this gives 11.9
    // and reaches 12 after the 100 ms latency. At the very beginning it would be -0.1, which the
    // last line raises to 0.
    double p = paused_ || !started_ ? paused_at_ : double(Now() - anchor_) / kUnits;
    const double d = Duration();
    // A length of 0 means none is known, and limiting to it would hold the position at 0.
    if (d > 0) p = std::min(p, d);
    return std::max(p, 0.0);
  }

  std::string Title() const {
    if (cells_.empty()) return "urvo-play";
    std::string name = cells_.size() == 1 ? std::filesystem::path(cells_[0]->given.recording).filename().string()
                                          : std::to_string(cells_.size()) + " recordings";
    std::string t = name + "  " + Clock(Position());
    if (Duration() > 0) t += " / " + Clock(Duration());
    if (paused_) t += "  (paused)";
    return t + " - urvo-play";
  }

  // Draws what changed. A window that the cells' pictures resized is drawn
  // again at its new size: some video drivers tell no event of it.
  void Draw() {
    window_->Render();
    int w = 0, h = 0;
    SDL_GetWindowSize(window_->Window(), &w, &h);
    // The remembered size starts at 0x0, so the first drawing also takes the path below. The
    // made-up event goes straight to the window and not through SDL's queue.
    if (w == drawn_w_ && h == drawn_h_) return;
    drawn_w_ = w;
    drawn_h_ = h;
    SDL_Event resized{};
    resized.type = SDL_WINDOWEVENT;
    resized.window.windowID = SDL_GetWindowID(window_->Window());
    resized.window.event = SDL_WINDOWEVENT_SIZE_CHANGED;
    resized.window.data1 = w;
    resized.window.data2 = h;
    window_->HandleEvent(resized);
    window_->Render();
  }

  void HandleOther(const SDL_Event &event) {
    if (event.type == SDL_QUIT) {
      quit_ = true;
      return;
    }
    if (event.type != SDL_KEYDOWN) return;
    switch (event.key.keysym.sym) {
      case SDLK_q:
      case SDLK_ESCAPE: quit_ = true; break;
      case SDLK_f: window_->SetFullscreen(window_->IsFullscreen() ? FALSE : TRUE); break;
      case SDLK_SPACE:
        // Before the start there is no graph to steer, so space only flips the flag that Play
        // reads when all cells are ready.
        if (!started_) paused_ = !paused_;
        else if (paused_) Resume();
        else Pause();
        break;
      case SDLK_LEFT: Seek(-10); break;
      case SDLK_RIGHT: Seek(10); break;
      case SDLK_UP: Seek(60); break;
      case SDLK_DOWN: Seek(-60); break;
      case SDLK_PERIOD:
        if (started_ && !paused_) Pause();
        else if (started_) Step();
        break;
      default: break;
    }
  }

  void Pause() {
    if (!started_ || paused_) return;
    // Must come before paused_ is set: from then on Position() returns paused_at_ instead of
    // reading the clock.
    paused_at_ = Position();
    for (auto &c : cells_)
      if (c->cued()) c->control->Pause();
    paused_ = true;
  }

  void Resume() {
    // Puts the anchor where the clock will show paused_at_ once the latency is over. Paused at
    // 12.5 s with a cell's base at 10 s, the anchor is now + 0.1 - 12.5 s and the cell's graph
    // starts at now - 2.4 s, so in 100 ms it stands at stream time 2.5 s.
    anchor_ = Now() + kStartLatency - REFERENCE_TIME(std::llround(paused_at_ * kUnits));
    for (auto &c : cells_)
      if (c->cued()) c->control->Run(anchor_ + REFERENCE_TIME(std::llround(c->base * kUnits)));
    paused_ = false;
  }

  void Seek(double by) {
    if (!started_) return;
    // A growing file is mapped again: the splitter seeks in the bytes it
    // holds now.
    if (options_.following) {
      for (auto &c : cells_) {
        try {
          // Built apart from c->map, so that a failure halfway leaves the old map whole.
          CGroupIndex grown;
          IndexRecording(c->given.recording, CheckRecording(c->given.recording), &grown);
          c->map = std::move(grown);
        } catch (const std::exception &) {
          // Mapped as before.
        }
      }
    }
    const double from = Position();
    double target = std::max(0.0, from + by);
    const bool was_playing = !paused_;
    // Pause also stores the current position in paused_at_, from which Resume goes on if no cell
    // lands anywhere.
    if (was_playing) Pause();
    std::optional<double> landed;
    for (auto &c : cells_) {
      if (!c->cued()) continue;
      const GroupIndexEntry *key = Landing(c->map, target, from, by);
      // A cell with no key group that way, or whose seek fails, keeps its base while the others
      // move.
      if (!key || FAILED(c->control->SeekToStreamByte(key->llOffset))) continue;
      c->base = double(key->rtPresented) / kUnits;
      // The shared position becomes the earliest landing, so no cell misses its first pictures. If
      // two cells land at 10 s and 12 s, play resumes at 10 s and the second one's stream begins
      // two seconds later.
      landed = landed ? std::min(*landed, c->base) : c->base;
    }
    if (landed) paused_at_ = *landed;
    if (was_playing) Resume();
  }

  // The key group a seek by `by` seconds from `from` lands on: the one the
  // map gives for the time asked, or, when that would not move forward,
  // the first key group after `from`. None when nothing lies that way.
  static const GroupIndexEntry *Landing(const CGroupIndex &map, double target, double from, double by) {
    // One millisecond of slack, so that rounding between seconds and 100 ns units cannot make the
    // key group at `from` count as a later one.
    constexpr double kSame = 1e-3;
    const auto at = [&](int n) { return n < 0 ? nullptr : &map.Entries()[size_t(n)]; };
    const GroupIndexEntry *key = at(map.KeyAtOrBefore(REFERENCE_TIME(std::llround(target * kUnits))));
    // With key groups at 0, 12 and 30 s, a seek of +10 from 12 s asks for 22 and finds 12 again;
    // this takes 30 instead, where otherwise each further press would stay at 12. Backward seeks
    // keep the group found first.
    if (by > 0 && (!key || double(key->rtPresented) / kUnits <= from + kSame))
      key = at(map.KeyAtOrAfter(REFERENCE_TIME(std::llround((from + kSame) * kUnits))));
    return key;
  }

  void Step() {
    std::optional<double> at;
    for (auto &c : cells_) {
      if (!c->cued()) continue;
      LONG picture = -1;
      REFERENCE_TIME due = 0;
      if (c->control->Step(2000, &picture, &due) == S_OK) {
        // The picture's due time counts from where the stream restarted, so base is added: base 10
        // s and due 0.04 s give 10.04 s. With several cells the furthest one sets the position,
        // and if none stepped it stays.
        const double t = c->base + double(due) / kUnits;
        at = at ? std::max(*at, t) : t;
      }
    }
    if (at) paused_at_ = *at;
  }

  bool AllOver() const {
    bool any = false;
    for (const auto &c : cells_) {
      const auto phase = c->control->phase();
      if (phase == SessionControl::Phase::kFailed) continue;
      if (phase == SessionControl::Phase::kCued && !c->control->ended()) return false;
      // Cells that ended while paused keep the window open, so the user can still seek back.
      if (phase == SessionControl::Phase::kCued && paused_) return false;
      any = true;
    }
    // `any` stays false only when every cell failed or there are none, and both count as over.
    return any || std::all_of(cells_.begin(), cells_.end(), [](const auto &c) {
             return c->control->phase() == SessionControl::Phase::kFailed;
           });
  }

  void MarkFailures() {
    for (auto &c : cells_) {
      // marked makes each failure print and paint once, though this runs on every pass of the
      // loop.
      if (c->marked || c->control->phase() != SessionControl::Phase::kFailed) continue;
      c->marked = true;
      std::fprintf(stderr, "urvo-play: %s\n", c->control->failure().c_str());
      // A recording whose size is unknown takes its neighbours', so that
      // it does not shrink their pictures.
      int w = c->given.width, h = c->given.height;
      // Goes through the cells until both sides are positive: with 0x0 here and neighbours of 0x0
      // and 704x576, the mark is 704x576. If no cell has a size, 352x288 is used.
      for (const auto &other : cells_)
        if (w <= 0 || h <= 0) w = other->given.width, h = other->given.height;
      MarkFailed(c->cell, w > 0 && h > 0 ? w : 352, w > 0 && h > 0 ? h : 288);
    }
  }

  void StopAll() {
    // Every control is told to quit before the first join, so the sessions wind down together and
    // not one after another. The joinable test lets this run twice, from Play and from the
    // destructor.
    for (auto &c : cells_) c->control->Quit();
    for (auto &c : cells_)
      if (c->thread.joinable()) c->thread.join();
  }

  // The test hook.
  void ReadScript(const std::string &path) {
    std::ifstream in(path);
    if (!in) throw ToolError(path + ": cannot read the event script");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      script_.push_back(line);
    }
  }

  // Carries out commands until one has to wait, then returns so that events and drawing go on; the
  // next pass tries the same command again. next_, waiting_ and wait_until_ hold the place between
  // passes.
  void RunScript() {
    while (next_ < script_.size() && !quit_) {
      std::istringstream words(script_[next_]);
      std::string verb, arg, arg2;
      words >> verb >> arg >> arg2;
      // The deadline is set at a command's first try only; setting it on each pass would push it
      // ahead for ever.
      if (!waiting_) {
        waiting_ = true;
        wait_until_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kScriptWaitMs);
        if (verb == "wait-ms") wait_until_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoi(arg));
      }
      const bool late = std::chrono::steady_clock::now() >= wait_until_;
      bool done = true;
      if (verb == "key") {
        SDL_Keycode code = 0;
        if (!KeyNamed(arg, &code)) throw ToolError("script: no key named '" + arg + "'");
        SDL_Event e{};
        e.type = SDL_KEYDOWN;
        e.key.windowID = SDL_GetWindowID(window_->Window());
        e.key.state = SDL_PRESSED;
        e.key.keysym.sym = code;
        SDL_PushEvent(&e);
        // The key is handled before the next command.
        ++next_;
        waiting_ = false;
        return;
      } else if (verb == "wait-ms") {
        // For wait-ms the deadline is the goal, so reaching it counts as done and not as a
        // timeout.
        done = late;
      } else if (verb == "wait-held") {
        // Cells that are not cued count as held, so a failed recording does not block the script;
        // wait-shown does the same.
        done = std::all_of(cells_.begin(), cells_.end(), [](const auto &c) { return !c->cued() || c->control->Held(); });
      } else if (verb == "wait-shown") {
        const long n = std::stol(arg);
        done = std::all_of(cells_.begin(), cells_.end(), [n](const auto &c) {
          RENDERER_STATISTICS s{};
          return !c->cued() || (c->control->Statistics(&s) && s.cPresented + s.cPreviews + s.cStepped >= n);
        });
      } else if (verb == "report") {
        // The loop renews the title at most every 200 ms, so it is set here to agree with the
        // position reported.
        window_->SetTitle(title_ = Title());
        std::fprintf(stderr, "script: position=%.4f paused=%d fullscreen=%d title=%s\n", Position(), paused_ ? 1 : 0,
                     window_->IsFullscreen() ? 1 : 0, SDL_GetWindowTitle(window_->Window()));
        for (size_t i = 0; i < cells_.size(); ++i) {
          RENDERER_STATISTICS s{};
          const bool live = cells_[i]->control->Statistics(&s);
          std::fprintf(stderr, "script: cell=%zu state=%s base=%.4f presented=%ld dropped=%ld stepped=%ld\n", i,
                       cells_[i]->control->phase() == SessionControl::Phase::kFailed ? "failed"
                       : live && cells_[i]->control->ended()                         ? "ended"
                       : live                                                        ? "playing"
                                                                                     : "done",
                       cells_[i]->base, long(s.cPresented), long(s.cDropped), long(s.cStepped));
        }
      } else if (verb == "capture") {
        // Draws first, so the capture shows the cells as they are now.
        Draw();
        std::vector<BYTE> bgra;
        int w = 0, h = 0;
        LONG picture = -1;
        const HRESULT got = arg == "window" ? window_->CapturedWindow(&bgra, &w, &h)
                                            : window_->CapturedCell(size_t(std::stoul(arg)), &bgra, &w, &h, &picture);
        if (got != S_OK) throw ToolError("script: " + arg + " has drawn nothing");
        std::ofstream out(arg2, std::ios::binary);
        out << "P6\n" << w << " " << h << "\n255\n";
        // The capture holds blue, green, red, alpha, while PPM wants red, green, blue: the bytes
        // are written in the order 2, 1, 0 and the fourth is dropped.
        for (size_t p = 0; p + 3 < bgra.size(); p += 4) out.put(char(bgra[p + 2])).put(char(bgra[p + 1])).put(char(bgra[p]));
        if (!out) throw ToolError("script: cannot write " + arg2);
      } else {
        throw ToolError("script: unknown command '" + script_[next_] + "'");
      }
      // done is tested before late, so a condition met on the very pass the deadline runs out
      // still succeeds.
      if (!done) {
        if (late) throw ToolError("script: '" + script_[next_] + "' timed out");
        return;
      }
      ++next_;
      waiting_ = false;
    }
  }

  WindowPlayOptions options_;
  CancelToken *cancel_;
  CComPtr<IReferenceClock> clock_;
  // Declared before cells_ and so destroyed after them, which keeps the cells' pointers into it
  // valid.
  std::unique_ptr<CVideoWindow> window_;
  std::vector<std::unique_ptr<Cell>> cells_;
  std::string title_;
  int drawn_w_ = 0, drawn_h_ = 0;
  bool started_ = false, paused_ = false, quit_ = false;
  // The clock time at which the shared position is 0; it has a meaning only while playing.
  REFERENCE_TIME anchor_ = 0;
  double paused_at_ = 0;
  std::vector<std::string> script_;
  size_t next_ = 0;
  bool waiting_ = false;
  std::chrono::steady_clock::time_point wait_until_;
};

}  // namespace

bool WindowDisplayPresent(std::string *why) {
  // SDL counts the starts of a subsystem, so the quit below undoes only this one and leaves video
  // running if it was already in use.
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    if (why) *why = SDL_GetError();
    return false;
  }
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
  return true;
}

std::vector<WindowCellOutcome> PlayInWindow(const std::vector<WindowCell> &cells, const WindowPlayOptions &options,
                                            CancelToken *cancel) {
  // The Player lives only for this call, so its threads have ended before the caller gets its
  // sessions back, on a throw too.
  Player player(cells, options, cancel);
  return player.Play();
}

}  // namespace urvo::app
