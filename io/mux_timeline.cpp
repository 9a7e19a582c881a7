#include "io/mux_timeline.h"

#include "demux/format.h"

REFERENCE_TIME NominalPictureDuration(DWORD nFramesPerSecond) {
  // The splitter's own rule; where it gives no duration (no rate, or one
  // so high a picture would last nothing) the file still needs one.
  const REFERENCE_TIME rt = PictureDuration(nFramesPerSecond + FRAME_RATE_BASE);
  return rt > 0 ? rt : UNITS / 25;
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
