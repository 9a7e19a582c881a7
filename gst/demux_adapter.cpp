/*
 * Runs CUrvoDemux on plain memory and turns its results into calls on an IDemuxOutput. Feed wraps
 * the caller's bytes in a sample for ProcessBuffer; control comes back through the overrides,
 * where DeliverGroup reports a group and its stream offset, GetDeliveryBuffer lends one of two
 * reused samples, and Deliver passes a filled one on. m_llHeldOffset and m_llDeliveredEnd carry
 * the stream position between Feeds, and Restart begins a new run.
 */
#include "gst/demux_adapter.h"

#include <cstring>

#include "demux/format.h"
#include "demux/presentation.h"

// dwIndex counts packets from 0. The view stays as constructed when the sample is null, unreadable
// or has too few packets; otherwise it points into the sample's own memory.
VideoPacketView FindSamplePicture(const BYTE *pSample, LONG cbSample, DWORD dwIndex) {
  VideoPacketView view;
  VideoSampleView sample;
  if (!pSample || cbSample < 0 || !ReadVideoSample(pSample, size_t(cbSample), &sample)) return view;
  const BYTE *pCursor = sample.pPackets;
  Extent packet;
  for (DWORD n = 0; NextVideoPacket(sample, &pCursor, &packet); ++n) {
    if (n != dwIndex) continue;
    view.pPayload = packet.body;
    view.cbPayload = LONG(packet.end - packet.body);
    view.wPacketType = LoadLE16(packet.head + PacketHeader::kPacketType);
    break;
  }
  return view;
}

CGstDemuxCore::CGstDemuxCore(IDemuxOutput *pOutput)
    : m_pOutput(pOutput),
      m_VideoBuffer(OUTPUT_BUFFER_SIZE),
      m_AudioBuffer(OUTPUT_BUFFER_SIZE),
      m_VideoSample(m_VideoBuffer.data(), OUTPUT_BUFFER_SIZE),
      m_AudioSample(m_AudioBuffer.data(), OUTPUT_BUFFER_SIZE) {}

CGstDemuxCore::~CGstDemuxCore() = default;

HRESULT CGstDemuxCore::SetHeader(const BYTE *pHeader) { return SetStreamHeader(pHeader); }

void CGstDemuxCore::Restart(REFERENCE_TIME rtBase) {
  ResetForEndFlush();
  m_llHeldOffset = -1;
  m_rtBase = rtBase;
  m_Clock.Restart(rtBase, CPresentationClock::Anchor::Offset);
  // Null marks a run not yet begun: the next Feed then takes its own offset as the starting point,
  // so a jump in the stream is not counted as skipped bytes.
  m_pFeedData = nullptr;
  m_lFeedLength = 0;
  m_bGroupFailed = false;
}

HRESULT CGstDemuxCore::Feed(const BYTE *pData, LONG lLength, LONGLONG llOffset) {
  if (lLength < 0 || (!pData && lLength > 0)) return E_INVALIDARG;
  if (m_llHeldOffset < 0 && m_nBufferFill == 0 && m_nStartTail == 0 && !m_pFeedData) m_llDeliveredEnd = llOffset;
  CMediaSample input(L"input", nullptr, nullptr, const_cast<BYTE *>(pData), lLength);
  input.AddRef();
  m_pFeedData = pData;
  m_lFeedLength = lLength;
  m_llFeedOffset = llOffset;
  const HRESULT hr = ProcessBuffer(&input);
  // Net play gives up a buffer's last word to the fill level.
  const LONG lStream = m_bNetPlay ? (lLength > 4 ? lLength - 4 : 0) : lLength;
  // Bytes still held belong to one group that began this far back; they
  // run without a gap to the end of this buffer.
  const LONG lHeld = m_nBufferFill > 0 ? m_nBufferFill : m_nStartTail;
  // For a buffer at offset 1000 with 400 stream bytes, 600 held bytes put the group's start at
  // 800, in an earlier buffer.
  m_llHeldOffset = lHeld > 0 ? llOffset + lStream - lHeld : -1;
  m_pFeedData = pData;  // stays non-null: the run has begun
  input.Release();
  return hr;
}

