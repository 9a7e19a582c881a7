// The splitter's own interface, queried from the filter object: what its
// demultiplexer has counted, whether it paces its output, and a seek to
// an exact byte. Needs only
// the framework and demux/, so hosts, tools and tests include it without
// the splitter's classes.
#pragma once

#include "demux/statistics.h"
#include "framework/unknown.h"

// {5C1E2A77-3B90-4D6F-9A41-0E7D2C6B8F13}
URVO_GUID(IID_IUrvoSplitterControl, 0x5C1E2A77, 0x3B90, 0x4D6F, 0x9A, 0x41, 0x0E, 0x7D, 0x2C, 0x6B, 0x8F, 0x13);

struct IUrvoSplitterControl : public IUnknown {
  // A copy of everything counted since the filter was made; any thread,
  // any time.
  STDMETHOD(GetStatistics)(DemuxStatistics *pStatistics) PURE;
  // TRUE (the default): the reader thread takes the pauses the stream
  // calls for (20 ms before each untimed picture, 3 ms per picture in net
  // play at a low fill level, 200 ms after a bad group). FALSE: no pause at
  // all, for a host that plays as fast as it can; times and samples stay
  // exactly as they are. Takes effect from the next pause on.
  STDMETHOD(SetPacing)(BOOL bPacing) PURE;
  STDMETHOD(GetPacing)(BOOL *pbPacing) PURE;
  // Flushes and restarts the reader at a reader byte (byte 0 is the
  // stream's first after the header), where a key group of the key-group
  // map (demux/index.h) starts: delivery begins with that group's
  // pictures, timed from 0 as after any seek. The percentage seek of
  // IMediaSeeking can land only on whole percents. The host brackets it
  // as it brackets any seek (its completions, its stream time).
  // E_INVALIDARG for a byte before 0 or past the stream's end,
  // VFW_E_NOT_CONNECTED without an input.
  STDMETHOD(SeekToStreamByte)(LONGLONG llByte) PURE;
};
