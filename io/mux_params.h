// What a container needs to know of a recording's video before its first
// picture is written: the coding, the coded picture size, the parameter
// sets (H.264 SPS/PPS, MPEG-4 VOS/VOL) as extradata, taken from a key
// picture of the stream itself, and the shape and rate it is shown at.
#pragma once

#include <string>
#include <vector>

#include "demux/records.h"

struct MUX_VIDEO_PARAMS {
  DWORD dwFileCode = 0;  // FILECODE_H264 or FILECODE_MPEG4
  LONG nWidth = 0, nHeight = 0;  // as coded
  // Each picture of a field recording is one field; shown at the
  // decoder's line-doubled frame size, a sample is twice as tall as wide.
  LONG nAspectNum = 1, nAspectDen = 1;
  DWORD nFramesPerSecond = 0;  // 0: the stream gives no rate
  std::vector<BYTE> Extradata;
};

// Reads the picture's parameter sets and coded size into *pParams
// (dwFileCode must be set). S_OK when found; S_FALSE when the picture
// carries no parameter sets (a picture that cannot start a file);
// E_INVALIDARG for a coding that is neither H.264 nor MPEG-4, with the
// reason in *pReason; E_OUTOFMEMORY.
HRESULT ReadVideoParameters(const BYTE *pPicture, DWORD cbPicture, MUX_VIDEO_PARAMS *pParams, std::string *pReason);
