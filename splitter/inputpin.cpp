// The input pin: connection through the pull reader, and the reader's
// reports passed on to the filter.
#include "framework/debug.h"
#include "splitter/splitter.h"

HRESULT CSplitterPullPin::Receive(IMediaSample *pSample) { return m_pOwnerPin->ReportSample(pSample); }
void CSplitterPullPin::StartsAt(LONGLONG llByte) { m_pOwnerPin->ReportStart(llByte); }
HRESULT CSplitterPullPin::EndOfStream() { return m_pOwnerPin->ReportEndOfStream(); }
void CSplitterPullPin::ReachedStreamEnd() { m_pOwnerPin->ReportStreamEnd(); }
HRESULT CSplitterPullPin::BeginFlush() { return m_pOwnerPin->ReportBeginFlush(); }
HRESULT CSplitterPullPin::EndFlush() { return m_pOwnerPin->ReportEndFlush(); }

void CSplitterPullPin::OnError(HRESULT hr) {
  // A failure caused by a stop in progress is no error of the stream; the
  // stop flushes the outputs itself.
  if (IsStopRequested()) return;
  m_pOwnerPin->ReportError(hr);
}

CSplitterInputPin::CSplitterInputPin(LPCWSTR pObjectName, CUrvoSplitter *pFilter, CCritSec *pLock, HRESULT *phr,
                                     LPCWSTR pName)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_INPUT), m_Reader(this), m_pSplitter(pFilter) {}

CSplitterInputPin::~CSplitterInputPin() = default;

HRESULT CSplitterInputPin::CheckConnect(IPin *pPin) { return m_Reader.Connect(pPin, nullptr); }

HRESULT CSplitterInputPin::CheckMediaType(const CMediaType *pmt) {
  return m_pSplitter->CheckInputPinMediaType(m_nPinIndex, pmt);
}

// The filter keeps what it needs of the type (the stream header).
HRESULT CSplitterInputPin::SetMediaType(const CMediaType *pmt) {
  return m_pSplitter->SetInputPinMediaType(m_nPinIndex, pmt);
}

HRESULT CSplitterInputPin::CompleteConnect(IPin *) { return S_OK; }

HRESULT CSplitterInputPin::BreakConnect() { return m_Reader.Disconnect(); }

HRESULT CSplitterInputPin::GetMediaType(int iPosition, CMediaType *pMediaType) {
  return m_pSplitter->GetInputPinMediaType(m_nPinIndex, iPosition, pMediaType);
}

HRESULT CSplitterInputPin::Active() {
  OutputDebugStringA("CSplitterInputPin::Active");
  HRESULT hr = CBasePin::Active();
  if (FAILED(hr)) return hr;
  return m_Reader.StartThread();
}

HRESULT CSplitterInputPin::Inactive() {
  OutputDebugStringA("CSplitterInputPin::Inactive");
  HRESULT hr = CBasePin::Inactive();
  if (FAILED(hr)) return hr;
  return m_Reader.StopThread();
}

HRESULT CSplitterInputPin::ReportSample(IMediaSample *pSample) { return m_pSplitter->ProcessBuffer(pSample); }
// The demultiplexer's offsets count from the stream's first byte, wherever
// a seek began the reads.
void CSplitterInputPin::ReportStart(LONGLONG llByte) { m_pSplitter->SetStreamOrigin(llByte); }

HRESULT CSplitterInputPin::ReportEndOfStream() {
  OutputDebugStringA("CSplitterInputPin::ReportEndOfStream");
  return m_pSplitter->EndOfStream();
}

// What is still held can only be a damaged group run past the end.
void CSplitterInputPin::ReportStreamEnd() { m_pSplitter->OnStreamEnd(); }

HRESULT CSplitterInputPin::ReportBeginFlush() {
  OutputDebugStringA("CSplitterInputPin::ReportBeginFlush");
  return m_pSplitter->BeginFlush();
}

HRESULT CSplitterInputPin::ReportEndFlush() {
  OutputDebugStringA("CSplitterInputPin::ReportEndFlush");
  return m_pSplitter->EndFlush();
}

HRESULT CSplitterInputPin::ReportError(HRESULT) {
  OutputDebugStringA("CSplitterInputPin::ReportError");
  return m_pSplitter->EndOfStream();
}

HRESULT CSplitterInputPin::Seek(REFERENCE_TIME tPosition, REFERENCE_TIME tDuration) {
  return m_Reader.Seek(tPosition, tDuration);
}
