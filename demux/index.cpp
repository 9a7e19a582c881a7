/*
 * Builds an index of a recording's groups by running the stream through the demultiplexer with its
 * outputs replaced, then answers lookups by time, offset and picture. Both Build overloads pass a
 * feeding function to Run, which sets the header, feeds the bytes, signals the end and then takes
 * over the entries, durations and statistics. Entries are kept in the order they were recorded,
 * and the lookups scan them from the front, passing over groups that were held back. Each lookup
 * returns an entry's position, or -1 when nothing fits.
 */
#include "demux/index.h"

#include <algorithm>
#include <vector>

#include "demux/demux.h"
#include "demux/format.h"
#include "demux/presentation.h"

namespace {

constexpr LONG INDEX_BUFFER = 16384;  // the splitter's input buffers

// The core with its outputs replaced by bookkeeping: every group is
// recorded, and a delivered one steps the clocks as the packetiser does
// when both outputs take every sample.
class CIndexDemux final : public CUrvoDemux {
 public:
  // The entries vector is borrowed and must outlive this object.
  explicit CIndexDemux(std::vector<GroupIndexEntry> *pEntries) : m_pEntries(pEntries) {
    SetDebugSink([](const char *) {});
    DecideInputMode(FALSE);
  }

  HRESULT DeliverGroup(const Extent &group) override {
    // Recorded before any clock moves, so the entry holds the values at the group's start. The
    // reference points into the vector and would dangle after another Record call.
    GroupIndexEntry &entry = Record(group, GroupOffset(group), TRUE);
    if (m_bCheatAudio) {
      m_rtAudio += CHEAT_AUDIO_BLOCKS * m_rtAudioBlock;
      m_bCheatAudio = FALSE;
    }
    // Replaces the value set by Record, which was taken before the jump over the silence.
    entry.rtAudioStart = m_rtAudio;
    m_rtAudio += REFERENCE_TIME(entry.nAudio) * m_rtAudioBlock;
    // A group without audio leaves the flag as the last group with audio set it.
    if (entry.nAudio > 0) m_bManyAudio = entry.nAudio >= MANY_AUDIO_BLOCKS;
    const REFERENCE_TIME rtPicture = PictureDuration(LoadLE32(group.head + GroupHeader::kFrameRateCode));
    const bool bTimed = !PicturesUntimed(m_Header.wStreamType, m_bManyAudio != FALSE);
    const REFERENCE_TIME rtNominal = NominalPictureDuration(entry.dwFramesPerSecond);
    for (int k = 0; k < entry.nPictures; ++k) {
      const REFERENCE_TIME rtFrom = m_rtVideo;
      // The correction is worked out anew for each picture, against an audio clock that already
      // includes this group's blocks. Net play is passed as false, so only the drift between the
      // two clocks counts.
      m_rtVideo = PictureStop(m_rtVideo, rtPicture,
                              VideoClockCorrection(m_Header.wStreamType, m_rtVideo, m_rtAudio, false, 0));
      const PresentedPicture presented = m_Clock.Place(bTimed, rtFrom, m_rtVideo, rtNominal);
      if (k == 0) entry.rtPresented = presented.rtStart;
    }
    // Without pictures the group is placed at its audio; with no audio either, it takes the
    // previous delivered group's time.
    if (entry.nPictures == 0) entry.rtPresented = entry.nAudio > 0 ? entry.rtAudioStart : m_rtLastPresented;
    entry.rtPresentedStop = entry.nPictures > 0 ? m_Clock.Next() : entry.rtPresented;
    m_rtLastPresented = entry.rtPresented;
    m_llPictures += entry.nPictures;
    m_rtVideoEnd = std::max(m_rtVideoEnd, m_rtVideo);
    m_bAnyVideo = m_bAnyVideo || entry.nPictures > 0;
    return S_OK;
  }

