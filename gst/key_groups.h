// The key-group map of a recording, built by one pass of the demux core
// over the whole stream exactly as playback feeds it: for each group the
// core delivers, where it lies, how many pictures it holds, whether
// delivery can start there, and the time its first picture gets. Seeking
// restarts the core at a key group's offset with that group's time as the
// time base; the duration is the end of the last picture.
#pragma once

#include <functional>
#include <vector>

#include "gst/demux_adapter.h"

struct KeyGroupEntry {
  LONGLONG llOffset = 0;
  LONGLONG llLength = 0;
  REFERENCE_TIME rtStart = 0;  // first picture (or, without video, first audio block)
  int nPictures = 0;
  LONGLONG llFirstPicture = 0;  // pictures delivered before this group
  BOOL bKey = FALSE;
  DWORD dwFramesPerSecond = 0;
};

// Reads up to lWanted bytes at llOffset into pBuffer; *plGot < lWanted only at the end.
using RecordingReader = std::function<HRESULT(LONGLONG llOffset, LONG lWanted, BYTE *pBuffer, LONG *plGot)>;

class CKeyGroupMap {
 public:
  // pHeader: the stream's 40 bytes; the groups start at llStart.
  HRESULT Build(const BYTE *pHeader, LONGLONG llStart, const RecordingReader &read);

  bool IsEmpty() const { return m_Groups.empty(); }
  const std::vector<KeyGroupEntry> &Groups() const { return m_Groups; }
  REFERENCE_TIME Duration() const { return m_rtDuration; }
  LONGLONG Pictures() const { return m_llPictures; }
  LONGLONG StreamEnd() const { return m_llStreamEnd; }

  // The last key group starting at or before rt (the first key group when
  // rt is before it); null without key groups.
  const KeyGroupEntry *KeyAtOrBefore(REFERENCE_TIME rt) const;
  // The first key group starting at or after rt; null when none.
  const KeyGroupEntry *KeyAtOrAfter(REFERENCE_TIME rt) const;
  // BYTES <-> TIME through the groups: a time maps to the offset of the
  // group it falls in, a byte offset to the start of the group holding
  // it (or the last group before it). FALSE without groups.
  BOOL TimeToOffset(REFERENCE_TIME rt, LONGLONG *pllOffset) const;
  BOOL OffsetToTime(LONGLONG llOffset, REFERENCE_TIME *prt) const;

 private:
  std::vector<KeyGroupEntry> m_Groups;
  REFERENCE_TIME m_rtDuration = 0;
  LONGLONG m_llPictures = 0;
  LONGLONG m_llStreamEnd = 0;
};
