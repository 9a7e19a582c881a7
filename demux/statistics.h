// What the demultiplexer did with a stream, counted as it goes: the
// groups, pictures and audio blocks it delivered, the damage it met and
// where, and the pauses its pacing rules called for. Hosts (the splitter's
// control interface, the probe, the GStreamer element) read this record;
// nothing reads the debug lines for it. A plain record with no pointers,
// so it can be copied across a module boundary.
#pragma once

#include "demux/format.h"

// One bad group: where its start code stood, counted in stream bytes from
// the start of the stream (reader byte 0), and why it was refused.
struct DemuxBadGroup {
  LONGLONG llOffset = 0;
  GroupFault fault;
};

struct DemuxStatistics {
  static constexpr int MAX_BAD_GROUPS_LISTED = 32;

  ULONGLONG cGroups = 0;           // groups delivered
  ULONGLONG cGroupsHeldBack = 0;   // complete groups not delivered while waiting for a key group
  ULONGLONG cGroupsLost = 0;       // intact groups lost for any other reason (too long to hold)
  ULONGLONG cPictures = 0;         // video samples delivered
  ULONGLONG cUntimedPictures = 0;  // of them, sent without times
  ULONGLONG cAudioBlocks = 0;      // audio samples carrying the stream's blocks
  ULONGLONG cFillerBlocks = 0;     // the silent block sent before the first group after a stop
  ULONGLONG cBadGroups = 0;        // groups refused by the structural checks
  ULONGLONG cOverflows = 0;        // data that outgrew the holding buffer
  ULONGLONG cbGroups = 0;          // bytes of complete groups, delivered or held back
  ULONGLONG cbSkipped = 0;         // every other stream byte that was passed over or dropped
  ULONGLONG cPauses = 0;           // pauses the pacing rules called for
  ULONGLONG msPaused = 0;          // and their milliseconds (taken or not: the host's policy decides)
  BOOL bNetPlay = FALSE;           // the input mode, once the first buffer has decided it
  int cBadGroupsListed = 0;        // the first MAX_BAD_GROUPS_LISTED bad groups
  DemuxBadGroup badGroups[MAX_BAD_GROUPS_LISTED];

  ULONGLONG TimedPictures() const { return cPictures - cUntimedPictures; }
};
