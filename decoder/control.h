// What a host can ask of the video decoder filter beyond its pins:
// IUrvoDecoderControl, obtained with QueryInterface on the filter.
// Needs only the framework's COM basics, so tools and hosts include it
// without the decoder's own headers.
#pragma once

#include "framework/guid.h"
#include "framework/unknown.h"

// {C6DE1A5F-E62B-4FFA-B413-6F11CF785D4F}
URVO_GUID(IID_IUrvoDecoderControl, 0xC6DE1A5F, 0xE62B, 0x4FFA, 0xB4, 0x13, 0x6F, 0x11, 0xCF, 0x78, 0x5D, 0x4F);

// Counts since the filter was made; they survive stops, seeks and new
// connections.
struct DecoderStatistics {
  // Groups whose first picture went to the engine and came back decoded,
  // and the pictures the engine reported for them.
  LONGLONG llGroupsDecoded = 0;
  LONGLONG llPicturesDecoded = 0;
  // Groups whose first picture found no engine, or whose engine did not
  // start, refused the group, reported no picture or faulted.
  LONGLONG llGroupsFailed = 0;
  // Processor faults caught in the engine calls and the conversion.
  LONGLONG llFaultsCaught = 0;
  // Pictures sent downstream, and how many of those the engine did not
  // decode in their own group (the later pictures of a failed group, or
  // pictures past those the engine gave): these show black or an older
  // picture.
  LONGLONG llPicturesDelivered = 0;
  LONGLONG llPicturesUndecoded = 0;
};

struct IUrvoDecoderControl : public IUnknown {
  // Copies the counts; safe while samples flow (each count is read whole,
  // the record as a whole may straddle one sample).
  STDMETHOD(GetStatistics)(DecoderStatistics *pStatistics) = 0;
};
