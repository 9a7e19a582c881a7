/*
 * Pulls a byte stream from an upstream reader on a worker thread and pushes copies of its buffers
 * downstream; a separate transform copies samples one for one. The input pin obtains the reader
 * while connecting, and the output pin offers the input's media type, so the input has to be
 * connected first. Pause, Stop and seeks start or end the thread under the filter lock, and the
 * loop learns of a stop through an atomic flag and the reader's flush. Seeks alone change the
 * start byte, so stopping and pausing again replays from the last sought position.
 */
#include "pull_push.h"

#include <cstring>
#include <new>

// ------------------------------------------------------------ input pin

CPullInputPin::CPullInputPin(CPullPushFilter *pFilter, CCritSec *pLock, HRESULT *phr)
    : CBasePin(L"Pull input", pFilter, pLock, phr, L"In", PINDIR_INPUT), m_pPull(pFilter) {}

CPullInputPin::~CPullInputPin() {
  // BreakConnect clears the pointer, so this releases only a reader still held when the pin itself
  // goes.
  if (m_pReader) m_pReader->Release();
}

HRESULT CPullInputPin::CheckConnect(IPin *pPin) {
  HRESULT hr = CBasePin::CheckConnect(pPin);
  if (FAILED(hr)) return hr;
  if (m_pPull->RefusesInput()) return VFW_E_TYPE_NOT_ACCEPTED;
  IAsyncReader *pReader = nullptr;
  // A successful query hands over a reference, which the pin keeps as its own in m_pReader.
  if (FAILED(pPin->QueryInterface(IID_IAsyncReader, reinterpret_cast<void **>(&pReader))) || !pReader)
    return E_NOINTERFACE;
  // An earlier check may have left a reader behind; it is released before being replaced, or its
  // reference would leak.
  if (m_pReader) m_pReader->Release();
  m_pReader = pReader;
  return S_OK;
}

HRESULT CPullInputPin::BreakConnect() {
  if (m_pReader) {
    m_pReader->Release();
    m_pReader = nullptr;
  }
  return CBasePin::BreakConnect();
}

