/*
 * Manages the memory and references behind AM_MEDIA_TYPE, first as free functions and then as the
 * owning class CMediaType. A structure owns its format block, allocated with CoTaskMemAlloc, and
 * one reference on pUnk. CMediaType's copying goes through Set, which frees the old contents and
 * calls CopyMediaType, and its destructor calls FreeMediaType.
 */
#include "framework/mediatype.h"

#include <cstdlib>
#include <cstring>

#include "framework/unknown.h"

// malloc(0) may return null, which callers would take for lack of memory, so at least one byte is
// requested.
void *CoTaskMemAlloc(size_t cb) { return std::malloc(cb ? cb : 1); }
void CoTaskMemFree(void *p) { std::free(p); }

// Releases the contents but not the structure. The pointers are cleared, so a second call does
// nothing.
void FreeMediaType(AM_MEDIA_TYPE &mt) {
  if (mt.cbFormat != 0 || mt.pbFormat) CoTaskMemFree(mt.pbFormat);
  mt.cbFormat = 0;
  mt.pbFormat = nullptr;
  if (mt.pUnk) {
    mt.pUnk->Release();
    mt.pUnk = nullptr;
  }
}

void DeleteMediaType(AM_MEDIA_TYPE *pmt) {
  if (!pmt) return;
  FreeMediaType(*pmt);
  CoTaskMemFree(pmt);
}

HRESULT CopyMediaType(AM_MEDIA_TYPE *dst, const AM_MEDIA_TYPE *src) {
  if (!dst || !src) return E_POINTER;
  *dst = *src;
  if (src->cbFormat != 0 && src->pbFormat) {
    dst->pbFormat = static_cast<BYTE *>(CoTaskMemAlloc(src->cbFormat));
    if (!dst->pbFormat) {
      dst->cbFormat = 0;
      return E_OUTOFMEMORY;
    }
    // The format block is duplicated, so either structure can be freed without touching the other.
    std::memcpy(dst->pbFormat, src->pbFormat, src->cbFormat);
  } else {
    dst->pbFormat = nullptr;
    dst->cbFormat = 0;
  }
  // pUnk is shared, not duplicated, so the copy needs its own reference for FreeMediaType to
  // release.
  if (dst->pUnk) dst->pUnk->AddRef();
  return S_OK;
}

AM_MEDIA_TYPE *CreateMediaType(const AM_MEDIA_TYPE *src) {
  auto *pmt = static_cast<AM_MEDIA_TYPE *>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (!pmt) return nullptr;
  if (FAILED(CopyMediaType(pmt, src))) {
    // A failed CopyMediaType has taken no reference and allocated no format block, so only the
    // structure needs freeing.
    CoTaskMemFree(pmt);
    return nullptr;
  }
  return pmt;
}

CMediaType::CMediaType() { InitMediaType(); }

CMediaType::CMediaType(const GUID *type) {
  InitMediaType();
  if (type) majortype = *type;
}

CMediaType::CMediaType(const AM_MEDIA_TYPE &rt, HRESULT *phr) {
  InitMediaType();
  HRESULT hr = Set(rt);
  if (phr) *phr = hr;
}

CMediaType::CMediaType(const CMediaType &rt) : AM_MEDIA_TYPE() {
  InitMediaType();
  Set(rt);
}

CMediaType::~CMediaType() { FreeMediaType(*this); }

CMediaType &CMediaType::operator=(const CMediaType &rt) {
  Set(rt);
  return *this;
}

CMediaType &CMediaType::operator=(const AM_MEDIA_TYPE &rt) {
  Set(rt);
  return *this;
}

// Sample size, the sample flags and pUnk take no part in the comparison.
bool CMediaType::operator==(const CMediaType &rt) const {
  return majortype == rt.majortype && subtype == rt.subtype && formattype == rt.formattype &&
         cbFormat == rt.cbFormat && (cbFormat == 0 || std::memcmp(pbFormat, rt.pbFormat, cbFormat) == 0);
}

HRESULT CMediaType::Set(const CMediaType &rt) { return Set(static_cast<const AM_MEDIA_TYPE &>(rt)); }

HRESULT CMediaType::Set(const AM_MEDIA_TYPE &rt) {
  // Without this test, freeing the old contents would destroy the source.
  if (&rt == this) return S_OK;
  FreeMediaType(*this);
  HRESULT hr = CopyMediaType(this, &rt);
  if (FAILED(hr)) return E_OUTOFMEMORY;
  return S_OK;
}

void CMediaType::SetSampleSize(ULONG sz) {
  if (sz == 0) {
    SetVariableSize();
  } else {
    bFixedSizeSamples = TRUE;
    lSampleSize = sz;
  }
}

bool CMediaType::SetFormat(const BYTE *format, ULONG length) {
  if (!AllocFormatBuffer(length)) return false;
  if (length) std::memcpy(pbFormat, format, length);
  return true;
}

// Does not keep the old bytes when the size changes; ReallocFormatBuffer does. The new block is
// allocated before the old one is freed, so on failure the existing format stays intact.
BYTE *CMediaType::AllocFormatBuffer(ULONG length) {
  if (cbFormat == length && pbFormat) return pbFormat;
  BYTE *p = static_cast<BYTE *>(CoTaskMemAlloc(length));
  if (!p) return nullptr;
  if (cbFormat != 0 || pbFormat) CoTaskMemFree(pbFormat);
  cbFormat = length;
  pbFormat = p;
  return p;
}

BYTE *CMediaType::ReallocFormatBuffer(ULONG length) {
  if (cbFormat == length && pbFormat) return pbFormat;
  BYTE *p = static_cast<BYTE *>(CoTaskMemAlloc(length));
  if (!p) return nullptr;
  if (pbFormat) {
    // Copies the smaller of the two sizes: growing from 40 to 60 bytes keeps 40 and leaves the
    // last 20 uninitialized.
    std::memcpy(p, pbFormat, cbFormat < length ? cbFormat : length);
    CoTaskMemFree(pbFormat);
  }
  cbFormat = length;
  pbFormat = p;
  return p;
}

void CMediaType::ResetFormatBuffer() {
  if (cbFormat != 0 || pbFormat) CoTaskMemFree(pbFormat);
  cbFormat = 0;
  pbFormat = nullptr;
}

void CMediaType::InitMediaType() {
  // Overwrites the pointers without freeing them, so it suits only a new object that owns nothing
  // yet.
  std::memset(static_cast<AM_MEDIA_TYPE *>(this), 0, sizeof(AM_MEDIA_TYPE));
  lSampleSize = 1;
  bFixedSizeSamples = TRUE;
}

bool CMediaType::IsPartiallySpecified() const {
  return majortype == GUID_NULL || subtype == GUID_NULL || formattype == GUID_NULL;
}

// GUID_NULL in partial matches anything. Its format block is compared only when its formattype is
// set, and then size and bytes must both agree. The pointer must not be null.
bool CMediaType::MatchesPartial(const CMediaType *partial) const {
  if (partial->majortype != GUID_NULL && majortype != partial->majortype) return false;
  if (partial->subtype != GUID_NULL && subtype != partial->subtype) return false;
  if (partial->formattype != GUID_NULL) {
    if (formattype != partial->formattype) return false;
    if (cbFormat != partial->cbFormat) return false;
    if (cbFormat && std::memcmp(pbFormat, partial->pbFormat, cbFormat) != 0) return false;
  }
  return true;
}
