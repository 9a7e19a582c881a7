// The picture a video sample stands for: the splitter's video samples
// carry a VideoSampleHeader and every video packet of the group, and
// picture k of the sample is the group's k-th video packet. A sink that
// keeps the coded pictures (the mux sink) reads them through this.
#pragma once

#include "demux/records.h"

struct SAMPLE_PICTURE {
  VideoSampleHeader Header;
  WORD wPacketType = 0;
  const BYTE *pPayload = nullptr;  // inside the sample
  DWORD cbPayload = 0;
};

// Packet type 4099 marks a key picture; 4100 and 4101 follow one.
constexpr WORD PACKET_KEY_PICTURE = PACKET_VIDEO_FIRST;

// S_OK with the picture; E_INVALIDARG when the sample is shorter than its
// header, its picture number is outside 1..count, or its packets run past
// the sample's actual length or hold fewer video packets than the number.
HRESULT FindSamplePicture(const BYTE *pSample, LONG cbSample, SAMPLE_PICTURE *pPicture);
