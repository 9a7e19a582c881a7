// The video decoder filter: a transform filter whose input takes the
// splitter's compressed video and whose output delivers decoded pictures
// as UYVY, YV12, RGB32, RGB24 or RGB565, or a private null type for a
// stream without video.
//
// Negotiation (xvid_negotiation.cpp) runs on graph threads while pins
// connect; it fixes the picture geometry, the engine and the sizes, which
// stay put while samples flow. Transform (xvid_transform.cpp) runs on the
// upstream filter's streaming thread under the receive lock and follows a
// media type that downstream attaches to an output sample by replacing
// m_mtOut.
//
// State changes go through the plain filter's Run/Pause/Stop, not the
// transform filter's: there are no streaming hooks to run, and the engine,
// the picture buffer and the output type survive any number of stops.
#pragma once

#include <atomic>

#include "decoder/control.h"
#include "decoder/engine_adapter.h"
#include "decoder/picture_writer.h"
#include "framework/transfrm.h"

URVO_GUID(CLSID_UrvoVideoDecoder, 0xB0BAE064, 0x8393, 0x4A11, 0x96, 0x7B, 0x97, 0x7D, 0x58, 0x0B, 0xDF, 0x17);

// The input format block: the stream header, then a VIDEOINFOHEADER.
constexpr ULONG INPUT_FORMAT_SIZE = 128;
constexpr ULONG INPUT_BITMAP_OFFSET = 40 + 48;

class CXvidDecoder : public CTransformFilter, public CEngineAdapter, public IUrvoDecoderControl {
 public:
  DECLARE_IUNKNOWN
  // The factory's creation function.
  static CUnknown *CreateInstance(LPUNKNOWN pUnk, HRESULT *phr);

  // pEngines lets a test put its own engine behind the adapter.
  CXvidDecoder(LPUNKNOWN pUnk, HRESULT *phr, const EngineTable *pEngines = &RealEngines());
  ~CXvidDecoder() override;

  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  HRESULT Transform(IMediaSample *pIn, IMediaSample *pOut) override;
  HRESULT CheckInputType(const CMediaType *mtIn) override;
  HRESULT CheckTransform(const CMediaType *mtIn, const CMediaType *mtOut) override;
  HRESULT DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pProperties) override;
  HRESULT GetMediaType(int iPosition, CMediaType *pMediaType) override;
  HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType *pmt) override;

  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Run(REFERENCE_TIME tStart) override;

  // IUrvoDecoderControl
  STDMETHODIMP GetStatistics(DecoderStatistics *pStatistics) override;
  STDMETHODIMP SetColourPath(LONG lPath) override;
  STDMETHODIMP GetColourPath(LONG *plChosen, LONG *plRunning) override;

 protected:

  HRESULT SetInputType(const CMediaType *pmt);
  HRESULT SetOutputType(const CMediaType *pmt);
  BOOL IsInputConnected() const;
  // Step by step, as Transform runs them.
  HRESULT DecodeSection(IMediaSample *pOut);
  // Counts a group's first sample once its decode section has run.
  void CountGroup(HRESULT hr, int nFault);
  void ReleaseFaultedEngine();
  void FollowMediaChange(IMediaSample *pOut);
  HRESULT ConvertPicture(BYTE *pOutput, LONG cbOutput, IMediaSample *pOut);
  HRESULT ConvertRGB32(const PictureLayout &layout, BYTE *pOutput, LONG cbOutput, LONG *pcbData);

  // Fields the filter adds to the adapter's (engine_adapter.h).
  BYTE m_InputFormat[INPUT_FORMAT_SIZE] = {};
  DWORD m_cbRGB24 = 0;
  DWORD m_cbRGB32 = 0;
  DWORD m_cbRGB565 = 0;
  DWORD m_cbUYVY = 0;
  CMediaType m_mtOut;
  LONG m_wStreamType = 0;
  // Writes each picture in the output's layout; owns the line-doubling
  // frame.
  CPictureWriter m_Writer;
  // This sample's picture, as the adapter gave it in section A.
  Yv12Planes m_Picture = {};
  // The colour path chosen for this filter (URVO_COLOUR_DEFAULT: the
  // process's), set on any thread and handed to the writer per picture.
  std::atomic<LONG> m_lColourPath{URVO_COLOUR_DEFAULT};

  // Pictures the engine gave for the current group (0 when it failed).
  LONG m_nGroupPictures = 0;
  // Written on the streaming thread, read by GetStatistics on any other.
  struct {
    std::atomic<LONGLONG> llGroupsDecoded{0}, llPicturesDecoded{0}, llGroupsFailed{0}, llFaultsCaught{0},
        llPicturesDelivered{0}, llPicturesUndecoded{0};
  } m_Statistics;
};
