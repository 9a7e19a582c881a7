// Reassembly and resynchronisation: groups are found by their start code,
// handed on where they lie when a buffer holds them whole, and completed
// in the holding buffer when they run past a buffer's end.
//
// A group the structural checks refuse (or one too long to hold) costs
// only its own bytes: the search for the next start code goes on from the
// byte after the refused one, in the same buffer, in the bytes held from
// earlier buffers, and across the next buffer's boundary. A start code
// found inside the refused group's payload is judged like any other: it
// must pass the structural checks, and, since every loss sets the
// first-group rule again, delivery resumes only at a group that also
// passes that rule. A false group that passed both would be delivered as
// the recorder's own groups are, with nothing to tell it apart; the
// decoder then fails it and the next key group starts it afresh.
#include "demux/demux.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "demux/format.h"
#include "framework/debug.h"

namespace {

const BYTE kStartCode[4] = {0x01, 0x00, 0x00, 0x00};
// Phase B appends to a held group in pieces of this size and rescans the
// held packet headers after each (at most ten, so rescanning is cheap).
constexpr LONG HOLD_CHUNK = 51200;
constexpr DWORD BAD_GROUP_PAUSE_MS = 200;
constexpr LONG HIDE_CHECK_STEP = 16384;
// The bytes after a group that tell whether it ran over the next one: a
// start code and a group header with its first packet header.
constexpr LONG LOOK_AHEAD = LONG(GroupHeader::kSize) + 24;

}  // namespace

CUrvoDemux::CUrvoDemux() {
  m_pBuffer = new (std::nothrow) BYTE[HOLDING_BUFFER_SIZE];
  if (!m_pBuffer) m_nBufferSize = 0;
}

CUrvoDemux::~CUrvoDemux() { delete[] m_pBuffer; }

void CUrvoDemux::Debug(LPCSTR pszText) const {
  if (m_fnDebug)
    m_fnDebug(pszText);
  else
    OutputDebugStringA(pszText);
}

void CUrvoDemux::Pace(DemuxPause kind, DWORD dwMilliseconds) {
  {
    std::lock_guard<std::mutex> lock(m_mxStatistics);
    ++m_Statistics.cPauses;
    m_Statistics.msPaused += dwMilliseconds;
  }
  if (IDemuxPacing *pPacing = m_pPacing.load()) pPacing->Pause(kind, dwMilliseconds);
}

void CUrvoDemux::NoteBadGroup(LONGLONG llOffset, const GroupFault &fault) {
  std::lock_guard<std::mutex> lock(m_mxStatistics);
  ++m_Statistics.cBadGroups;
  if (m_Statistics.cBadGroupsListed < DemuxStatistics::MAX_BAD_GROUPS_LISTED)
    m_Statistics.badGroups[m_Statistics.cBadGroupsListed++] = {llOffset, fault};
}

void CUrvoDemux::NoteSkipped(LONGLONG cb) {
  if (cb <= 0) return;
  std::lock_guard<std::mutex> lock(m_mxStatistics);
  m_Statistics.cbSkipped += ULONGLONG(cb);
}

void CUrvoDemux::GetStatistics(DemuxStatistics *pStatistics) const {
  if (!pStatistics) return;
  std::lock_guard<std::mutex> lock(m_mxStatistics);
  *pStatistics = m_Statistics;
}

DemuxState CUrvoDemux::GetDemuxState() const {
  DemuxState st;
  st.bFirstBuffer = m_bFirstBuffer;
  st.bNetPlay = m_bNetPlay;
  st.bCheckType = m_bCheckType;
  st.bCheatAudio = m_bCheatAudio;
  st.bManyAudio = m_bManyAudio;
  st.bSynced = m_bSynced;
  st.nNetLevel = m_nNetLevel;
  st.nAudioFormat = m_nAudioFormat;
  st.nWidth = m_nWidth;
  st.nHeight = m_nHeight;
  st.nBufferFill = m_nBufferFill;
  st.nBufferSize = m_nBufferSize;
  st.nStartTail = m_nStartTail;
  st.rtVideo = m_rtVideo;
  st.rtAudio = m_rtAudio;
  st.rtAudioBlock = m_rtAudioBlock;
  return st;
}

