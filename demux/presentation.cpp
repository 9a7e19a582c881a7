/*
 * Maps the splitter's picture times to presentation times: Restart sets the due time and offset
 * rule, then each Place positions one picture and makes its stop the next due time.
 */
#include "demux/presentation.h"

#include "demux/format.h"

REFERENCE_TIME NominalPictureDuration(DWORD nFramesPerSecond) {
  // Adding 4096 restores the code, 25 becoming 4121.
  const REFERENCE_TIME rt = PictureDuration(nFramesPerSecond + FRAME_RATE_BASE);
  return rt > 0 ? rt : UNITS / 25;
}

void CPresentationClock::Restart(REFERENCE_TIME rtNext, Anchor anchor) {
  m_rtNext = rtNext;
  m_rtOffset = anchor == Anchor::StreamTime ? 0 : rtNext;
  m_bAnchorPending = anchor == Anchor::FirstPicture;
}

PresentedPicture CPresentationClock::Place(bool bTimed, REFERENCE_TIME tStart, REFERENCE_TIME tStop,
                                           REFERENCE_TIME rtNominal) {
  const bool bOwnTimes = bTimed && tStop > tStart;
  if (m_bAnchorPending) {
    // The splitter's clock starts at 0 with its first picture, timed or not.
    m_rtOffset = m_rtNext - (bOwnTimes ? tStart : 0);
    m_bAnchorPending = false;
  }
  PresentedPicture picture{m_rtNext, rtNominal};
  if (bOwnTimes) {
    picture.rtStart = tStart + m_rtOffset;
    picture.rtDuration = tStop - tStart;
    if (picture.rtStart < m_rtNext && m_Late == Late::MovedOn) picture.rtStart = m_rtNext;
  }
  m_rtNext = picture.Stop();
  return picture;
}
