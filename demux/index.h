// The key-group map of a recording: every complete group the splitter
// finds, where it lies, what it holds, whether delivery can start there
// (the first-group rule), and the picture number and time its first
// picture gets in file play from the start of the stream. Built by one
// pass of the demultiplexer core itself over the stream in the input
// pin's 16384-byte buffers, so it finds, refuses and holds back exactly
// what the splitter does; no samples are made, the clocks are stepped as
// the packetiser steps them with every sample taken (untimed pictures
// advance the video clock by their duration like any other), and every
// picture is given the time it is presented at (demux/presentation.h).
//
// Used to seek to a key group (a restart there gives its pictures the
// times here when the host adds the group's start as its time base), to
// cut a recording into segments at key groups, and for durations.
#pragma once

#include <functional>
#include <vector>

#include "demux/records.h"
#include "demux/statistics.h"

struct GroupIndexEntry {
  LONGLONG llOffset = 0;  // stream offset (reader byte) of the start code
  LONG lLength = 0;
  int nPictures = 0;
  int nAudio = 0;
  BOOL bKey = FALSE;        // passes the first-group rule: delivery can start here
  BOOL bDelivered = FALSE;  // delivered in a play from the start (not held back)
  // Pictures the splitter delivers before this group in a play from the
  // start: the number of its first picture, from 0.
  LONGLONG llFirstPicture = 0;
  // The video clock when its first picture is timed, and the audio clock
  // before its first block (100 ns units).
  REFERENCE_TIME rtStart = 0;
  REFERENCE_TIME rtAudioStart = 0;
  // The group's time as a play from the start presents it: its first
  // picture's presentation time; without pictures its first audio
  // block's time; without either the time of the group before. Held-back
  // groups get the time the next delivered one has then.
  REFERENCE_TIME rtPresented = 0;
  // Where its last picture's presentation ends (rtPresented without
  // pictures).
  REFERENCE_TIME rtPresentedStop = 0;
  DWORD dwFramesPerSecond = 0;  // dwFrameRateCode - 4096
};

class CGroupIndex {
 public:
  // Reads cb bytes at a stream offset into pBuffer; *pcbRead < cb only at
  // the end of the stream.
  using ReadFn = std::function<HRESULT(LONGLONG llOffset, BYTE *pBuffer, LONG cb, LONG *pcbRead)>;

  // The stream bytes (after the 40-byte header) in memory, a map say.
  HRESULT Build(const StreamFileHeader &header, const BYTE *pStream, LONGLONG cbStream);
  // The same through reads of 16384 bytes.
  HRESULT Build(const StreamFileHeader &header, const ReadFn &fnRead);

  const std::vector<GroupIndexEntry> &Entries() const { return m_Entries; }
  LONGLONG Pictures() const { return m_llPictures; }
  // The end of the last picture on the video clock (or audio block,
  // without video).
  REFERENCE_TIME Duration() const { return m_rtDuration; }
  // The same as the pictures are presented.
  REFERENCE_TIME PresentedDuration() const { return m_rtPresentedDuration; }
  LONGLONG StreamLength() const { return m_llStreamLength; }
  // What the pass counted: bad groups, skipped bytes, groups held back.
  const DemuxStatistics &Statistics() const { return m_Statistics; }

  // Indexes into Entries(), or -1, over the delivered groups and their
  // presentation times: the last key group starting at or before a time
  // (the first key group when the time lies before it), the first one
  // starting at or after it, and the key group delivery would start at
  // for a picture.
  int KeyAtOrBefore(REFERENCE_TIME rt) const;
  int KeyAtOrAfter(REFERENCE_TIME rt) const;
  int KeyForPicture(LONGLONG llPicture) const;
  // The delivered group a time falls in (the last starting at or before
  // it, else the first), and the one holding a stream offset (the last
  // starting at or before it, else the first); -1 without groups.
  int GroupAtTime(REFERENCE_TIME rt) const;
  int GroupAtOffset(LONGLONG llOffset) const;

 private:
  std::vector<GroupIndexEntry> m_Entries;
  LONGLONG m_llPictures = 0;
  REFERENCE_TIME m_rtDuration = 0;
  REFERENCE_TIME m_rtPresentedDuration = 0;
  LONGLONG m_llStreamLength = 0;
  DemuxStatistics m_Statistics;

  template <class Feed>
  HRESULT Run(const StreamFileHeader &header, Feed feed);
};
