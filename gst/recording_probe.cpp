/*
 * Derives the coded picture size and pixel shape from a stream header.
 */
#include "gst/recording_probe.h"

#include "demux/format.h"
#include "demux/header.h"

bool IsFieldRecording(const StreamFileHeader &h) { return IsFieldMode(h); }

PictureGeometry DerivePictureGeometry(const StreamFileHeader &h) {
  PictureGeometry g;
  g.bFieldMode = IsFieldMode(h);
  DeriveDecodedPictureSize(h, &g.lDecodedWidth, &g.lDecodedHeight);
  g.lCodedWidth = g.lDecodedWidth;
  // A field recording decoded to 704x576 carries 704x288 pictures, shown with 1:2 pixels.
  g.lCodedHeight = g.bFieldMode ? g.lDecodedHeight / 2 : g.lDecodedHeight;
  if (g.bFieldMode) g.nParD = 2;
  return g;
}
