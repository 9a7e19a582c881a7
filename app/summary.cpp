/*
 * Turns the counts and times of a run into text for the user. FormatSummary walks the
 * SessionResult once and appends labelled lines in a fixed order; the optional ones appear only
 * when a flag or count gives them something to tell. Count and FormatDuration, with
 * FormatTimeValue for stream times, supply the pieces.
 */
#include "app/summary.h"

#include <csignal>
#include <cstdio>
#include <cstring>

#include "app/time_value.h"

namespace urvo::app {

std::string Count(uint64_t n, const std::string &one, const std::string &many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string FormatDuration(double seconds) {
  if (seconds < 0) seconds = 0;
  // Rounding to tenths before splitting lets the carry run through: 59.96 becomes 600 tenths and
  // prints 1:00.0, not 0:60.0. Minutes are not folded into hours, so 3661.5 prints 61:01.5.
  const long long tenths = (long long)(seconds * 10 + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld.%lld", tenths / 600, (tenths / 10) % 60, tenths % 10);
  return text;
}

std::string FormatProgress(double fraction, uint64_t pictures, double wall, double stream) {
  char text[128];
  // Both rates read 0 while no wall time has passed, which avoids a division by zero. 125 pictures
  // covering 5 stream seconds in half a second give 250 fps and 10.0x.
  const double fps = wall > 0 ? double(pictures) / wall : 0;
  const double speed = wall > 0 ? stream / wall : 0;
  std::snprintf(text, sizeof text, "%5.1f%%  %llu pictures  %.0f fps  %.1fx", fraction * 100,
                (unsigned long long)pictures, fps, speed);
  return text;
}

std::string FormatSummary(const SessionResult &s) {
  std::string out = "played " + s.recording + (s.net ? " (net play)" : "");
  const RunPlan &p = s.plan;
  if (s.seek_percent >= 0) {
    char percent[32];
    std::snprintf(percent, sizeof percent, "%g%%", s.seek_percent);
    out += std::string(" from ") + percent;
    if (s.planned) out += " (" + FormatTimeValue(p.first_time) + ", picture " + std::to_string(p.window.first) + ")";
  } else if (s.planned && p.window.first > 0) {
    out += " from " + FormatTimeValue(p.first_time) + " (picture " + std::to_string(p.window.first) + ")";
  }
  out += "\n";
  if (s.planned && (p.start_picture > 0 || p.window.first > p.start_picture)) {
    // The comparison keeps the difference from going below zero. With the key group at picture 240
    // and picture 250 asked for, before is 10.
    const uint64_t before = p.window.first > p.start_picture ? p.window.first - p.start_picture : 0;
    out += "  start:    the key group at " + FormatTimeValue(p.start_time) + " (picture " +
           std::to_string(p.start_picture) + ")";
    if (s.container && before)
      out += "; the copy starts there, " + Count(before, "picture", "pictures") + " before the asked one";
    else if (before)
      out += "; " + Count(before, "picture", "pictures") + " before the asked one decoded and left out";
    out += "\n";
  }
  if (s.planned && p.trimmed) {
    out += "  covered:  ";
    if (s.covered_pictures == 0) {
      out += "no picture\n";
    } else {
      // The last picture is inclusive: 100 pictures from 250 end at 349. The empty case must be
      // taken first, since its last would fall before its first.
      const uint64_t last = s.covered_first + s.covered_pictures - 1;
      out += "pictures " + std::to_string(s.covered_first) + " to " + std::to_string(last) + ", " +
             FormatTimeValue(s.covered_from) + " to " + FormatTimeValue(s.covered_to) + "\n";
    }
  }
  if (!s.format.empty())
    out += "  video:    " + s.format + " " + std::to_string(s.width) + "x" + std::to_string(s.height) + "\n";
  out += "  pictures: " + std::to_string(s.pictures);
  if (s.untimed_pictures) out += " (" + std::to_string(s.untimed_pictures) + " without times)";
  out += "\n";
  out += "  audio:    " + Count(s.audio_blocks, "block", "blocks");
  if (s.filler_blocks) out += " (and " + Count(s.filler_blocks, "filler block", "filler blocks") + " of the splitter's)";
  out += "\n";
  out += "  duration: " + FormatDuration(s.duration_seconds) + " (played in " + FormatDuration(s.wall_seconds) +
         (s.paced ? ", paced" : ", unpaced") + ")\n";
  if (s.segments > 1)
    out += "  graphs:   " + std::to_string(s.graphs) + " at once over " + std::to_string(s.segments) +
           " segments cut at key groups\n";
  if (s.have_splitter_counts) {
    const DemuxStatistics &d = s.splitter;
    out += "  damage:   " + Count(d.cBadGroups, "bad group", "bad groups") + " skipped";
    // Any one of these four counts opens the bracket, so overflows are told even without a bad
    // group. Groups held back do not open it by themselves.
    if (d.cBadGroups || d.cOverflows || d.cGroupsLost || d.cbSkipped) {
      out += " (" + Count(d.cbSkipped, "byte", "bytes") + " passed over, " + Count(d.cOverflows, "overflow", "overflows") +
             ", " + Count(d.cGroupsLost, "intact group", "intact groups") + " lost";
      if (d.cGroupsHeldBack) out += ", " + std::to_string(d.cGroupsHeldBack) + " held back until a key group";
      out += ")";
    }
    out += "\n";
  }
  // A decoder that reports only decoded groups gets no line; it takes a failed group, an undecoded
  // picture or a caught fault.
  if (s.have_decoder_counts && (s.groups_failed || s.pictures_undecoded || s.faults_caught)) {
    out += "  decoding: " + Count(uint64_t(s.groups_failed), "group", "groups") + " the engine failed, " +
           Count(uint64_t(s.groups_decoded), "group", "groups") + " decoded; " +
           Count(uint64_t(s.pictures_undecoded), "picture", "pictures") + " delivered undecoded (black or repeated)";
    if (s.faults_caught) out += ", " + Count(uint64_t(s.faults_caught), "fault", "faults") + " caught";
    out += "\n";
  }
  if (s.ended_early) {
    out += "  ended:    once every output had its pictures";
    // The splitter's count can differ from the pictures line above, which counts what reached the
    // outputs.
    if (s.have_splitter_counts) out += " (the splitter had delivered " + Count(s.splitter.cPictures, "picture", "pictures") + ")";
    out += "\n";
  }
  if (s.cancelled_by >= 0) {
    // Zero is a cancel without a signal and reads "on request", as does any signal other than
    // these two; -1, no cancel, never gets here.
    const char *name = s.cancelled_by == SIGINT ? "SIGINT" : s.cancelled_by == SIGTERM ? "SIGTERM" : nullptr;
    out += "  stopped:  " + std::string(name ? "by " + std::string(name) : "on request") + " after " +
           Count(s.pictures, "picture", "pictures") + "; the outputs hold what was delivered\n";
  }
  for (const std::string &n : s.notes) out += "  not done: " + n + "\n";
  // An entry starting with two spaces continues the one before it: ten spaces plus its own two
  // match the twelve characters of the "wrote" label, so the texts line up.
  for (const std::string &o : s.outputs) out += (o.starts_with("  ") ? "          " : "  wrote     ") + o + "\n";
  return out;
}

}  // namespace urvo::app
