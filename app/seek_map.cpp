/*
 * Builds a table of landing times, one slot for each percent from 0 to 100, and answers lookups in
 * it. Read scans the file, then either hands its groups to FromGroups or spreads an estimated
 * duration evenly. A slot left at -1 means no landing, and both lookups pass over it.
 */
#include "app/seek_map.h"

#include <cmath>
#include <filesystem>
#include <fstream>

#include "tools/common/scan.h"

namespace urvo::app {

// Percents and groups are walked together in one pass, so groups must come in stream order. With
// key groups at 0 and 400 of 1000 bytes, 25 pictures each at 25 fps, percent 0 lands at 0 s, 1 to
// 40 at 1 s, and 41 up nowhere.
SeekMap SeekMap::FromGroups(const std::vector<Group> &groups, uint64_t stream_bytes, int fps) {
  SeekMap map;
  map.exact_ = true;
  if (fps <= 0) fps = 25;
  std::vector<double> start(groups.size());
  int64_t pictures = 0;
  for (size_t i = 0; i < groups.size(); ++i) {
    start[i] = double(pictures) / fps;
    pictures += groups[i].pictures;
  }
  map.duration_ = double(pictures) / fps;
  size_t g = 0;
  for (int percent = 0; percent <= 100; ++percent) {
    // The 128-bit product cannot overflow, however large the stream.
    uint64_t byte = uint64_t(__int128(stream_bytes) * percent / 100);
    byte -= byte % 4;
    while (g < groups.size() && (groups[g].stream_offset < byte || !groups[g].key)) ++g;
    // Later percents start later: the search goes on from here.
    if (g < groups.size()) map.landing_[size_t(percent)] = start[g];
  }
  return map;
}

SeekMap SeekMap::Read(const std::string &path, const StreamFileHeader &header) {
  std::error_code ec;
  const uint64_t bytes = std::filesystem::file_size(path, ec);
  if (ec || bytes <= StreamFileHeader::kSize) return SeekMap{};
  const bool whole = bytes <= kMappedBytes;
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> head(whole ? size_t(bytes) : size_t(1) << 20);
  in.read(reinterpret_cast<char *>(head.data()), std::streamsize(head.size()));
  head.resize(size_t(in.gcount()));
  const auto scan = urvo::tools::ScanRecording(head, header, false);
  const int fps = scan.frames_per_second > 0 ? scan.frames_per_second : 25;
  const uint64_t stream_bytes = bytes - StreamFileHeader::kSize;
  if (whole) {
    std::vector<Group> groups;
    for (const auto &g : scan.groups)
      groups.push_back({uint64_t(g.offset) - StreamFileHeader::kSize, g.pictures, g.key});
    return FromGroups(groups, stream_bytes, fps);
  }
  // Estimated: the bytes a second of the first megabyte, over the file.
  SeekMap map;
  const uint64_t walked = scan.groups.empty() ? 0 : scan.groups.back().offset + scan.groups.back().length;
  // Both checks keep the rate below positive, so the duration never divides by zero.
  if (scan.pictures <= 0 || walked <= StreamFileHeader::kSize) return map;
  const double per_second = double(walked - StreamFileHeader::kSize) / (double(scan.pictures) / fps);
  map.duration_ = double(stream_bytes) / per_second;
  // Percent 100 stays at -1, as no stream is left from there.
  for (int percent = 0; percent < 100; ++percent) map.landing_[size_t(percent)] = map.duration_ * percent / 100;
  return map;
}

std::optional<double> SeekMap::Landing(int percent) const {
  if (percent < 0 || percent > 100 || landing_[size_t(percent)] < 0) return std::nullopt;
  return landing_[size_t(percent)];
}

std::optional<SeekLanding> SeekMap::Nearest(double target, double from, int direction) const {
  std::optional<SeekLanding> best, moved;
  constexpr double kSame = 1e-3;
  for (int p = 0; p <= 100; ++p) {
    const double at = landing_[size_t(p)];
    if (at < 0) continue;
    // The strict comparison keeps the lowest percent when several land on the same group.
    if (!best || std::abs(at - target) < std::abs(best->seconds - target)) best = SeekLanding{p, at};
    // The nearest landing that moves the way asked, for when the nearest
    // of all would not move.
    const bool moves = direction > 0 ? at > from + kSame : direction < 0 ? at < from - kSame : true;
    if (moves && (!moved || std::abs(at - target) < std::abs(moved->seconds - target))) moved = SeekLanding{p, at};
  }
  if (!best) return std::nullopt;
  const bool best_moves = direction > 0 ? best->seconds > from + kSame : direction < 0 ? best->seconds < from - kSame : true;
  // With landings at 8, 10 and 12, target and from both 10 and direction 1, best is 10 but 12 is
  // returned. When nothing moves that way, best still stands.
  if (!best_moves && moved) return moved;
  return best;
}

}  // namespace urvo::app
