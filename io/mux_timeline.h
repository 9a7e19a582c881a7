// Presentation times of the pictures a mux sink writes, in 100 ns units:
// the presentation clock (demux/presentation.h) counted from the first
// picture written, so the file starts at 0. The splitter's clock starts
// again at 0 after a flush: the first picture after one continues where
// the last one before it ended.
#pragma once

#include "demux/presentation.h"

class CMuxTimeline {
 public:
  CMuxTimeline() { m_Clock.Restart(0, CPresentationClock::Anchor::FirstPicture); }
  // hrTime is the sample's GetTime result (S_OK when timed).
  void Place(HRESULT hrTime, REFERENCE_TIME tStart, REFERENCE_TIME tStop, REFERENCE_TIME rtNominal,
             REFERENCE_TIME *pStart, REFERENCE_TIME *pDuration) {
    const PresentedPicture picture = m_Clock.Place(hrTime == S_OK, tStart, tStop, rtNominal);
    *pStart = picture.rtStart;
    *pDuration = picture.rtDuration;
  }
  void OnFlush() { m_Clock.Restart(m_Clock.Next(), CPresentationClock::Anchor::FirstPicture); }
  // Where the next picture is due: the end of the last one placed.
  REFERENCE_TIME Next() const { return m_Clock.Next(); }

 private:
  CPresentationClock m_Clock;
};
