// The splitter's demultiplexer: the state and operations that turn the
// recorder's multiplexed stream into timed video and audio samples. The
// splitter filter derives from CUrvoDemux beside its platform base and
// supplies the three hooks at the bottom (its two output pins and whether
// its input is connected); everything else here works on plain byte
// buffers and IMediaSample pointers. A host gives the core its pacing
// policy (pacing.h) and, if it wants them, its debug lines; it reads what
// happened from the statistics record (statistics.h).
//
// Threading: ProcessBuffer and DeliverGroup run on the input pin's reader
// thread and take no lock but the statistics' own. The resets, the debug
// sink and the stream origin are set only while no ProcessBuffer call is
// running (after the reader thread has ended); the caller sees to that.
// GetStatistics and SetPacing may be called from any thread at any time.
#pragma once

#include "demux/format.h"
#include "demux/records.h"
#include <atomic>
#include <mutex>

#include "demux/pacing.h"
#include "demux/statistics.h"
#include "framework/debug.h"
#include "framework/interfaces.h"

constexpr LONG HOLDING_BUFFER_SIZE = 512000;
// Net play: the source puts its fill level into the last word of a
// 16384-byte buffer; the value 3 there in the first buffer means net play.
constexpr LONG NET_LEVEL_OFFSET = 16380;
constexpr DWORD NET_PLAY_MARK = 3;
// Output buffers the splitter asks of its downstream allocators.
constexpr LONG OUTPUT_BUFFER_COUNT = 4;
constexpr LONG OUTPUT_BUFFER_SIZE = 512000;
constexpr LONG OUTPUT_BUFFER_ALIGN = 4;
constexpr LONG OUTPUT_BUFFER_PREFIX = 240;

// Output indexes, as the splitter's output pins were created with them.
constexpr int OUTPUT_VIDEO = 0;
constexpr int OUTPUT_AUDIO = 1;

// ScanGroup / ParsePacket results: those of the shared parser.
constexpr int SCAN_COMPLETE = PARSE_COMPLETE;
constexpr int SCAN_INCOMPLETE = PARSE_INCOMPLETE;
constexpr int SCAN_BAD = PARSE_BAD;

// The demultiplexer's state as a snapshot, for tests and diagnostics.
struct DemuxState {
  BOOL bFirstBuffer, bNetPlay, bCheckType, bCheatAudio, bManyAudio;
  BYTE bSynced;
  DWORD nNetLevel, nAudioFormat;
  LONG nWidth, nHeight, nBufferFill, nBufferSize, nStartTail;
  REFERENCE_TIME rtVideo, rtAudio, rtAudioBlock;
};

class CUrvoDemux {
 public:
  CUrvoDemux();
  virtual ~CUrvoDemux();
  CUrvoDemux(const CUrvoDemux &) = delete;
  CUrvoDemux &operator=(const CUrvoDemux &) = delete;

  // Media types. nPin: 0 for the input pin, 0 video / 1 audio for outputs.
  virtual HRESULT CheckInputPinMediaType(int nPin, const CMediaType *pmt);
  virtual HRESULT GetInputPinMediaType(int nPin, int iPosition, CMediaType *pmt);
  virtual HRESULT SetInputPinMediaType(int nPin, const CMediaType *pmt);
  // For a host without pins: the 40 header bytes as a source's input type
  // brings them (SetInputPinMediaType with the stream type around them).
  HRESULT SetStreamHeader(const BYTE *pHeader);
  HRESULT SetStreamHeader(const StreamFileHeader &header);
  virtual HRESULT CheckOutputPinMediaType(int nPin, const CMediaType *pmt);
  virtual HRESULT GetOutputPinMediaType(int nPin, int iPosition, CMediaType *pmt);

