// Faulty parts for whole chains of the real filters: a sink whose
// allocator refuses, shrinks or spoils buffers and whose Receive refuses
// chosen samples, a reader wrapper that fails chosen requests or cuts
// reads short, and a splitter that notes each group it packetises. Every
// event lands, in order, in one log shared by the parts of a chain.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "framework/allocator.h"
#include "framework/amfilter.h"
#include "framework/graph.h"
#include "splitter/splitter.h"
#include "tests/robust/group_check.h"

namespace robust {

struct Event {
  // The kind decides which other fields count; those that do not apply keep their defaults.
  // Granted, Refused, BadPointer and Shrunk come from the allocator and Ended from the sink, and
  // these carry only the output id.
  enum Kind { Group, Granted, Refused, BadPointer, Shrunk, Received, Ended } kind;
  int output = 0;     // the sink's id; for Group: the picture count
  int audio = 0;      // for Group: the audio count; for Received on video: the picture number
  bool cheat = false;  // for Group: the cheat audio is due
  HRESULT hr = S_OK;  // for Received: what Receive answered
  std::vector<BYTE> data;  // for Received, when the sink keeps data
};

class EventLog {
 public:
  void Add(Event e) {
    std::lock_guard lock(m_lock);
    m_events.push_back(std::move(e));
  }
  // Returns a copy taken under the lock, so a test can walk it while streaming threads go on
  // adding; events added later are not in it.
  std::vector<Event> Events() {
    std::lock_guard lock(m_lock);
    return m_events;
  }
  void Clear() {
    std::lock_guard lock(m_lock);
    m_events.clear();
  }

 private:
  std::mutex m_lock;
  std::vector<Event> m_events;
};

// What the allocator does with one GetBuffer call (counted from 1).
enum class BufferFault { None, Refuse, BadPointer, Shrink };
using BufferPlan = std::function<BufferFault(int call)>;

constexpr BYTE kCanary = 0xEE;

// A sample that stands in front of a real one: GetPointer can fail, and
// GetSize can claim less than the buffer holds. On its last release it
// checks that nothing was written past what it claimed.
class CWrappedSample : public IMediaSample {
 public:
  // Takes over the caller's reference to pInner without an AddRef of its own; the last Release
  // gives it back. The new wrapper's count starts at 1, which is the reference the caller of
  // GetBuffer receives.
  CWrappedSample(IMediaSample *pInner, bool bBadPointer, LONG lClaimed, std::atomic<int> *pOverruns)
      : m_pInner(pInner), m_bBadPointer(bBadPointer), m_lClaimed(lClaimed), m_pOverruns(pOverruns) {
    BYTE *p = nullptr;
    m_pInner->GetPointer(&p);
    // The fill covers the real size, not the claimed one. With a real buffer of 1000 bytes and a
    // claim of 400, bytes 400 to 999 must still hold the canary at the last release.
    if (p) std::memset(p, kCanary, size_t(m_pInner->GetSize()));
  }
  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
    if (!ppv) return E_POINTER;
    // Other interfaces are refused rather than passed to the inner sample, because a pointer
    // obtained from that one would bypass the faults set here.
    if (riid == IID_IUnknown || riid == IID_IMediaSample) {
      AddRef();
      *ppv = static_cast<IMediaSample *>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ULONG(++m_cRef); }
  STDMETHODIMP_(ULONG) Release() override {
    // The new count is kept in a local because the object may be deleted before the return.
    const long n = --m_cRef;
    if (n == 0) {
      BYTE *p = nullptr;
      m_pInner->GetPointer(&p);
      // With a bad pointer the claim equals the real size, so this loop has nothing to look at.
      for (LONG i = m_lClaimed; p && i < m_pInner->GetSize(); ++i)
        if (p[i] != kCanary) {
          // The break after this makes the counter one of spoiled samples, not of spoiled bytes.
          ++*m_pOverruns;
          break;
        }
      // The check has to come before this release: afterwards the buffer is back in the pool and
      // another user may write to it.
      m_pInner->Release();
      delete this;
    }
    return ULONG(n);
  }
  STDMETHODIMP GetPointer(BYTE **pp) override {
    if (!pp) return E_POINTER;
    // Only the pointer fails; GetSize still gives the full size, so a caller learns of the fault
    // from this call alone.
    if (m_bBadPointer) {
      *pp = nullptr;
      return E_FAIL;
    }
    return m_pInner->GetPointer(pp);
  }
  STDMETHODIMP_(LONG) GetSize() override { return m_lClaimed; }
  STDMETHODIMP GetTime(REFERENCE_TIME *a, REFERENCE_TIME *b) override { return m_pInner->GetTime(a, b); }
  STDMETHODIMP SetTime(REFERENCE_TIME *a, REFERENCE_TIME *b) override { return m_pInner->SetTime(a, b); }
  STDMETHODIMP IsSyncPoint() override { return m_pInner->IsSyncPoint(); }
  STDMETHODIMP SetSyncPoint(BOOL b) override { return m_pInner->SetSyncPoint(b); }
  STDMETHODIMP IsPreroll() override { return m_pInner->IsPreroll(); }
  STDMETHODIMP SetPreroll(BOOL b) override { return m_pInner->SetPreroll(b); }
  STDMETHODIMP_(LONG) GetActualDataLength() override { return m_pInner->GetActualDataLength(); }
  STDMETHODIMP SetActualDataLength(LONG l) override {
    // The limit is the claim, not the real buffer: with a claim of 400, a length of 400 is passed
    // on and 401 is refused, even if 1000 bytes are there.
    return l > m_lClaimed ? VFW_E_BUFFER_OVERFLOW : m_pInner->SetActualDataLength(l);
  }
  STDMETHODIMP GetMediaType(AM_MEDIA_TYPE **pp) override { return m_pInner->GetMediaType(pp); }
  STDMETHODIMP SetMediaType(AM_MEDIA_TYPE *p) override { return m_pInner->SetMediaType(p); }
  STDMETHODIMP IsDiscontinuity() override { return m_pInner->IsDiscontinuity(); }
  STDMETHODIMP SetDiscontinuity(BOOL b) override { return m_pInner->SetDiscontinuity(b); }
  STDMETHODIMP GetMediaTime(LONGLONG *a, LONGLONG *b) override { return m_pInner->GetMediaTime(a, b); }
  STDMETHODIMP SetMediaTime(LONGLONG *a, LONGLONG *b) override { return m_pInner->SetMediaTime(a, b); }