  LONGLONG m_llPictures = 0;
  REFERENCE_TIME m_rtVideoEnd = 0;
  bool m_bAnyVideo = false;
  REFERENCE_TIME AudioClock() const { return m_rtAudio; }
  REFERENCE_TIME PresentedEnd() const { return m_bAnyVideo ? m_Clock.Next() : m_rtAudio; }

 protected:
  // DeliverGroup makes no samples, so both sample functions simply refuse.
  HRESULT GetDeliveryBuffer(int, IMediaSample **ppSample) override {
    if (ppSample) *ppSample = nullptr;
    return E_UNEXPECTED;
  }
  HRESULT Deliver(int, IMediaSample *) override { return E_UNEXPECTED; }
  BOOL IsInputConnected() override { return TRUE; }
  // A held-back group is listed but moves neither the clocks nor the picture count.
  void OnGroupHeldBack(const Extent &group, LONGLONG llOffset) override { Record(group, llOffset, FALSE); }

 private:
  GroupIndexEntry &Record(const Extent &group, LONGLONG llOffset, BOOL bDelivered) {
    const GroupHeader header = GroupHeader::Load(group.head);
    const PacketCounts counts = CountPackets(group);
    GroupIndexEntry entry;
    entry.llOffset = llOffset;
    entry.lLength = LONG(group.Length());
    entry.nPictures = counts.nPictures;
    entry.nAudio = counts.nAudio;
    entry.bKey = PassesFirstGroupRule(m_Header.wStreamType, header.bGroupFlag, header.dwGroupType);
    entry.bDelivered = bDelivered;
    // Counts delivered pictures only, so it is the number, from 0, of this group's first picture
    // if the group is delivered.
    entry.llFirstPicture = m_llPictures;
    entry.rtStart = m_rtVideo;
    entry.rtAudioStart = m_rtAudio;
    entry.dwFramesPerSecond = header.dwFrameRateCode - FRAME_RATE_BASE;
    // A placeholder that DeliverGroup overwrites; a held-back group keeps it, with start and stop
    // equal.
    entry.rtPresented = entry.rtPresentedStop = m_Clock.Next();
    m_pEntries->push_back(entry);
    return m_pEntries->back();
  }

  std::vector<GroupIndexEntry> *m_pEntries;
  CPresentationClock m_Clock;
  REFERENCE_TIME m_rtLastPresented = 0;
};

}  // namespace

template <class Feed>
HRESULT CGroupIndex::Run(const StreamFileHeader &header, Feed feed) {
  std::vector<GroupIndexEntry> entries;
  CIndexDemux demux(&entries);
  HRESULT hr = demux.SetStreamHeader(header);
  if (FAILED(hr)) return hr;
  LONGLONG llLength = 0;
  hr = feed(demux, &llLength);
  // Members are assigned only after this point, so a failed build leaves the earlier index as it
  // was.
  if (FAILED(hr)) return hr;
  demux.OnStreamEnd();
  // Moved only after OnStreamEnd, because a group recorded during that call still goes into this
  // vector through the demultiplexer's pointer.
  m_Entries = std::move(entries);
  m_llPictures = demux.m_llPictures;
  m_rtDuration = demux.m_bAnyVideo ? demux.m_rtVideoEnd : demux.AudioClock();
  m_rtPresentedDuration = demux.PresentedEnd();
  m_llStreamLength = llLength;
  demux.GetStatistics(&m_Statistics);
  return S_OK;
}

HRESULT CGroupIndex::Build(const StreamFileHeader &header, const ReadFn &fnRead) {
  if (!fnRead) return E_POINTER;
  return Run(header, [&](CIndexDemux &demux, LONGLONG *pllLength) {
    std::vector<BYTE> buffer(INDEX_BUFFER);
    LONGLONG llAt = 0;
    for (;;) {
      LONG cbRead = 0;
      const HRESULT hr = fnRead(llAt, buffer.data(), INDEX_BUFFER, &cbRead);
      if (FAILED(hr)) return hr;
      if (cbRead <= 0) break;
      demux.ProcessStream(buffer.data(), std::min(cbRead, INDEX_BUFFER));
      llAt += cbRead;
      // A short read counts as the end. A stream of 40000 bytes is read as 16384, 16384 and 7232,
      // then stops; one of 32768 needs a third read that returns 0.
      if (cbRead < INDEX_BUFFER) break;
    }
    *pllLength = llAt;
    return S_OK;
  });
}

