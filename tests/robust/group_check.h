// An independent check of what the demultiplexer delivers. It reads each
// group itself (not through the demultiplexer's own parser), works out
// the samples the group must give, and compares every delivered sample
// with them: sample headers, lengths, payloads, picture numbers 1..count,
// audio length 16 + block, and clocks that only move forward between
// resets. Shared by the fuzz targets and the robustness tests, so it
// reports through a callback instead of a test framework.
#pragma once

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "demux/records.h"
#include "framework/interfaces.h"

namespace robust {

struct Packet {
  WORD type;
  const BYTE *head;
  DWORD block;
};

// Walks a group that the demultiplexer called complete. Returns false
// when the group is not what a complete group must be.
inline bool ReadGroup(const BYTE *head, const BYTE *end, std::vector<Packet> *video, std::vector<Packet> *audio) {
  video->clear();
  audio->clear();
  if (end - head < 48 || LoadLE32(head) != 1) return false;
  const DWORD count = LoadLE32(head + 16) & 0xFF;
  if (count > 10) return false;
  const BYTE *p = head + 48;
  for (DWORD i = 0; i < count; ++i) {
    if (end - p < 20) return false;
    const WORD type = LoadLE16(p);
    const DWORD block = LoadLE32(p + 16);
    if (block >= 200000 || DWORD(end - p - 20) < block) return false;
    if (type >= 4099 && type <= 4101)
      video->push_back({type, p, block});
    else if (type == 4097 || type == 4098)
      audio->push_back({type, p, block});
    else
      return false;
    p += 20 + block;
  }
  return p == end;
}

class GroupChecker {
 public:
  using Report = std::function<void(const std::string &)>;
  explicit GroupChecker(Report report) : m_report(std::move(report)) {}

  // Called with each group as DeliverGroup receives it; the group's
  // bytes must stay valid until the next call.
  void BeginGroup(const BYTE *head, const BYTE *end, bool cheatDue) {
    m_head = head;
    m_cheatDue = cheatDue;
    m_nextAudio = 0;
    m_nextPicture = 1;
    if (!ReadGroup(head, end, &m_video, &m_audio)) Fail("a group handed on is not a complete, valid group");
    ++m_groups;
  }

  void Reset() {
    m_head = nullptr;
    m_lastStop[0] = m_lastStop[1] = 0;
  }

  void OnSample(int output, const BYTE *data, LONG length, bool timed, REFERENCE_TIME start, REFERENCE_TIME stop,
                bool sync, bool preroll, bool discontinuity) {
    ++m_samples;
    if (!m_head) return Fail("a sample outside any group");
    if (!sync || preroll || discontinuity) Fail("sample flags are not sync / no preroll / no discontinuity");
    if (output == 1)
      CheckAudio(data, length, timed, start, stop);
    else
      CheckVideo(data, length, timed, start, stop);
  }

  long Groups() const { return m_groups; }
  long Samples() const { return m_samples; }
  long Faults() const { return m_faults; }

 private:
  void Fail(const std::string &what) {
    ++m_faults;
    m_report(what);
  }

  void CheckClock(int output, bool timed, REFERENCE_TIME start, REFERENCE_TIME stop, bool cheat) {
    if (!timed) return;
    // The audio clock jumps ahead after the cheat block; otherwise each
    // sample starts where the last one stopped.
    if (start < m_lastStop[output]) Fail("output " + std::to_string(output) + " clock went backwards");
    if (output == 1 && !cheat && start != m_lastStop[output] && m_lastStop[output] != 0 && !m_afterCheat)
      Fail("audio sample does not start where the last stopped");
    if (stop < start) {
      // The video correction of -10 ms on a picture shorter than 10 ms
      // would make a sample end before it starts.
      Fail("output " + std::to_string(output) + " sample stops before it starts");
    }
    m_lastStop[output] = stop;
  }

  void CheckAudio(const BYTE *data, LONG length, bool timed, REFERENCE_TIME start, REFERENCE_TIME stop) {
    if (!timed) Fail("audio sample without times");
    if (m_cheatDue && m_nextAudio == 0) {
      m_cheatDue = false;
      if (length < 16 || LoadLE32(data) != 4098) return Fail("cheat audio malformed");
      for (LONG i = 16; i < length; ++i)
        if (data[i] != 0x0F) return Fail("cheat audio is not all 0x0F");
      CheckClock(1, timed, start, stop, true);
      m_afterCheat = true;
      return;
    }
    if (size_t(m_nextAudio) >= m_audio.size()) return Fail("more audio samples than the group has audio blocks");
    const Packet &p = m_audio[size_t(m_nextAudio++)];
    if (length != LONG(16 + p.block)) Fail("audio sample length is not 16 + block");
    else if (LoadLE32(data) != p.type) Fail("audio sample type word differs from the packet type");
    else if (std::memcmp(data + 16, p.head + 20, p.block) != 0) Fail("audio payload differs from the packet");
    CheckClock(1, timed, start, stop, false);
    m_afterCheat = false;
  }

  void CheckVideo(const BYTE *data, LONG length, bool timed, REFERENCE_TIME start, REFERENCE_TIME stop) {
    if (m_cheatDue) m_cheatDue = false;  // an absent cheat block is allowed (refused buffer)
    LONG want = 32;
    for (const Packet &p : m_video) want += LONG(20 + p.block);
    if (length != want) return Fail("video sample length is not 32 + the group's video packets");
    const DWORD number = LoadLE32(data + 4);
    if (LoadLE32(data) != m_video.size()) Fail("picture count differs from the group's video packets");
    if (number != DWORD(m_nextPicture)) Fail("picture numbers do not run 1..count");
    if (number > m_video.size()) Fail("picture number beyond the count");
    ++m_nextPicture;
    if (LoadLE32(data + 8) != LoadLE32(m_head + 24) || LoadLE32(data + 12) != LoadLE32(m_head + 32) ||
        LoadLE32(data + 16) != LoadLE32(m_head + 36) || LoadLE32(data + 20) != LoadLE32(m_head + 40) ||
        LoadLE32(data + 24) != LoadLE32(m_head + 28) - 4096 || LoadLE32(data + 28) != 1)
      Fail("video sample header differs from the group header");
    const BYTE *q = data + 32;
    for (const Packet &p : m_video) {
      if (std::memcmp(q, p.head, 20 + p.block) != 0) return Fail("video packets differ from the group's");
      q += 20 + p.block;
    }
    CheckClock(0, timed, start, stop, false);
  }

  Report m_report;
  const BYTE *m_head = nullptr;
  std::vector<Packet> m_video, m_audio;
  bool m_cheatDue = false;
  bool m_afterCheat = false;
  LONG m_nextAudio = 0;
  LONG m_nextPicture = 1;
  REFERENCE_TIME m_lastStop[2] = {0, 0};
  long m_groups = 0, m_samples = 0, m_faults = 0;
};

}  // namespace robust