void CUrvoDemux::DecideInputMode(BOOL bNetPlay) {
  m_bFirstBuffer = FALSE;
  m_bNetPlay = bNetPlay;
  std::lock_guard<std::mutex> lock(m_mxStatistics);
  m_Statistics.bNetPlay = bNetPlay;
}

LONGLONG CUrvoDemux::GroupOffset(const Extent &) const { return m_llDeliverOffset; }

void CUrvoDemux::ResetForStop() {
  m_bSynced = 0;
  m_nBufferFill = 0;
  m_nStartTail = 0;
  m_rtVideo = 0;
  m_rtAudio = 0;
  m_bCheatAudio = TRUE;
  m_bInLoss = FALSE;
  m_bAfterLoss = FALSE;
  m_bHeldFromTail = FALSE;
}

void CUrvoDemux::ResetForEndFlush() {
  m_bSynced = 0;
  m_nBufferFill = 0;
  m_nStartTail = 0;
  m_rtVideo = 0;
  m_rtAudio = 0;
  m_bInLoss = FALSE;
  m_bAfterLoss = FALSE;
  m_bHeldFromTail = FALSE;
}

HRESULT CUrvoDemux::DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pProperties) {
  if (!pAlloc || !pProperties) return E_POINTER;
  // Whatever downstream asked for: a group's video must fit in one buffer.
  pProperties->cBuffers = OUTPUT_BUFFER_COUNT;
  pProperties->cbBuffer = OUTPUT_BUFFER_SIZE;
  pProperties->cbAlign = OUTPUT_BUFFER_ALIGN;
  pProperties->cbPrefix = OUTPUT_BUFFER_PREFIX;
  ALLOCATOR_PROPERTIES actual = {};
  HRESULT hr = pAlloc->SetProperties(pProperties, &actual);
  if (FAILED(hr)) return hr;
  if (actual.cBuffers < pProperties->cBuffers || actual.cbBuffer < pProperties->cbBuffer ||
      actual.cbAlign < pProperties->cbAlign || actual.cbPrefix < pProperties->cbPrefix)
    return E_FAIL;
  return S_OK;
}

HRESULT CUrvoDemux::ProcessBuffer(IMediaSample *pSample) {
  if (!pSample) return E_POINTER;
  BYTE *pData = nullptr;
  HRESULT hr = pSample->GetPointer(&pData);
  if (FAILED(hr)) return hr;
  LONG lLength = pData ? pSample->GetActualDataLength() : 0;
  if (lLength < 0) lLength = 0;
  // The fill level word exists only in a buffer long enough to hold it;
  // a short buffer is never taken as net play nor updates the level.
  const bool bHasLevel = lLength >= NET_LEVEL_OFFSET + 4;

  if (m_bFirstBuffer) {
    if (bHasLevel && LoadLE32(pData + NET_LEVEL_OFFSET) == NET_PLAY_MARK) {
      m_bNetPlay = TRUE;
      Debug("Splitter : now is net play");
    } else {
      m_bNetPlay = FALSE;
      Debug("Splitter : now is file play");
    }
    m_bFirstBuffer = FALSE;
    std::lock_guard<std::mutex> lock(m_mxStatistics);
    m_Statistics.bNetPlay = m_bNetPlay;
  }
  if (m_bNetPlay) {
    if (bHasLevel) m_nNetLevel = LoadLE32(pData + NET_LEVEL_OFFSET);
    lLength = lLength > 4 ? lLength - 4 : 0;
  }
  ProcessStream(pData, lLength);
  return S_OK;
}

