/*
 * Turns the group index into a list of deliverable groups at file offsets and answers time and
 * byte lookups from it. The index counts offsets from the first group, so llStart is added on the
 * way out and taken off on the way in. Lookups yield an index entry number, which At translates
 * through m_View.
 */
#include "gst/key_groups.h"

// Clears the old map before checking its arguments, so a failed call leaves no groups.
HRESULT CKeyGroupMap::Build(const BYTE *pHeader, LONGLONG llStart, const RecordingReader &read) {
  m_Groups.clear();
  m_View.clear();
  m_Index = CGroupIndex();
  m_llStart = llStart;
  if (!pHeader || !read) return E_POINTER;
  HRESULT hr = m_Index.Build(StreamFileHeader::Load(pHeader), [&](LONGLONG llOffset, BYTE *pBuffer, LONG cb,
                                                                 LONG *pcbRead) {
    return read(llStart + llOffset, cb, pBuffer, pcbRead);
  });
  if (FAILED(hr)) return hr;
  for (const GroupIndexEntry &e : m_Index.Entries()) {
    // Undelivered entries keep a slot so the numbering matches the index: delivered, undelivered,
    // delivered gives 0, -1, 1.
    if (!e.bDelivered) {
      m_View.push_back(-1);
      continue;
    }
    m_View.push_back(int(m_Groups.size()));
    KeyGroupEntry entry;
    entry.llOffset = llStart + e.llOffset;
    entry.llLength = e.lLength;
    entry.rtStart = e.rtPresented;
    entry.nPictures = e.nPictures;
    entry.llFirstPicture = e.llFirstPicture;
    entry.bKey = e.bKey;
    entry.dwFramesPerSecond = e.dwFramesPerSecond;
    m_Groups.push_back(entry);
  }
  return S_OK;
}

const KeyGroupEntry *CKeyGroupMap::At(int nEntry) const {
  if (nEntry < 0 || size_t(nEntry) >= m_View.size() || m_View[size_t(nEntry)] < 0) return nullptr;
  return &m_Groups[size_t(m_View[size_t(nEntry)])];
}

BOOL CKeyGroupMap::TimeToOffset(REFERENCE_TIME rt, LONGLONG *pllOffset) const {
  const KeyGroupEntry *pFound = At(m_Index.GroupAtTime(rt));
  if (!pFound || !pllOffset) return FALSE;
  *pllOffset = pFound->llOffset;
  return TRUE;
}

BOOL CKeyGroupMap::OffsetToTime(LONGLONG llOffset, REFERENCE_TIME *prt) const {
  const KeyGroupEntry *pFound = At(m_Index.GroupAtOffset(llOffset - m_llStart));
  if (!pFound || !prt) return FALSE;
  *prt = pFound->rtStart;
  return TRUE;
}
