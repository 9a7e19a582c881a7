// The front of a recording judged before any group is demultiplexed, for
// every host that opens one (the player and the probe, the GStreamer type
// finder and demultiplexer): whether the bytes are a recording at all, and
// why a header is refused, in one set of sentences.
#pragma once

#include <cstddef>
#include <string>

#include "demux/records.h"

enum RecordingMatch {
  RECORDING_NONE = 0,     // not a recording
  RECORDING_HEADER = 1,   // a plausible 40-byte header; the first group is not in view or not intact
  RECORDING_GROUP = 2,    // the header and a first group that parses
};

// Bytes a match looks at: the header, a group header and the first packet
// header behind it.
constexpr size_t RECORDING_PROBE_SIZE = StreamFileHeader::kSize + GroupHeader::kSize + PacketHeader::kSize;

// cbData may be shorter than RECORDING_PROBE_SIZE (a short file): what is
// not there is not taken as proof.
RecordingMatch MatchRecording(const BYTE *pData, size_t cbData);

// E_FAIL with the reason (without the file name) for a header nothing
// here can play: an unknown stream type, a video coding no decoder engine
// decodes, a picture size no recording has. S_OK otherwise; an audio-only
// header passes.
HRESULT CheckRecordingHeader(const StreamFileHeader &header, std::string *pReason);