bool CUrvoDemux::FindStartCode(const BYTE **ppCursor, LONG lCount) {
  if (lCount <= 4) return false;
  // Positions before the last four bytes are tried: the code must lie in
  // the first lCount - 1 bytes.
  const BYTE *const pEnd = *ppCursor + (lCount - 1);
  const BYTE *pHit = FindStartCodeIn(*ppCursor, pEnd);
  if (pHit == pEnd) {
    *ppCursor = *ppCursor + (lCount - 4);
    return false;
  }
  *ppCursor = pHit;
  return true;
}

// The shared group parser decides; the messages are the splitter's own.
int CUrvoDemux::ScanGroupFault(const BYTE *pBegin, const BYTE *pEnd, Extent *pGroup, GroupFault *pFault,
                               bool bQuiet) {
  const GroupParse parse = ParseGroup(pBegin, pEnd);
  if (parse.nResult == PARSE_BAD && !bQuiet) {
    if (parse.fault.reason == GROUP_FAULT_START_CODE || parse.fault.reason == GROUP_FAULT_PACKET_COUNT)
      Debug("Splitter : 1");
    else
      WritePacketFault(parse.fault);
  }
  if (parse.nResult == PARSE_BAD) {
    if (pFault) *pFault = parse.fault;
  } else if (parse.nResult == PARSE_COMPLETE) {
    *pGroup = parse.group;
  }
  return parse.nResult;
}

int CUrvoDemux::ScanGroup(const BYTE *pBegin, const BYTE *pEnd, Extent *pGroup) {
  return ScanGroupFault(pBegin, pEnd, pGroup, nullptr, m_bInLoss != FALSE);
}

BOOL CUrvoDemux::CheckFirstGroup(const GroupHeader &group) {
  if (!IsKnownStreamType(m_Header.wStreamType)) {
    Debug("Splitter : Unknow Stream Type");
    return FALSE;
  }
  return PassesFirstGroupRule(m_Header.wStreamType, group.bGroupFlag, group.dwGroupType);
}

// After a start, a stop, a flush or a loss, groups are held back until
// one passes the first-group rule; that one and all after it go out.
void CUrvoDemux::OfferGroup(const Extent &group, LONGLONG llOffset) {
  if (m_bInLoss) m_bAfterLoss = TRUE;
  m_bInLoss = FALSE;
  m_bHeldFromTail = FALSE;
  // After a loss, delivery resumes at a key group that carries packets:
  // an empty "group" there is most likely made of damaged bytes (a
  // one-packet group's count field is itself a start code).
  const bool bEmpty = group.end == group.body;
  const bool bDeliver =
      !m_bCheckType || (!(bEmpty && m_bAfterLoss) && CheckFirstGroup(GroupHeader::Load(group.head)));
  {
    std::lock_guard<std::mutex> lock(m_mxStatistics);
    m_Statistics.cbGroups += group.Length();
    ++(bDeliver ? m_Statistics.cGroups : m_Statistics.cGroupsHeldBack);
  }
  if (!bDeliver) {
    OnGroupHeldBack(group, llOffset);
    return;
  }
  m_bCheckType = FALSE;
  m_bAfterLoss = FALSE;
  m_llDeliverOffset = llOffset;
  DeliverGroup(group);
}

// The search never looks at a buffer's last four bytes. Those that could
// still begin a start code (01, 01 00, 01 00 00, 01 00 00 00: only the
// first byte is non-zero, so at most one place qualifies) are kept for
// the next buffer; the rest are dropped.
void CUrvoDemux::HoldStartTail(const BYTE *pBegin, const BYTE *pEnd) {
  const BYTE *pTail = pEnd;
  for (const BYTE *p = pEnd; p > pBegin && pEnd - p < 4;) {
    --p;
    if (*p == 0x01) pTail = p;
    if (*p != 0x00) break;
  }
  // A tail can only be completed in the holding buffer; without one the
  // bytes go like any other.
  if (pTail < pEnd && pEnd - pTail > m_nBufferSize) pTail = pEnd;
  if (pTail > pBegin) Debug(" ..Process Fails !");
  NoteSkipped(pTail - pBegin);
  m_nStartTail = LONG(pEnd - pTail);
}

