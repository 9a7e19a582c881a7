/*
 * Lends out reusable media samples over memory that an allocator owns. SetProperties fixes the
 * count and sizes, Commit builds the samples through Alloc and puts them on a free list, and
 * GetBuffer takes one from that list, waiting if it is empty. When a sample's last reference goes,
 * its Release passes it to ReleaseBuffer, which puts it back and wakes a waiter. Decommit frees
 * the memory at once if every sample is home; otherwise the last one to return does it. One mutex
 * covers the free list, the counters and the commit state across these calls.
 */
#include "framework/allocator.h"

#include <new>

// ---------------------------------------------------------------- samples

CMediaSample::CMediaSample(LPCWSTR, CBaseAllocator *pAllocator, HRESULT *phr, BYTE *pBuffer, LONG length)
    : m_pBuffer(pBuffer), m_lActual(length < 0 ? 0 : length), m_cbBuffer(length < 0 ? 0 : length),
      m_pAllocator(pAllocator) {
  // The initialisers have already turned a negative length into an empty buffer. phr may be null,
  // as it is when Alloc makes the samples.
  if (length < 0 && phr) *phr = VFW_E_BUFFER_OVERFLOW;
}

CMediaSample::~CMediaSample() {
  if (m_pMediaType) DeleteMediaType(m_pMediaType);
}

STDMETHODIMP CMediaSample::QueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IMediaSample) return GetInterface(this, ppv);
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CMediaSample::AddRef() { return ULONG(++m_cRef); }

STDMETHODIMP_(ULONG) CMediaSample::Release() {
  // The result is kept in a local because, once the sample is back in the pool, GetBuffer may set
  // m_cRef again for a new holder.
  long n = --m_cRef;
  if (n == 0) {
    // A sample carries its properties for one trip only.
    m_dwFlags = 0;
    if (m_pMediaType) {
      DeleteMediaType(m_pMediaType);
      m_pMediaType = nullptr;
    }
    // After this the sample may already belong to another thread (or be
    // gone), so nothing of it is touched again. A sample without an
    // allocator belongs to whoever made it.
    if (m_pAllocator) m_pAllocator->ReleaseBuffer(this);
  }
  return ULONG(n);
}

// Only points the sample at other memory: the old buffer is not freed, and the destructor does not
// free the new one either. The whole new length counts as valid data.
HRESULT CMediaSample::SetPointer(BYTE *ptr, LONG cBytes) {
  if (cBytes < 0) return VFW_E_BUFFER_OVERFLOW;
  m_pBuffer = ptr;
  m_cbBuffer = cBytes;
  m_lActual = cBytes;
  return S_OK;
}

STDMETHODIMP CMediaSample::GetPointer(BYTE **ppBuffer) {
  if (!ppBuffer) return E_POINTER;
  *ppBuffer = m_pBuffer;
  return S_OK;
}

STDMETHODIMP_(LONG) CMediaSample::GetSize() { return m_cbBuffer; }

STDMETHODIMP CMediaSample::GetTime(REFERENCE_TIME *pTimeStart, REFERENCE_TIME *pTimeEnd) {
  if (!pTimeStart || !pTimeEnd) return E_POINTER;
  if (!(m_dwFlags & Sample_TimeValid)) return VFW_E_SAMPLE_TIME_NOT_SET;
  *pTimeStart = m_Start;
  if (m_dwFlags & Sample_StopValid) {
    *pTimeEnd = m_End;
    return S_OK;
  }
  *pTimeEnd = m_Start + 1;
  // A start without a stop still yields a usable interval one unit long: a start of 1000 gives an
  // end of 1001, and the return code tells the caller that the end was made up.
  return VFW_S_NO_STOP_TIME;
}

STDMETHODIMP CMediaSample::SetTime(REFERENCE_TIME *pTimeStart, REFERENCE_TIME *pTimeEnd) {
  if (!pTimeStart) {
    // Without a start no stop can stand, so both flags go, whatever pTimeEnd holds.
    m_dwFlags &= ~(Sample_TimeValid | Sample_StopValid);
    return S_OK;
  }
  m_Start = *pTimeStart;
  m_dwFlags |= Sample_TimeValid;
  if (pTimeEnd) {
    m_End = *pTimeEnd;
    m_dwFlags |= Sample_StopValid;
  } else {
    m_dwFlags &= ~Sample_StopValid;
  }
  return S_OK;
}