 private:
  // Private, so that the object can only go through Release, which runs the overrun check first.
  ~CWrappedSample() = default;
  IMediaSample *m_pInner;
  bool m_bBadPointer;
  LONG m_lClaimed;
  std::atomic<int> *m_pOverruns;
  std::atomic<long> m_cRef{1};
};

class CFaultAllocator : public CMemAllocator {
 public:
  CFaultAllocator(int nOutput, EventLog *pLog, HRESULT *phr)
      : CMemAllocator(L"Fault allocator", nullptr, phr), m_nOutput(nOutput), m_pLog(pLog) {}

  // Grants at most this many buffers of at most this size.
  void Limit(LONG cBuffers, LONG cbBuffer) {
    // Takes effect at the next SetProperties, so it has to be set before the pins agree on an
    // allocator. A value of 0 leaves that property unlimited.
    m_cMaxBuffers = cBuffers;
    m_cbMaxBuffer = cbBuffer;
  }
  // The call count is not reset here: a plan that replaces another after five calls is first asked
  // about call 6. The plan runs with m_lock held, so it must not call SetPlan itself.
  void SetPlan(BufferPlan plan, LONG cbShrunk = 0) {
    std::lock_guard lock(m_lock);
    m_Plan = std::move(plan);
    m_cbShrunk = cbShrunk;
  }
  // A wrapped sample is checked only at its last release, so the figure is complete once the
  // samples are back.
  int Overruns() const { return m_nOverruns.load(); }

  STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES *pRequest, ALLOCATOR_PROPERTIES *pActual) override {
    if (!pRequest) return E_POINTER;
    ALLOCATOR_PROPERTIES granted = *pRequest;
    // The cut is made in a copy, so the caller's request stays as it was and the smaller grant
    // shows in pActual. After Limit(2, 4096), a request for 8 buffers of 65536 bytes goes on as 2
    // of 4096.
    if (m_cMaxBuffers > 0 && granted.cBuffers > m_cMaxBuffers) granted.cBuffers = m_cMaxBuffers;
    if (m_cbMaxBuffer > 0 && granted.cbBuffer > m_cbMaxBuffer) granted.cbBuffer = m_cbMaxBuffer;
    return CMemAllocator::SetProperties(&granted, pActual);
  }

  STDMETHODIMP GetBuffer(IMediaSample **ppBuffer, REFERENCE_TIME *pStart, REFERENCE_TIME *pEnd,
                         DWORD dwFlags) override {
    if (!ppBuffer) return E_POINTER;
    *ppBuffer = nullptr;
    // A real buffer is taken first even if the plan then spoils it, so waiting for a free buffer
    // and decommitting work as in the base class.
    HRESULT hr = CMemAllocator::GetBuffer(ppBuffer, pStart, pEnd, dwFlags);
    if (FAILED(hr)) return hr;  // decommitted: no call of the stream
    BufferFault fault;
    LONG cbShrunk;
    {
      std::lock_guard lock(m_lock);
      // Calls are counted only while a plan is set, so buffers handed out before the first SetPlan
      // do not shift its numbering.
      fault = m_Plan ? m_Plan(++m_nCalls) : BufferFault::None;
      cbShrunk = m_cbShrunk;
    }
    Event e{};
    e.output = m_nOutput;
    switch (fault) {
      case BufferFault::None:
        e.kind = Event::Granted;
        break;
      // The real buffer goes back to the pool before the refusal; otherwise each refusal would use
      // one up and later calls would wait for it.
      case BufferFault::Refuse:
        (*ppBuffer)->Release();
        *ppBuffer = nullptr;
        e.kind = Event::Refused;
        m_pLog->Add(e);
        return E_OUTOFMEMORY;
      case BufferFault::BadPointer:
        *ppBuffer = new CWrappedSample(*ppBuffer, true, (*ppBuffer)->GetSize(), &m_nOverruns);
        e.kind = Event::BadPointer;
        break;
      // The claim is used as given, so the plan's owner must keep it below the real size. The
      // default of 0 claims an empty buffer.
      case BufferFault::Shrink:
        *ppBuffer = new CWrappedSample(*ppBuffer, false, cbShrunk, &m_nOverruns);
        e.kind = Event::Shrunk;
        break;
    }
    m_pLog->Add(e);
    return S_OK;
  }

 private:
  int m_nOutput;
  EventLog *m_pLog;
  LONG m_cMaxBuffers = 0, m_cbMaxBuffer = 0;
  std::mutex m_lock;
  BufferPlan m_Plan;
  LONG m_cbShrunk = 0;
  int m_nCalls = 0;
  // Atomic because wrapped samples add to it without taking m_lock, on whichever thread releases
  // them last.
  std::atomic<int> m_nOverruns{0};
};

// Receive's answer for the n-th sample (from 1) that reaches the sink.
using ReceivePlan = std::function<HRESULT(int n)>;

class CFaultSink;

class CFaultSinkPin : public CBaseInputPin {
 public:
  CFaultSinkPin(CFaultSink *pSink, CCritSec *pLock, HRESULT *phr);
  // Drops the constructor's reference; the allocator lives on if a peer still holds one.
  ~CFaultSinkPin() override {
    if (m_pOwn) m_pOwn->Release();
  }
  HRESULT CheckMediaType(const CMediaType *pmt) override;
  HRESULT GetMediaType(int iPosition, CMediaType *pmt) override;
  STDMETHODIMP GetAllocator(IMemAllocator **pp) override {
    if (!pp) return E_POINTER;
    // The same allocator is offered each time, with a reference for the caller.
    m_pOwn->AddRef();
    *pp = m_pOwn;
    return S_OK;
  }
  // A strict sink takes only its own allocator, as some renderers do.
  STDMETHODIMP NotifyAllocator(IMemAllocator *pAlloc, BOOL bReadOnly) override {
    // When not strict, a foreign allocator is passed on to the base class; if the connection uses
    // one, the limits and buffer plan of m_pOwn have no effect on it.
    if (m_bStrict && pAlloc != static_cast<IMemAllocator *>(m_pOwn)) return VFW_E_NO_ALLOCATOR;
    return CBaseInputPin::NotifyAllocator(pAlloc, bReadOnly);
  }
  STDMETHODIMP Receive(IMediaSample *pSample) override;
  STDMETHODIMP EndOfStream() override;

