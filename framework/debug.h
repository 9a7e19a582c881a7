// Debug output. OutputDebugStringA goes to one process-wide sink that
// discards by default; a program can point it at stderr and a test can
// capture it line by line. The trace hook is a second, separate channel
// (the decoder's "(trace)" lines), which also discards by default.
//
// A sink can also be bound to a thread (CDebugSinkScope): the debug lines
// written on that thread, and on every thread it makes with CreateThread
// while the binding lives (a graph's reader threads, made when it runs),
// go to that sink instead of the process one. That keeps the lines of two
// graphs in one process apart. A bound sink may be called from several
// threads at once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/wintypes.h"

void OutputDebugStringA(LPCSTR text);
void OutputTraceString(LPCSTR text);

using DebugSinkFn = std::function<void(const char *text)>;

// Replace the sink; an empty function restores the discarding default.
// Returns the previous sink.
DebugSinkFn SetDebugOutputSink(DebugSinkFn sink);
DebugSinkFn SetTraceSink(DebugSinkFn sink);
// Each text on its own line of stderr (a text that ends in "\n" gets no second one).
void SetDebugOutputToStderr();

class CDebugSinkScope {
 public:
  explicit CDebugSinkScope(DebugSinkFn sink);
  ~CDebugSinkScope();
  CDebugSinkScope(const CDebugSinkScope &) = delete;
  CDebugSinkScope &operator=(const CDebugSinkScope &) = delete;

 private:
  std::shared_ptr<const DebugSinkFn> m_previous;
};

// What CreateThread hands from the creating thread to the new one.
std::shared_ptr<const DebugSinkFn> GetThreadDebugSink();
void SetThreadDebugSink(std::shared_ptr<const DebugSinkFn> sink);

// Collects every text written to a channel while it lives; restores the
// previous sink afterwards. Each OutputDebugStringA call is one entry,
// kept exactly as written.
class CDebugCapture {
 public:
  enum Channel { Debug, Trace };
  explicit CDebugCapture(Channel channel = Debug);
  ~CDebugCapture();
  CDebugCapture(const CDebugCapture &) = delete;
  CDebugCapture &operator=(const CDebugCapture &) = delete;

  std::vector<std::string> Lines() const;
  bool Contains(const std::string &text) const;  // an entry equal to text
  size_t Count(const std::string &text) const;
  void Clear();

 private:
  Channel m_channel;
  DebugSinkFn m_previous;
  mutable std::mutex m_lock;
  std::vector<std::string> m_lines;
};
