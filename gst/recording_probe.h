// What the plugin reads from the front of a recording before any group is
// demultiplexed: whether the bytes are a recording at all (the type
// finder's answer), why a header is refused (the same sentences urvo-play
// gives), and the picture geometry each output states.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "demux/records.h"

enum RecordingMatch {
  RECORDING_NONE = 0,     // not a recording
  RECORDING_HEADER = 1,   // a plausible 40-byte header; the first group is not in view or not intact
  RECORDING_GROUP = 2,    // the header and a first group that parses
};

// Bytes the type finder looks at: the header, a group header and the
// first packet header behind it.
constexpr size_t RECORDING_PROBE_SIZE = StreamFileHeader::kSize + GroupHeader::kSize + PacketHeader::kSize;

// cbData may be shorter than RECORDING_PROBE_SIZE (a short file): what is
// not there is not taken as proof.
RecordingMatch MatchRecording(const BYTE *pData, size_t cbData);

// E_FAIL with the reason (without the file name) for a header no element
// here can play; S_OK otherwise. An audio-only header passes.
HRESULT CheckRecordingHeader(const StreamFileHeader &header, std::string *pReason);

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
