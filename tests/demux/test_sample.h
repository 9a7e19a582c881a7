// A plain IMediaSample over a byte vector, for driving the demultiplexer
// without the platform's allocators. It never deletes itself: whoever
// made it owns it, and the reference count shows how often it was
// released.
#pragma once

#include <cstdint>
#include <vector>

#include "framework/interfaces.h"

class TestSample : public IMediaSample {
 public:
  explicit TestSample(size_t size, BYTE fill = 0xEE) : data(size, fill) {}
  TestSample(const BYTE *bytes, size_t length) : data(bytes, bytes + length), actual(LONG(length)) {}

  std::vector<BYTE> data;
  LONG actual = 0;
  HRESULT pointerResult = S_OK;
  bool timed = false;
  REFERENCE_TIME start = -1, stop = -1;
  // Deliberately the opposite of what the splitter sets, so that a test
  // sees each flag being written.
  BOOL sync = FALSE, preroll = TRUE, discontinuity = TRUE;
  long refs = 1;
  // Wide: a fuzz target reuses one sample for millions of inputs.
  int64_t pointerCalls = 0, lengthCalls = 0, otherCalls = 0;

  STDMETHODIMP QueryInterface(REFIID, void **ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ULONG(++refs); }
  STDMETHODIMP_(ULONG) Release() override { return ULONG(--refs); }

  STDMETHODIMP GetPointer(BYTE **pp) override {
    ++pointerCalls;
    if (FAILED(pointerResult)) return pointerResult;
    *pp = data.data();
    return S_OK;
  }
  STDMETHODIMP_(LONG) GetSize() override {
    ++otherCalls;
    return LONG(data.size());
  }
  STDMETHODIMP GetTime(REFERENCE_TIME *s, REFERENCE_TIME *e) override {
    ++otherCalls;
    if (!timed) return VFW_E_SAMPLE_TIME_NOT_SET;
    *s = start;
    *e = stop;
    return S_OK;
  }
  STDMETHODIMP SetTime(REFERENCE_TIME *s, REFERENCE_TIME *e) override {
    ++otherCalls;
    timed = s != nullptr;
    start = s ? *s : -1;
    stop = e ? *e : -1;
    return S_OK;
  }
  STDMETHODIMP IsSyncPoint() override { return sync ? S_OK : S_FALSE; }
  STDMETHODIMP SetSyncPoint(BOOL b) override {
    ++otherCalls;
    sync = b;
    return S_OK;
  }
  STDMETHODIMP IsPreroll() override { return preroll ? S_OK : S_FALSE; }
  STDMETHODIMP SetPreroll(BOOL b) override {
    ++otherCalls;
    preroll = b;
    return S_OK;
  }
  STDMETHODIMP_(LONG) GetActualDataLength() override {
    ++lengthCalls;
    return actual;
  }
  STDMETHODIMP SetActualDataLength(LONG l) override {
    ++otherCalls;
    if (l < 0 || size_t(l) > data.size()) return VFW_E_BUFFER_OVERFLOW;
    actual = l;
    return S_OK;
  }
  STDMETHODIMP GetMediaType(AM_MEDIA_TYPE **pp) override {
    *pp = nullptr;
    return S_FALSE;
  }
  STDMETHODIMP SetMediaType(AM_MEDIA_TYPE *) override { return E_NOTIMPL; }
  STDMETHODIMP IsDiscontinuity() override { return discontinuity ? S_OK : S_FALSE; }
  STDMETHODIMP SetDiscontinuity(BOOL b) override {
    ++otherCalls;
    discontinuity = b;
    return S_OK;
  }
  STDMETHODIMP GetMediaTime(LONGLONG *, LONGLONG *) override { return VFW_E_MEDIA_TIME_NOT_SET; }
  STDMETHODIMP SetMediaTime(LONGLONG *, LONGLONG *) override {
    ++otherCalls;
    return E_NOTIMPL;
  }
};
