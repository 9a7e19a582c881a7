/*
 * The calls that cross threads share one mutex, so the phase, the graph pointers and the two flags
 * change together, and a graph call in progress finishes before Detach or Fail can clear the
 * pointers it uses. The session's thread moves the phase through Attach, Detach and Fail; the
 * steering thread waits in WaitReady, then runs, pauses, seeks or steps. The flags ended_ and
 * quit_ carry a stream's end, a seek and a stop between the two threads.
 */
#include "app/session_control.h"

#include <chrono>

namespace urvo::app {

// A null clock is accepted. Otherwise the reference taken here lasts until the destructor, so the
// pointer from clock(), which adds none of its own, stays valid as long as the control.
SessionControl::SessionControl(IReferenceClock *clock) : clock_(clock) {
  if (clock_) clock_->AddRef();
}

SessionControl::~SessionControl() {
  if (splitter_) splitter_->Release();
  if (clock_) clock_->Release();
}

SessionControl::Phase SessionControl::phase() const {
  std::lock_guard guard(lock_);
  return phase_;
}

std::string SessionControl::failure() const {
  std::lock_guard guard(lock_);
  return failure_;
}

SessionControl::Phase SessionControl::WaitReady(int timeout_ms) const {
  std::unique_lock lock(lock_);
  // A phase that has already moved on returns at once. After a timeout the result is still
  // kPreparing, which is how the caller tells.
  cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return phase_ != Phase::kPreparing; });
  return phase_;
}

HRESULT SessionControl::Run(REFERENCE_TIME tStart) {
  std::lock_guard guard(lock_);
  if (!graph_) return VFW_E_WRONG_STATE;
  CComPtr<IMediaFilter> media;
  if (FAILED(graph_->QueryInterface(IID_IMediaFilter, reinterpret_cast<void **>(&media))) || !media)
    return E_NOINTERFACE;
  return media->Run(tStart);
}

HRESULT SessionControl::Pause() {
  std::lock_guard guard(lock_);
  if (!graph_) return VFW_E_WRONG_STATE;
  return graph_->Pause();
}

HRESULT SessionControl::SeekToStreamByte(LONGLONG stream_byte) {
  std::lock_guard guard(lock_);
  if (!graph_ || !splitter_) return VFW_E_WRONG_STATE;
  CComPtr<IMediaSeeking> seeking;
  if (FAILED(graph_->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&seeking))) || !seeking)
    return E_NOINTERFACE;
  // The source may serve the stream from a later byte on.
  const LONGLONG reader_byte = stream_byte - (source_ ? source_->RangeBegin() : 0);
  // With a range beginning at stream byte 1000, stream byte 1500 becomes reader byte 500, while
  // 900 gives -100 and is refused before the graph is touched.
  if (reader_byte < 0) return E_INVALIDARG;
  // The graph forgets the completions of the stream that ends here (a
  // seek without a position moves nothing), and the splitter restarts at
  // the byte. Paused, no sink completes before it runs again.
  HRESULT hr = seeking->SetPositions(nullptr, AM_SEEKING_NoPositioning, nullptr, AM_SEEKING_NoPositioning);
  if (SUCCEEDED(hr)) hr = splitter_->SeekToStreamByte(reader_byte);
  // Clearing ended_ makes WaitAfterEnd return true, so it waits for both calls to succeed; after a
  // failure an ended session keeps waiting.
  if (SUCCEEDED(hr)) {
    ended_ = false;
    cv_.notify_all();
  }
  return hr;
}

HRESULT SessionControl::Step(DWORD timeout_ms, LONG *picture, REFERENCE_TIME *due) {
  std::lock_guard guard(lock_);
  if (!graph_ || !renderer_) return VFW_E_WRONG_STATE;
  // The lock is held until the renderer returns, so Quit and Detach on other threads wait that
  // long too.
  return renderer_->Step(timeout_ms, picture, due);
}

bool SessionControl::Held() const {
  std::lock_guard guard(lock_);
  return renderer_ && renderer_->WaitHeld(0);
}

bool SessionControl::Statistics(RENDERER_STATISTICS *stats) const {
  std::lock_guard guard(lock_);
  if (!renderer_) return false;
  *stats = renderer_->Statistics();
  return true;
}

bool SessionControl::ended() const {
  std::lock_guard guard(lock_);
  return ended_;
}

void SessionControl::Quit() {
  std::lock_guard guard(lock_);
  quit_ = true;
  // A read that waits for a growing file would hold the stop back.
  if (source_) source_->StopFollowing();
  cv_.notify_all();
}

bool SessionControl::quit_asked() const {
  std::lock_guard guard(lock_);
  return quit_;
}

void SessionControl::Attach(IGraphControl *graph, CVideoRenderer *renderer, CUrvoSourceFilter *source,
                            IUnknown *splitter) {
  std::lock_guard guard(lock_);
  if (splitter_) splitter_->Release();
  splitter_ = nullptr;
  if (splitter) splitter->QueryInterface(IID_IUrvoSplitterControl, reinterpret_cast<void **>(&splitter_));
  // These three are borrowed without a reference, unlike splitter_, so Detach or Fail must come
  // before the session destroys them.
  graph_ = graph;
  renderer_ = renderer;
  source_ = source;
  ended_ = false;
  phase_ = Phase::kCued;
  // A Quit made before this point had no source to stop, so its request is passed on here.
  if (quit_ && source_) source_->StopFollowing();
  cv_.notify_all();
}

void SessionControl::Detach() {
  std::lock_guard guard(lock_);
  graph_ = nullptr;
  renderer_ = nullptr;
  source_ = nullptr;
  if (splitter_) splitter_->Release();
  splitter_ = nullptr;
  // A recorded failure survives the teardown, so a caller that looks late still finds kFailed.
  if (phase_ != Phase::kFailed) phase_ = Phase::kDone;
  cv_.notify_all();
}

void SessionControl::Fail(const std::string &reason) {
  std::lock_guard guard(lock_);
  graph_ = nullptr;
  renderer_ = nullptr;
  source_ = nullptr;
  if (splitter_) splitter_->Release();
  splitter_ = nullptr;
  failure_ = reason;
  phase_ = Phase::kFailed;
  cv_.notify_all();
}

void SessionControl::MarkEnded() {
  std::lock_guard guard(lock_);
  ended_ = true;
  cv_.notify_all();
}

}  // namespace urvo::app
