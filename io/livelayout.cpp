/*
 * Translates reader positions to stream positions and mixes the stream's bytes with level words
 * made on demand. ParseLiveLevelScript turns text into the function that LevelOf consults, and
 * ReadAt builds each word from LevelOf. The stream's length is taken once, in the constructor, and
 * the position arithmetic rests on it.
 */
#include "io/livelayout.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

static bool ParseLevel(const std::string &text, DWORD *pValue) {
  // Ten digits hold 4294967295, the largest level, and cannot overflow the 64-bit parse;
  // 9999999999 passes here and fails the range check below.
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (v > 0xFFFFFFFFull) return false;
  *pValue = DWORD(v);
  return true;
}

bool ParseLiveLevelScript(const std::string &script, LiveLevelFn *pFn, std::string *pReason) {
  auto fail = [&](const std::string &why) {
    if (pReason) *pReason = "level script \"" + script + "\": " + why;
    return false;
  };
  // There is at least one part, even for an empty script. "const:" yields an empty second part,
  // which ParseLevel rejects.
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    size_t colon = script.find(':', from);
    parts.push_back(script.substr(from, colon == std::string::npos ? std::string::npos : colon - from));
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  DWORD a = 0, b = 0;
  if (parts[0] == "const") {
    if (parts.size() != 2 || !ParseLevel(parts[1], &a)) return fail("expected const:LEVEL");
    *pFn = [a](LONGLONG, LONGLONG) { return a; };
    return true;
  }
  if (parts[0] == "rise" || parts[0] == "fall") {
    if (parts.size() != 3 || !ParseLevel(parts[1], &a) || !ParseLevel(parts[2], &b))
      return fail("expected " + parts[0] + ":FROM:TO");
    *pFn = [a, b](LONGLONG index, LONGLONG count) {
      // Buffer 1 carries FROM, the last buffer TO.
      const LONGLONG span = count - 2;
      // With two buffers or fewer there is no slope to divide by, so TO is used.
      if (span <= 0) return b;
      const LONGLONG step = std::clamp<LONGLONG>(index - 1, 0, span);
      // Signed 64-bit arithmetic lets the level fall as well: 100 to 0 over 12 buffers has a span
      // of 10, so buffer 6 is at step 5 and carries 50.
      return DWORD(LONGLONG(a) + (LONGLONG(b) - LONGLONG(a)) * step / span);
    };
    return true;
  }
  return fail("unknown kind (const, rise or fall)");
}

CLiveLayout::CLiveLayout(CAsyncIo::CReadTarget *pStream, LiveLevelFn fnLevel)
    : m_pStream(pStream), m_fnLevel(std::move(fnLevel)), m_llStreamLength(pStream->TotalLength()) {
  // Rounded up, so a stream of 16381 bytes takes two buffers.
  m_llBuffers = (m_llStreamLength + LIVE_PAYLOAD_SIZE - 1) / LIVE_PAYLOAD_SIZE;
  m_llReaderLength = ReaderLength(m_llStreamLength);
}

LONGLONG CLiveLayout::ReaderLength(LONGLONG llStreamLength) {
  if (llStreamLength <= 0) return 0;
  // Subtracting 1 keeps an exactly full buffer as the last one: 16380 bytes give 0 + 16380 + 4 =
  // 16384, and 16381 give 16384 + 1 + 4 = 16389.
  const LONGLONG full = (llStreamLength - 1) / LIVE_PAYLOAD_SIZE;  // buffers before the last
  const LONGLONG last = llStreamLength - full * LIVE_PAYLOAD_SIZE;  // 1 .. 16380
  return full * LIVE_BUFFER_SIZE + last + 4;
}

LONGLONG CLiveLayout::StreamPosition(LONGLONG llReaderPos) const {
  if (llReaderPos <= 0) return 0;
  const LONGLONG b = llReaderPos / LIVE_BUFFER_SIZE;
  // Positions inside a level word count as the end of that buffer's payload: reader position 16382
  // maps to stream position 16380.
  const LONGLONG k = std::min<LONGLONG>(llReaderPos % LIVE_BUFFER_SIZE, LIVE_PAYLOAD_SIZE);
  return std::min(m_llStreamLength, b * LIVE_PAYLOAD_SIZE + k);
}

DWORD CLiveLayout::LevelOf(LONGLONG llBuffer) const {
  if (llBuffer == 0) return LIVE_FIRST_LEVEL;
  return m_fnLevel ? m_fnLevel(llBuffer, m_llBuffers) : 0;
}

HRESULT CLiveLayout::ReadAt(LONGLONG llPos, LONG cb, BYTE *p, LONG *pcbRead) {
  *pcbRead = 0;
  LONG done = 0;
  while (done < cb) {
    // Each pass handles one stretch of payload or one level word. Ten bytes from reader position
    // 16378 are 2 stream bytes, the 4-byte word, then 4 bytes from stream position 16380.
    const LONGLONG r = llPos + done;
    if (r >= m_llReaderLength) break;
    const LONGLONG b = r / LIVE_BUFFER_SIZE;
    const LONG k = LONG(r % LIVE_BUFFER_SIZE);
    const LONG payload = LONG(std::min<LONGLONG>(LIVE_PAYLOAD_SIZE, m_llStreamLength - b * LIVE_PAYLOAD_SIZE));
    if (k < payload) {
      const LONG n = std::min(cb - done, payload - k);
      LONG got = 0;
      HRESULT hr = m_pStream->ReadAt(b * LIVE_PAYLOAD_SIZE + k, n, p + done, &got);
      done += got;
      if (FAILED(hr)) {
        *pcbRead = done;
        return hr;
      }
      // The wrapped target came up short. Going on would put the level word where stream bytes
      // belong, so the read ends with what it has.
      if (got < n) break;
      continue;
    }
    // The level word sits right after the buffer's stream bytes.
    const DWORD level = LevelOf(b);
    const BYTE word[4] = {BYTE(level), BYTE(level >> 8), BYTE(level >> 16), BYTE(level >> 24)};
    const LONG offset = k - payload;
    if (offset >= 4) break;
    const LONG n = std::min(cb - done, 4 - offset);
    std::copy(word + offset, word + offset + n, p + done);
    done += n;
  }
  *pcbRead = done;
  return S_OK;
}
