// The splitter's complaints, sorted. The player counts them from the live
// graph and the probe from its own run of the demultiplexer, so both
// share one reading of the lines.
#pragma once

#include <string_view>

namespace urvo::tools {

enum class DamageLine {
  kNone,         // not about damage
  kBadHeader,    // a group header failed its check (says why; a drop follows)
  kBadPacket,    // a packet header failed its check (says why; a drop follows)
  kBadGroup,     // a group in a buffer, or a held one, was thrown away
  kOverflow,     // held data outgrew the holding buffer and was thrown away
  kLostTail,     // a buffer ended in bytes that cannot begin a start code
};

DamageLine ClassifyDamageLine(std::string_view line);

// Each bad group ends in exactly one of the drop lines; the header and
// packet lines before it only say why.
class DamageCounter {
 public:
  void Take(std::string_view line);

  int bad_groups() const { return bad_groups_; }  // groups or held data thrown away
  int bad_headers() const { return bad_headers_; }
  int bad_packets() const { return bad_packets_; }
  int overflows() const { return overflows_; }
  int lost_tails() const { return lost_tails_; }  // buffer ends with no start code

 private:
  int bad_groups_ = 0, bad_headers_ = 0, bad_packets_ = 0, overflows_ = 0, lost_tails_ = 0;
};

}  // namespace urvo::tools
