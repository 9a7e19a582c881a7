/*
 * Loads a recorded fixture and walks the groups behind its stream header, splitting their picture
 * counts into those before delivery may start and those from there on. Tests use the result both
 * as an expected count and as an offset into the reference pictures.
 */
#include "tests/decoder/fixture_counts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "demux/format.h"

namespace deckit {

Bytes ReadFixture(const char *name) {
  std::ifstream file(std::string(URVO_DATA_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(file.good()) << name;
  return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

DeliveredRange DeliveredPictures(const Bytes &recording) {
  DeliveredRange range;
  if (recording.size() < StreamFileHeader::kSize) {
    ADD_FAILURE() << "shorter than a stream header";
    return range;
  }
  const StreamFileHeader header = StreamFileHeader::Load(recording.data());
  const BYTE *p = recording.data() + StreamFileHeader::kSize;
  const BYTE *end = recording.data() + recording.size();
  bool started = false;
  while (p < end) {
    const GroupParse parse = ParseGroup(p, end);
    if (parse.nResult != PARSE_COMPLETE) {
      ADD_FAILURE() << "not an intact recording: no whole group at byte " << (p - recording.data());
      return range;
    }
    const GroupHeader group = GroupHeader::Load(parse.group.head);
    const size_t pictures = size_t(CountPackets(parse.group).nPictures);
    // Once set it stays set, so the rule is asked only until one group passes. Groups of 2, 3 and
    // 4 pictures with the second passing give first 2, count 7, groups 2.
    if (!started) started = PassesFirstGroupRule(header.wStreamType, group.bGroupFlag, group.dwGroupType);
    if (started) {
      range.count += pictures;
      ++range.groups;
    } else
      range.first += pictures;
    p = parse.group.end;
  }
  return range;
}

}  // namespace deckit
