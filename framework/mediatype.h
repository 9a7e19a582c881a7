// Media type records with the platform's published layouts, and
// CMediaType, the owning wrapper around AM_MEDIA_TYPE.
#pragma once

#include <cstddef>

#include "framework/guid.h"

struct IUnknown;

struct RECT {
  LONG left, top, right, bottom;
};
static_assert(sizeof(RECT) == 16);

struct BITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40);
static_assert(offsetof(BITMAPINFOHEADER, biWidth) == 4);
static_assert(offsetof(BITMAPINFOHEADER, biPlanes) == 12);
static_assert(offsetof(BITMAPINFOHEADER, biCompression) == 16);
static_assert(offsetof(BITMAPINFOHEADER, biClrImportant) == 36);

struct VIDEOINFOHEADER {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  REFERENCE_TIME AvgTimePerFrame;
  BITMAPINFOHEADER bmiHeader;
};
static_assert(sizeof(VIDEOINFOHEADER) == 88);
static_assert(offsetof(VIDEOINFOHEADER, dwBitRate) == 32);
static_assert(offsetof(VIDEOINFOHEADER, AvgTimePerFrame) == 40);
static_assert(offsetof(VIDEOINFOHEADER, bmiHeader) == 48);

struct RGBQUAD {
  BYTE rgbBlue, rgbGreen, rgbRed, rgbReserved;
};

// VIDEOINFOHEADER plus room for a palette or three bit masks.
struct VIDEOINFO {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  REFERENCE_TIME AvgTimePerFrame;
  BITMAPINFOHEADER bmiHeader;
  union {
    RGBQUAD bmiColors[256];
    DWORD dwBitMasks[3];
    struct {
      DWORD dwBitMasks[3];
      RGBQUAD bmiColors[256];
    } TrueColorInfo;
  };
};
static_assert(sizeof(VIDEOINFO) == 1128);

#pragma pack(push, 1)
struct WAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  WORD cbSize;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(offsetof(WAVEFORMATEX, nAvgBytesPerSec) == 8);
static_assert(offsetof(WAVEFORMATEX, nBlockAlign) == 12);

struct AM_MEDIA_TYPE {
  GUID majortype;
  GUID subtype;
  BOOL bFixedSizeSamples;
  BOOL bTemporalCompression;
  ULONG lSampleSize;
  GUID formattype;
  IUnknown *pUnk;
  ULONG cbFormat;
  BYTE *pbFormat;
};
static_assert(offsetof(AM_MEDIA_TYPE, subtype) == 16);
static_assert(offsetof(AM_MEDIA_TYPE, bFixedSizeSamples) == 32);
static_assert(offsetof(AM_MEDIA_TYPE, lSampleSize) == 40);
static_assert(offsetof(AM_MEDIA_TYPE, formattype) == 44);

// Task-memory allocation, as media type format blocks use it.
void *CoTaskMemAlloc(size_t cb);
void CoTaskMemFree(void *p);

// Frees the format block (and releases pUnk) of a type the caller owns.
void FreeMediaType(AM_MEDIA_TYPE &mt);
// Frees the block and the record itself (a record from CreateMediaType).
void DeleteMediaType(AM_MEDIA_TYPE *pmt);
// Deep copy; E_OUTOFMEMORY leaves dst with no format block.
HRESULT CopyMediaType(AM_MEDIA_TYPE *dst, const AM_MEDIA_TYPE *src);
// A task-memory copy of src, for handing out through an interface.
AM_MEDIA_TYPE *CreateMediaType(const AM_MEDIA_TYPE *src);

class CMediaType : public AM_MEDIA_TYPE {
 public:
  CMediaType();
  explicit CMediaType(const GUID *majortype);
  CMediaType(const AM_MEDIA_TYPE &rt, HRESULT *phr = nullptr);
  CMediaType(const CMediaType &rt);
  ~CMediaType();

  CMediaType &operator=(const CMediaType &rt);
  CMediaType &operator=(const AM_MEDIA_TYPE &rt);
  bool operator==(const CMediaType &rt) const;
  bool operator!=(const CMediaType &rt) const { return !(*this == rt); }

  HRESULT Set(const CMediaType &rt);
  HRESULT Set(const AM_MEDIA_TYPE &rt);
  bool IsValid() const { return majortype != GUID_NULL; }

  const GUID *Type() const { return &majortype; }
  void SetType(const GUID *t) { majortype = *t; }
  const GUID *Subtype() const { return &subtype; }
  void SetSubtype(const GUID *t) { subtype = *t; }
  const GUID *FormatType() const { return &formattype; }
  void SetFormatType(const GUID *t) { formattype = *t; }

  bool IsFixedSize() const { return bFixedSizeSamples != 0; }
  bool IsTemporalCompressed() const { return bTemporalCompression != 0; }
  ULONG GetSampleSize() const { return IsFixedSize() ? lSampleSize : 0; }
  void SetSampleSize(ULONG sz);
  void SetVariableSize() { bFixedSizeSamples = FALSE; }
  void SetTemporalCompression(BOOL b) { bTemporalCompression = b; }

  BYTE *Format() const { return pbFormat; }
  ULONG FormatLength() const { return cbFormat; }
  // Copies length bytes in; false when memory runs out.
  bool SetFormat(const BYTE *format, ULONG length);
  // Resizes the block (keeping what fits); null when memory runs out.
  BYTE *ReallocFormatBuffer(ULONG length);
  // A fresh block of length bytes (contents not cleared); null on failure.
  BYTE *AllocFormatBuffer(ULONG length);
  void ResetFormatBuffer();
  void InitMediaType();
  // True when every field this one sets (not GUID_NULL) matches rt.
  bool MatchesPartial(const CMediaType *partial) const;
  bool IsPartiallySpecified() const;
};
