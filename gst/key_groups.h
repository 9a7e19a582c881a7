// The element's view of the key-group map (demux/index.h): the groups the
// core delivers in a play from the start, at file offsets (the element
// feeds the core file offsets), with the times their pictures are
// presented at. Seeking restarts the core at a key group's offset with
// that group's time as the time base; the duration is the end of the last
// picture.
#pragma once

#include <functional>
#include <vector>

#include "demux/index.h"

struct KeyGroupEntry {
  LONGLONG llOffset = 0;  // in the file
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
  REFERENCE_TIME Duration() const { return m_Index.PresentedDuration(); }
  LONGLONG Pictures() const { return m_Index.Pictures(); }
  LONGLONG StreamEnd() const { return m_llStart + m_Index.StreamLength(); }

  // The last key group starting at or before rt (the first key group when
  // rt is before it); null without key groups.
  const KeyGroupEntry *KeyAtOrBefore(REFERENCE_TIME rt) const { return At(m_Index.KeyAtOrBefore(rt)); }
  // The first key group starting at or after rt; null when none.
  const KeyGroupEntry *KeyAtOrAfter(REFERENCE_TIME rt) const { return At(m_Index.KeyAtOrAfter(rt)); }
  // BYTES <-> TIME through the groups: a time maps to the offset of the
  // group it falls in, a byte offset to the start of the group holding
  // it (or the last group before it). FALSE without groups.
  BOOL TimeToOffset(REFERENCE_TIME rt, LONGLONG *pllOffset) const;
  BOOL OffsetToTime(LONGLONG llOffset, REFERENCE_TIME *prt) const;

 private:
  const KeyGroupEntry *At(int nEntry) const;

  CGroupIndex m_Index;
  LONGLONG m_llStart = 0;
  std::vector<KeyGroupEntry> m_Groups;  // the delivered entries of m_Index
  std::vector<int> m_View;              // for each entry of m_Index, its place in m_Groups, or -1
};
