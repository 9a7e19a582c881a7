// The live (net play) source's view of a recorded stream. Every reader
// buffer is 16384 bytes: stream bytes fill the first 16380 and the 32-bit
// little-endian word at byte 16380 is the fill level. The first buffer's
// word is 3, which tells the splitter it is fed by a live source; later
// ones carry the scripted level. The last buffer, holding n < 16380 stream
// bytes, is n + 4 bytes long: the data, then the level word.
//
// Reader positions are in these buffer units: reader byte b * 16384 + k
// (k < 16380) is stream byte b * 16380 + k, and the reader's length is
// what the whole stream takes in buffers.
#pragma once

#include <functional>
#include <string>

#include "io/asyncio.h"

constexpr LONG LIVE_BUFFER_SIZE = 16384;
constexpr LONG LIVE_PAYLOAD_SIZE = 16380;
constexpr DWORD LIVE_FIRST_LEVEL = 3;

// Fill level carried by buffer `index` of `count` (index >= 1; buffer 0
// always carries LIVE_FIRST_LEVEL).
using LiveLevelFn = std::function<DWORD(LONGLONG index, LONGLONG count)>;

// Parses a level script:
//   "const:V"       every buffer carries V;
//   "rise:A:B"      from A at buffer 1 to B at the last one, linearly;
//   "fall:A:B"      the same, named for A > B;
// On failure returns false and says why in *pReason.
bool ParseLiveLevelScript(const std::string &script, LiveLevelFn *pFn, std::string *pReason);

class CLiveLayout : public CAsyncIo::CReadTarget {
 public:
  CLiveLayout(CAsyncIo::CReadTarget *pStream, LiveLevelFn fnLevel);

  static LONGLONG ReaderLength(LONGLONG llStreamLength);
  LONGLONG BufferCount() const { return m_llBuffers; }
  // Stream bytes held by reader bytes [0, llReaderPos).
  LONGLONG StreamPosition(LONGLONG llReaderPos) const;
  DWORD LevelOf(LONGLONG llBuffer) const;

  HRESULT ReadAt(LONGLONG llPos, LONG cb, BYTE *p, LONG *pcbRead) override;
  LONGLONG TotalLength() const override { return m_llReaderLength; }

 private:
  CAsyncIo::CReadTarget *m_pStream;
  LiveLevelFn m_fnLevel;
  LONGLONG m_llStreamLength;
  LONGLONG m_llBuffers;
  LONGLONG m_llReaderLength;
};