// Returns true when this buffer has been taken whole by the kept tail.
bool CUrvoDemux::ResolveStartTail(const BYTE *pData, LONG lLength) {
  if (lLength == 0) return true;  // nothing arrived; the tail waits
  const LONG lNeed = LONG(sizeof kStartCode) - m_nStartTail;
  const LONG lTake = std::min(lNeed, lLength);
  if (std::memcmp(pData, kStartCode + m_nStartTail, size_t(lTake)) != 0) {
    // Not a start code after all: only the tail's own bytes are lost.
    NoteSkipped(m_nStartTail);
    m_nStartTail = 0;
    return false;
  }
  if (lTake < lNeed) {
    m_nStartTail += lTake;
    return true;
  }
  // The start code spans the boundary: it heads a group held from here.
  if (!m_bSynced) {
    m_bCheckType = TRUE;
    m_bSynced = 1;
  }
  std::memcpy(m_pBuffer, kStartCode, size_t(m_nStartTail));
  m_nBufferFill = m_nStartTail;
  m_bHeldFromTail = TRUE;
  m_nHideChecked = 0;
  m_llHeldPos = m_llBufferPos - m_nStartTail;
  m_nStartTail = 0;
  return false;
}

// Whether a start code inside the 48-byte header at pBegin begins a whole
// group with packets among the bytes there are. Neither a group still
// arriving nor an empty one is proof: every flagged group's header holds a
// start code 12 bytes in, and a one-packet group's count field is one.
bool CUrvoDemux::HidesAGroup(const BYTE *pBegin, const BYTE *pEnd) {
  const BYTE *const pHeaderEnd = pBegin + std::min<std::ptrdiff_t>(pEnd - pBegin, GroupHeader::kSize + 3);
  for (const BYTE *p = FindStartCodeIn(pBegin + 1, pHeaderEnd); p < pHeaderEnd;
       p = FindStartCodeIn(p + 1, pHeaderEnd)) {
    const GroupParse inner = ParseGroup(p, pEnd);
    if (inner.nResult == PARSE_COMPLETE && inner.group.end > inner.group.body) return true;
  }
  return false;
}

// Whether the bytes after a complete group (those there are, up to four)
// fail to begin a start code. The recorder writes each group straight
// after the last, so in a stream as it was recorded this never holds;
// after a cut or a changed size inside a group's last packet, the group
// has swallowed the next one's first bytes.
bool CUrvoDemux::StrayAfter(const BYTE *pGroupEnd, const BYTE *pLimit) {
  const std::ptrdiff_t nAfter = std::min<std::ptrdiff_t>(pLimit - pGroupEnd, sizeof kStartCode);
  return nAfter > 0 && std::memcmp(pGroupEnd, kStartCode, size_t(nAfter)) != 0;
}

// Whether a complete group's length runs over the start of another: stray
// bytes after it, and a start code inside it that heads a plausible group,
// whole with packets or still arriving with its first packet header there
// and valid (or, at the end of the bytes there are, its header with one to
// ten packets). With fewer bytes than a header after the start code it
// cannot be told, and the group goes as it always has.
bool CUrvoDemux::RunsOverAGroup(const BYTE *pHead, const BYTE *pGroupEnd, const BYTE *pLimit) {
  if (!StrayAfter(pGroupEnd, pLimit)) return false;
  const BYTE *const pSearchEnd = pLimit - pGroupEnd >= 3 ? pGroupEnd + 3 : pLimit;
  for (const BYTE *p = FindStartCodeIn(pHead + 1, pSearchEnd); p < pGroupEnd; p = FindStartCodeIn(p + 1, pSearchEnd)) {
    const GroupParse inner = ParseGroup(p, pLimit);
    if (inner.nResult == PARSE_COMPLETE && inner.group.end > inner.group.body) return true;
    if (inner.nResult == PARSE_INCOMPLETE && pLimit - p >= std::ptrdiff_t(GroupHeader::kSize) &&
        (LoadLE32(p + 16) & 0xFF) != 0)
      return true;
  }
  return false;
}