  CFaultAllocator *m_pOwn = nullptr;
  bool m_bStrict = false;

 private:
  CFaultSink *m_pSink;
};

class CFaultSink : public CBaseFilter {
 public:
  CFaultSink(int nOutput, EventLog *pLog, const GUID &majortype, HRESULT *phr)
      : CBaseFilter(L"Fault sink", nullptr, &m_csFilter, GUID_NULL, phr),
        m_nOutput(nOutput),
        m_pLog(pLog),
        m_Major(majortype),
        m_Pin(this, &m_csFilter, phr) {}
  ~CFaultSink() override = default;
  int GetPinCount() override { return 1; }
  CBasePin *GetPin(int n) override { return n == 0 ? &m_Pin : nullptr; }

  // Borrowed: no reference is added, so the pointer is good only while the sink lives or the
  // caller takes its own.
  CFaultAllocator *Allocator() { return m_Pin.m_pOwn; }
  void SetStrict(bool b) { m_Pin.m_bStrict = b; }
  // The number passed to the plan counts from the sink's creation, with or without a plan: one set
  // after five samples is first asked about sample 6. It runs with m_lock held, so it must not
  // call SetReceivePlan.
  void SetReceivePlan(ReceivePlan plan) {
    std::lock_guard lock(m_lock);
    m_Plan = std::move(plan);
  }
  // Receive reads this flag without the lock, so set it before data flows.
  void KeepData(bool b) { m_bKeep = b; }
  // A type the sink proposes first when connecting.
  void Prefer(const CMediaType &mt) { m_Preferred = mt; }

 private:
  friend class CFaultSinkPin;
  CCritSec m_csFilter;
  int m_nOutput;
  EventLog *m_pLog;
  GUID m_Major;
  CMediaType m_Preferred;
  std::mutex m_lock;
  ReceivePlan m_Plan;
  int m_nReceived = 0;
  bool m_bKeep = false;
  CFaultSinkPin m_Pin;
};

inline CFaultSinkPin::CFaultSinkPin(CFaultSink *pSink, CCritSec *pLock, HRESULT *phr)
    : CBaseInputPin(L"Fault sink input", pSink, pLock, phr, L"In"), m_pSink(pSink) {
  // The sink declares m_Pin last, so its output id and log pointer are already set when they are
  // read here. Moving the pin up among the members would break that.
  m_pOwn = new CFaultAllocator(pSink->m_nOutput, pSink->m_pLog, phr);
  // The base object starts with a count of zero, so this reference is the one that keeps it alive.
  m_pOwn->AddRef();
}

inline HRESULT CFaultSinkPin::CheckMediaType(const CMediaType *pmt) {
  if (!pmt) return E_POINTER;
  if (*pmt->Type() != m_pSink->m_Major) return VFW_E_TYPE_NOT_ACCEPTED;
  const CMediaType &pref = m_pSink->m_Preferred;
  // A preferred type is also a filter: once its subtype is set, only that subtype connects. With
  // none set, any subtype of the major type passes.
  if (*pref.Subtype() != GUID_NULL && *pref.Subtype() != *pmt->Subtype()) return VFW_E_TYPE_NOT_ACCEPTED;
  return S_OK;
}

inline HRESULT CFaultSinkPin::GetMediaType(int iPosition, CMediaType *pmt) {
  if (iPosition < 0) return E_INVALIDARG;
  // At most one type is offered, at position 0. Without a preference the list is empty and the
  // other pin's types decide.
  if (iPosition > 0 || *m_pSink->m_Preferred.Type() == GUID_NULL) return VFW_S_NO_MORE_ITEMS;
  *pmt = m_pSink->m_Preferred;
  return S_OK;
}

