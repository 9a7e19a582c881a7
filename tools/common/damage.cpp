/*
 * Sorts the splitter's printed lines into kinds of damage by their exact wording, and keeps a
 * running count for each kind. Take passes each line through ClassifyDamageLine, so a change of
 * wording there changes the counts too.
 */
#include "tools/common/damage.h"

namespace urvo::tools {

DamageLine ClassifyDamageLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line == "Splitter : process fails!" || line == "Splitter : hhhhhhhhhhhhhhhhhh") return DamageLine::kBadGroup;
  if (line == "Splitter : 1") return DamageLine::kBadHeader;
  // Matched by prefix, since the text after the equals sign varies.
  if (line.starts_with("-----------Splitter : block_size = ")) return DamageLine::kBadPacket;
  // The second is the recorder's own wording (GBK) for a full holding buffer.
  if (line == "Splitter : Buf is over!" || line == "Splitter : \xC1\xD9\xCA\xB1\xBB\xBA\xB3\xE5\xC2\xFA")
    return DamageLine::kOverflow;
  if (line == " ..Process Fails !") return DamageLine::kLostTail;
  return DamageLine::kNone;
}

void DamageCounter::Take(std::string_view line) {
  switch (ClassifyDamageLine(line)) {
    case DamageLine::kBadGroup: ++bad_groups_; break;
    case DamageLine::kBadHeader: ++bad_headers_; break;
    case DamageLine::kBadPacket: ++bad_packets_; break;
    case DamageLine::kOverflow:
      ++overflows_;
      // Held data thrown away is a lost group as well, so bad_groups() already includes the
      // overflows and the two must not be added.
      ++bad_groups_;
      break;
    case DamageLine::kLostTail: ++lost_tails_; break;
    case DamageLine::kNone: break;
  }
}

}  // namespace urvo::tools
