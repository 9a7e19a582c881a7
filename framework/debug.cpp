/*
 * Routes each text to a sink function, or drops it if there is none. Debug text goes first to the
 * sink bound to the calling thread and reaches the process-wide channel only when no binding
 * exists; trace text ignores bindings. Scopes and captures swap a sink in and put the old one back
 * on destruction, so nested ones must end in reverse order.
 */
#include "framework/debug.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

struct Channel {
  std::mutex lock;
  DebugSinkFn sink;
  std::atomic<bool> active{false};  // lets the discarding default cost one load

  // The sink runs under the lock, so calls are serialized and a replaced sink is no longer running
  // once Set returns. A sink must not write to or replace its own channel, as the mutex is not
  // recursive.
  void Write(LPCSTR text) {
    if (!active.load(std::memory_order_acquire) || !text) return;
    std::lock_guard<std::mutex> g(lock);
    // Checked again because Set may have emptied the sink after the load above.
    if (sink) sink(text);
  }
  DebugSinkFn Set(DebugSinkFn s) {
    std::lock_guard<std::mutex> g(lock);
    DebugSinkFn old = std::move(sink);
    sink = std::move(s);
    active.store(bool(sink), std::memory_order_release);
    return old;
  }
};

Channel &DebugChannel() {
  static Channel c;
  return c;
}
Channel &TraceChannel() {
  static Channel c;
  return c;
}

// Null means unbound; a pointer to an empty function is a binding that discards.
thread_local std::shared_ptr<const DebugSinkFn> t_pDebugSink;

}  // namespace

void OutputDebugStringA(LPCSTR text) {
  if (t_pDebugSink) {
    if (text && *t_pDebugSink) (*t_pDebugSink)(text);
    return;
  }
  DebugChannel().Write(text);
}

std::shared_ptr<const DebugSinkFn> GetThreadDebugSink() { return t_pDebugSink; }
void SetThreadDebugSink(std::shared_ptr<const DebugSinkFn> sink) { t_pDebugSink = std::move(sink); }

CDebugSinkScope::CDebugSinkScope(DebugSinkFn sink) : m_previous(t_pDebugSink) {
  t_pDebugSink = std::make_shared<const DebugSinkFn>(std::move(sink));
}

CDebugSinkScope::~CDebugSinkScope() { t_pDebugSink = std::move(m_previous); }
void OutputTraceString(LPCSTR text) { TraceChannel().Write(text); }

DebugSinkFn SetDebugOutputSink(DebugSinkFn sink) { return DebugChannel().Set(std::move(sink)); }
DebugSinkFn SetTraceSink(DebugSinkFn sink) { return TraceChannel().Set(std::move(sink)); }

void SetDebugOutputToStderr() {
  SetDebugOutputSink([](const char *text) {
    size_t n = std::strlen(text);
    std::fputs(text, stderr);
    if (n == 0 || text[n - 1] != '\n') std::fputc('\n', stderr);
  });
}

CDebugCapture::CDebugCapture(Channel channel) : m_channel(channel) {
  auto fn = [this](const char *text) {
    std::lock_guard<std::mutex> g(m_lock);
    m_lines.emplace_back(text);
  };
  m_previous = m_channel == Debug ? SetDebugOutputSink(fn) : SetTraceSink(fn);
}

// Set waits for a running callback, so the lambda's this is not used after the members are gone.
CDebugCapture::~CDebugCapture() {
  if (m_channel == Debug)
    SetDebugOutputSink(std::move(m_previous));
  else
    SetTraceSink(std::move(m_previous));
}

std::vector<std::string> CDebugCapture::Lines() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_lines;
}

bool CDebugCapture::Contains(const std::string &text) const { return Count(text) > 0; }

// Whole entries are compared: with "a", "ab", "a" stored, "a" counts 2.
size_t CDebugCapture::Count(const std::string &text) const {
  std::lock_guard<std::mutex> g(m_lock);
  size_t n = 0;
  for (const auto &l : m_lines)
    if (l == text) ++n;
  return n;
}

void CDebugCapture::Clear() {
  std::lock_guard<std::mutex> g(m_lock);
  m_lines.clear();
}
