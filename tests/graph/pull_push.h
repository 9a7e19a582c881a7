// Test filters for whole graphs over the recorded-file source.
//
// CPullPushFilter turns the source's pull interface into pushed samples,
// the way the splitter's reader does without any demultiplexing: its
// input pin takes the upstream IAsyncReader, and from Pause until Stop a
// thread reads the stream in 16384-byte requests (one queued ahead) and
// delivers a copy of each buffer downstream, time stamped with its byte
// range (byte x 10000000, the reader's convention), then an end of stream.
// Its output pin answers IMediaSeeking by passing it upstream; a new
// absolute position also moves the reading to that byte: at the next
// start when stopped, at once (through a flush) when streaming.
//
// CCopyTransform is a plain copying transform for the same stream type.
#pragma once

#include <atomic>
#include <thread>

#include "framework/seeking.h"
#include "framework/transfrm.h"

class CPullPushFilter;

class CPullInputPin : public CBasePin {
 public:
  CPullInputPin(CPullPushFilter *pFilter, CCritSec *pLock, HRESULT *phr);
  ~CPullInputPin() override;

  HRESULT CheckConnect(IPin *pPin) override;
  HRESULT BreakConnect() override;
  HRESULT CheckMediaType(const CMediaType *pmt) override;
  STDMETHODIMP BeginFlush() override { return E_UNEXPECTED; }  // nothing pushes into a pulling pin
  STDMETHODIMP EndFlush() override { return E_UNEXPECTED; }

  IAsyncReader *Reader() const { return m_pReader; }

 private:
  CPullPushFilter *m_pPull;
  IAsyncReader *m_pReader = nullptr;  // holds a reference while connected
};

// The output pin's seeking: the upstream's, plus moving our own reading.
class CPullSeeking : public CPosPassThru {
 public:
  CPullSeeking(CPullPushFilter *pFilter, LPUNKNOWN pUnk, HRESULT *phr, IPin *pInput);
  STDMETHODIMP SetPositions(LONGLONG *pCurrent, DWORD dwCurrentFlags, LONGLONG *pStop, DWORD dwStopFlags) override;

 private:
  CPullPushFilter *m_pPull;
};

class CPullOutputPin : public CBaseOutputPin {
 public:
  CPullOutputPin(CPullPushFilter *pFilter, CCritSec *pLock, HRESULT *phr);
  ~CPullOutputPin() override;

  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;
  HRESULT CheckMediaType(const CMediaType *pmt) override;
  HRESULT GetMediaType(int iPosition, CMediaType *pMediaType) override;
  HRESULT DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pProps) override;

 private:
  CPullPushFilter *m_pPull;
  CPullSeeking *m_pSeeking = nullptr;
};

class CPullPushFilter : public CBaseFilter {
 public:
  static constexpr LONG kReadSize = 16384;

  CPullPushFilter(REFCLSID clsid, HRESULT *phr);
  ~CPullPushFilter() override;

  int GetPinCount() override { return 2; }
  CBasePin *GetPin(int n) override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Stop() override;

  // Where the next stream starts, in reader bytes.
  HRESULT SeekToByte(LONGLONG llByte);
  // Makes the input refuse every connection, as a filter that does not
  // take this stream would.
  void SetRefuseInput(bool bRefuse) { m_bRefuse = bRefuse; }
  bool RefusesInput() const { return m_bRefuse; }

  CPullInputPin *Input() { return &m_Input; }
  CPullOutputPin *Output() { return &m_Output; }

 private:
  HRESULT StartStreaming();  // under m_csFilter
  void StopStreaming();      // under m_csFilter
  void StreamLoop(LONGLONG llStart);

  CCritSec m_csFilter;
  CPullInputPin m_Input;
  CPullOutputPin m_Output;
  IMemAllocator *m_pReadAllocator = nullptr;  // the reader's, holds a reference while streaming
  std::thread m_Thread;
  std::atomic<bool> m_bStopping{false};
  std::atomic<bool> m_bRefuse{false};
  LONGLONG m_llStart = 0;
};

class CCopyTransform : public CTransformFilter {
 public:
  explicit CCopyTransform(REFCLSID clsid) : CTransformFilter(L"Copy", nullptr, clsid) {}

  HRESULT CheckInputType(const CMediaType *mtIn) override;
  HRESULT CheckTransform(const CMediaType *mtIn, const CMediaType *mtOut) override;
  HRESULT DecideBufferSize(IMemAllocator *pAllocator, ALLOCATOR_PROPERTIES *pProps) override;
  HRESULT GetMediaType(int iPosition, CMediaType *pMediaType) override;
  HRESULT Transform(IMediaSample *pIn, IMediaSample *pOut) override;
};
