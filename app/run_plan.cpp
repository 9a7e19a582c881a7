/*
 * Works out from the group list which pictures a run's outputs take and at which key group
 * delivery has to begin. PlanRun settles the window's first picture, then its end, then the
 * earliest picture needed and last the key group that covers it, each step using the results
 * before it. The helpers convert between times and picture numbers; they rely on groups in stream
 * order whose first_picture counts up without gaps.
 */
#include "app/run_plan.h"

#include <algorithm>
#include <cstdio>

#include "app/time_value.h"
#include "tools/common/files.h"

namespace urvo::app {

using urvo::tools::ToolError;

namespace {

uint64_t TotalPictures(const std::vector<PlanGroup> &groups) {
  return groups.empty() ? 0 : groups.back().first_picture + uint64_t(groups.back().pictures);
}

// The group holding picture n; groups.end() past the last.
std::vector<PlanGroup>::const_iterator GroupOf(const std::vector<PlanGroup> &groups, uint64_t n) {
  // A group without pictures shares first_picture with the next one, and taking the last group
  // that starts at or before n steps over it: with groups starting at 0, 10 (empty) and 10,
  // picture 10 is found in the third.
  auto it = std::upper_bound(groups.begin(), groups.end(), n,
                             [](uint64_t v, const PlanGroup &g) { return v < g.first_picture; });
  if (it == groups.begin()) return groups.end();
  --it;
  return n < it->first_picture + uint64_t(it->pictures) ? it : groups.end();
}

// The first picture whose time is at or after t less half its duration;
// the recording's picture count when none is.
uint64_t FirstAtOrAfter(const std::vector<PlanGroup> &groups, int64_t t) {
  for (const PlanGroup &g : groups) {
    if (g.pictures <= 0) continue;
    // With time 0, duration 400,000 and t 10,000,000, half is 200,000 and k becomes (9,800,000 +
    // 399,999) / 400,000 = 25, the picture at exactly t. The check on `last` keeps k inside the
    // group.
    const int64_t half = g.picture_duration / 2;
    const int64_t last = g.time + int64_t(g.pictures - 1) * g.picture_duration;
    if (last < t - half) continue;
    // Also keeps a duration of zero from reaching the division below.
    if (g.time >= t - half || g.picture_duration <= 0) return g.first_picture;
    // (t - half - time) / duration pictures lie before it, rounded up.
    const int64_t k = (t - half - g.time + g.picture_duration - 1) / g.picture_duration;
    return g.first_picture + uint64_t(k);
  }
  return TotalPictures(groups);
}

}  // namespace

int64_t PictureTime(const std::vector<PlanGroup> &groups, uint64_t picture) {
  const auto it = GroupOf(groups, picture);
  if (it == groups.end()) {
    // Past the last picture the answer is the time at which the last group ends.
    if (groups.empty()) return 0;
    const PlanGroup &g = groups.back();
    return g.time + int64_t(g.pictures) * g.picture_duration;
  }
  return it->time + int64_t(picture - it->first_picture) * it->picture_duration;
}

RunPlan PlanRun(const std::string &recording, const std::vector<PlanGroup> &groups, int64_t stream_bytes,
                const TrimRequest &trim, const std::vector<uint64_t> &picks, bool window_wanted) {
  RunPlan plan;
  plan.pictures = TotalPictures(groups);
  auto past_end = [&](const std::string &asked) {
    std::string said = recording + ": " + asked + " is past the end of the recording";
    if (plan.pictures > 0)
      said += " (its last picture, " + std::to_string(plan.pictures - 1) + ", starts at " +
              FormatTimeValue(PictureTime(groups, plan.pictures - 1)) + ")";
    else
      said += " (it has no pictures)";
    return ToolError(said);
  };
  // A start time wins over a percentage when both are given.
  if (trim.start) {
    plan.window.first = FirstAtOrAfter(groups, *trim.start);
    if (plan.window.first >= plan.pictures) throw past_end("the start " + FormatTimeValue(*trim.start));
    plan.asked_time = *trim.start;
  } else if (trim.seek_percent) {
    const auto at = int64_t(double(stream_bytes) * *trim.seek_percent / 100.0);
    // The search goes forward from the byte: 50 percent of 1,000,000 bytes takes the first key
    // group with pictures at offset 500,000 or later.
    const auto it = std::find_if(groups.begin(), groups.end(),
                                 [&](const PlanGroup &g) { return g.key && g.offset >= at && g.pictures > 0; });
    if (it == groups.end()) {
      char percent[32];
      std::snprintf(percent, sizeof percent, "%g%%", *trim.seek_percent);
      throw past_end(std::string("the start at ") + percent + " of the stream (no key group from there on)");
    }
    plan.window.first = it->first_picture;
    plan.asked_time = it->time;
  }
  // Counted from the time asked for, not from the first picture's own time, so both ends of the
  // window are rounded by the same rule.
  if (trim.duration) plan.window.end = FirstAtOrAfter(groups, plan.asked_time + *trim.duration);
  if (trim.frames) {
    const uint64_t end = plan.window.first + *trim.frames;
    plan.window.end = plan.window.end ? std::min(*plan.window.end, end) : end;
  }
  // The window keeps at least one picture, even for zero frames or a duration shorter than a
  // picture.
  if (plan.window.end && *plan.window.end <= plan.window.first) plan.window.end = plan.window.first + 1;
  plan.trimmed = plan.window.first > 0 || (plan.window.end && *plan.window.end < plan.pictures);
  plan.first_time = PictureTime(groups, plan.window.first);

  // When only single pictures are wanted, the window's start must not pull the run back to an
  // earlier key group.
  uint64_t earliest = window_wanted || picks.empty() ? plan.window.first : picks.front();
  for (uint64_t p : picks) earliest = std::min(earliest, p);
  // The last key group at or before it; the first group of all starts
  // the run at byte 0, as a whole run starts.
  const PlanGroup *start = nullptr;
  // With key groups at pictures 0, 12, 24 and 36 and earliest 30, the run starts at 24.
  for (const PlanGroup &g : groups) {
    if (g.first_picture > earliest) break;
    if (g.key && g.pictures > 0) start = &g;
  }
  if (start && start != &groups.front()) {
    plan.start_byte = start->offset;
    plan.start_picture = start->first_picture;
    plan.start_time = start->time;
  }
  return plan;
}

}  // namespace urvo::app
