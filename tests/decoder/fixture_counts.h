// How many pictures the splitter delivers from a recorded fixture, worked
// out from the fixture's own groups, so that a test can ask for exactly
// that many.
#pragma once

#include "tests/decoder/decoder_kit.h"

namespace deckit {

// Which pictures of an intact recording the splitter delivers: those of
// every group from the first that delivery may start at. first is that
// group's first picture in the elementary stream, count all that follow,
// groups the groups they come in.
// Fails the calling test on a recording that is not intact.
struct DeliveredRange {
  size_t first = 0, count = 0;
  size_t groups = 0;  // the groups those pictures come in
};
DeliveredRange DeliveredPictures(const Bytes &recording);

Bytes ReadFixture(const char *name);

}  // namespace deckit
