// Where the buffer boundaries fall must not change what is delivered: a
// valid stream fed in pieces of any size gives the same groups, in the
// same order, as the whole stream in one buffer, with or without garbage
// between its groups.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "framework/debug.h"
#include "tests/demux/test_demux.h"

namespace {

struct Stream {
  StreamFileHeader header;
  Bytes bytes;
  std::vector<Bytes> groups;  // every group in the stream, in order
};

// Bytes between groups: anything but a start code, including the
// prefixes of one (01, 01 00, 01 00 00) that a buffer boundary may cut.
Bytes Garbage(std::mt19937 &rng) {
  static const BYTE alphabet[] = {0x00, 0x01, 0x02, 0xAB};
  Bytes g(rng() % 24);
  for (auto &b : g) b = alphabet[rng() % 4];
  for (size_t i = 0; i + 3 < g.size(); ++i)
    if (g[i] == 1 && g[i + 1] == 0 && g[i + 2] == 0 && g[i + 3] == 0) g[i + 3] = 0xAB;
  return g;
}

Stream Interleave(const StreamFileHeader &header, const std::vector<Bytes> &groups, bool garbage, uint32_t seed) {
  std::mt19937 rng(seed);
  Stream s{header, {}, groups};
  for (const Bytes &g : groups) {
    if (garbage) Append(s.bytes, Garbage(rng));
    Append(s.bytes, g);
  }
  if (garbage) Append(s.bytes, Garbage(rng));
  return s;
}

std::vector<Bytes> SyntheticGroups(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Bytes> groups;
  for (int n = 0; n < 40; ++n) {
    GroupSpec g;
    g.groupType = 4097 + rng() % 3;
    g.flag = BYTE(rng() % 2);
    g.frameRateCode = FRAME_RATE_BASE + 25;
    const int packets = int(rng() % 11);
    size_t total = 48;
    for (int p = 0; p < packets; ++p) {
      const unsigned r = rng() % 100;
      size_t size = r < 70 ? rng() % 2000 : r < 95 ? 2000 + rng() % 30000 : 30000 + rng() % 90000;
      if (total + 20 + size > 480000) break;
      total += 20 + size;
      const bool video = rng() % 2;
      g.packets.push_back(video ? Picture(size, rng(), WORD(4099 + rng() % 3))
                                : AudioBlock(size, rng(), WORD(4097 + rng() % 2)));
    }
    groups.push_back(BuildGroup(g));
  }
  return groups;
}

// Feeds the stream in pieces, each in a buffer of exactly its own size so
// that a sanitizer sees any read past a piece.
LONG heldAtEnd = 0;
std::vector<Bytes> Deliver(const Stream &s, const std::vector<size_t> &pieces) {
  TestDemux demux;
  demux.SetHeader(s.header);
  demux.UseFilePlay();
  demux.passGroups = false;
  size_t at = 0, i = 0;
  while (at < s.bytes.size()) {
    const size_t n = std::min(pieces[i++ % pieces.size()], s.bytes.size() - at);
    Bytes piece(s.bytes.begin() + at, s.bytes.begin() + at + n);
    demux.ProcessStream(piece.data(), LONG(n));
    at += n;
  }
  heldAtEnd = demux.m_nBufferFill;
  return demux.groups;
}

// What must come out: every group from the first that passes the rule.
std::vector<Bytes> Expected(const Stream &s) {
  TestDemux demux;
  demux.SetHeader(s.header);
  size_t first = 0;
  while (first < s.groups.size() && !demux.CheckFirstGroup(GroupHeader::Load(s.groups[first].data()))) ++first;
  return std::vector<Bytes>(s.groups.begin() + first, s.groups.end());
}

std::vector<std::vector<size_t>> PieceSizes() {
  std::vector<std::vector<size_t>> sizes = {{1}, {2}, {3}, {4}, {5}, {47}, {48}, {4093}, {16384}, {51201}};
  for (uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    std::vector<size_t> random;
    for (int i = 0; i < 64; ++i) random.push_back(1 + rng() % (seed == 3 ? 8 : 40000));
    sizes.push_back(random);
  }
  return sizes;
}

void CheckSplitInvariance(const Stream &s) {
  const std::vector<Bytes> expected = Expected(s);
  ASSERT_FALSE(expected.empty());
  const std::vector<Bytes> whole = Deliver(s, {s.bytes.size()});
  ASSERT_EQ(whole.size(), expected.size());
  EXPECT_TRUE(whole == expected);
  for (const auto &pieces : PieceSizes()) {
    const std::vector<Bytes> split = Deliver(s, pieces);
    EXPECT_EQ(split.size(), whole.size()) << "pieces of " << pieces[0];
    EXPECT_TRUE(split == whole) << "pieces of " << pieces[0];
    EXPECT_EQ(heldAtEnd, 0) << "pieces of " << pieces[0];
  }
}

TEST(SplitInvariance, SyntheticStream) {
  const StreamFileHeader header = MakeHeader(STREAM_BOTH);
  CheckSplitInvariance(Interleave(header, SyntheticGroups(7), false, 0));
}

TEST(SplitInvariance, SyntheticStreamWithGarbageBetweenGroups) {
  const StreamFileHeader header = MakeHeader(STREAM_BOTH);
  for (uint32_t seed : {11u, 12u}) CheckSplitInvariance(Interleave(header, SyntheticGroups(seed), true, seed));
}

// A cut right after each prefix of a start code that lies in garbage, and
// right inside each real start code.
TEST(SplitInvariance, CutsAtEveryStartCodePrefix) {
  const StreamFileHeader header = MakeHeader(STREAM_VIDEO);
  GroupSpec g;
  g.packets = {Picture(30, 1)};
  const Bytes group = BuildGroup(g);
  for (const Bytes &junk : {Bytes{1}, Bytes{1, 0}, Bytes{1, 0, 0}, Bytes{7, 1, 0, 0}}) {
    Stream s{header, {}, {group, group}};
    Append(s.bytes, group);
    Append(s.bytes, junk);
    Append(s.bytes, group);
    for (size_t cut = group.size(); cut <= group.size() + junk.size() + 4; ++cut) {
      const std::vector<Bytes> split = Deliver(s, {cut, s.bytes.size()});
      EXPECT_EQ(split.size(), 2u) << "cut " << cut << " junk " << junk.size();
    }
  }
}

std::vector<std::filesystem::path> Recordings() {
  std::vector<std::filesystem::path> files;
  for (const auto &entry : std::filesystem::directory_iterator(URVO_DATA_DIR))
    if (entry.path().extension() == ".urvo" && entry.path().stem().string().find("damaged") == std::string::npos)
      files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

Stream LoadRecording(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_GT(file.size(), StreamFileHeader::kSize);
  Stream s;
  s.header = StreamFileHeader::Load(file.data());
  s.bytes.assign(file.begin() + StreamFileHeader::kSize, file.end());
  // Walk the groups by their lengths alone, independently of the scanner.
  size_t at = 0;
  while (at + 48 <= s.bytes.size()) {
    size_t end = at + 48;
    for (DWORD p = 0; p < (LoadLE32(&s.bytes[at + 16]) & 0xFF); ++p) end += 20 + LoadLE32(&s.bytes[end + 16]);
    EXPECT_LE(end, s.bytes.size()) << path;
    if (end > s.bytes.size()) break;
    s.groups.emplace_back(s.bytes.begin() + at, s.bytes.begin() + end);
    at = end;
  }
  EXPECT_EQ(at, s.bytes.size()) << path;
  return s;
}

TEST(SplitInvariance, Recordings) {
  const auto files = Recordings();
  ASSERT_GE(files.size(), 5u);
  for (const auto &path : files) {
    SCOPED_TRACE(path.filename().string());
    const Stream s = LoadRecording(path);
    CheckSplitInvariance(s);
    CheckSplitInvariance(Interleave(s.header, s.groups, true, 5));
  }
}

// The damaged recording is the clean one with a group's packet type
// spoiled, garbage before a group and a truncated last group. Whatever the
// pieces, only groups of the clean recording come out, in order, starting
// with its first group, and the loss is reported.
TEST(Resynchronisation, DamagedRecording) {
  const Stream clean = LoadRecording(std::filesystem::path(URVO_DATA_DIR) / "h264_704x576.urvo");
  std::ifstream in(std::filesystem::path(URVO_DATA_DIR) / "h264_704x576_damaged.urvo", std::ios::binary);
  const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(file.size(), 40u);
  Stream damaged{StreamFileHeader::Load(file.data()), Bytes(file.begin() + 40, file.end()), {}};
  for (const auto &pieces : PieceSizes()) {
    CDebugCapture debug;
    const std::vector<Bytes> out = Deliver(damaged, pieces);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], clean.groups[0]);
    size_t next = 0;
    for (const Bytes &g : out) {
      while (next < clean.groups.size() && clean.groups[next] != g) ++next;
      ASSERT_LT(next, clean.groups.size()) << "a group that is not in the clean recording, pieces of " << pieces[0];
      ++next;
    }
    EXPECT_LT(out.size(), clean.groups.size());
    EXPECT_GE(debug.Count("Splitter : process fails!") + debug.Count("Splitter : hhhhhhhhhhhhhhhhhh"), 1u)
        << "pieces of " << pieces[0];
  }
}

}  // namespace
