// The rules of the recorder's stream format, written once: how bytes
// parse as a group and its packets, what a header says about the picture
// and the audio, which groups delivery may start at, how a picture's
// duration and the video clock's drift correction are worked out, and how
// a video sample (VideoSampleHeader, then the group's video packets) is
// walked. The splitter's core, the decoder's adapter, the sinks, the
// tools and the GStreamer elements all read the format through these
// functions; none of them writes debug output, so each caller keeps its
// own messages.
#pragma once

#include <cstddef>

#include "demux/records.h"

// ---------------------------------------------------------------- groups

// What a run of bytes holds at its start.
enum ParseResult {
  PARSE_COMPLETE = 0,    // a whole group (or packet)
  PARSE_INCOMPLETE = 1,  // a valid beginning; more bytes are needed
  PARSE_BAD = 2,         // the bytes cannot be a group (or packet)
};

enum GroupFaultReason {
  GROUP_FAULT_NONE = 0,
  GROUP_FAULT_START_CODE,    // the first word is not 01 00 00 00
  GROUP_FAULT_PACKET_COUNT,  // more than ten packets
  GROUP_FAULT_PACKET_TYPE,   // a packet type outside 4097..4101
  GROUP_FAULT_BLOCK_SIZE,    // a packet of 200000 bytes or more
  GROUP_FAULT_TOO_LONG,      // longer than any reader can hold (set by callers)
  GROUP_FAULT_OVERRUN,       // its length runs over the start of another group (set by callers)
  GROUP_FAULT_TRUNCATED,     // the stream ends inside it, over another group (set by callers)
};

struct GroupFault {
  GroupFaultReason reason = GROUP_FAULT_NONE;
  DWORD dwPacketCount = 0;  // the counted packets (low 8 bits of the count)
  int nPacket = -1;         // the packet at fault, from 0
  WORD wPacketType = 0;     // that packet's type and size as stored
  DWORD dwBlockSize = 0;
};

struct GroupParse {
  int nResult = PARSE_INCOMPLETE;
  Extent group;      // set when complete
  GroupFault fault;  // set when bad
};

// The first start code (01 00 00 00) lying wholly in [pBegin, pEnd), or
// pEnd when there is none.
const BYTE *FindStartCodeIn(const BYTE *pBegin, const BYTE *pEnd);

// One packet at pBegin: complete (pPacket set), incomplete, or bad (type
// or size wrong; decided as soon as the 20-byte header is there, even when
// the payload has not arrived).
int ParsePacketHeader(const BYTE *pBegin, const BYTE *pEnd, Extent *pPacket, GroupFault *pFault);

// A group at pBegin. The checks come in this order: 48 header bytes
// (else incomplete), the start code and at most ten packets (else bad),
// then for each packet its header bytes, its type and size, its payload.
GroupParse ParseGroup(const BYTE *pBegin, const BYTE *pEnd);

// A short reason for a fault, for reports ("packet 2 has type 4200").
// Writes at most cch bytes, always terminated; returns the length.
size_t DescribeGroupFault(const GroupFault &fault, char *psz, size_t cch);

// The packets of a complete group in stream order: start with *ppCursor
// at group.body; each call gives the next packet and moves the cursor, or
// returns false at the group's end or at a packet that is not valid.
bool NextPacket(const Extent &group, const BYTE **ppCursor, Extent *pPacket);

struct PacketCounts {
  int nPictures = 0;  // video packets, 4099..4101
  int nAudio = 0;     // audio packets, 4097..4098
};
PacketCounts CountPackets(const Extent &group);

// The n-th (from 0) video or audio packet of a complete group; none when
// there are fewer.
Extent FindGroupPacket(const Extent &group, int n, bool bVideo);

// ------------------------------------------------------ delivery rules

bool IsKnownStreamType(WORD wStreamType);

// Whether delivery may start (or resume, after a loss) at a group with
// these values, for the stream type of the header. An unknown stream type
// never passes.
bool PassesFirstGroupRule(WORD wStreamType, BYTE bGroupFlag, DWORD dwGroupType);

