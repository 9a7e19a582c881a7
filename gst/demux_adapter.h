// The plugin's hold on the demultiplexer: CUrvoDemux driven with plain
// byte runs at known stream offsets, its samples handed on as plain
// views. Everything GStreamer-specific stays in the elements; everything
// the core decides (reassembly, resynchronisation, the first-group rule,
// sample times) stays in the core.
//
// Besides what the core delivers, the adapter knows where in the stream
// each delivered group lies (so a gap between two groups is the damage
// the core skipped) and gives every picture its presentation time
// (demux/presentation.h): the core's own when it gives one, otherwise the
// previous picture's end continued by the picture duration.
//
// Threading: one thread at a time (the element's streaming thread).
#pragma once

#include <vector>

#include "demux/demux.h"
#include "demux/presentation.h"
#include "framework/allocator.h"

constexpr LONG DEMUX_FEED_SIZE = 16384;  // the splitter's input buffers

struct DemuxGroupInfo {
  LONGLONG llOffset = 0;  // stream offset (file offset) of the group's start code
  LONGLONG llLength = 0;
  // Bytes between the end of the group delivered before it (or the
  // restart offset) and this group: damage, or intact groups the core
  // held back while waiting for one it could start at.
  LONGLONG llSkippedBefore = 0;
  int nPictures = 0;
  int nAudio = 0;
  BOOL bKey = FALSE;  // passes the first-group rule: delivery can start here
  DWORD dwFramesPerSecond = 0;
};

struct DemuxPicture {
  // The splitter's whole video sample: VideoSampleHeader, then the
  // group's video packets.
  const BYTE *pSample = nullptr;
  LONG cbSample = 0;
  // This picture's own packet payload (its elementary bytes).
  const BYTE *pPayload = nullptr;
  LONG cbPayload = 0;
  BOOL bKey = FALSE;  // packet type 4099
  BOOL bTimed = FALSE;  // the core gave it times
  REFERENCE_TIME rtStart = 0;  // with the time base added
  REFERENCE_TIME rtDuration = 0;
  DWORD dwFramesPerSecond = 0;
  DWORD dwPictureNumber = 0;  // 1 .. dwPictureCount
  DWORD dwPictureCount = 0;
};

struct DemuxAudio {
  const BYTE *pSample = nullptr;  // AudioSampleHeader, then the block
  LONG cbSample = 0;
  REFERENCE_TIME rtStart = 0;
  REFERENCE_TIME rtStop = 0;
};

class IDemuxOutput {
 public:
  virtual ~IDemuxOutput() = default;
  // Before the group's samples. A failure delivers none of them.
  virtual HRESULT OnGroup(const DemuxGroupInfo &group) = 0;
  // A failure ends the group's delivery.
  virtual HRESULT OnPicture(const DemuxPicture &picture) = 0;
  virtual HRESULT OnAudio(const DemuxAudio &audio) = 0;
};

class CGstDemuxCore : public CUrvoDemux {
 public:
  explicit CGstDemuxCore(IDemuxOutput *pOutput);
  ~CGstDemuxCore() override;

  // The 40-byte stream header, as the file source hands it to the
  // splitter in its media type.
  HRESULT SetHeader(const BYTE *pHeader);
  // One buffer of stream bytes whose first byte is at llOffset of the
  // file. Buffers follow each other without gaps until Restart.
  HRESULT Feed(const BYTE *pData, LONG lLength, LONGLONG llOffset);
  // Forgets held bytes and clocks, as a flush does; the next Feed may be
  // at any offset. rtBase is the time the first picture after it gets
  // when it has none of its own, and is added to the core's times.
  void Restart(REFERENCE_TIME rtBase);

  // Where the last delivered group ended (the offset given to Restart
  // before any group has been delivered since).
  LONGLONG DeliveredEnd() const { return m_llDeliveredEnd; }
  // The end time of the latest picture.
  REFERENCE_TIME NextPictureTime() const { return m_Clock.Next(); }

  HRESULT DeliverGroup(const Extent &group) override;

 protected:
  HRESULT GetDeliveryBuffer(int nOutput, IMediaSample **ppSample) override;
  HRESULT Deliver(int nOutput, IMediaSample *pSample) override;
  BOOL IsInputConnected() override { return TRUE; }

 private:
  HRESULT DeliverPicture(IMediaSample *pSample);
  HRESULT DeliverAudio(IMediaSample *pSample);

  // A sample over a buffer of the adapter's own, handed to the core one
  // trip at a time.
  class COwnSample : public CMediaSample {
   public:
    COwnSample(BYTE *pBuffer, LONG cbBuffer) : CMediaSample(L"sample", nullptr, nullptr, pBuffer, cbBuffer) {}
    bool IsOut() const { return m_cRef.load() != 0; }
  };

  IDemuxOutput *m_pOutput;
  std::vector<BYTE> m_VideoBuffer;
  std::vector<BYTE> m_AudioBuffer;
  COwnSample m_VideoSample;
  COwnSample m_AudioSample;

  // The buffer being fed, and where a group held across buffers began.
  const BYTE *m_pFeedData = nullptr;
  LONG m_lFeedLength = 0;
  LONGLONG m_llFeedOffset = 0;
  LONGLONG m_llHeldOffset = -1;
  LONGLONG m_llDeliveredEnd = 0;
  bool m_bGroupFailed = false;

  REFERENCE_TIME m_rtBase = 0;
  CPresentationClock m_Clock;
};

// The n-th (from 0) video packet of a video sample's group video. Null
// payload when there is none.
struct VideoPacketView {
  const BYTE *pPayload = nullptr;
  LONG cbPayload = 0;
  WORD wPacketType = 0;
};
VideoPacketView FindSamplePicture(const BYTE *pSample, LONG cbSample, DWORD dwIndex);
