/*
 * Turns the player's figures into text and returns it as strings, printing nothing itself.
 * FormatSummary uses FormatDuration both for the stream's length and for the time it took to play.
 */
#include "tools/play/report.h"

#include <cstdio>

namespace urvo::play {

// Rounds to whole tenths before splitting, so a carry reaches the minutes: 59.96 becomes 600
// tenths and reads 1:00.0, not 0:60.0. Minutes are not folded into hours, so 3600 seconds reads
// 60:00.0.
std::string FormatDuration(double seconds) {
  if (seconds < 0) seconds = 0;
  const long long tenths = (long long)(seconds * 10 + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld.%lld", tenths / 600, (tenths / 10) % 60, tenths % 10);
  return text;
}

std::string FormatProgress(double fraction, uint64_t pictures, double wall, double stream) {
  char text[128];
  // With no wall time elapsed, both rates read 0 instead of dividing by zero.
  const double fps = wall > 0 ? double(pictures) / wall : 0;
  const double speed = wall > 0 ? stream / wall : 0;
  std::snprintf(text, sizeof text, "%5.1f%%  %llu pictures  %.0f fps  %.1fx", fraction * 100,
                (unsigned long long)pictures, fps, speed);
  return text;
}

std::string FormatSummary(const Summary &s) {
  std::string out = "played " + s.recording + (s.net ? " (net play)" : "");
  if (s.seek_percent >= 0) out += " from " + std::to_string(s.seek_percent) + "%";
  out += "\n";
  if (!s.format.empty())
    out += "  video:    " + s.format + " " + std::to_string(s.width) + "x" + std::to_string(s.height) + "\n";
  out += "  pictures: " + std::to_string(s.pictures) + "\n";
  out += "  audio:    " + std::to_string(s.audio_blocks) + " blocks\n";
  // Sample times count 100 ns units, so 1e7 make a second. A first_time still at -1 gives a
  // duration of 0.
  const double duration = s.first_time >= 0 ? double(s.last_time - s.first_time) / 1e7 : 0;
  out += "  duration: " + FormatDuration(duration) + " (played in " + FormatDuration(s.wall_seconds) + ")\n";
  const DamageCounter &d = s.damage;
  out += "  damage:   " + std::to_string(d.bad_groups()) + " bad group" + (d.bad_groups() == 1 ? "" : "s") + " skipped";
  // A lost tail alone also opens the bracket, so the line can read 0 bad groups and still give
  // details.
  if (d.bad_groups() || d.lost_tails()) {
    out += " (" + std::to_string(d.bad_headers()) + " bad header, " + std::to_string(d.bad_packets()) +
           " bad packet, " + std::to_string(d.overflows()) + " overflow; " + std::to_string(d.lost_tails()) +
           " buffer tail without a start code)";
  }
  out += "\n";
  for (const std::string &o : s.outputs) out += "  wrote     " + o + "\n";
  return out;
}

}  // namespace urvo::play