HRESULT CGstDemuxCore::DeliverGroup(const Extent &group) {
  DemuxGroupInfo info;
  // A group that starts in the caller's buffer gets its offset from the pointer distance.
  // Otherwise its first bytes came from an earlier Feed, which noted where they began.
  const bool bInFeed = m_pFeedData && group.head >= m_pFeedData && group.head < m_pFeedData + m_lFeedLength;
  if (bInFeed)
    info.llOffset = m_llFeedOffset + (group.head - m_pFeedData);
  else
    info.llOffset = m_llHeldOffset >= 0 ? m_llHeldOffset : m_llFeedOffset;
  info.llLength = LONGLONG(group.Length());
  const PacketCounts counts = CountPackets(group);
  info.nPictures = counts.nPictures;
  info.nAudio = counts.nAudio;
  info.bKey = CheckFirstGroup(GroupHeader::Load(group.head));
  info.dwFramesPerSecond = LoadLE32(group.head + GroupHeader::kFrameRateCode) - FRAME_RATE_BASE;
  info.llSkippedBefore = info.llOffset > m_llDeliveredEnd ? info.llOffset - m_llDeliveredEnd : 0;
  m_llDeliveredEnd = info.llOffset + info.llLength;
  m_bGroupFailed = false;
  // A refused group is dropped whole, yet the core is told it succeeded. m_llDeliveredEnd has
  // already moved past it, so the next group does not count it as skipped.
  if (FAILED(m_pOutput->OnGroup(info))) return S_OK;
  return CUrvoDemux::DeliverGroup(group);
}

HRESULT CGstDemuxCore::GetDeliveryBuffer(int nOutput, IMediaSample **ppSample) {
  if (!ppSample) return E_POINTER;
  *ppSample = nullptr;
  // Once a sample has failed, the rest of its group gets no buffer; DeliverGroup clears the flag
  // for the next group.
  if (m_bGroupFailed) return E_FAIL;
  COwnSample *pSample;
  if (nOutput == OUTPUT_VIDEO)
    pSample = &m_VideoSample;
  else if (nOutput == OUTPUT_AUDIO)
    pSample = &m_AudioSample;
  else
    return E_INVALIDARG;
  // The core returns each sample before it asks for the next one.
  if (pSample->IsOut()) return E_UNEXPECTED;
  pSample->AddRef();
  // The sample is reused, so its old time must be cleared or an untimed picture would inherit it.
  pSample->SetTime(nullptr, nullptr);
  pSample->SetActualDataLength(0);
  *ppSample = pSample;
  return S_OK;
}

HRESULT CGstDemuxCore::Deliver(int nOutput, IMediaSample *pSample) {
  if (!pSample) return E_POINTER;
  const HRESULT hr = nOutput == OUTPUT_VIDEO ? DeliverPicture(pSample) : DeliverAudio(pSample);
  if (FAILED(hr)) m_bGroupFailed = true;
  return hr;
}

HRESULT CGstDemuxCore::DeliverPicture(IMediaSample *pSample) {
  BYTE *pData = nullptr;
  if (FAILED(pSample->GetPointer(&pData)) || !pData) return E_POINTER;
  DemuxPicture picture;
  // This and pPayload point into the reused sample, so an output must copy whatever it needs after
  // OnPicture returns.
  picture.pSample = pData;
  picture.cbSample = pSample->GetActualDataLength();
  const VideoSampleHeader vsh = VideoSampleHeader::Load(pData);
  picture.dwPictureNumber = vsh.dwPictureNumber;
  picture.dwPictureCount = vsh.dwPictureCount;
  picture.dwFramesPerSecond = vsh.dwFramesPerSecond;
  // Picture numbers start at 1, packet indexes at 0.
  const VideoPacketView view = FindSamplePicture(pData, picture.cbSample, vsh.dwPictureNumber - 1);
  picture.pPayload = view.pPayload;
  picture.cbPayload = view.cbPayload;
  picture.bKey = view.wPacketType == PACKET_VIDEO_FIRST;

  REFERENCE_TIME rtStart = 0, rtStop = 0;
  picture.bTimed = pSample->GetTime(&rtStart, &rtStop) == S_OK ? TRUE : FALSE;
  const PresentedPicture presented =
      m_Clock.Place(picture.bTimed != FALSE, rtStart, rtStop, NominalPictureDuration(vsh.dwFramesPerSecond));
  picture.rtStart = presented.rtStart;
  picture.rtDuration = presented.rtDuration;
  return m_pOutput->OnPicture(picture);
}

HRESULT CGstDemuxCore::DeliverAudio(IMediaSample *pSample) {
  BYTE *pData = nullptr;
  if (FAILED(pSample->GetPointer(&pData)) || !pData) return E_POINTER;
  DemuxAudio audio;
  audio.pSample = pData;
  audio.cbSample = pSample->GetActualDataLength();
  REFERENCE_TIME rtStart = 0, rtStop = 0;
  if (pSample->GetTime(&rtStart, &rtStop) == S_OK) {
    // Audio does not go through m_Clock; it is only shifted by the run's base. With a base of
    // 50000000, a start of 400000 becomes 50400000.
    audio.rtStart = m_rtBase + rtStart;
    audio.rtStop = m_rtBase + rtStop;
  }
  return m_pOutput->OnAudio(audio);
}
