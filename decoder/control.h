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

// The colour conversion paths, as colour/colour.h has them (Reference,
// Sse2, Ssse3, Avx2, Avx512). URVO_COLOUR_DEFAULT follows the process's
// choice, which is what a filter starts with.
enum {
  URVO_COLOUR_DEFAULT = -1,
  URVO_COLOUR_REFERENCE = 0,
  URVO_COLOUR_SSE2 = 1,
  URVO_COLOUR_SSSE3 = 2,
  URVO_COLOUR_AVX2 = 3,
  URVO_COLOUR_AVX512 = 4,
};

struct IUrvoDecoderControl : public IUnknown {
  // Copies the counts; safe while samples flow (each count is read whole,
  // the record as a whole may straddle one sample).
  STDMETHOD(GetStatistics)(DecoderStatistics *pStatistics) = 0;
  // The colour path this filter converts on, whatever other filters and
  // the process choose; it takes effect from the next picture. E_INVALIDARG
  // for a value that names no path, E_NOTIMPL for a path this processor
  // cannot run (the choice stays as it was).
  STDMETHOD(SetColourPath)(LONG lPath) = 0;
  // The choice (URVO_COLOUR_DEFAULT when none was made) and the path the
  // next picture runs on; either pointer may be null.
  STDMETHOD(GetColourPath)(LONG *plChosen, LONG *plRunning) = 0;
};
