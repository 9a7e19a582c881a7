// The decoder's engine adapter: chooses the engine from the stream header,
// reads each video sample's header into the engine parameter record,
// starts the engine, has it decode a group into the picture buffer and
// squeezes the pictures to their real height.
//
// CXvidDecoder derives from this class beside CTransformFilter. Its input
// SetMediaType calls SetPictureGeometry and SelectDecoderType; Transform
// calls, per sample, ReadSampleHeader, StartEngine and (on a group's first
// picture) DecodeGroup and CompactPictures, then takes CurrentPicture().
// The destructor releases the engine and the picture buffer; the filter
// does not call ReleaseEngine itself.
//
// Engines are reached only through an EngineTable, which defaults to the
// real libraries, so that a test engine can stand in for one.
#pragma once

#include "demux/records.h"
#include "engines/engines.h"
#include "framework/interfaces.h"
#include "framework/wintypes.h"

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
  void CompactPictures(LONG nCount);
  void ReleaseEngine();
  // Forgets a started engine without calling it again (its release call
  // faulted) and frees its working memory; the next sample starts a new
  // instance.
  void AbandonEngine();

  // The latest sample's picture in the buffer, after DecodeGroup and
  // CompactPictures have run for its group.
  const BYTE *CurrentPicture() const;
  // Bytes from one picture to the next after compaction (P).
  DWORD PictureStride() const;
  LONG DecodeHeight() const;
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
  void FreeEngineMemory();
  // Releases a started engine and the picture buffer.
  void StartAfresh();

  const EngineTable *m_pEngines;
};