STDMETHODIMP CMediaSample::IsSyncPoint() { return (m_dwFlags & Sample_SyncPoint) ? S_OK : S_FALSE; }
STDMETHODIMP CMediaSample::SetSyncPoint(BOOL b) {
  m_dwFlags = b ? (m_dwFlags | Sample_SyncPoint) : (m_dwFlags & ~DWORD(Sample_SyncPoint));
  return S_OK;
}
STDMETHODIMP CMediaSample::IsPreroll() { return (m_dwFlags & Sample_Preroll) ? S_OK : S_FALSE; }
STDMETHODIMP CMediaSample::SetPreroll(BOOL b) {
  m_dwFlags = b ? (m_dwFlags | Sample_Preroll) : (m_dwFlags & ~DWORD(Sample_Preroll));
  return S_OK;
}
STDMETHODIMP CMediaSample::IsDiscontinuity() { return (m_dwFlags & Sample_Discontinuity) ? S_OK : S_FALSE; }
STDMETHODIMP CMediaSample::SetDiscontinuity(BOOL b) {
  m_dwFlags = b ? (m_dwFlags | Sample_Discontinuity) : (m_dwFlags & ~DWORD(Sample_Discontinuity));
  return S_OK;
}

STDMETHODIMP_(LONG) CMediaSample::GetActualDataLength() { return m_lActual; }

STDMETHODIMP CMediaSample::SetActualDataLength(LONG lLen) {
  if (lLen < 0 || lLen > m_cbBuffer) return VFW_E_BUFFER_OVERFLOW;
  m_lActual = lLen;
  return S_OK;
}

