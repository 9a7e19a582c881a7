// What the plugin reads from the front of a recording before any group is
// demultiplexed: whether the bytes are a recording at all and why a header
// is refused (demux/header_check.h, as urvo-play and urvo-probe judge it),
// and the picture geometry each output states.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "demux/header_check.h"
#include "demux/records.h"

// The pictures as the stream carries them (what an elementary decoder
// gives) and as the project's decoder delivers them (fields line-doubled).
struct PictureGeometry {
  LONG lCodedWidth = 0;
  LONG lCodedHeight = 0;
  // Pixel aspect ratio of the coded pictures: 1/2 for fields, so a player
  // shows them at the picture's real height.
  int nParN = 1;
  int nParD = 1;
  LONG lDecodedWidth = 0;
  LONG lDecodedHeight = 0;
  bool bFieldMode = false;
};

PictureGeometry DerivePictureGeometry(const StreamFileHeader &header);

// Field mode, as the decoder decides it from the header.
bool IsFieldRecording(const StreamFileHeader &header);