// Whether the group holds, after its start code and within its extent, the
// start of a whole group (among the bytes up to pLimit) that passes the
// first-group rule. A group found while delivery waits for a key group
// can be a false start code's, whose extent runs over real groups: one
// that hides a key group gives way to it, rather than skip it.
bool CUrvoDemux::HidesAKeyGroup(const Extent &group, const BYTE *pLimit) const {
  return HidesAKeyGroup(group.head, group.end, pLimit);
}

// The same for a group still arriving: its extent is what there is.
bool CUrvoDemux::HidesAKeyGroup(const BYTE *pHead, const BYTE *pExtentEnd, const BYTE *pLimit) const {
  // A start code may begin in the group's last three bytes.
  const BYTE *const pSearchEnd = pLimit - pExtentEnd >= 3 ? pExtentEnd + 3 : pLimit;
  for (const BYTE *p = FindStartCodeIn(pHead + 1, pSearchEnd); p < pExtentEnd;
       p = FindStartCodeIn(p + 1, pSearchEnd)) {
    const GroupParse inner = ParseGroup(p, pLimit);
    if (inner.nResult != PARSE_COMPLETE) continue;
    const GroupHeader header = GroupHeader::Load(p);
    if (PassesFirstGroupRule(m_Header.wStreamType, header.bGroupFlag, header.dwGroupType)) return true;
  }
  return false;
}

// Looks for the next start code in the held bytes from lFrom on (1 after a
// refused group, 0 after a delivered one). One that begins in the bytes
// held from earlier buffers becomes the held group (true); otherwise those
// bytes are passed over and this buffer is searched where it lies (false).
bool CUrvoDemux::ResyncInHeldBytes(LONG *plFromEarlier, LONG lFrom) {
  const LONG lFromEarlier = *plFromEarlier;
  const BYTE *pHit = FindStartCodeIn(m_pBuffer + lFrom, m_pBuffer + m_nBufferFill);
  const LONG lAt = LONG(pHit - m_pBuffer);
  if (lAt >= lFromEarlier) {
    NoteSkipped(lFromEarlier);
    m_nBufferFill = 0;
    return false;
  }
  std::memmove(m_pBuffer, m_pBuffer + lAt, size_t(m_nBufferFill - lAt));
  m_nBufferFill -= lAt;
  m_nHideChecked = 0;
  *plFromEarlier -= lAt;
  m_llHeldPos += lAt;
  NoteSkipped(lAt);
  return true;
}

