// What the splitter derives from a stream header: the picture size, the
// audio format code used from then on, and the two output format blocks
// that carry the header downstream. Pure functions over the 40 bytes, so
// the decoder and the tools read a header exactly as the splitter does.
#pragma once

#include "demux/format.h"
#include "demux/records.h"

constexpr ULONG VIDEO_FORMAT_BLOCK_SIZE = 128;  // header + VIDEOINFOHEADER
constexpr ULONG AUDIO_FORMAT_BLOCK_SIZE = 60;   // header + WAVEFORMATEX + 2 zero bytes
constexpr WORD WAVE_FORMAT_URVO = 0x2865;
constexpr REFERENCE_TIME AUDIO_BLOCK_DURATION = 400000;  // 40 ms, whatever the format

// The picture size and audio format rules live in demux/format.h.

// Write the blocks from zero; every byte of the block is set.
void WriteVideoFormatBlock(BYTE *pBlock, const StreamFileHeader &hdr, LONG nWidth, LONG nHeight);
void WriteAudioFormatBlock(BYTE *pBlock, const StreamFileHeader &hdr);
