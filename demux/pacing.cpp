/*
 * Blocks the calling thread for the requested time, whatever the reason.
 */
#include "demux/pacing.h"

#include <chrono>
#include <thread>

void CSleepPacing::Pause(DemuxPause, DWORD dwMilliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}