// The caller gets a copy of its own to free. S_FALSE with a null pointer means that the format has
// not changed with this sample.
STDMETHODIMP CMediaSample::GetMediaType(AM_MEDIA_TYPE **ppMediaType) {
  if (!ppMediaType) return E_POINTER;
  *ppMediaType = nullptr;
  if (!(m_dwFlags & Sample_TypeChanged) || !m_pMediaType) return S_FALSE;
  *ppMediaType = CreateMediaType(m_pMediaType);
  return *ppMediaType ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CMediaSample::SetMediaType(AM_MEDIA_TYPE *pMediaType) {
  if (m_pMediaType) {
    DeleteMediaType(m_pMediaType);
    m_pMediaType = nullptr;
  }
  if (!pMediaType) {
    m_dwFlags &= ~DWORD(Sample_TypeChanged);
    return S_OK;
  }
  m_pMediaType = CreateMediaType(pMediaType);
  if (!m_pMediaType) {
    // The old type is already gone here, so the flag is cleared too, keeping flag and pointer in
    // agreement.
    m_dwFlags &= ~DWORD(Sample_TypeChanged);
    return E_OUTOFMEMORY;
  }
  m_dwFlags |= Sample_TypeChanged;
  return S_OK;
}

STDMETHODIMP CMediaSample::GetMediaTime(LONGLONG *pTimeStart, LONGLONG *pTimeEnd) {
  if (!pTimeStart || !pTimeEnd) return E_POINTER;
  if (!(m_dwFlags & Sample_MediaTimeValid)) return VFW_E_MEDIA_TIME_NOT_SET;
  *pTimeStart = m_MediaStart;
  *pTimeEnd = m_MediaEnd;
  return S_OK;
}

STDMETHODIMP CMediaSample::SetMediaTime(LONGLONG *pTimeStart, LONGLONG *pTimeEnd) {
  if (!pTimeStart) {
    m_dwFlags &= ~DWORD(Sample_MediaTimeValid);
    return S_OK;
  }
  // Unlike SetTime, a start alone is refused, and the times set earlier stay as they were.
  if (!pTimeEnd) return E_POINTER;
  m_MediaStart = *pTimeStart;
  m_MediaEnd = *pTimeEnd;
  m_dwFlags |= Sample_MediaTimeValid;
  return S_OK;
}

// ---------------------------------------------------------- base allocator

CBaseAllocator::CBaseAllocator(LPCWSTR pName, LPUNKNOWN pUnk, HRESULT *phr) : CUnknown(pName, pUnk, phr) {}

CBaseAllocator::~CBaseAllocator() = default;

STDMETHODIMP CBaseAllocator::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMemAllocator) return GetInterface(static_cast<IMemAllocator *>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// The list is last in, first out, so the sample returned most recently is lent next. m_lFree must
// follow the list exactly, as comparing it with m_lAllocated is how the allocator knows that no
// sample is out.
void CBaseAllocator::PushFree(CMediaSample *p) {
  p->m_pNext = m_pFree;
  m_pFree = p;
  ++m_lFree;
}

CMediaSample *CBaseAllocator::PopFree() {
  CMediaSample *p = m_pFree;
  if (p) {
    m_pFree = p->m_pNext;
    p->m_pNext = nullptr;
    --m_lFree;
  }
  return p;
}

STDMETHODIMP CBaseAllocator::SetProperties(ALLOCATOR_PROPERTIES *pRequest, ALLOCATOR_PROPERTIES *pActual) {
  if (!pRequest || !pActual) return E_POINTER;
  LONG align = pRequest->cbAlign == 0 ? 1 : pRequest->cbAlign;
  // A power of two shares no bit with the number below it: 16 & 15 is 0 and passes, 12 & 11 is 8
  // and is refused.
  if (align < 0 || (align & (align - 1)) != 0) return VFW_E_BADALIGN;
  if (pRequest->cBuffers < 0 || pRequest->cbBuffer < 0 || pRequest->cbPrefix < 0) return E_INVALIDARG;
  std::lock_guard<std::mutex> g(m_mtx);
  if (m_bCommitted) return VFW_E_ALREADY_COMMITTED;
  // After a Decommit samples may still be out, pointing into memory laid out with the old values.
  if (m_lFree != m_lAllocated) return VFW_E_BUFFERS_OUTSTANDING;
  m_lCount = pRequest->cBuffers;
  m_lSize = pRequest->cbBuffer;
  m_lAlignment = align;
  m_lPrefix = pRequest->cbPrefix;
  m_bChanged = true;
  *pActual = {m_lCount, m_lSize, m_lAlignment, m_lPrefix};
  return S_OK;
}

STDMETHODIMP CBaseAllocator::GetProperties(ALLOCATOR_PROPERTIES *pProps) {
  if (!pProps) return E_POINTER;
  std::lock_guard<std::mutex> g(m_mtx);
  *pProps = {m_lCount, m_lSize, m_lAlignment, m_lPrefix};
  return S_OK;
}

STDMETHODIMP CBaseAllocator::Commit() {
  std::lock_guard<std::mutex> g(m_mtx);
  if (m_bCommitted) return S_OK;
  if (m_bDecommitInProgress) {
    // Samples are still out, so the memory is still there and the
    // properties cannot have changed: take them back into service.
    m_bDecommitInProgress = false;
    m_bCommitted = true;
    return S_OK;
  }
  // SetProperties accepts zero for either value, so this is where an empty pool is refused.
  if (m_lCount <= 0 || m_lSize <= 0) return VFW_E_SIZENOTSET;
  HRESULT hr = Alloc();
  if (FAILED(hr)) return hr;
  m_bChanged = false;
  m_bCommitted = true;
  return S_OK;
}

STDMETHODIMP CBaseAllocator::Decommit() {
  std::lock_guard<std::mutex> g(m_mtx);
  if (!m_bCommitted) return S_OK;
  m_bCommitted = false;
  ++m_nDecommits;
  // With 4 samples made and 3 at home, the memory has to stay until the fourth passes through
  // ReleaseBuffer.
  if (m_lFree == m_lAllocated)
    Free();
  else
    m_bDecommitInProgress = true;
  // Every waiter must wake, since each one's request has now failed.
  m_cvFree.notify_all();
  return S_OK;
}

STDMETHODIMP CBaseAllocator::GetBuffer(IMediaSample **ppBuffer, REFERENCE_TIME *, REFERENCE_TIME *, DWORD dwFlags) {
  if (!ppBuffer) return E_POINTER;
  *ppBuffer = nullptr;
  std::unique_lock<std::mutex> g(m_mtx);
  // Remembering the decommit count makes a waiter fail even if a Decommit and a new Commit both
  // happen before it wakes; m_bCommitted alone would look unchanged to it.
  const unsigned nDecommits = m_nDecommits;
  CMediaSample *p = nullptr;
  for (;;) {
    if (!m_bCommitted || m_nDecommits != nDecommits) return VFW_E_NOT_COMMITTED;
    p = PopFree();
    if (p) break;
    if (dwFlags & AM_GBF_NOWAIT) return VFW_E_TIMEOUT;
    // The wait gives up the mutex so that ReleaseBuffer can get in. Another caller may take the
    // returned sample first, hence the loop.
    m_cvFree.wait(g);
  }
  p->m_cRef = 1;
  AddRef();  // dropped when the sample comes back
  *ppBuffer = p;
  return S_OK;
}

STDMETHODIMP CBaseAllocator::ReleaseBuffer(IMediaSample *pBuffer) {
  auto *p = dynamic_cast<CMediaSample *>(pBuffer);
  if (!p || p->m_pAllocator != this) return E_INVALIDARG;
  {
    // The lock has a scope of its own because the Release below may destroy this object, and the
    // mutex with it.
    std::lock_guard<std::mutex> g(m_mtx);
    PushFree(p);
    if (m_bDecommitInProgress && m_lFree == m_lAllocated) {
      m_bDecommitInProgress = false;
      Free();
    }
    m_cvFree.notify_one();
  }
  // May be the last reference: nothing of this object after it.
  Release();
  return S_OK;
}

// ----------------------------------------------------------- memory allocator

CMemAllocator::CMemAllocator(LPCWSTR pName, LPUNKNOWN pUnk, HRESULT *phr) : CBaseAllocator(pName, pUnk, phr) {}

// Each sample lent out holds a reference on the allocator, so by now they are all back on the free
// list.
CMemAllocator::~CMemAllocator() { ReallyFree(); }

CUnknown *CMemAllocator::CreateInstance(LPUNKNOWN pUnk, HRESULT *phr) {
  return new (std::nothrow) CMemAllocator(L"CMemAllocator", pUnk, phr);
}

STDMETHODIMP CMemAllocator::SetProperties(ALLOCATOR_PROPERTIES *pRequest, ALLOCATOR_PROPERTIES *pActual) {
  if (!pRequest || !pActual) return E_POINTER;
  // Checked here as well as in the base class, because the rounding below divides by the
  // alignment.
  LONG align = pRequest->cbAlign == 0 ? 1 : pRequest->cbAlign;
  if (align < 0 || (align & (align - 1)) != 0) return VFW_E_BADALIGN;
  if (pRequest->cBuffers < 0 || pRequest->cbBuffer < 0 || pRequest->cbPrefix < 0) return E_INVALIDARG;
  // Buffers follow each other in one block, so prefix plus data is
  // rounded up to the alignment to keep every data pointer aligned.
  int64_t stride = int64_t(pRequest->cbBuffer) + pRequest->cbPrefix;
  // With 1000 bytes, a prefix of 4 and an alignment of 16, the stride goes from 1004 to 1008 and
  // the buffer grows to 1004 bytes, which is the size reported back in pActual.
  stride = (stride + align - 1) / align * align;
  int64_t size = stride - pRequest->cbPrefix;
  // The arithmetic is done in 64 bits, so a size too large for a LONG, or a block above 2^40
  // bytes, is caught before anything is narrowed.
  if (size > INT32_MAX || int64_t(pRequest->cBuffers) * stride + align > (int64_t(1) << 40)) return E_OUTOFMEMORY;
  ALLOCATOR_PROPERTIES rounded = *pRequest;
  rounded.cbBuffer = LONG(size);
  rounded.cbAlign = align;
  return CBaseAllocator::SetProperties(&rounded, pActual);
}

HRESULT CMemAllocator::Alloc() {
  if (m_pBlock && !m_bChanged) return S_OK;
  ReallyFree();
  const size_t stride = size_t(m_lPrefix) + size_t(m_lSize);
  const size_t align = size_t(m_lAlignment);
  // The extra align bytes pay for moving the first data pointer up, which costs at most align - 1.
  const size_t total = size_t(m_lCount) * stride + align;
  m_pBlock = new (std::nothrow) BYTE[total];
  if (!m_pBlock) return E_OUTOFMEMORY;
  // The first data pointer is the first aligned address with room for the
  // prefix before it.
  uintptr_t first = reinterpret_cast<uintptr_t>(m_pBlock) + size_t(m_lPrefix);
  // For a block at 0x1003 with prefix 4 and alignment 16, 0x1007 rounds up to 0x1010, and the
  // prefix starts at 0x100C, inside the block.
  first = (first + align - 1) & ~uintptr_t(align - 1);
  BYTE *pData = m_pBlock + (first - reinterpret_cast<uintptr_t>(m_pBlock));
  for (LONG i = 0; i < m_lCount; ++i, pData += stride) {
    auto *p = new (std::nothrow) CMediaSample(L"CMemAllocator sample", this, nullptr, pData, m_lSize);
    if (!p) {
      // The samples made so far are already on the free list, so this removes them along with the
      // block.
      ReallyFree();
      return E_OUTOFMEMORY;
    }
    PushFree(p);
    ++m_lAllocated;
  }
  return S_OK;
}

void CMemAllocator::Free() { ReallyFree(); }

// Deletes only what is on the free list, so it must run when no sample is out: one still lent
// would be left pointing into the deleted block. It takes no lock, as Commit, Decommit and
// ReleaseBuffer reach it with the mutex already held.
void CMemAllocator::ReallyFree() {
  while (CMediaSample *p = PopFree()) {
    delete p;
    --m_lAllocated;
  }
  delete[] m_pBlock;
  m_pBlock = nullptr;
}