// Phase B: the group held from earlier buffers takes this buffer's bytes
// until it is complete. Returns where the search goes on in this buffer,
// or null when the buffer has been taken whole.
const BYTE *CUrvoDemux::CompleteHeldGroup(const BYTE *pData, LONG lLength) {
  LONG lConsumed = 0;
  // The held bytes that came before this buffer; the rest are this
  // buffer's first lConsumed bytes.
  LONG lFromEarlier = m_nBufferFill;
  for (;;) {
    Extent group;
    GroupFault fault;
    // A start code completed across the boundary that heads no group is
    // what the search would have passed over in one buffer: it goes
    // quietly and costs no first-group rule.
    const bool bQuiet = m_bInLoss || m_bHeldFromTail;
    int nResult = ScanGroupFault(m_pBuffer, m_pBuffer + m_nBufferFill, &group, &fault, bQuiet);
    while (nResult == PARSE_INCOMPLETE && m_nBufferFill < m_nBufferSize && lConsumed < lLength) {
      const LONG lChunk = std::min({HOLD_CHUNK, m_nBufferSize - m_nBufferFill, lLength - lConsumed});
      std::memcpy(m_pBuffer + m_nBufferFill, pData + lConsumed, size_t(lChunk));
      m_nBufferFill += lChunk;
      lConsumed += lChunk;
      if (m_nBufferFill >= 4 && LoadLE32(m_pBuffer) != GROUP_START_CODE) Debug("Splitter : mis start+code");
      nResult = ScanGroupFault(m_pBuffer, m_pBuffer + m_nBufferFill, &group, &fault, bQuiet);
    }
    if (nResult == PARSE_COMPLETE && m_bHeldFromTail && HidesAGroup(m_pBuffer, m_pBuffer + m_nBufferFill)) {
      // The boundary's start code was false and its "group" hides the
      // real one that follows: that one wins.
      nResult = PARSE_BAD;
    } else if (nResult == PARSE_COMPLETE && m_bCheckType &&
               HidesAKeyGroup(group, m_pBuffer + m_nBufferFill)) {
      // Found while waiting for a key group, and hiding one: false.
      m_bHeldFromTail = TRUE;  // refused quietly, like a false boundary code
      nResult = PARSE_BAD;
    } else if (nResult == PARSE_COMPLETE) {
      // The bytes after it say whether it ran over the next group; a
      // group hidden at its very end needs its first packet header.
      const LONG lWant = LONG(group.Length()) + LOOK_AHEAD - m_nBufferFill;
      const LONG lChunk = std::min({lWant, m_nBufferSize - m_nBufferFill, lLength - lConsumed});
      if (lChunk > 0) {
        std::memcpy(m_pBuffer + m_nBufferFill, pData + lConsumed, size_t(lChunk));
        m_nBufferFill += lChunk;
        lConsumed += lChunk;
      }
      if (RunsOverAGroup(group.head, group.end, m_pBuffer + m_nBufferFill)) {
        fault = GroupFault{};
        fault.reason = GROUP_FAULT_OVERRUN;
        nResult = PARSE_BAD;
      }
    }
    if (nResult == PARSE_COMPLETE) {
      const LONG lGroup = LONG(group.Length());
      const LONG lAfter = m_nBufferFill - lGroup;
      m_bHeldFromTail = FALSE;
      OfferGroup(group, m_llHeldPos);
      // Bytes held past the group's end that are this buffer's: go on
      // there.
      if (lAfter <= lConsumed) {
        m_nBufferFill = 0;
        return pData + lConsumed - lAfter;
      }
      // A group found again after a refusal can end among the bytes of
      // earlier buffers; the search goes on in those first.
      std::memmove(m_pBuffer, m_pBuffer + lGroup, size_t(lAfter));
      m_nBufferFill = lAfter;
      m_nHideChecked = 0;
      m_llHeldPos += lGroup;
      lFromEarlier = lAfter - lConsumed;
      if (!ResyncInHeldBytes(&lFromEarlier, 0)) return pData;
      continue;
    }
    // Looked at with each buffer of a reader's size and with the short
    // buffer after one (a stream's last), and otherwise each time it has
    // grown by a buffer's worth, so that a group arriving in tiny buffers
    // is not searched once per byte.
    if (nResult == PARSE_INCOMPLETE && m_bCheckType &&
        (lLength >= HIDE_CHECK_STEP / 4 || m_lPreviousLength >= HIDE_CHECK_STEP / 4 ||
         m_nBufferFill >= m_nHideChecked + HIDE_CHECK_STEP) &&
        (m_nHideChecked = m_nBufferFill,
         HidesAKeyGroup(m_pBuffer, m_pBuffer + m_nBufferFill, m_pBuffer + m_nBufferFill))) {
      // Still arriving, found while waiting for a key group, and already
      // past a whole one: false, and must not hold that one back.
      m_bHeldFromTail = TRUE;
      nResult = PARSE_BAD;
    }
    if (nResult == PARSE_INCOMPLETE) {
      if (m_nBufferFill < m_nBufferSize) return nullptr;  // all taken; the group waits for more
      // Too long to hold: nothing of it can be delivered.
      Debug(lConsumed > 0 ? "Splitter : \xC1\xD9\xCA\xB1\xBB\xBA\xB3\xE5\xC2\xFA" : "Splitter : hhhhhhhhhhhhhhhhhh");
      std::lock_guard<std::mutex> lock(m_mxStatistics);
      ++m_Statistics.cOverflows;
      ++m_Statistics.cGroupsLost;
      m_bInLoss = TRUE;
    } else if (m_bHeldFromTail) {
      m_bHeldFromTail = FALSE;
      if (!ResyncInHeldBytes(&lFromEarlier, 1)) return pData;
      continue;
    } else if (!m_bInLoss) {
      Debug("Splitter : hhhhhhhhhhhhhhhhhh");
      NoteBadGroup(m_llHeldPos, fault);
      m_bInLoss = TRUE;
    }
    m_bHeldFromTail = FALSE;
    m_bCheckType = TRUE;
    if (!ResyncInHeldBytes(&lFromEarlier, 1)) return pData;
  }
}