  // Both output pins agree their allocators through this.
  HRESULT DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pProperties);

  // The data entry: one input buffer, in stream order. Only the failure
  // of GetPointer is returned; stream damage is handled inside.
  HRESULT ProcessBuffer(IMediaSample *pSample);

  // Reassembly over one run of stream bytes.
  void ProcessStream(const BYTE *pData, LONG lLength);
  // The stream has no more bytes (its end was read, not a stop position):
  // a group still held can never complete. When its bytes hide a whole
  // group after its start code, a damaged length ran it past the end over
  // intact groups: it is refused and its bytes are searched like any
  // others. A recording merely cut short inside its last group keeps
  // that group held, as before.
  void OnStreamEnd();
  // Moves ppCursor to the next start code within lCount bytes; a start
  // code in the last four bytes is never found (the caller keeps them).
  static bool FindStartCode(const BYTE **ppCursor, LONG lCount);
  // SCAN_COMPLETE (pGroup set), SCAN_INCOMPLETE or SCAN_BAD.
  int ScanGroup(const BYTE *pBegin, const BYTE *pEnd, Extent *pGroup);
  BOOL CheckFirstGroup(const GroupHeader &group);

  // The packetiser: one complete group into samples. Virtual so that a
  // caller can watch the groups go by.
  virtual HRESULT DeliverGroup(const Extent &group);
  int ParsePacket(const BYTE *pBegin, const BYTE *pEnd, Extent *pPacket);
  Extent FindVideoPacket(const Extent &group, int n);
  Extent FindAudioPacket(const Extent &group, int n);

  // After the platform's stop has succeeded; after a flush has ended.
  void ResetForStop();
  void ResetForEndFlush();

  // Decides the input mode now instead of from the first buffer, for a
  // host that knows it reads a file (or a live source).
  void DecideInputMode(BOOL bNetPlay);
  // The host's pacing policy; null takes no pause at all (times and
  // samples are the same either way). Not owned.
  void SetPacingPolicy(IDemuxPacing *pPacing) { m_pPacing.store(pPacing); }
  IDemuxPacing *PacingPolicy() const { return m_pPacing.load(); }
  // Where the debug lines go; empty: the framework's debug output.
  void SetDebugSink(DebugSinkFn fnSink) { m_fnDebug = std::move(fnSink); }
  // The stream byte (reader byte) at which the next buffer begins, for
  // the offsets the statistics give; 0 at construction, and the reader
  // sets it when it starts reading somewhere else.
  void SetStreamOrigin(LONGLONG llByte) { m_llStreamPos = llByte; }
  // Everything counted since construction.
  void GetStatistics(DemuxStatistics *pStatistics) const;
  DemuxState GetDemuxState() const;
  // The offset in the stream of a group handed to DeliverGroup; valid
  // during that call.
  LONGLONG GroupOffset(const Extent &group) const;

 protected:
  // The outputs. GetDeliveryBuffer hands out a sample with a reference
  // (no times, no flags), or fails; Deliver passes it downstream.
  virtual HRESULT GetDeliveryBuffer(int nOutput, IMediaSample **ppSample) = 0;
  virtual HRESULT Deliver(int nOutput, IMediaSample *pSample) = 0;
  virtual BOOL IsInputConnected() = 0;
  // A complete group not delivered while waiting for one that passes the
  // first-group rule; for hosts that map the stream (the index).
  virtual void OnGroupHeldBack(const Extent & /*group*/, LONGLONG /*llOffset*/) {}

  void Debug(LPCSTR pszText) const;

  // Demultiplexer state, named and initialised as the splitter object
  // holds it. Subclasses (test doubles among them) may set it up.
  BOOL m_bCheckType = TRUE;
  BYTE m_bSynced = 0;
  StreamFileHeader m_Header;
  LONG m_nWidth = 0;
  LONG m_nHeight = 0;
  BYTE *m_pBuffer = nullptr;
  LONG m_nBufferFill = 0;
  LONG m_nBufferSize = HOLDING_BUFFER_SIZE;
  REFERENCE_TIME m_rtVideo = 0;
  REFERENCE_TIME m_rtAudio = 0;
  REFERENCE_TIME m_rtAudioBlock = 0;
  BOOL m_bCheatAudio = TRUE;
  DWORD m_nNetLevel = 0;
  BOOL m_bFirstBuffer = TRUE;
  BOOL m_bNetPlay = TRUE;
  DWORD m_nAudioFormat = 0;
  BOOL m_bManyAudio = FALSE;
  // The last bytes of a buffer that may begin a start code completed by
  // the next buffer (1 to 4 bytes, a prefix of 01 00 00 00). Kept apart
  // from the holding buffer so that a false start costs only these bytes.
  LONG m_nStartTail = 0;

 private:
  void HoldStartTail(const BYTE *pBegin, const BYTE *pEnd);
  bool ResolveStartTail(const BYTE *pData, LONG lLength);
  const BYTE *CompleteHeldGroup(const BYTE *pData, LONG lLength);
  bool ResyncInHeldBytes(LONG *plFromEarlier, LONG lFrom);
  static bool HidesAGroup(const BYTE *pBegin, const BYTE *pEnd);
  static bool StrayAfter(const BYTE *pGroupEnd, const BYTE *pLimit);
  static bool RunsOverAGroup(const BYTE *pHead, const BYTE *pGroupEnd, const BYTE *pLimit);
  void ScanBytes(const BYTE *pCursor, const BYTE *pEnd);
  bool HidesAKeyGroup(const Extent &group, const BYTE *pLimit) const;
  bool HidesAKeyGroup(const BYTE *pHead, const BYTE *pExtentEnd, const BYTE *pLimit) const;
  void OfferGroup(const Extent &group, LONGLONG llOffset);
  int ScanGroupFault(const BYTE *pBegin, const BYTE *pEnd, Extent *pGroup, GroupFault *pFault, bool bQuiet);
  void DeliverCheatAudio();
  void WritePacketFault(const GroupFault &fault);
  void Pace(DemuxPause kind, DWORD dwMilliseconds);
  void NoteBadGroup(LONGLONG llOffset, const GroupFault &fault);
  void NoteSkipped(LONGLONG cb);
  LONGLONG OffsetOf(const BYTE *p) const { return m_llBufferPos + (p - m_pData); }

  std::atomic<IDemuxPacing *> m_pPacing{nullptr};
  DebugSinkFn m_fnDebug;
  // Stream bytes before the current buffer, and where it lies, for offsets.
  LONGLONG m_llStreamPos = 0;
  LONGLONG m_llBufferPos = 0;
  const BYTE *m_pData = nullptr;
  // Where the group being held began in the stream.
  LONGLONG m_llHeldPos = 0;
  LONGLONG m_llDeliverOffset = 0;
  BOOL m_bPausedThisBuffer = FALSE;
  // Between a refused group and the next complete one: further refusals
  // belong to the same loss.
  BOOL m_bInLoss = FALSE;
  // How much of the held group was searched for a hidden key group.
  LONG m_nHideChecked = 0;
  // The lengths of this buffer and the one before it.
  LONG m_lThisLength = 0;
  LONG m_lPreviousLength = 0;
  // A loss came since the last delivered group.
  BOOL m_bAfterLoss = FALSE;
  // The held group's start code was completed across a buffer boundary.
  BOOL m_bHeldFromTail = FALSE;
  mutable std::mutex m_mxStatistics;
  DemuxStatistics m_Statistics;  // under m_mxStatistics
};