// 10000000 / (code - 4096) as an unsigned 32-bit division: a code below
// 4096 wraps into a huge divisor and gives 0; 4096 itself has no rate and
// is given 0 as well.
REFERENCE_TIME PictureDuration(DWORD dwFrameRateCode);

// The splitter's net play thresholds and clock rules.
constexpr REFERENCE_TIME CLOCK_CORRECTION = 100000;       // 10 ms
constexpr REFERENCE_TIME VIDEO_AHEAD_LIMIT = 1600000;     // 160 ms
constexpr REFERENCE_TIME VIDEO_BEHIND_LIMIT = 3200000;    // 320 ms
constexpr DWORD NET_LEVEL_LOW = 10240;
constexpr DWORD NET_LEVEL_AUDIO_LOW = 51200;
constexpr DWORD NET_LEVEL_PAUSE = 81920;
constexpr DWORD NET_LEVEL_HIGH = 512000;
constexpr int MANY_AUDIO_BLOCKS = 4;
// Audio is held 200 ms behind video after a stop: the silent block takes
// one block's time and the clock then jumps five blocks.
constexpr int CHEAT_AUDIO_BLOCKS = 5;

// The correction added to a picture's nominal duration with the clocks as
// they stand when it is timed (-10 ms, 0 or +10 ms).
REFERENCE_TIME VideoClockCorrection(WORD wStreamType, REFERENCE_TIME rtVideo, REFERENCE_TIME rtAudio, bool bNetPlay,
                                    DWORD dwNetLevel);

// The stop time of a picture starting at rtStart: never before its start
// (a 10 ms shortening of a picture shorter than that would run the clock
// backwards).
REFERENCE_TIME PictureStop(REFERENCE_TIME rtStart, REFERENCE_TIME rtDuration, REFERENCE_TIME rtCorrection);

// Pictures of a group that carried four or more audio blocks go out
// without times in a stream of video and audio.
bool PicturesUntimed(WORD wStreamType, bool bManyAudio);

// -------------------------------------------------------- header rules

// Picture size as the splitter states it in its video block.
void DerivePictureSize(const StreamFileHeader &hdr, LONG *pWidth, LONG *pHeight);

// Picture size the decoder works with: the splitter's, with the height of
// a 704 x 288 or 704 x 240 newer-layout header doubled.
void DeriveDecodedPictureSize(const StreamFileHeader &hdr, LONG *pWidth, LONG *pHeight);

// Pictures decoded at half their height and line-doubled: dwResolution
// 4100 in the older layout, 704 x 288 or 704 x 240 in the newer.
bool IsFieldMode(const StreamFileHeader &hdr);

// Stored dwAudioFormat to the code used from then on; unknown codes pass.
DWORD MapAudioFormat(DWORD dwStored);

// Bytes in one 40 ms block of an audio format (the code after mapping):
// 160, 80, 120, 160; 0 for a code with no defined block. The splitter's
// silent block after a stop has the same size.
LONG AudioFormatBlockSize(DWORD dwAudioFormat);

// "audio_adpcm", "audio_g722_16", ... or nullptr for an unknown code.
const char *GetAudioFormatName(DWORD dwAudioFormat);

// -------------------------------------------------------- video samples

// A video sample as the splitter writes it and the decoder and the mux
// sink read it: its header, then the group's packets up to pEnd.
struct VideoSampleView {
  VideoSampleHeader header;
  const BYTE *pPackets = nullptr;
  const BYTE *pEnd = nullptr;
};

// False when fewer than 32 bytes are there.
bool ReadVideoSample(const BYTE *pData, size_t cbData, VideoSampleView *pView);

// The next video packet from *ppCursor (start at view.pPackets), every
// packet bounded by the sample's end: audio packets are passed over; the
// walk ends (false) at the end, at a packet that runs past the end, or at
// a packet that is neither video nor audio.
bool NextVideoPacket(const VideoSampleView &view, const BYTE **ppCursor, Extent *pPacket);

// The video packets NextVideoPacket would give.
DWORD CountVideoPackets(const VideoSampleView &view);
