// Media samples and memory allocators.
//
// A sample belongs to its allocator. GetBuffer hands it out with one
// reference and takes a reference on the allocator; when the sample's last
// reference goes, the sample clears its properties and goes back on the
// allocator's free list, and the allocator drops that reference. So an
// allocator lives while any of its samples is out, and its memory is freed
// once it is decommitted and every sample is back.
//
// Locking: one internal mutex per allocator guards the free list, the
// properties and the commit state. It is a leaf: nothing is called out of
// the allocator while it is held. A sample's own fields are touched only by
// whoever holds a reference; the free list hand-over orders one owner after
// the next.
#pragma once

#include <condition_variable>
#include <mutex>

#include "framework/interfaces.h"
#include "framework/wxutil.h"

class CBaseAllocator;

class CMediaSample : public IMediaSample {
 public:
  CMediaSample(LPCWSTR pName, CBaseAllocator *pAllocator, HRESULT *phr, BYTE *pBuffer = nullptr, LONG length = 0);
  virtual ~CMediaSample();
  CMediaSample(const CMediaSample &) = delete;
  CMediaSample &operator=(const CMediaSample &) = delete;

  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  STDMETHODIMP GetPointer(BYTE **ppBuffer) override;
  STDMETHODIMP_(LONG) GetSize() override;
  STDMETHODIMP GetTime(REFERENCE_TIME *pTimeStart, REFERENCE_TIME *pTimeEnd) override;
  STDMETHODIMP SetTime(REFERENCE_TIME *pTimeStart, REFERENCE_TIME *pTimeEnd) override;
  STDMETHODIMP IsSyncPoint() override;
  STDMETHODIMP SetSyncPoint(BOOL bIsSyncPoint) override;
  STDMETHODIMP IsPreroll() override;
  STDMETHODIMP SetPreroll(BOOL bIsPreroll) override;
  STDMETHODIMP_(LONG) GetActualDataLength() override;
  STDMETHODIMP SetActualDataLength(LONG lLen) override;
  STDMETHODIMP GetMediaType(AM_MEDIA_TYPE **ppMediaType) override;
  STDMETHODIMP SetMediaType(AM_MEDIA_TYPE *pMediaType) override;
  STDMETHODIMP IsDiscontinuity() override;
  STDMETHODIMP SetDiscontinuity(BOOL bDiscontinuity) override;
  STDMETHODIMP GetMediaTime(LONGLONG *pTimeStart, LONGLONG *pTimeEnd) override;
  STDMETHODIMP SetMediaTime(LONGLONG *pTimeStart, LONGLONG *pTimeEnd) override;

  // Points the sample at another buffer (allocators that own the memory).
  HRESULT SetPointer(BYTE *ptr, LONG cBytes);

 protected:
  friend class CBaseAllocator;
  friend class CMemAllocator;

  enum : DWORD {
    Sample_SyncPoint = 0x01,
    Sample_Preroll = 0x02,
    Sample_Discontinuity = 0x04,
    Sample_TypeChanged = 0x08,
    Sample_TimeValid = 0x10,
    Sample_MediaTimeValid = 0x20,
    Sample_StopValid = 0x100,
  };

  DWORD m_dwFlags = 0;
  BYTE *m_pBuffer;
  LONG m_lActual;
  LONG m_cbBuffer;
  CBaseAllocator *m_pAllocator;  // no reference: the allocator owns the sample
  CMediaSample *m_pNext = nullptr;  // free list link
  REFERENCE_TIME m_Start = 0;
  REFERENCE_TIME m_End = 0;
  LONGLONG m_MediaStart = 0;
  LONGLONG m_MediaEnd = 0;
  AM_MEDIA_TYPE *m_pMediaType = nullptr;
  std::atomic<long> m_cRef{0};
};

class CBaseAllocator : public CUnknown, public IMemAllocator {
 public:
  CBaseAllocator(LPCWSTR pName, LPUNKNOWN pUnk, HRESULT *phr);
  ~CBaseAllocator() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES *pRequest, ALLOCATOR_PROPERTIES *pActual) override;
  STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES *pProps) override;
  STDMETHODIMP Commit() override;
  STDMETHODIMP Decommit() override;
  // Waits while every buffer is out, unless AM_GBF_NOWAIT (then
  // VFW_E_TIMEOUT); VFW_E_NOT_COMMITTED when not committed, also for a
  // waiter released by Decommit.
  STDMETHODIMP GetBuffer(IMediaSample **ppBuffer, REFERENCE_TIME *pStartTime, REFERENCE_TIME *pEndTime,
                         DWORD dwFlags) override;
  STDMETHODIMP ReleaseBuffer(IMediaSample *pBuffer) override;

 protected:
  // Creates the samples and their memory for the current properties;
  // called with the lock held, on Commit.
  virtual HRESULT Alloc() = 0;
  // Frees what Alloc made; called with the lock held once every sample is
  // back and the allocator is decommitted.
  virtual void Free() = 0;

  // Free list, for Alloc and Free.
  void PushFree(CMediaSample *p);
  CMediaSample *PopFree();

  std::mutex m_mtx;
  std::condition_variable m_cvFree;
  CMediaSample *m_pFree = nullptr;
  LONG m_lFree = 0;       // samples on the free list
  LONG m_lAllocated = 0;  // samples in existence
  LONG m_lCount = 0;
  LONG m_lSize = 0;
  LONG m_lAlignment = 0;
  LONG m_lPrefix = 0;
  bool m_bChanged = false;  // properties changed since Alloc
  bool m_bCommitted = false;
  bool m_bDecommitInProgress = false;
  // Counts Decommit calls, so that a waiter released by one fails even
  // when the allocator is committed again before it wakes.
  unsigned m_nDecommits = 0;
};

// Buffers in one block of ordinary memory: each buffer's data pointer is
// aligned as asked, with its prefix bytes just before it.
class CMemAllocator : public CBaseAllocator {
 public:
  CMemAllocator(LPCWSTR pName, LPUNKNOWN pUnk, HRESULT *phr);
  ~CMemAllocator() override;

  STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES *pRequest, ALLOCATOR_PROPERTIES *pActual) override;

  static CUnknown *CreateInstance(LPUNKNOWN pUnk, HRESULT *phr);

 protected:
  HRESULT Alloc() override;
  void Free() override;
  void ReallyFree();

  BYTE *m_pBlock = nullptr;
};
