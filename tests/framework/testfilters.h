// A source-like filter with one output pin and a sink-like filter with one
// input pin, small enough to drive the base classes through every path.
#pragma once

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "framework/amfilter.h"

namespace fwtest {

// Every byte of the format block is set to fill, so two types with the same subtype can still be
// told apart: fill 0 and fill 9 compare as different.
inline CMediaType VideoType(const GUID &subtype, BYTE fill = 0) {
  CMediaType mt(&MEDIATYPE_Video);
  mt.SetSubtype(&subtype);
  mt.SetFormatType(&FORMAT_VideoInfo);
  BYTE *p = mt.AllocFormatBuffer(sizeof(VIDEOINFOHEADER));
  std::memset(p, fill, sizeof(VIDEOINFOHEADER));
  return mt;
}

// Keeps a log of the hooks called, shared by both test filters.
struct CallLog {
  // Guards calls, since hooks may be logged from streaming threads as well as from the test.
  std::mutex lock;
  std::vector<std::string> calls;
  void Add(const std::string &s) {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back(s);
  }
  // Hands over the entries and leaves the log empty, so a later Take returns just what was added
  // in between.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> g(lock);
    return std::move(calls);
  }
};

class CSourcePin : public CBaseOutputPin {
 public:
  CSourcePin(CBaseFilter *pFilter, CCritSec *pLock, HRESULT *phr, CallLog *log)
      : CBaseOutputPin(L"source pin", pFilter, pLock, phr, L"Out"), m_log(log) {}

  // Compares subtypes alone; major type and format block are not looked at. A type in m_accepted
  // passes here but is not listed by GetMediaType, so it can be used only if the other side or the
  // caller proposes it.
  HRESULT CheckMediaType(const CMediaType *pmt) override {
    for (const auto &t : m_offered)
      if (*pmt->Subtype() == *t.Subtype()) return S_OK;
    for (const auto &t : m_accepted)
      if (*pmt->Subtype() == *t.Subtype()) return S_OK;
    return S_FALSE;
  }
  HRESULT GetMediaType(int i, CMediaType *pmt) override {
    // Negative values must be turned away before the cast to size_t, which would make them huge
    // and report the end of the list instead of an error.
    if (i < 0) return E_INVALIDARG;
    // This is a success code, so callers that enumerate types have to compare with S_OK rather
    // than use SUCCEEDED.
    if (size_t(i) >= m_offered.size()) return VFW_S_NO_MORE_ITEMS;
    *pmt = m_offered[size_t(i)];
    return S_OK;
  }
  HRESULT SetMediaType(const CMediaType *pmt) override {
    m_log->Add("out.SetMediaType");
    return CBaseOutputPin::SetMediaType(pmt);
  }
  HRESULT CompleteConnect(IPin *p) override {
    m_log->Add("out.CompleteConnect");
    return CBaseOutputPin::CompleteConnect(p);
  }
  HRESULT BreakConnect() override {
    m_log->Add("out.BreakConnect");
    return CBaseOutputPin::BreakConnect();
  }
  // Raises the request to at least m_buffers buffers of m_size bytes and never lowers it. With the
  // defaults, a request for 1 buffer of 4096 bytes becomes 2 of 4096, and an all-zero one becomes
  // 2 of 1024. Alignment and prefix are passed on unchanged.
  HRESULT DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *req) override {
    // Saved before the values are raised, so a test can see what the other pin asked for.
    m_seenRequest = *req;
    if (FAILED(m_sizeResult)) return m_sizeResult;
    ALLOCATOR_PROPERTIES want = *req, act{};
    if (want.cBuffers < m_buffers) want.cBuffers = m_buffers;
    if (want.cbBuffer < m_size) want.cbBuffer = m_size;
    HRESULT hr = pAlloc->SetProperties(&want, &act);
    if (FAILED(hr)) return hr;
    // The allocator may grant something other than what was wanted, so the size is checked against
    // the actual properties.
    return act.cbBuffer >= want.cbBuffer ? S_OK : E_FAIL;
  }
  HRESULT Active() override {
    m_log->Add("out.Active");
    // A forced failure is returned after the call is logged but before the base class acts, so the
    // base part of the pin is not activated.
    if (FAILED(m_activeResult)) return m_activeResult;
    return CBaseOutputPin::Active();
  }
  HRESULT Inactive() override {
    m_log->Add("out.Inactive");
    return CBaseOutputPin::Inactive();
  }
  // The start time becomes part of the entry, so a start at 0 is logged as "out.Run 0".
  HRESULT Run(REFERENCE_TIME t) override {
    m_log->Add("out.Run " + std::to_string(t));
    return S_OK;
  }

  std::vector<CMediaType> m_offered;
  std::vector<CMediaType> m_accepted;  // accepted when proposed, not offered
  LONG m_buffers = 2;
  LONG m_size = 1024;
  HRESULT m_activeResult = S_OK;
  HRESULT m_sizeResult = S_OK;
  ALLOCATOR_PROPERTIES m_seenRequest{};
  // Not owned; the log must outlive the pin.
  CallLog *m_log;
};