inline STDMETHODIMP CFaultSinkPin::Receive(IMediaSample *pSample) {
  HRESULT hr = CBaseInputPin::Receive(pSample);
  // Tested against S_OK rather than with FAILED, because the base answers S_FALSE during a flush.
  // Such samples are neither counted nor logged.
  if (hr != S_OK) return hr;
  BYTE *p = nullptr;
  pSample->GetPointer(&p);
  const LONG len = pSample->GetActualDataLength();
  Event e{};
  e.kind = Event::Received;
  e.output = m_pSink->m_nOutput;
  // Reads bytes 4 to 7 as a little-endian number, so 05 00 00 00 gives 5. The length test keeps
  // the read inside the data; a shorter sample or one without a pointer leaves 0.
  if (p && len >= 8) e.audio = LONG(LoadLE32(p + 4));
  {
    std::lock_guard lock(m_pSink->m_lock);
    const int n = ++m_pSink->m_nReceived;
    e.hr = m_pSink->m_Plan ? m_pSink->m_Plan(n) : S_OK;
  }
  if (m_pSink->m_bKeep && p && len > 0) e.data.assign(p, p + len);
  // Saved before the event is moved into the log. A refused sample is logged as well, together
  // with the answer it got.
  const HRESULT hrResult = e.hr;
  m_pSink->m_pLog->Add(std::move(e));
  return hrResult;
}

inline STDMETHODIMP CFaultSinkPin::EndOfStream() {
  // While stopped or flushing, the end of stream is swallowed: no Ended event and no completion
  // notice.
  if (CheckStreaming() != S_OK) return S_OK;
  Event e{};
  e.kind = Event::Ended;
  e.output = m_pSink->m_nOutput;
  m_pSink->m_pLog->Add(e);
  // The graph reports completion once each renderer has sent this. The log entry comes first, so a
  // test woken by the completion finds Ended there.
  m_pSink->NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter *>(m_pSink)));
  return S_OK;
}

// Notes each group before packetising it.
class CLoggingSplitter : public CUrvoSplitter {
 public:
  CLoggingSplitter(EventLog *pLog, HRESULT *phr) : CUrvoSplitter(nullptr, phr), m_pLog(pLog) {}
  HRESULT DeliverGroup(const Extent &group) override {
    std::vector<Packet> video, audio;
    // These packets serve only to be counted; the base class gets the untouched group and does its
    // own work on it.
    ReadGroup(group.head, group.end, &video, &audio);
    Event e{};
    e.kind = Event::Group;
    e.output = int(video.size());
    e.audio = int(audio.size());
    e.cheat = m_bCheatAudio;
    // Logged before the base call, so the buffers and samples this group leads to come after it in
    // the log.
    m_pLog->Add(e);
    return CUrvoSplitter::DeliverGroup(group);
  }

 private:
  EventLog *m_pLog;
};

// Which calls of the reader fail, counted from 1; 0 is never.
struct ReadFaults {
  int failRequest = 0;
  int failWait = 0;
  int shortEvery = 0;  // every n-th completed read comes back with half its data
};

class CFaultReaderFilter;

