#include "io/mux_timeline.h"

REFERENCE_TIME NominalPictureDuration(DWORD nFramesPerSecond) {
  // The splitter's own rule, an unsigned division of one second; a rate
  // of 0, or one so high that a picture would last nothing, gives no
  // usable duration.
  if (nFramesPerSecond == 0 || nFramesPerSecond > DWORD(UNITS)) return UNITS / 25;
  return REFERENCE_TIME(DWORD(UNITS) / nFramesPerSecond);
}

void CMuxTimeline::Place(HRESULT hrTime, REFERENCE_TIME tStart, REFERENCE_TIME tStop, REFERENCE_TIME rtNominal,
                         REFERENCE_TIME *pStart, REFERENCE_TIME *pDuration) {
  const bool bTimed = hrTime == S_OK && tStop > tStart;
  if (m_bFresh) {
    // This picture is where the splitter's clock starts: at its own time
    // when it has one, else at the clock's 0.
    m_rtOrigin = (bTimed ? tStart : 0) - m_rtNext;
    m_bFresh = false;
  }
  REFERENCE_TIME rtStart = m_rtNext, rtDuration = rtNominal;
  if (bTimed) {
    rtStart = tStart - m_rtOrigin;
    rtDuration = tStop - tStart;
    if (rtStart < m_rtNext) rtStart = m_rtNext;
  }
  m_rtNext = rtStart + rtDuration;
  *pStart = rtStart;
  *pDuration = rtDuration;
}