void CUrvoDemux::ProcessStream(const BYTE *pData, LONG lLength) {
  if (lLength < 0 || !pData) lLength = 0;
  m_pData = pData;
  m_lPreviousLength = m_lThisLength;
  m_lThisLength = lLength;
  m_llBufferPos = m_llStreamPos;
  m_llStreamPos += lLength;
  m_bPausedThisBuffer = FALSE;
  // An empty buffer brings nothing: a held group or tail waits for more.
  if (lLength == 0) return;
  if (m_nStartTail > 0 && ResolveStartTail(pData, lLength)) return;

  const BYTE *pCursor = pData;
  const BYTE *const pEnd = pData + lLength;

  // A: find the first start code since the last reset.
  if (!m_bSynced) {
    m_bCheckType = TRUE;
    if (FindStartCode(&pCursor, lLength)) m_bSynced = 1;
    NoteSkipped(pCursor - pData);
  }

  // B: complete the group held from earlier buffers.
  if (m_nBufferFill != 0) {
    pCursor = CompleteHeldGroup(pData, lLength);
    if (!pCursor) return;
  }

  // C: the groups of this buffer.
  ScanBytes(pCursor, pEnd);
}

// Phase C: the groups lying in [pCursor, pEnd) of the current data, and a
// group or start code begun there held at its end.
void CUrvoDemux::ScanBytes(const BYTE *pCursor, const BYTE *const pEnd) {
  while (pCursor < pEnd) {
    const BYTE *const pFrom = pCursor;
    if (!FindStartCode(&pCursor, LONG(pEnd - pCursor))) {
      NoteSkipped(pCursor - pFrom);
      HoldStartTail(pCursor, pEnd);
      return;
    }
    NoteSkipped(pCursor - pFrom);
    Extent group;
    GroupFault fault;
    int nResult = ScanGroupFault(pCursor, pEnd, &group, &fault, m_bInLoss != FALSE);
    const bool bHidesKey = nResult == SCAN_COMPLETE && m_bCheckType && HidesAKeyGroup(group, pEnd);
    if (nResult == SCAN_COMPLETE && !bHidesKey && RunsOverAGroup(group.head, group.end, pEnd)) {
      fault = GroupFault{};
      fault.reason = GROUP_FAULT_OVERRUN;
      nResult = SCAN_BAD;
    }
    if (nResult == SCAN_COMPLETE && !bHidesKey) {
      pCursor = group.end;
      OfferGroup(group, OffsetOf(group.head));
      continue;
    }
    if (nResult == SCAN_COMPLETE) {
      // Found while waiting for a key group, and hiding a whole one
      // inside: a false start code's "group". The search goes on after
      // its start code and finds the key group where it lies.
      NoteSkipped(1);
      ++pCursor;
      continue;
    }
    if (nResult == SCAN_INCOMPLETE && m_bCheckType && HidesAKeyGroup(pCursor, pEnd, pEnd)) {
      NoteSkipped(1);
      ++pCursor;
      continue;
    }
    if (nResult == SCAN_INCOMPLETE) {
      const LONG lTail = LONG(pEnd - pCursor);
      if (lTail <= m_nBufferSize - m_nBufferFill) {
        // After the stream's end the bytes searched are the held ones.
        std::memmove(m_pBuffer, pCursor, size_t(lTail));
        m_nBufferFill = lTail;
        m_llHeldPos = OffsetOf(pCursor);
        m_bHeldFromTail = FALSE;
        m_nHideChecked = 0;
        return;
      }
      Debug("Splitter : Buf is over!");
      std::lock_guard<std::mutex> lock(m_mxStatistics);
      ++m_Statistics.cOverflows;
      ++m_Statistics.cGroupsLost;
      m_bInLoss = TRUE;
    } else {
      if (!m_bInLoss) {
        Debug("Splitter : process fails!");
        NoteBadGroup(OffsetOf(pCursor), fault);
        m_bInLoss = TRUE;
      }
      if (!m_bPausedThisBuffer) {
        m_bPausedThisBuffer = TRUE;
        Pace(PAUSE_BAD_GROUP, BAD_GROUP_PAUSE_MS);
      }
    }
    // The refused group costs its own start code; the search goes on
    // from the byte after it.
    m_bCheckType = TRUE;
    NoteSkipped(1);
    ++pCursor;
  }
}

