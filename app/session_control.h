// Steering a running session from another thread: the window's main loop
// starts, pauses, seeks and steps each recording's graph through here,
// while the session's own thread builds the graph, waits for its end and
// tears it down. Calls made before the graph is cued or after it is torn
// down do nothing (VFW_E_WRONG_STATE); the session never tears the graph
// down in the middle of one.
//
// With a control the session does not run its graph by itself: it sets
// the control's clock as the graph's sync source, pauses it (the renderer
// shows the first picture at once) and leaves the start to the caller, so
// that several graphs on one clock start together with one tStart. An end
// of stream does not end the session either: it waits for a seek (which
// plays on) or a quit.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "framework/graph.h"
#include "framework/refclock.h"
#include "io/renderer.h"
#include "io/source.h"
#include "splitter/control.h"

namespace urvo::app {

class SessionControl {
 public:
  enum class Phase { kPreparing, kCued, kFailed, kDone };

  // The clock every graph of a grid shares; held until the control goes.
  explicit SessionControl(IReferenceClock *clock);
  ~SessionControl();
  SessionControl(const SessionControl &) = delete;
  SessionControl &operator=(const SessionControl &) = delete;

  // The caller's side.
  Phase phase() const;
  std::string failure() const;
  // Waits until the graph is cued, failed or done.
  Phase WaitReady(int timeout_ms) const;
  HRESULT Run(REFERENCE_TIME tStart);
  HRESULT Pause();
  // To the key group at a stream byte (reader byte 0 is file byte 40),
  // exactly, through the splitter's own seek; the recording's end, if it
  // had come, is forgotten. Made while the graph is paused (the window
  // pauses to seek), so the stream time is the next Run's.
  HRESULT SeekToStreamByte(LONGLONG stream_byte);
  HRESULT Step(DWORD timeout_ms, LONG *picture, REFERENCE_TIME *due);
  // The stream has ended (since the last start or seek).
  bool ended() const;
  // The renderer has a picture held while paused; its counts.
  bool Held() const;
  bool Statistics(RENDERER_STATISTICS *stats) const;
  // The session's run returns; its result says it was stopped.
  void Quit();
  bool quit_asked() const;

  // The session's side.
  IReferenceClock *clock() const { return clock_; }
  void Attach(IGraphControl *graph, CVideoRenderer *renderer, CUrvoSourceFilter *source, IUnknown *splitter);
  void Detach();
  void Fail(const std::string &reason);
  void MarkEnded();
  // After an end: true once a seek plays on, false on a quit or once
  // `stop` (polled every 50 ms, under the control's lock: it must not call
  // back into the control) says so.
  template <class Stop>
  bool WaitAfterEnd(Stop stop) {
    std::unique_lock lock(lock_);
    while (ended_ && !quit_ && !stop()) cv_.wait_for(lock, std::chrono::milliseconds(50));
    return !ended_ && !quit_;
  }

 private:
  IReferenceClock *clock_;
  mutable std::mutex lock_;
  mutable std::condition_variable cv_;
  Phase phase_ = Phase::kPreparing;
  std::string failure_;
  IGraphControl *graph_ = nullptr;  // the session's, while attached
  CVideoRenderer *renderer_ = nullptr;
  CUrvoSourceFilter *source_ = nullptr;
  IUrvoSplitterControl *splitter_ = nullptr;  // the graph's, while attached
  bool ended_ = false;
  bool quit_ = false;
};

}  // namespace urvo::app
