// The splitter's media types. The stream header arrives in the input
// type's format block and leaves at the front of both output blocks; the
// output pins offer nothing until the input has brought a header.
#include <cstring>

#include "demux/demux.h"
#include "demux/header.h"
#include "framework/debug.h"

namespace {

// Every type is built from a record that is zero throughout.
void ClearMediaType(CMediaType *pmt) {
  // Any format block has to be freed before the memset, which would otherwise wipe the only
  // pointer to it.
  FreeMediaType(*pmt);
  std::memset(static_cast<AM_MEDIA_TYPE *>(pmt), 0, sizeof(AM_MEDIA_TYPE));
}

}  // namespace

// Sends the header the way a connection does, packed in a media type through SetInputPinMediaType,
// so the size and audio fields are derived in one place. pHeader must point at 40 readable bytes;
// only null is checked.
HRESULT CUrvoDemux::SetStreamHeader(const BYTE *pHeader) {
  if (!pHeader) return E_POINTER;
  CMediaType mt;
  mt.majortype = MEDIATYPE_Stream;
  mt.subtype = MEDIASUBTYPE_Urvo;
  mt.formattype = FORMAT_UrvoHeader;
  BYTE *pBlock = mt.AllocFormatBuffer(StreamFileHeader::kSize);
  if (!pBlock) return E_OUTOFMEMORY;
  std::memcpy(pBlock, pHeader, StreamFileHeader::kSize);
  return SetInputPinMediaType(0, &mt);
}

HRESULT CUrvoDemux::SetStreamHeader(const StreamFileHeader &header) {
  BYTE block[StreamFileHeader::kSize];
  header.Store(block);
  return SetStreamHeader(block);
}

HRESULT CUrvoDemux::CheckInputPinMediaType(int nPin, const CMediaType *pmt) {
  Debug("CUrvoSplitter::CheckInputPinMediaType");
  if (nPin != 0 || !pmt) return E_FAIL;
  // The format is not looked at here; SetInputPinMediaType insists on it.
  if (pmt->majortype == MEDIATYPE_Stream && pmt->subtype == MEDIASUBTYPE_Urvo) return S_OK;
  return E_FAIL;
}

HRESULT CUrvoDemux::GetInputPinMediaType(int nPin, int iPosition, CMediaType *pmt) {
  if (nPin != 0) return E_FAIL;
  // This is a success code, so a caller that tests SUCCEEDED alone would take an untouched pmt for
  // an offered type.
  if (iPosition != 0) return VFW_S_NO_MORE_ITEMS;
  if (!pmt) return E_POINTER;
  ClearMediaType(pmt);
  pmt->majortype = MEDIATYPE_Stream;
  pmt->subtype = MEDIASUBTYPE_Urvo;
  // SetInputPinMediaType refuses this type as it stands, since it carries no header; the upstream
  // side has to supply FORMAT_UrvoHeader.
  pmt->formattype = FORMAT_None;
  pmt->bFixedSizeSamples = FALSE;
  pmt->bTemporalCompression = TRUE;
  return S_OK;
}

HRESULT CUrvoDemux::SetInputPinMediaType(int nPin, const CMediaType *pmt) {
  if (nPin != 0) return E_FAIL;
  // All checks come before the first member is written, so a refused type leaves the earlier
  // header in force. A block of 39 bytes is refused; a longer one than 40 passes and its tail is
  // ignored.
  if (!pmt || pmt->formattype != FORMAT_UrvoHeader || !pmt->pbFormat ||
      pmt->cbFormat < StreamFileHeader::kSize)
    return E_UNEXPECTED;
  // m_Header is stored first because the picture size and audio format are derived from it.
  m_Header = StreamFileHeader::Load(pmt->pbFormat);
  DerivePictureSize(m_Header, &m_nWidth, &m_nHeight);
  m_nAudioFormat = MapAudioFormat(m_Header.dwAudioFormat);
  m_rtAudioBlock = AUDIO_BLOCK_DURATION;
  return S_OK;
}

HRESULT CUrvoDemux::CheckOutputPinMediaType(int nPin, const CMediaType *pmt) {
  const GUID *pMajor;
  if (nPin == OUTPUT_VIDEO)
    pMajor = &MEDIATYPE_Video;
  else if (nPin == OUTPUT_AUDIO)
    pMajor = &MEDIATYPE_Audio;
  else
    return E_FAIL;
  if (!pmt || pmt->majortype != *pMajor) return E_FAIL;
  return pmt->subtype == MEDIASUBTYPE_Urvo ? S_OK : E_FAIL;
}

HRESULT CUrvoDemux::GetOutputPinMediaType(int nPin, int iPosition, CMediaType *pmt) {
  if (nPin != OUTPUT_VIDEO && nPin != OUTPUT_AUDIO) return E_FAIL;
  if (iPosition != 0 || !IsInputConnected()) return VFW_S_NO_MORE_ITEMS;
  if (!pmt) return E_POINTER;
  // Clearing has to precede AllocFormatBuffer, or it would free the new block. When the allocation
  // fails, pmt is left zeroed.
  ClearMediaType(pmt);
  const bool bVideo = nPin == OUTPUT_VIDEO;
  const ULONG cbBlock = bVideo ? VIDEO_FORMAT_BLOCK_SIZE : AUDIO_FORMAT_BLOCK_SIZE;
  BYTE *pBlock = pmt->AllocFormatBuffer(cbBlock);
  if (!pBlock) return E_OUTOFMEMORY;
  pmt->majortype = bVideo ? MEDIATYPE_Video : MEDIATYPE_Audio;
  pmt->subtype = MEDIASUBTYPE_Urvo;
  pmt->formattype = bVideo ? FORMAT_VideoInfo : FORMAT_WaveFormatEx;
  pmt->bFixedSizeSamples = FALSE;
  pmt->bTemporalCompression = TRUE;
  if (bVideo) {
    WriteVideoFormatBlock(pBlock, m_Header, m_nWidth, m_nHeight);
  } else {
    // The test only chooses a debug line; the audio block is written for every stream type.
    if (m_Header.wStreamType == STREAM_VIDEO)
      Debug("Splitter : set pWaveFmtEX->nSamplesPerSec to 0");
    WriteAudioFormatBlock(pBlock, m_Header);
  }
  return S_OK;
}