// An output pin that offers the stream type and IAsyncReader of a real
// source (not itself connected) and spoils chosen calls.
class CFaultReaderPin : public CBasePin, public IAsyncReader {
 public:
  CFaultReaderPin(CBaseFilter *pFilter, CCritSec *pLock, HRESULT *phr)
      : CBasePin(L"Fault reader", pFilter, pLock, phr, L"Output", PINDIR_OUTPUT) {}
  ~CFaultReaderPin() override {
    if (m_pInner) m_pInner->Release();
  }
  // Both base classes bring in IUnknown; this supplies one set of its methods for the two.
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override {
    if (!ppv) return E_POINTER;
    // Hands out this wrapper, not m_pInner, so that the reader's calls pass through the counters
    // below.
    if (riid == IID_IAsyncReader) return GetInterface(static_cast<IAsyncReader *>(this), ppv);
    return CBasePin::NonDelegatingQueryInterface(riid, ppv);
  }
  // Must be called once, before connecting, because the other methods use both pointers unchecked.
  // pReal is borrowed, so its filter has to outlive this pin; m_pInner holds a reference that the
  // destructor releases.
  void Wrap(CBasePin *pReal, ReadFaults faults) {
    m_pReal = pReal;
    pReal->QueryInterface(IID_IAsyncReader, reinterpret_cast<void **>(&m_pInner));
    m_Faults = faults;
  }
  HRESULT CheckMediaType(const CMediaType *pmt) override { return m_pReal->CheckMediaType(pmt); }
  HRESULT GetMediaType(int i, CMediaType *pmt) override { return m_pReal->GetMediaType(i, pmt); }

  STDMETHODIMP RequestAllocator(IMemAllocator *a, ALLOCATOR_PROPERTIES *p, IMemAllocator **pp) override {
    return m_pInner->RequestAllocator(a, p, pp);
  }
  STDMETHODIMP Request(IMediaSample *pSample, DWORD_PTR dwUser) override {
    // The count is raised before the comparison, so the first request is 1 and a setting of 0
    // never matches. A failed request does not reach the source, so no completed read will follow
    // from it.
    if (++m_nRequests == m_Faults.failRequest) return E_FAIL;
    return m_pInner->Request(pSample, dwUser);
  }
  STDMETHODIMP WaitForNext(DWORD dwTimeout, IMediaSample **pp, DWORD_PTR *pdwUser) override {
    HRESULT hr = m_pInner->WaitForNext(dwTimeout, pp, pdwUser);
    if (FAILED(hr) || !*pp) return hr;  // a flush: not one of the stream's reads
    const int n = ++m_nWaits;
    // The sample stays in *pp, as the interface allows a failed read to hand its sample back for
    // the caller to release.
    if (n == m_Faults.failWait) return E_FAIL;
    // With shortEvery at 3, completed reads 3, 6 and 9 are cut: 65536 bytes become 32768, still
    // under the real reader's result code.
    if (m_Faults.shortEvery > 0 && n % m_Faults.shortEvery == 0)
      (*pp)->SetActualDataLength((*pp)->GetActualDataLength() / 2);
    return hr;
  }
  // Synchronous reads go straight through, neither counted nor spoiled.
  STDMETHODIMP SyncReadAligned(IMediaSample *p) override { return m_pInner->SyncReadAligned(p); }
  STDMETHODIMP SyncRead(LONGLONG pos, LONG len, BYTE *p) override { return m_pInner->SyncRead(pos, len, p); }
  STDMETHODIMP Length(LONGLONG *a, LONGLONG *b) override { return m_pInner->Length(a, b); }
  STDMETHODIMP BeginFlush() override { return m_pInner->BeginFlush(); }
  STDMETHODIMP EndFlush() override { return m_pInner->EndFlush(); }

  // Includes the request that was made to fail.
  int Requests() const { return m_nRequests.load(); }
  int Waits() const { return m_nWaits.load(); }

 private:
  CBasePin *m_pReal = nullptr;
  IAsyncReader *m_pInner = nullptr;
  ReadFaults m_Faults;
  std::atomic<int> m_nRequests{0}, m_nWaits{0};
};

// Gives the pin a filter to live in, so it can take the real source's place in a graph. Call Wrap
// on Pin() before connecting it.
class CFaultReaderFilter : public CBaseFilter {
 public:
  explicit CFaultReaderFilter(HRESULT *phr)
      : CBaseFilter(L"Fault reader", nullptr, &m_csFilter, GUID_NULL, phr),
        m_Pin(this, &m_csFilter, phr) {}
  int GetPinCount() override { return 1; }
  CBasePin *GetPin(int n) override { return n == 0 ? &m_Pin : nullptr; }
  CFaultReaderPin *Pin() { return &m_Pin; }

 private:
  CCritSec m_csFilter;
  CFaultReaderPin m_Pin;
};

}  // namespace robust
