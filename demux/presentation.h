// The times a run's pictures are presented at, in 100 ns units: the one
// rule every host that shows, writes or plans pictures follows (the run
// plan and the key-group map, the mux sink's file times, the renderer's
// due times for untimed pictures, the GStreamer buffers).
//
//  - A timed picture keeps the splitter's time, moved by the run's offset
//    (a seek restarts the splitter's clock at 0 at the key group; the
//    host knows that group's time in the whole recording).
//  - An untimed picture (the splitter leaves pictures of audio-heavy
//    groups untimed), or one whose stop is not after its start, starts
//    where the previous picture ended and lasts the nominal picture
//    duration of its frame rate code: the splitter's 20 ms pause alone
//    would play such recordings at up to twice their speed.
//  - On a timeline (a file, a plan, a host's buffers) times never go
//    backwards and pictures never overlap: a timed picture that would
//    start before the previous one ended (the splitter's clock made
//    corrections while it handed out untimed pictures) starts where the
//    previous one ended. A renderer keeps such a picture's own time
//    instead: it is late, and lateness is what it drops pictures by.
#pragma once

#include "framework/wintypes.h"

struct PresentedPicture {
  REFERENCE_TIME rtStart = 0;
  REFERENCE_TIME rtDuration = 0;
  REFERENCE_TIME Stop() const { return rtStart + rtDuration; }
};

// The duration an untimed picture is given for a frame rate of
// nFramesPerSecond (a sample header's dwFramesPerSecond, the group's code
// less 4096): the splitter's own picture duration, or 25 pictures a second
// where the code gives none (no rate, or one so high a picture would last
// nothing).
REFERENCE_TIME NominalPictureDuration(DWORD nFramesPerSecond);

class CPresentationClock {
 public:
  enum class Late {
    MovedOn,  // a timeline: starts where the previous picture ended
    Kept,     // a renderer's due times: its own time stands
  };
  explicit CPresentationClock(Late late = Late::MovedOn) : m_Late(late) {}

  // How a restarted run's times meet the times before it.
  enum class Anchor {
    // The splitter's times are counted from the restart's time (it
    // restarts at a key group whose time in the recording is known).
    Offset,
    // The first picture after the restart is presented at the restart's
    // time, whatever its own (a file that goes on across a flush).
    FirstPicture,
    // The splitter's times are the times wanted (stream times on a
    // graph's clock); untimed pictures before any timed one go on from
    // the restart's time.
    StreamTime,
  };

  // A run starts, or starts again after a flush: the next picture is due
  // at rtNext.
  void Restart(REFERENCE_TIME rtNext, Anchor anchor);
  // bTimed: the sample carried times (tStart, tStop).
  PresentedPicture Place(bool bTimed, REFERENCE_TIME tStart, REFERENCE_TIME tStop, REFERENCE_TIME rtNominal);
  // Where the next picture is due: the end of the last one placed.
  REFERENCE_TIME Next() const { return m_rtNext; }

 private:
  Late m_Late;
  bool m_bAnchorPending = false;
  REFERENCE_TIME m_rtOffset = 0;  // added to the splitter's times
  REFERENCE_TIME m_rtNext = 0;
};
