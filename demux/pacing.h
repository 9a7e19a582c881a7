// The demultiplexer's pauses are a policy it is given: the rules say when
// a pause is due and how long (20 ms before each untimed picture, 3 ms per
// picture in net play at a low fill level, 200 ms after a bad group, at
// most once per buffer); the host decides what a pause is. The splitter
// sleeps its reader thread; tests record; a host that plays as fast as it
// can passes none.
#pragma once

#include "framework/wintypes.h"

enum DemuxPause {
  PAUSE_UNTIMED_PICTURE = 0,
  PAUSE_NET_PICTURE = 1,
  PAUSE_BAD_GROUP = 2,
};

class IDemuxPacing {
 public:
  // Called on the thread that runs the demultiplexer.
  virtual void Pause(DemuxPause kind, DWORD dwMilliseconds) = 0;

 protected:
  ~IDemuxPacing() = default;
};

// The real one: the calling thread sleeps.
class CSleepPacing final : public IDemuxPacing {
 public:
  void Pause(DemuxPause kind, DWORD dwMilliseconds) override;
};
