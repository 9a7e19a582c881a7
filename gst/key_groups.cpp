#include "gst/key_groups.h"

#include <algorithm>

namespace {

// Watches the core's deliveries and notes each group.
class CMapBuilder : public IDemuxOutput {
 public:
  explicit CMapBuilder(std::vector<KeyGroupEntry> *pGroups) : m_pGroups(pGroups) {}

  HRESULT OnGroup(const DemuxGroupInfo &group) override {
    KeyGroupEntry entry;
    entry.llOffset = group.llOffset;
    entry.llLength = group.llLength;
    entry.nPictures = group.nPictures;
    entry.llFirstPicture = m_llPictures;
    entry.bKey = group.bKey;
    entry.dwFramesPerSecond = group.dwFramesPerSecond;
    entry.rtStart = -1;
    m_pGroups->push_back(entry);
    return S_OK;
  }
  HRESULT OnPicture(const DemuxPicture &picture) override {
    KeyGroupEntry &entry = m_pGroups->back();
    if (entry.rtStart < 0) entry.rtStart = picture.rtStart;
    ++m_llPictures;
    m_rtEnd = std::max(m_rtEnd, picture.rtStart + picture.rtDuration);
    m_bVideo = true;
    return S_OK;
  }
  HRESULT OnAudio(const DemuxAudio &audio) override {
    KeyGroupEntry &entry = m_pGroups->back();
    if (entry.rtStart < 0 && entry.nPictures == 0) entry.rtStart = audio.rtStart;
    m_rtAudioEnd = std::max(m_rtAudioEnd, audio.rtStop);
    return S_OK;
  }

  LONGLONG m_llPictures = 0;
  REFERENCE_TIME m_rtEnd = 0;
  REFERENCE_TIME m_rtAudioEnd = 0;
  bool m_bVideo = false;

 private:
  std::vector<KeyGroupEntry> *m_pGroups;
};

}  // namespace

HRESULT CKeyGroupMap::Build(const BYTE *pHeader, LONGLONG llStart, const RecordingReader &read) {
  m_Groups.clear();
  m_rtDuration = 0;
  m_llPictures = 0;
  CMapBuilder builder(&m_Groups);
  CGstDemuxCore core(&builder);
  HRESULT hr = core.SetHeader(pHeader);
  if (FAILED(hr)) return hr;
  std::vector<BYTE> buffer(DEMUX_FEED_SIZE);
  LONGLONG llOffset = llStart;
  for (;;) {
    LONG lGot = 0;
    hr = read(llOffset, DEMUX_FEED_SIZE, buffer.data(), &lGot);
    if (FAILED(hr)) return hr;
    if (lGot <= 0) break;
    core.Feed(buffer.data(), lGot, llOffset);
    llOffset += lGot;
    if (lGot < DEMUX_FEED_SIZE) break;
  }
  m_llStreamEnd = llOffset;
  // A group whose pictures all failed to be delivered keeps the time of
  // the group before it, so that times never run backwards in the map.
  REFERENCE_TIME rtLast = 0;
  for (KeyGroupEntry &entry : m_Groups) {
    if (entry.rtStart < 0) entry.rtStart = rtLast;
    rtLast = entry.rtStart;
  }
  m_llPictures = builder.m_llPictures;
  m_rtDuration = builder.m_bVideo ? builder.m_rtEnd : builder.m_rtAudioEnd;
  return S_OK;
}

const KeyGroupEntry *CKeyGroupMap::KeyAtOrBefore(REFERENCE_TIME rt) const {
  const KeyGroupEntry *pFirst = nullptr, *pBefore = nullptr;
  for (const KeyGroupEntry &entry : m_Groups) {
    if (!entry.bKey) continue;
    if (!pFirst) pFirst = &entry;
    if (entry.rtStart > rt) break;
    pBefore = &entry;
  }
  return pBefore ? pBefore : pFirst;
}

const KeyGroupEntry *CKeyGroupMap::KeyAtOrAfter(REFERENCE_TIME rt) const {
  for (const KeyGroupEntry &entry : m_Groups)
    if (entry.bKey && entry.rtStart >= rt) return &entry;
  return nullptr;
}

BOOL CKeyGroupMap::TimeToOffset(REFERENCE_TIME rt, LONGLONG *pllOffset) const {
  if (m_Groups.empty() || !pllOffset) return FALSE;
  const KeyGroupEntry *pFound = &m_Groups.front();
  for (const KeyGroupEntry &entry : m_Groups) {
    if (entry.rtStart > rt) break;
    pFound = &entry;
  }
  *pllOffset = pFound->llOffset;
  return TRUE;
}

BOOL CKeyGroupMap::OffsetToTime(LONGLONG llOffset, REFERENCE_TIME *prt) const {
  if (m_Groups.empty() || !prt) return FALSE;
  const KeyGroupEntry *pFound = &m_Groups.front();
  for (const KeyGroupEntry &entry : m_Groups) {
    if (entry.llOffset > llOffset) break;
    pFound = &entry;
  }
  *prt = pFound->rtStart;
  return TRUE;
}