class CSourceFilter : public CBaseFilter {
 public:
  explicit CSourceFilter(CallLog *log, HRESULT *phr = nullptr)
      : CBaseFilter(L"source", nullptr, &m_csFilter, GUID_NULL, phr), m_log(log), m_pin(this, &m_csFilter, phr, log) {}
  int GetPinCount() override { return 1; }
  CBasePin *GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
  STDMETHODIMP Pause() override {
    // Logged ahead of the base call, so this entry comes before whatever the pin logs while the
    // filter pauses.
    m_log->Add("source.Pause");
    return CBaseFilter::Pause();
  }
  CSourcePin *Pin() { return &m_pin; }

  CCritSec m_csFilter;
  CallLog *m_log;
  CSourcePin m_pin;
};

// Records what arrives; can offer a preferred type of its own, state
// allocator requirements, and refuse to lend its allocator.
class CSinkPin : public CBaseInputPin {
 public:
  CSinkPin(CBaseFilter *pFilter, CCritSec *pLock, HRESULT *phr, CallLog *log)
      : CBaseInputPin(L"sink pin", pFilter, pLock, phr, L"In"), m_log(log) {}

  // Needs video as the major type as well as a listed subtype, unlike the source pin, which looks
  // at the subtype alone.
  HRESULT CheckMediaType(const CMediaType *pmt) override {
    if (*pmt->Type() != MEDIATYPE_Video) return S_FALSE;
    for (const auto &g : m_acceptSubtypes)
      if (*pmt->Subtype() == g) return S_OK;
    return S_FALSE;
  }
  HRESULT GetMediaType(int i, CMediaType *pmt) override {
    if (i < 0) return E_INVALIDARG;
    if (size_t(i) >= m_preferred.size()) return VFW_S_NO_MORE_ITEMS;
    *pmt = m_preferred[size_t(i)];
    return S_OK;
  }
  HRESULT CheckConnect(IPin *p) override {
    m_log->Add("in.CheckConnect");
    return CBaseInputPin::CheckConnect(p);
  }
  HRESULT SetMediaType(const CMediaType *pmt) override {
    m_log->Add("in.SetMediaType");
    return CBaseInputPin::SetMediaType(pmt);
  }
  HRESULT CompleteConnect(IPin *p) override {
    m_log->Add("in.CompleteConnect");
    // A forced failure skips the base class, which lets a test break a connection at its last
    // step, after the media type has been set.
    return FAILED(m_completeResult) ? m_completeResult : CBaseInputPin::CompleteConnect(p);
  }
  HRESULT BreakConnect() override {
    m_log->Add("in.BreakConnect");
    return CBaseInputPin::BreakConnect();
  }
  HRESULT Active() override {
    m_log->Add("in.Active");
    return CBaseInputPin::Active();
  }
  HRESULT Inactive() override {
    m_log->Add("in.Inactive");
    return CBaseInputPin::Inactive();
  }
  STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES *p) override {
    // E_NOTIMPL is the usual way for an input pin to say it has no wishes about the allocator.
    if (!m_hasRequirements) return E_NOTIMPL;
    *p = m_requirements;
    return S_OK;
  }
  STDMETHODIMP GetAllocator(IMemAllocator **pp) override {
    if (!m_lendAllocator) {
      *pp = nullptr;
      return VFW_E_NO_ALLOCATOR;
    }
    return CBaseInputPin::GetAllocator(pp);
  }

  struct Received {
    REFERENCE_TIME start = 0, stop = 0;
    HRESULT timeResult = S_OK;
    bool sync = false, preroll = false, discontinuity = false;
    std::vector<BYTE> data;
  };

  // The base class judges the sample first; anything but S_OK goes straight back to the caller and
  // nothing is recorded. Otherwise times, flags and bytes are copied, because the buffer can be
  // reused as soon as the sample is released.
  STDMETHODIMP Receive(IMediaSample *s) override {
    HRESULT hr = CBaseInputPin::Receive(s);
    if (hr != S_OK) return hr;
    Received r;
    r.timeResult = s->GetTime(&r.start, &r.stop);
    r.sync = s->IsSyncPoint() == S_OK;
    r.preroll = s->IsPreroll() == S_OK;
    r.discontinuity = s->IsDiscontinuity() == S_OK;
    BYTE *p = nullptr;
    s->GetPointer(&p);
    r.data.assign(p, p + s->GetActualDataLength());
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_received.push_back(std::move(r));
      if (m_holdSamples) {
        // The extra reference keeps the buffer from going back to its allocator. With a pool of
        // two, holding two samples leaves the next request without a free buffer until BeginFlush
        // or ReleaseHeld lets go.
        s->AddRef();
        m_held.push_back(s);
      }
    }
    // Signalled after the lock is dropped, so a woken waiter can take it at once.
    m_cv.notify_all();
    return S_OK;
  }
  STDMETHODIMP EndOfStream() override {
    std::lock_guard<std::mutex> g(m_lock);
    ++m_endOfStream;
    return S_OK;
  }
  // The base class is told first, so that new samples are refused before the held ones are
  // released. Releasing them returns their buffers, which lets a source waiting for one continue.
  STDMETHODIMP BeginFlush() override {
    HRESULT hr = CBaseInputPin::BeginFlush();
    std::lock_guard<std::mutex> g(m_lock);
    ++m_beginFlush;
    for (IMediaSample *s : m_held) s->Release();
    m_held.clear();
    return hr;
  }
  STDMETHODIMP EndFlush() override {
    std::lock_guard<std::mutex> g(m_lock);
    ++m_endFlush;
    return CBaseInputPin::EndFlush();
  }
  STDMETHODIMP NewSegment(REFERENCE_TIME a, REFERENCE_TIME b, double r) override {
    m_log->Add("in.NewSegment");
    return CBaseInputPin::NewSegment(a, b, r);
  }
  void ReleaseHeld() {
    std::lock_guard<std::mutex> g(m_lock);
    for (IMediaSample *s : m_held) s->Release();
    m_held.clear();
  }
  // Moves the records out, so each call gives what arrived since the last one.
  std::vector<Received> TakeReceived() {
    std::lock_guard<std::mutex> g(m_lock);
    return std::move(m_received);
  }

  std::vector<GUID> m_acceptSubtypes{MEDIASUBTYPE_YV12, MEDIASUBTYPE_RGB24, MEDIASUBTYPE_RGB32};
  std::vector<CMediaType> m_preferred;
  bool m_hasRequirements = false;
  ALLOCATOR_PROPERTIES m_requirements{};
  bool m_lendAllocator = true;
  HRESULT m_completeResult = S_OK;
  CallLog *m_log;

  // Guards the received and held samples and the three counters below, which streaming threads
  // change.
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<Received> m_received;
  bool m_holdSamples = false;
  std::vector<IMediaSample *> m_held;
  int m_endOfStream = 0, m_beginFlush = 0, m_endFlush = 0;
};

class CSinkFilter : public CBaseFilter {
 public:
  explicit CSinkFilter(CallLog *log, HRESULT *phr = nullptr)
      : CBaseFilter(L"sink", nullptr, &m_csFilter, GUID_NULL, phr), m_pin(this, &m_csFilter, phr, log) {}
  int GetPinCount() override { return 1; }
  CBasePin *GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
  CSinkPin *Pin() { return &m_pin; }

  CCritSec m_csFilter;
  CSinkPin m_pin;
};

}  // namespace fwtest