void CUrvoDemux::OnStreamEnd() {
  while (m_nBufferFill > 0) {
    const BYTE *const pHeldEnd = m_pBuffer + m_nBufferFill;
    const LONG lHeld = m_nBufferFill;
    const LONGLONG llHeld = m_llHeldPos;
    const GroupParse held = ParseGroup(m_pBuffer, pHeldEnd);
    GroupFault fault;
    if (held.nResult == PARSE_COMPLETE) {
      // Held for the bytes after it, and those are all there are.
      if (!RunsOverAGroup(held.group.head, held.group.end, pHeldEnd)) {
        m_nBufferFill = 0;
        m_pData = m_pBuffer;
        m_llBufferPos = llHeld;
        m_bPausedThisBuffer = FALSE;
        OfferGroup(held.group, llHeld);
        ScanBytes(held.group.end, pHeldEnd);
        continue;
      }
      fault.reason = GROUP_FAULT_OVERRUN;
    } else {
      bool bHides = false;
      for (const BYTE *p = FindStartCodeIn(m_pBuffer + 1, pHeldEnd); p < pHeldEnd && !bHides;
           p = FindStartCodeIn(p + 1, pHeldEnd)) {
        const GroupParse inner = ParseGroup(p, pHeldEnd);
        bHides = inner.nResult == PARSE_COMPLETE && inner.group.end > inner.group.body;
      }
      if (!bHides) return;
      fault.reason = GROUP_FAULT_TRUNCATED;
    }
    if (!m_bInLoss && !m_bHeldFromTail) {
      Debug("Splitter : hhhhhhhhhhhhhhhhhh");
      NoteBadGroup(llHeld, fault);
      m_bInLoss = TRUE;
    }
    m_bHeldFromTail = FALSE;
    m_bCheckType = TRUE;
    // The held bytes are searched where they lie, from the byte after the
    // refused start code; a group begun among them is held again.
    m_nBufferFill = 0;
    m_pData = m_pBuffer;
    m_llBufferPos = llHeld;
    m_bPausedThisBuffer = FALSE;
    NoteSkipped(1);
    ScanBytes(m_pBuffer + 1, m_pBuffer + lHeld);
  }
}