HRESULT CGroupIndex::Build(const StreamFileHeader &header, const BYTE *pStream, LONGLONG cbStream) {
  // A null pointer with length 0 is accepted and feeds nothing.
  if (!pStream && cbStream > 0) return E_POINTER;
  if (cbStream < 0) return E_INVALIDARG;
  return Run(header, [&](CIndexDemux &demux, LONGLONG *pllLength) {
    // In place, buffer by buffer, as the reader would hand them over.
    for (LONGLONG llAt = 0; llAt < cbStream; llAt += INDEX_BUFFER)
      demux.ProcessStream(pStream + llAt, LONG(std::min<LONGLONG>(INDEX_BUFFER, cbStream - llAt)));
    *pllLength = cbStream;
    return S_OK;
  });
}

int CGroupIndex::KeyAtOrBefore(REFERENCE_TIME rt) const {
  int nFound = -1;
  for (size_t i = 0; i < m_Entries.size(); ++i) {
    const GroupIndexEntry &e = m_Entries[i];
    if (!e.bKey || !e.bDelivered) continue;
    // The first delivered key is taken even when it is later than rt, so -1 means there is no
    // delivered key at all. With keys at 0, 20000000 and 40000000, rt 30000000 gives the second.
    if (nFound < 0 || e.rtPresented <= rt) nFound = int(i);
    // Stopping here relies on presented times not going back from key to key.
    if (e.rtPresented > rt) break;
  }
  return nFound;
}

int CGroupIndex::KeyAtOrAfter(REFERENCE_TIME rt) const {
  for (size_t i = 0; i < m_Entries.size(); ++i) {
    const GroupIndexEntry &e = m_Entries[i];
    // Unlike KeyAtOrBefore there is no fallback: past the last key the result is -1.
    if (e.bKey && e.bDelivered && e.rtPresented >= rt) return int(i);
  }
  return -1;
}

int CGroupIndex::GroupAtTime(REFERENCE_TIME rt) const {
  int nFound = -1;
  for (size_t i = 0; i < m_Entries.size(); ++i) {
    const GroupIndexEntry &e = m_Entries[i];
    if (!e.bDelivered) continue;
    // The first delivered group is kept whatever its time, so an rt before the start still finds
    // it.
    if (nFound >= 0 && e.rtPresented > rt) break;
    nFound = int(i);
  }
  return nFound;
}

int CGroupIndex::GroupAtOffset(LONGLONG llOffset) const {
  int nFound = -1;
  for (size_t i = 0; i < m_Entries.size(); ++i) {
    const GroupIndexEntry &e = m_Entries[i];
    if (!e.bDelivered) continue;
    // An offset in a gap between groups gives the delivered group before the gap, as lengths are
    // not checked.
    if (nFound >= 0 && e.llOffset > llOffset) break;
    nFound = int(i);
  }
  return nFound;
}

int CGroupIndex::KeyForPicture(LONGLONG llPicture) const {
  int nFound = -1;
  for (size_t i = 0; i < m_Entries.size(); ++i) {
    const GroupIndexEntry &e = m_Entries[i];
    if (!e.bKey || !e.bDelivered) continue;
    // With keys whose first pictures are 0, 25 and 50, picture 30 stops at the third and returns
    // the second. Keys sharing the same first picture resolve to the last of them.
    if (e.llFirstPicture > llPicture && nFound >= 0) break;
    nFound = int(i);
    // Reached only when the first key already lies past the picture; that key is then the answer.
    if (e.llFirstPicture > llPicture) break;
  }
  return nFound;
}
