// The decoder's engine adapter: chooses the engine from the stream header,
// reads each video sample's header into the engine parameter record,
// starts the engine, has it decode a group at once, and gives each
// sample's picture as planes.
//
// CXvidDecoder derives from this class beside CTransformFilter. Its input
// SetMediaType calls SetPictureGeometry and SelectDecoderType; Transform
// calls, per sample, ReadSampleHeader, StartEngine and (on a group's first
// picture) DecodeGroup, then takes CurrentPicture. The destructor releases
// the engine and the picture buffer; the filter does not call
// ReleaseEngine itself. Nothing here installs a fault guard or any other
// process-wide state, so a host that is not the filter (the GStreamer
// element) runs the adapter as it is.
//
// An engine that keeps its pictures (both real ones) decodes a group with
// one decode call and hands out each picture's planes where it decoded
// them: no picture is copied here. An engine with only the expand call
// (a test engine) decodes into the adapter's picture buffer, and the
// pictures are read from there at the decode height, without compaction.
//
// Engines are reached only through an EngineTable, which defaults to the
// real libraries, so that a test engine can stand in for one.
#pragma once

#include "colour/colour.h"
#include "demux/records.h"
#include "engines/engines.h"
#include "framework/interfaces.h"
#include "framework/wintypes.h"

typedef uint32_t (*PFN_DECODE_VIDEO_GROUP)(ENGINE_HANDLE, const uint8_t *, uint32_t);
typedef int32_t (*PFN_GET_PICTURE)(ENGINE_HANDLE, uint32_t, uint32_t, EnginePicture *);

// The engines' C functions. Mistrava's are listed so that the module
// imports all three libraries, although no stream selects it.
struct EngineTable {
  ENGINE_HANDLE (*pfnPvInitVideoDecoder)(EngineParams *);
  int32_t (*pfnPvSetQuantValue)(ENGINE_HANDLE, uint32_t, uint32_t, uint32_t);
  uint32_t (*pfnPvExpandVideoGroup)(ENGINE_HANDLE, const uint8_t *, uint32_t, uint8_t *);
  int32_t (*pfnPvReleaseVideoDecoder)(ENGINE_HANDLE);
  int32_t (*pfnH264GetDecoderMemSize)(EngineParams *);
  ENGINE_HANDLE (*pfnH264InitVideoDecoder)(EngineParams *);
  uint32_t (*pfnH264ExpandVideoGroup)(ENGINE_HANDLE, const uint8_t *, uint32_t, uint8_t *);
  int32_t (*pfnH264ReleaseVideoDecoder)(ENGINE_HANDLE);
  int32_t (*pfnMsInitVideoDecoder)();
  int32_t (*pfnMsSetQuantValue)(uint32_t, uint32_t, uint32_t);
  int32_t (*pfnMsExpandVideoGroup)(const uint8_t *, uint32_t, uint8_t *);
  int32_t (*pfnMsReleaseVideoDecoder)();
  // Engines that keep their pictures; a table without them (a test's, set
  // up with the twelve entries above) decodes through the expand calls.
  PFN_DECODE_VIDEO_GROUP pfnPvDecodeVideoGroup;
  PFN_GET_PICTURE pfnPvGetPicture;
  PFN_DECODE_VIDEO_GROUP pfnH264DecodeVideoGroup;
  PFN_GET_PICTURE pfnH264GetPicture;
};

const EngineTable &RealEngines();

// Decoder types (m_nDecoderType). Type 2 (Mistrava) is never offered.
constexpr LONG DECODER_NONE = 0;
constexpr LONG DECODER_MP4 = 1;
constexpr LONG DECODER_H264 = 3;

// Largest picture width and height taken from an input type. Within it
// every byte count the decoder derives (up to width x aligned height x 4)
// fits easily in 32 bits.
constexpr LONG MAX_PICTURE_DIMENSION = 4096;

class CEngineAdapter {
 public:
  explicit CEngineAdapter(const EngineTable *pEngines = &RealEngines());
  virtual ~CEngineAdapter();
  CEngineAdapter(const CEngineAdapter &) = delete;
  CEngineAdapter &operator=(const CEngineAdapter &) = delete;

  // Takes the stream header and the picture size that the input type
  // gives. E_UNEXPECTED, changing nothing, for a size that is not positive
  // and even, is larger than MAX_PICTURE_DIMENSION, or gives a field
  // height that is odd. When the decoded picture size changes, a started
  // engine and the picture buffer are released, so that the next sample
  // starts afresh.
  HRESULT SetPictureGeometry(const StreamFileHeader &header, LONG lWidth, LONG lHeight);
  // Chooses the engine; a different engine than the started one releases
  // it and the picture buffer.
  void SelectDecoderType(DWORD dwFileCode);
  bool IsFieldMode() const;

  HRESULT ReadSampleHeader(IMediaSample *pSample);
  // The same on a sample's bytes: cbData is its actual data length.
  HRESULT ReadSampleHeader(const BYTE *pData, LONG cbData);
  HRESULT StartEngine();
  HRESULT DecodeGroup(LONG *pCount);
  void ReleaseEngine();
  // Forgets a started engine without calling it again (its release call
  // faulted) and frees its working memory; the next sample starts a new
  // instance.
  void AbandonEngine();

  // One sample as a host that is not the filter takes it (the filter
  // interleaves steps of its own): ReadSampleHeader, StartEngine,
  // DecodeGroup on a group's first picture, then CurrentPicture. E_FAIL
  // when a step fails; *pnDecoded, when given, receives the pictures the
  // engine decoded for the group on its first picture, -1 on a later one.
  HRESULT DecodeSample(const BYTE *pData, LONG cbData, Yv12Planes *pPicture, LONG *pnDecoded = nullptr);

  // The latest sample's picture, after DecodeGroup has run for its group:
  // width x PictureRows() of it, as planes that stay valid until the next
  // engine call. A picture the engine gave none for (past the pictures of
  // its group, or of a group whose engine was released since) is black.
  // False when there is no picture to give (before any geometry).
  bool CurrentPicture(Yv12Planes *pPicture);
  // Rows of a decoded picture the transform path reads: the real height,
  // half of it for a field.
  LONG PictureRows() const;
  LONG DecodeHeight() const;
  // Whether the engine of the current type keeps its pictures.
  bool KeepsPictures() const;
  void SetOutputBuffer(BYTE *pBuffer) { m_Params.pOutputBuffer = pBuffer; }

 protected:
  // Called after the picture buffer was released because the picture
  // geometry changed; the filter frees its own buffers sized by the old
  // geometry (its line-doubling frame) here.
  virtual void OnGeometryChanged() {}

  LONG m_nDecoderType = DECODER_NONE;
  ENGINE_HANDLE m_hDecoder = nullptr;
  EngineParams m_Params = {};
  BYTE *m_pEngineMemory = nullptr;
  BYTE *m_pPictures = nullptr;
  LONG m_nPictureCapacity = -1;
  LONG m_nPictureCount = 0;
  LONG m_nPictureIndex = 0;

  LONG m_nPictureWidth = 0;
  LONG m_nPictureHeight = 0;
  LONG m_nAlignedHeight = 0;
  DWORD m_cbPicture = 0;
  StreamFileHeader m_Header;

 private:
  void FreePictures();
  void FillBlackPictures();
  // The kept pictures' calls of the engine for the current type.
  PFN_DECODE_VIDEO_GROUP DecodeCall() const;
  PFN_GET_PICTURE PictureCall() const;
  void FreeEngineMemory();
  // Releases a started engine and the picture buffer.
  void StartAfresh();

  const EngineTable *m_pEngines;
};
