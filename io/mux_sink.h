// The mux sink: a filter with one input pin, "In", that takes the
// splitter's "Video Out" type (MEDIATYPE_Video / MEDIASUBTYPE_Urvo /
// FORMAT_VideoInfo, the 128-byte block with the stream header in front)
// and writes each sample's own picture, as coded, into an MKV, MP4 or MOV
// file: nothing is decoded or encoded.
//
//  - Output: SetOutputPath creates a new file (an existing one is never
//    replaced) and removes it again when the export fails or is never
//    finished; SetOutputDescriptor writes to a descriptor the caller owns
//    and leaves it to the caller to discard a failed output. The filter
//    never renames anything.
//  - The container's header waits for the first picture that carries the
//    stream's parameter sets; pictures before it are skipped and counted.
//  - Key pictures are the packets of type 4099; times follow
//    io/mux_timeline.h; a field recording is marked with the sample
//    aspect that shows it at the decoder's line-doubled frame size.
//  - End of stream writes the trailer and signals EC_COMPLETE; a run that
//    is stopped early is finished with Finish. With a limit (SetLimit) the
//    sink finishes by itself as soon as it has what was asked, signals
//    EC_COMPLETE and refuses the samples that follow (S_FALSE), so the
//    owner can stop the graph there. A failure (a recording
//    without video, a coding the container cannot hold, a write error)
//    refuses the connection or the sample, signals EC_ERRORABORT while
//    streaming, and leaves one sentence for GetResult.
//  - Audio does not go in: its coding is not fixed by the recording.
#pragma once

#include <mutex>
#include <string>

#include "framework/amfilter.h"
#include "framework/graph.h"
#include "io/mux_container.h"
#include "io/mux_timeline.h"
#include "io/mux_writer.h"

// {6E7AE862-F6ED-44BA-AC5C-CD6CD19AB699}
URVO_GUID(CLSID_UrvoMuxSink, 0x6E7AE862, 0xF6ED, 0x44BA, 0xAC, 0x5C, 0xCD, 0x6C, 0xD1, 0x9A, 0xB6, 0x99);

struct MUX_SINK_STATISTICS {
  LONGLONG cPictures = 0;     // written
  LONGLONG cKeyPictures = 0;  // of those, key pictures
  LONGLONG cSkipped = 0;      // before the first picture with parameter sets
  REFERENCE_TIME rtFirst = 0;  // presentation time of the first picture written
  REFERENCE_TIME rtEnd = 0;    // end of the last picture written
};

class CMuxSinkFilter;

class CMuxSinkInputPin : public CBaseInputPin {
 public:
  CMuxSinkInputPin(CMuxSinkFilter *pFilter, CCritSec *pLock, HRESULT *phr);

  HRESULT CheckMediaType(const CMediaType *pmt) override;
  HRESULT GetMediaType(int iPosition, CMediaType *pMediaType) override;
  HRESULT SetMediaType(const CMediaType *pmt) override;
  STDMETHODIMP Receive(IMediaSample *pSample) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;

 private:
  CMuxSinkFilter *m_pSink;
};

class CMuxSinkFilter : public CBaseFilter, public IStreamEndState {
 public:
  static CUnknown *CreateInstance(LPUNKNOWN pUnk, HRESULT *phr);
  CMuxSinkFilter(LPUNKNOWN pUnk, HRESULT *phr);
  ~CMuxSinkFilter() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;
  STDMETHODIMP QueryEndOfStream() override;

  int GetPinCount() override { return 1; }
  CBasePin *GetPin(int n) override;

  // One output per filter, chosen while stopped and before any picture.
  HRESULT SetOutputPath(const std::string &path, MUX_CONTAINER container, std::string *pReason);
  HRESULT SetOutputDescriptor(int fd, MUX_CONTAINER container, std::string *pReason);
  // At most cPictures pictures (0: no limit), and none that starts at or
  // after rtDuration in the file's time (0: no limit). While stopped.
  HRESULT SetLimit(LONGLONG cPictures, REFERENCE_TIME rtDuration);
  // Writes the trailer of a run that did not reach its end of stream;
  // S_OK at once when the end of stream already did.
  HRESULT Finish(std::string *pReason);
  // S_OK, or the first failure with its sentence.
  HRESULT GetResult(std::string *pReason);
  MUX_SINK_STATISTICS GetStatistics();

 private:
  friend class CMuxSinkInputPin;
  // Why a type is refused; empty when it is taken.
  static std::string RefusalOf(const CMediaType &mt);
  HRESULT OnReceive(IMediaSample *pSample);
  void OnEndOfStream();
  bool ReachedLimitLocked(REFERENCE_TIME rtNextStart) const;
  void OnFlush();
  HRESULT OpenWriter(int fd, MUX_CONTAINER container, std::string *pReason);
  HRESULT FinishLocked();
  HRESULT FailLocked(HRESULT hr, const std::string &why);  // keeps the first failure
  void DiscardOwnOutput();

  CCritSec m_csFilter;
  CMuxSinkInputPin *m_pPin = nullptr;

  std::mutex m_lock;  // everything below
  StreamFileHeader m_Header;
  CMuxWriter m_Writer;
  CMuxTimeline m_Timeline;
  MUX_SINK_STATISTICS m_Stats;
  LONGLONG m_cLimitPictures = 0;
  REFERENCE_TIME m_rtLimitDuration = 0;
  bool m_bHaveOutput = false;
  bool m_bFinished = false;
  bool m_bEndOfStream = false;
  int m_fdOwn = -1;  // the file SetOutputPath created
  std::string m_strOwnPath;
  HRESULT m_hrResult = S_OK;
  std::string m_strReason;
};
