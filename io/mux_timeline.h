// Presentation times of the pictures a mux sink writes, in 100 ns units.
//
//  - A timed picture keeps the splitter's sample time, counted from the
//    first picture written (so the file starts at 0).
//  - An untimed picture (the splitter leaves pictures of audio-heavy
//    groups untimed), or one whose stop is not after its start, continues
//    the clock: it starts where the previous picture ended and lasts the
//    nominal picture duration of the frame rate code.
//  - Times never go backwards and pictures never overlap: a timed picture
//    that would start before the previous one ended (the splitter's clock
//    made corrections while it handed out untimed pictures) starts where
//    the previous one ended.
//  - The splitter's clock starts at 0 with its first picture, timed or
//    not, and starts again at 0 after a flush: the first picture after a
//    flush continues where the last one before it ended.
#pragma once

#include "framework/wintypes.h"

// The picture duration for a frame rate of nFramesPerSecond (the sample
// header's dwFramesPerSecond); 25 pictures per second where the code
// gives no rate.
REFERENCE_TIME NominalPictureDuration(DWORD nFramesPerSecond);

class CMuxTimeline {
 public:
  // hrTime is the sample's GetTime result (S_OK when timed).
  void Place(HRESULT hrTime, REFERENCE_TIME tStart, REFERENCE_TIME tStop, REFERENCE_TIME rtNominal,
             REFERENCE_TIME *pStart, REFERENCE_TIME *pDuration);
  void OnFlush() { m_bFresh = true; }
  // Where the next picture is due: the end of the last one placed.
  REFERENCE_TIME Next() const { return m_rtNext; }

 private:
  bool m_bFresh = true;           // the next picture starts the splitter's clock
  REFERENCE_TIME m_rtOrigin = 0;  // the splitter's time of our 0
  REFERENCE_TIME m_rtNext = 0;
};
