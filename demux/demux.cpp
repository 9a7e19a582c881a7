// Reassembly and resynchronisation: groups are found by their start code,
// handed on where they lie when a buffer holds them whole, and completed
// in the holding buffer when they run past a buffer's end.
#include "demux/demux.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "demux/format.h"
#include "framework/debug.h"

namespace {

const BYTE kStartCode[4] = {0x01, 0x00, 0x00, 0x00};
// Phase B appends to a held group in pieces of this size and rescans the
// held packet headers after each (at most ten, so rescanning is cheap).
constexpr LONG HOLD_CHUNK = 51200;
constexpr DWORD BAD_GROUP_PAUSE_MS = 200;

}  // namespace

CUrvoDemux::CUrvoDemux() {
  m_pBuffer = new (std::nothrow) BYTE[HOLDING_BUFFER_SIZE];
  if (!m_pBuffer) m_nBufferSize = 0;
}

CUrvoDemux::~CUrvoDemux() { delete[] m_pBuffer; }

void CUrvoDemux::PauseThread(DWORD dwMilliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}

void CUrvoDemux::ResetForStop() {
  m_bSynced = 0;
  m_nBufferFill = 0;
  m_nStartTail = 0;
  m_rtVideo = 0;
  m_rtAudio = 0;
  m_bCheatAudio = TRUE;
}

void CUrvoDemux::ResetForEndFlush() {
  m_bSynced = 0;
  m_nBufferFill = 0;
  m_nStartTail = 0;
  m_rtVideo = 0;
  m_rtAudio = 0;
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
      OutputDebugStringA("Splitter : now is net play");
    } else {
      m_bNetPlay = FALSE;
      OutputDebugStringA("Splitter : now is file play");
    }
    m_bFirstBuffer = FALSE;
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
int CUrvoDemux::ScanGroup(const BYTE *pBegin, const BYTE *pEnd, Extent *pGroup) {
  const GroupParse parse = ParseGroup(pBegin, pEnd);
  if (parse.nResult == PARSE_BAD) {
    if (parse.fault.reason == GROUP_FAULT_START_CODE || parse.fault.reason == GROUP_FAULT_PACKET_COUNT)
      OutputDebugStringA("Splitter : 1");
    else
      WritePacketFault(parse.fault);
  } else if (parse.nResult == PARSE_COMPLETE) {
    *pGroup = parse.group;
  }
  return parse.nResult;
}

BOOL CUrvoDemux::CheckFirstGroup(const GroupHeader &group) {
  if (!IsKnownStreamType(m_Header.wStreamType)) {
    OutputDebugStringA("Splitter : Unknow Stream Type");
    return FALSE;
  }
  return PassesFirstGroupRule(m_Header.wStreamType, group.bGroupFlag, group.dwGroupType);
}

// After a start, a stop, a flush or a loss, groups are held back until
// one passes the first-group rule; that one and all after it go out.
void CUrvoDemux::OfferGroup(const Extent &group) {
  if (m_bCheckType) {
    if (!CheckFirstGroup(GroupHeader::Load(group.head))) return;
    m_bCheckType = FALSE;
  }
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
  if (pTail > pBegin) OutputDebugStringA(" ..Process Fails !");
  m_nStartTail = LONG(pEnd - pTail);
}

// Returns true when this buffer has been taken whole by the kept tail.
bool CUrvoDemux::ResolveStartTail(const BYTE *pData, LONG lLength) {
  if (lLength == 0) return true;  // nothing arrived; the tail waits
  const LONG lNeed = LONG(sizeof kStartCode) - m_nStartTail;
  const LONG lTake = std::min(lNeed, lLength);
  if (std::memcmp(pData, kStartCode + m_nStartTail, size_t(lTake)) != 0) {
    // Not a start code after all: only the tail's own bytes are lost.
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
  m_nStartTail = 0;
  return false;
}

void CUrvoDemux::ProcessStream(const BYTE *pData, LONG lLength) {
  if (lLength < 0 || !pData) lLength = 0;
  if (m_nStartTail > 0 && ResolveStartTail(pData, lLength)) return;

  const BYTE *pCursor = pData;
  const BYTE *const pEnd = pData + lLength;

  // A: find the first start code since the last reset.
  if (!m_bSynced) {
    m_bCheckType = TRUE;
    if (FindStartCode(&pCursor, lLength)) m_bSynced = 1;
  }

  // B: complete the group held from earlier buffers.
  if (m_nBufferFill != 0) {
    LONG lConsumed = 0;
    int nResult = SCAN_BAD;
    Extent group;
    while (m_nBufferFill < m_nBufferSize && lConsumed < lLength) {
      const LONG lChunk = std::min({HOLD_CHUNK, m_nBufferSize - m_nBufferFill, lLength - lConsumed});
      std::memcpy(m_pBuffer + m_nBufferFill, pData + lConsumed, size_t(lChunk));
      m_nBufferFill += lChunk;
      lConsumed += lChunk;
      if (m_nBufferFill >= 4 && LoadLE32(m_pBuffer) != GROUP_START_CODE)
        OutputDebugStringA("Splitter : mis start+code");
      nResult = ScanGroup(m_pBuffer, m_pBuffer + m_nBufferFill, &group);
      if (nResult != SCAN_INCOMPLETE) break;
    }
    if (nResult == SCAN_COMPLETE) {
      // Bytes copied past the group's end are this buffer's: go on there.
      pCursor = pData + lConsumed - (m_nBufferFill - LONG(group.Length()));
      m_nBufferFill = 0;
      OfferGroup(group);
    } else if (nResult == SCAN_INCOMPLETE) {
      if (m_nBufferFill == m_nBufferSize) {
        OutputDebugStringA("Splitter : \xC1\xD9\xCA\xB1\xBB\xBA\xB3\xE5\xC2\xFA");
        m_nBufferFill = 0;
        m_bCheckType = TRUE;
      }
      return;
    } else {
      OutputDebugStringA("Splitter : hhhhhhhhhhhhhhhhhh");
      m_bCheckType = TRUE;
      m_nBufferFill = 0;
      return;
    }
  }

  // C: the groups of this buffer.
  while (pCursor < pEnd) {
    if (!FindStartCode(&pCursor, LONG(pEnd - pCursor))) {
      HoldStartTail(pCursor, pEnd);
      return;
    }
    Extent group;
    const int nResult = ScanGroup(pCursor, pEnd, &group);
    if (nResult == SCAN_COMPLETE) {
      pCursor = group.end;
      OfferGroup(group);
    } else if (nResult == SCAN_INCOMPLETE) {
      const LONG lTail = LONG(pEnd - pCursor);
      if (lTail > m_nBufferSize - m_nBufferFill) {
        OutputDebugStringA("Splitter : Buf is over!");
        m_nBufferFill = 0;
        m_bCheckType = TRUE;
        return;
      }
      std::memcpy(m_pBuffer, pCursor, size_t(lTail));
      m_nBufferFill = lTail;
      return;
    } else {
      m_bCheckType = TRUE;
      OutputDebugStringA("Splitter : process fails!");
      PauseThread(BAD_GROUP_PAUSE_MS);
      return;
    }
  }
}