HRESULT CPullInputPin::CheckMediaType(const CMediaType *pmt) {
  return *pmt->Type() == MEDIATYPE_Stream ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

// -------------------------------------------------------------- seeking

CPullSeeking::CPullSeeking(CPullPushFilter *pFilter, LPUNKNOWN pUnk, HRESULT *phr, IPin *pInput)
    : CPosPassThru(L"Pull seeking", pUnk, phr, pInput), m_pPull(pFilter) {}

STDMETHODIMP CPullSeeking::SetPositions(LONGLONG *pCurrent, DWORD dwCurrentFlags, LONGLONG *pStop,
                                        DWORD dwStopFlags) {
  // Upstream decides first: if it refuses the seek, our own reading stays where it was.
  HRESULT hr = CPosPassThru::SetPositions(pCurrent, dwCurrentFlags, pStop, dwStopFlags);
  if (FAILED(hr)) return hr;
  // Relative moves and calls that change only the stop position end here without restarting the
  // thread.
  if ((dwCurrentFlags & AM_SEEKING_PositioningBitsMask) != AM_SEEKING_AbsolutePositioning) return hr;
  // The source's positions are bytes x 10000000.
  return m_pPull->SeekToByte(*pCurrent / UNITS);
}

// ----------------------------------------------------------- output pin

CPullOutputPin::CPullOutputPin(CPullPushFilter *pFilter, CCritSec *pLock, HRESULT *phr)
    : CBaseOutputPin(L"Pull output", pFilter, pLock, phr, L"Out"), m_pPull(pFilter) {
  // The pin is passed as the owning unknown, so the seeking object shares the pin's lifetime and
  // is deleted with it. Input() is usable here because the filter declares m_Input before
  // m_Output, and members are constructed in that order.
  m_pSeeking = new (std::nothrow) CPullSeeking(pFilter, static_cast<IPin *>(this), phr, pFilter->Input());
  if (!m_pSeeking && phr) *phr = E_OUTOFMEMORY;
}

CPullOutputPin::~CPullOutputPin() { delete m_pSeeking; }

STDMETHODIMP CPullOutputPin::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  // The non-delegating query is needed here: the delegating one would go back to the owner, which
  // is this pin, and recurse.
  if (riid == IID_IMediaSeeking && m_pSeeking) return m_pSeeking->NonDelegatingQueryInterface(riid, ppv);
  return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CPullOutputPin::CheckMediaType(const CMediaType *pmt) {
  // Without an input connection there is no type to compare with, so the output cannot connect
  // first.
  if (!m_pPull->Input()->IsConnected()) return VFW_E_NOT_CONNECTED;
  return *pmt == m_pPull->Input()->CurrentMediaType() ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CPullOutputPin::GetMediaType(int iPosition, CMediaType *pMediaType) {
  if (iPosition < 0) return E_INVALIDARG;
  if (!m_pPull->Input()->IsConnected()) return VFW_E_NOT_CONNECTED;
  if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
  *pMediaType = m_pPull->Input()->CurrentMediaType();
  return S_OK;
}

HRESULT CPullOutputPin::DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *) {
  ALLOCATOR_PROPERTIES want{2, CPullPushFilter::kReadSize, 1, 0}, got{};
  HRESULT hr = pAlloc->SetProperties(&want, &got);
  if (FAILED(hr)) return hr;
  // An allocator may succeed and still grant less than was asked. A buffer below 16384 bytes could
  // not hold a full read, so it is refused.
  return got.cbBuffer >= want.cbBuffer ? S_OK : E_FAIL;
}

// --------------------------------------------------------------- filter

CPullPushFilter::CPullPushFilter(REFCLSID clsid, HRESULT *phr)
    : CBaseFilter(L"Pull to push", nullptr, &m_csFilter, clsid, phr),
      m_Input(this, &m_csFilter, phr),
      m_Output(this, &m_csFilter, phr) {}

CPullPushFilter::~CPullPushFilter() {
  CAutoLock lock(&m_csFilter);
  // The thread uses the pins and the allocator, and destroying a joinable std::thread terminates
  // the process, so it is joined before any member goes.
  StopStreaming();
}

CBasePin *CPullPushFilter::GetPin(int n) {
  if (n == 0) return &m_Input;
  if (n == 1) return &m_Output;
  return nullptr;
}

STDMETHODIMP CPullPushFilter::Pause() {
  CAutoLock lock(&m_csFilter);
  // Sampled before the base class changes the state. Pausing from running must not start a second
  // thread over the one already reading.
  const bool bWasStopped = IsStopped();
  // The output commits its allocator here, before the thread needs it.
  HRESULT hr = CBaseFilter::Pause();
  if (FAILED(hr) || !bWasStopped || !m_Input.IsConnected() || !m_Output.IsConnected()) return hr;
  hr = StartStreaming();
  // A failed start must not leave the filter paused without a thread, so the state goes back to
  // stopped.
  if (FAILED(hr)) CBaseFilter::Stop();
  return hr;
}

STDMETHODIMP CPullPushFilter::Stop() {
  CAutoLock lock(&m_csFilter);
  StopStreaming();
  return CBaseFilter::Stop();
}

HRESULT CPullPushFilter::SeekToByte(LONGLONG llByte) {
  CAutoLock lock(&m_csFilter);
  if (llByte < 0) return E_INVALIDARG;
  // A thread that has run to the end of the stream stays joinable until joined, so a seek after
  // the end also flushes and starts reading again.
  const bool bStreaming = m_Thread.joinable();
  if (bStreaming) {
    // Flush first: a held delivery downstream must let go before the
    // thread can see it is to stop.
    m_bStopping = true;
    m_Output.DeliverBeginFlush();
    StopStreaming();
    m_Output.DeliverEndFlush();
  }
  // Set only after the old thread is joined. The new thread receives the value as a copy, and a
  // stopped filter keeps it for its next Pause.
  m_llStart = llByte;
  return bStreaming ? StartStreaming() : S_OK;
}

HRESULT CPullPushFilter::StartStreaming() {
  IAsyncReader *pReader = m_Input.Reader();
  if (!pReader) return VFW_E_NOT_CONNECTED;
  ALLOCATOR_PROPERTIES want{2, kReadSize, 1, 0};
  IMemAllocator *pAlloc = nullptr;
  HRESULT hr = pReader->RequestAllocator(nullptr, &want, &pAlloc);
  if (FAILED(hr)) return hr;
  hr = pAlloc->Commit();
  if (FAILED(hr)) {
    pAlloc->Release();
    return hr;
  }
  m_pReadAllocator = pAlloc;
  // Cleared before the thread exists; a flag left over from the previous stop would make the new
  // loop issue nothing.
  m_bStopping = false;
  const LONGLONG llStart = m_llStart;
  m_Thread = std::thread([this, llStart] { StreamLoop(llStart); });
  return S_OK;
}

void CPullPushFilter::StopStreaming() {
  // Makes repeated calls harmless, such as Stop on a filter that never streamed followed by the
  // destructor.
  if (!m_Thread.joinable()) return;
  // The flag goes up before the flush, so the loop, woken by returned reads, does not queue new
  // ones.
  m_bStopping = true;
  IAsyncReader *pReader = m_Input.Reader();
  // The flush hands back every queued read, so the thread's wait ends.
  if (pReader) pReader->BeginFlush();
  // The loop takes buffers from m_pReadAllocator, so the allocator is decommitted and released
  // only after the join, and the reader leaves its flush only when nobody is waiting on it.
  m_Thread.join();
  if (pReader) pReader->EndFlush();
  m_pReadAllocator->Decommit();
  m_pReadAllocator->Release();
  m_pReadAllocator = nullptr;
}

void CPullPushFilter::StreamLoop(LONGLONG llStart) {
  IAsyncReader *pReader = m_Input.Reader();
  LONGLONG llTotal = 0, llAvailable = 0;
  if (FAILED(pReader->Length(&llTotal, &llAvailable))) return;

  LONGLONG llNext = llStart;
  int cOutstanding = 0;
  // Queues one read and advances llNext. With 40000 bytes in total the reads cover 0 to 16384,
  // 16384 to 32768 and 32768 to 40000; the next call returns false.
  auto issue = [&]() -> bool {
    if (llNext >= llTotal || m_bStopping) return false;
    IMediaSample *pSample = nullptr;
    if (FAILED(m_pReadAllocator->GetBuffer(&pSample, nullptr, nullptr, 0))) return false;
    const LONGLONG llEnd = std::min(llNext + kReadSize, llTotal);
    // The byte range travels in the sample's times: bytes 16384 to 32768 become 163840000000 to
    // 327680000000.
    REFERENCE_TIME tStart = llNext * UNITS, tStop = llEnd * UNITS;
    pSample->SetTime(&tStart, &tStop);
    HRESULT hr = pReader->Request(pSample, 0);
    if (FAILED(hr)) {
      // A refused request never comes back through WaitForNext, so its reference is dropped here
      // and it is not counted.
      pSample->Release();
      return false;
    }
    // Our reference travels with the request; WaitForNext hands it back.
    llNext = llEnd;
    ++cOutstanding;
    return true;
  };

  bool bFailed = false;
  // A start at or past the end queues nothing; the loop below is then skipped and the end of
  // stream goes out at once.
  issue();
  issue();  // one read always ahead
  while (cOutstanding > 0) {
    IMediaSample *pRead = nullptr;
    DWORD_PTR dwUser = 0;
    HRESULT hr = pReader->WaitForNext(INFINITE, &pRead, &dwUser);
    if (!pRead) break;  // flushing with nothing left
    // Counted down for every returned sample, failed ones included, or the loop would wait for
    // reads that no longer exist.
    --cOutstanding;
    if (FAILED(hr) || m_bStopping) {
      bFailed = bFailed || FAILED(hr);
      pRead->Release();
      continue;
    }
    IMediaSample *pOut = nullptr;
    hr = m_Output.GetDeliveryBuffer(&pOut, nullptr, nullptr, 0);
    if (SUCCEEDED(hr)) {
      BYTE *pSrc = nullptr, *pDst = nullptr;
      pRead->GetPointer(&pSrc);
      pOut->GetPointer(&pDst);
      // The actual length matters for the last read, which is usually shorter than the buffer:
      // 7232 bytes for a stream of 40000.
      const LONG cb = pRead->GetActualDataLength();
      std::memcpy(pDst, pSrc, size_t(cb));
      pOut->SetActualDataLength(cb);
      REFERENCE_TIME tStart = 0, tStop = 0;
      pRead->GetTime(&tStart, &tStop);
      pOut->SetTime(&tStart, &tStop);
      hr = m_Output.Deliver(pOut);
      pOut->Release();
    }
    pRead->Release();
    // S_FALSE: downstream was flushed and wants no more of this stream.
    if (hr != S_OK) {
      bFailed = true;
      continue;  // drain what is queued
    }
    // Each delivered read is replaced by one new request, which keeps at most two outstanding.
    issue();
  }
  // An end of stream after a stop or flush would reach downstream as the end of data that was only
  // interrupted.
  if (!bFailed && !m_bStopping) m_Output.DeliverEndOfStream();
}

// ------------------------------------------------------------ transform

HRESULT CCopyTransform::CheckInputType(const CMediaType *mtIn) {
  return *mtIn->Type() == MEDIATYPE_Stream ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CCopyTransform::CheckTransform(const CMediaType *mtIn, const CMediaType *mtOut) {
  // The bytes pass through unchanged, so the output type has to equal the input type.
  return *mtIn == *mtOut ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CCopyTransform::DecideBufferSize(IMemAllocator *pAllocator, ALLOCATOR_PROPERTIES *) {
  ALLOCATOR_PROPERTIES want{2, CPullPushFilter::kReadSize, 1, 0}, got{};
  HRESULT hr = pAllocator->SetProperties(&want, &got);
  if (FAILED(hr)) return hr;
  return got.cbBuffer >= want.cbBuffer ? S_OK : E_FAIL;
}

HRESULT CCopyTransform::GetMediaType(int iPosition, CMediaType *pMediaType) {
  if (iPosition < 0) return E_INVALIDARG;
  if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
  *pMediaType = m_pInput->CurrentMediaType();
  return S_OK;
}

HRESULT CCopyTransform::Transform(IMediaSample *pIn, IMediaSample *pOut) {
  BYTE *pSrc = nullptr, *pDst = nullptr;
  pIn->GetPointer(&pSrc);
  pOut->GetPointer(&pDst);
  const LONG cb = pIn->GetActualDataLength();
  // Checked before the copy, so an oversized sample fails instead of writing past the output
  // buffer.
  if (cb > pOut->GetSize()) return E_FAIL;
  std::memcpy(pDst, pSrc, size_t(cb));
  return pOut->SetActualDataLength(cb);
}
