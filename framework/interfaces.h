// The platform's COM interfaces that filters implement and call, with
// their method order and signatures. Implementations live in the base
// classes (pins, filters, allocators) and in the graph.
#pragma once

#include "framework/mediatype.h"
#include "framework/unknown.h"

// As wide as a pointer, so a handle, an advise cookie or a caller's own pointer passes through it
// uncut on 64-bit builds.
typedef uintptr_t DWORD_PTR;
typedef intptr_t LONG_PTR;
typedef const wchar_t *LPCOLESTR;

struct IPin;
struct IBaseFilter;
struct IFilterGraph;
struct IMemAllocator;
struct IMediaSample;
struct IReferenceClock;

// Paused lies between the other two: a graph going from stopped to running passes through it,
// which lets filters queue data first.
enum FILTER_STATE { State_Stopped = 0, State_Paused = 1, State_Running = 2 };
enum PIN_DIRECTION { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 };

// Both name lengths count the terminating null, so a name has at most 127 characters.
constexpr int MAX_PIN_NAME = 128;
constexpr int MAX_FILTER_NAME = 128;

// Filled by QueryPinInfo. The caller must release pFilter when it is not null, or the filter is
// never destroyed.
struct PIN_INFO {
  IBaseFilter *pFilter;  // holds a reference
  PIN_DIRECTION dir;
  WCHAR achName[MAX_PIN_NAME];
};

struct FILTER_INFO {
  WCHAR achName[MAX_FILTER_NAME];
  IFilterGraph *pGraph;  // holds a reference
};

// A request to an allocator and also its answer. cbBuffer is the usable size of one buffer and
// does not include the cbPrefix bytes kept in front of it; cbAlign applies to the buffer's start
// address.
struct ALLOCATOR_PROPERTIES {
  LONG cBuffers;
  LONG cbBuffer;
  LONG cbAlign;
  LONG cbPrefix;
};

// GetBuffer flags.
constexpr DWORD AM_GBF_PREVFRAMESKIPPED = 1;
constexpr DWORD AM_GBF_NOTASYNCPOINT = 2;
// Without this flag GetBuffer may block until a sample comes back or the allocator is decommitted;
// with it the call fails at once when none is free.
constexpr DWORD AM_GBF_NOWAIT = 4;

struct IPersist : IUnknown {
  STDMETHOD(GetClassID)(CLSID *pClassID) PURE;
};

// Handles as the clock's advise calls take them: an event from
// CreateEvent, a semaphore from CreateSemaphore (framework/wxutil.h).
typedef DWORD_PTR HEVENT;
typedef DWORD_PTR HSEMAPHORE;

// A clock in 100 ns units that never runs backwards. framework/refclock.h
// has the implementation and its contract in full.
struct IReferenceClock : IUnknown {
  STDMETHOD(GetTime)(REFERENCE_TIME *pTime) PURE;
  // Signals hEvent once, when the clock reaches baseTime + streamTime.
  STDMETHOD(AdviseTime)(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                        DWORD_PTR *pdwAdviseCookie) PURE;
  // Releases hSemaphore once at startTime and once every periodTime after.
  STDMETHOD(AdvisePeriodic)(REFERENCE_TIME startTime, REFERENCE_TIME periodTime, HSEMAPHORE hSemaphore,
                            DWORD_PTR *pdwAdviseCookie) PURE;
  // Takes the cookie from either advise call. A periodic advise goes on until it is cancelled
  // here, so its owner must call this before closing the semaphore.
  STDMETHOD(Unadvise)(DWORD_PTR dwAdviseCookie) PURE;
};

struct IMediaFilter : IPersist {
  STDMETHOD(Stop)() PURE;
  // May return S_FALSE while the change is still under way, for example in a renderer waiting for
  // its first sample; GetState then waits for it to finish.
  STDMETHOD(Pause)() PURE;
  // tStart is the clock time at which stream time is zero. With tStart 100000000, a sample stamped
  // 5000000 is due when the clock reads 105000000, half a second after the start.
  STDMETHOD(Run)(REFERENCE_TIME tStart) PURE;
  STDMETHOD(GetState)(DWORD dwMilliSecsTimeout, FILTER_STATE *State) PURE;
  // A null clock is valid and means that the filter runs without one, so samples are not held back
  // for their time.
  STDMETHOD(SetSyncSource)(IReferenceClock *pClock) PURE;
  STDMETHOD(GetSyncSource)(IReferenceClock **pClock) PURE;
};

struct IEnumPins : IUnknown {
  // Returns S_FALSE when fewer than cPins were left, so a loop must test for S_OK and not for
  // success. Each pin handed out carries a reference the caller releases; pcFetched may be null
  // only when one pin is asked for.
  STDMETHOD(Next)(ULONG cPins, IPin **ppPins, ULONG *pcFetched) PURE;
  STDMETHOD(Skip)(ULONG cPins) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumPins **ppEnum) PURE;
};

struct IEnumMediaTypes : IUnknown {
  // Each type handed out is the caller's, freed with DeleteMediaType.
  STDMETHOD(Next)(ULONG cMediaTypes, AM_MEDIA_TYPE **ppMediaTypes, ULONG *pcFetched) PURE;
  STDMETHOD(Skip)(ULONG cMediaTypes) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumMediaTypes **ppEnum) PURE;
};

struct IBaseFilter : IMediaFilter {
  STDMETHOD(EnumPins)(IEnumPins **ppEnum) PURE;
  // Id is the text the pin gives from QueryId, which lets a saved graph find its pins again.
  STDMETHOD(FindPin)(LPCWSTR Id, IPin **ppPin) PURE;
  STDMETHOD(QueryFilterInfo)(FILTER_INFO *pInfo) PURE;
  // A null pGraph means the filter is leaving. The filter keeps the graph pointer without a
  // reference, because the graph already holds the filter and a reference back would keep both
  // alive for good.
  STDMETHOD(JoinFilterGraph)(IFilterGraph *pGraph, LPCWSTR pName) PURE;
  STDMETHOD(QueryVendorInfo)(LPWSTR *pVendorInfo) PURE;
};

struct IPin : IUnknown {
  // Called on the output pin, which settles on a type and then calls ReceiveConnection on the
  // other pin. pmt may be null or partly filled in, which leaves the rest for the pins to agree
  // on.
  STDMETHOD(Connect)(IPin *pReceivePin, const AM_MEDIA_TYPE *pmt) PURE;
  STDMETHOD(ReceiveConnection)(IPin *pConnector, const AM_MEDIA_TYPE *pmt) PURE;
  // Breaks this pin's side only; the caller must also disconnect the other pin, or that one still
  // believes it is connected.
  STDMETHOD(Disconnect)() PURE;
  STDMETHOD(ConnectedTo)(IPin **pPin) PURE;
  // Fills the caller's own structure, so the caller releases its contents with FreeMediaType;
  // DeleteMediaType would also free the structure itself.
  STDMETHOD(ConnectionMediaType)(AM_MEDIA_TYPE *pmt) PURE;
  STDMETHOD(QueryPinInfo)(PIN_INFO *pInfo) PURE;
  STDMETHOD(QueryDirection)(PIN_DIRECTION *pPinDir) PURE;
  STDMETHOD(QueryId)(LPWSTR *Id) PURE;
  // S_FALSE is a refusal, so SUCCEEDED is the wrong test here; compare with S_OK.
  STDMETHOD(QueryAccept)(const AM_MEDIA_TYPE *pmt) PURE;
  STDMETHOD(EnumMediaTypes)(IEnumMediaTypes **ppEnum) PURE;
  STDMETHOD(QueryInternalConnections)(IPin **apPin, ULONG *nPin) PURE;
  STDMETHOD(EndOfStream)() PURE;
  // Travels downstream outside the stream of samples, so it can free a streaming thread blocked in
  // Receive. Samples are refused from here until EndFlush, which must follow on the same pins.
  STDMETHOD(BeginFlush)() PURE;
  STDMETHOD(EndFlush)() PURE;
  // Sample times that follow count from tStart: after a seek to 20 seconds the first sample is
  // stamped near 0, not 200000000.
  STDMETHOD(NewSegment)(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) PURE;
};

struct IMediaSample : IUnknown {
  STDMETHOD(GetPointer)(BYTE **ppBuffer) PURE;
  // The capacity of the buffer; GetActualDataLength tells how much of it holds valid data.
  STDMETHOD_(LONG, GetSize)() PURE;
  STDMETHOD(GetTime)(REFERENCE_TIME *pTimeStart, REFERENCE_TIME *pTimeEnd) PURE;
  // Null pointers clear the times, leaving a sample without a time stamp.
  STDMETHOD(SetTime)(REFERENCE_TIME *pTimeStart, REFERENCE_TIME *pTimeEnd) PURE;
  // Answers S_OK for yes and S_FALSE for no, as IsPreroll and IsDiscontinuity do. Both are success
  // codes, so test against S_OK.
  STDMETHOD(IsSyncPoint)() PURE;
  STDMETHOD(SetSyncPoint)(BOOL bIsSyncPoint) PURE;
  STDMETHOD(IsPreroll)() PURE;
  STDMETHOD(SetPreroll)(BOOL bIsPreroll) PURE;
  STDMETHOD_(LONG, GetActualDataLength)() PURE;
  STDMETHOD(SetActualDataLength)(LONG lLen) PURE;
  // S_OK with a type the caller frees with DeleteMediaType; S_FALSE when none.
  STDMETHOD(GetMediaType)(AM_MEDIA_TYPE **ppMediaType) PURE;
  STDMETHOD(SetMediaType)(AM_MEDIA_TYPE *pMediaType) PURE;
  STDMETHOD(IsDiscontinuity)() PURE;
  STDMETHOD(SetDiscontinuity)(BOOL bDiscontinuity) PURE;
  STDMETHOD(GetMediaTime)(LONGLONG *pTimeStart, LONGLONG *pTimeEnd) PURE;
  STDMETHOD(SetMediaTime)(LONGLONG *pTimeStart, LONGLONG *pTimeEnd) PURE;
};

struct IMemAllocator : IUnknown {
  // pActual may differ from the request, so the caller must check it before relying on the sizes.
  // Properties cannot change while the allocator is committed.
  STDMETHOD(SetProperties)(ALLOCATOR_PROPERTIES *pRequest, ALLOCATOR_PROPERTIES *pActual) PURE;
  STDMETHOD(GetProperties)(ALLOCATOR_PROPERTIES *pProps) PURE;
  STDMETHOD(Commit)() PURE;
  // Makes waiting GetBuffer calls fail. Samples still held downstream stay valid, and their memory
  // can go only after they have come back.
  STDMETHOD(Decommit)() PURE;
  STDMETHOD(GetBuffer)(IMediaSample **ppBuffer, REFERENCE_TIME *pStartTime, REFERENCE_TIME *pEndTime,
                       DWORD dwFlags) PURE;
  // Called by a sample when its last reference goes; other code releases the sample instead.
  STDMETHOD(ReleaseBuffer)(IMediaSample *pBuffer) PURE;
};

struct IMemInputPin : IUnknown {
  STDMETHOD(GetAllocator)(IMemAllocator **ppAllocator) PURE;
  // The output pin makes the choice and reports it here, after asking for the input pin's
  // allocator and requirements. With bReadOnly set the receiver must not change the samples in
  // place.
  STDMETHOD(NotifyAllocator)(IMemAllocator *pAllocator, BOOL bReadOnly) PURE;
  STDMETHOD(GetAllocatorRequirements)(ALLOCATOR_PROPERTIES *pProps) PURE;
  // S_FALSE tells the sender to stop sending, although it is a success code. A receiver that keeps
  // the sample after returning must take its own reference.
  STDMETHOD(Receive)(IMediaSample *pSample) PURE;
  STDMETHOD(ReceiveMultiple)(IMediaSample **pSamples, LONG nSamples, LONG *nSamplesProcessed) PURE;
  STDMETHOD(ReceiveCanBlock)() PURE;
};

// Pull-model reading. Sample times are byte positions times 10000000.
struct IAsyncReader : IUnknown {
  STDMETHOD(RequestAllocator)(IMemAllocator *pPreferred, ALLOCATOR_PROPERTIES *pProps,
                              IMemAllocator **ppActual) PURE;
  // The sample's times choose the bytes: a read of bytes 512 to 1024 carries 5120000000 and
  // 10240000000. The sample comes back through WaitForNext together with dwUser.
  STDMETHOD(Request)(IMediaSample *pSample, DWORD_PTR dwUser) PURE;
  STDMETHOD(WaitForNext)(DWORD dwTimeout, IMediaSample **ppSample, DWORD_PTR *pdwUser) PURE;
  STDMETHOD(SyncReadAligned)(IMediaSample *pSample) PURE;
  // Takes plain byte positions and needs no alignment, unlike Request and SyncReadAligned.
  STDMETHOD(SyncRead)(LONGLONG llPosition, LONG lLength, BYTE *pBuffer) PURE;
  STDMETHOD(Length)(LONGLONG *pTotal, LONGLONG *pAvailable) PURE;
  STDMETHOD(BeginFlush)() PURE;
  STDMETHOD(EndFlush)() PURE;
};


// Seeking capabilities and positioning flags.
enum AM_SEEKING_SEEKING_CAPABILITIES : DWORD {
  AM_SEEKING_CanSeekAbsolute = 0x1,
  AM_SEEKING_CanSeekForwards = 0x2,
  AM_SEEKING_CanSeekBackwards = 0x4,
  AM_SEEKING_CanGetCurrentPos = 0x8,
  AM_SEEKING_CanGetStopPos = 0x10,
  AM_SEEKING_CanGetDuration = 0x20,
  AM_SEEKING_CanPlayBackwards = 0x40,
  AM_SEEKING_CanDoSegments = 0x80,
  AM_SEEKING_Source = 0x100
};
enum AM_SEEKING_SEEKING_FLAGS : DWORD {
  AM_SEEKING_NoPositioning = 0x0,
  AM_SEEKING_AbsolutePositioning = 0x1,
  AM_SEEKING_RelativePositioning = 0x2,
  AM_SEEKING_IncrementalPositioning = 0x3,
  // The low two bits are one field, not separate flags: 0x3 means incremental, not absolute and
  // relative together. Mask with this value and compare, rather than testing single bits.
  AM_SEEKING_PositioningBitsMask = 0x3,
  AM_SEEKING_SeekToKeyFrame = 0x4,
  AM_SEEKING_ReturnTime = 0x8,
  AM_SEEKING_Segment = 0x10,
  AM_SEEKING_NoFlush = 0x20
};

struct IMediaSeeking : IUnknown {
  STDMETHOD(GetCapabilities)(DWORD *pCapabilities) PURE;
  // In and out: the caller passes the bits it wants and gets back those that are supported.
  // S_FALSE means that only some of them are.
  STDMETHOD(CheckCapabilities)(DWORD *pCapabilities) PURE;
  STDMETHOD(IsFormatSupported)(const GUID *pFormat) PURE;
  STDMETHOD(QueryPreferredFormat)(GUID *pFormat) PURE;
  STDMETHOD(GetTimeFormat)(GUID *pFormat) PURE;
  STDMETHOD(IsUsingTimeFormat)(const GUID *pFormat) PURE;
  STDMETHOD(SetTimeFormat)(const GUID *pFormat) PURE;
  STDMETHOD(GetDuration)(LONGLONG *pDuration) PURE;
  STDMETHOD(GetStopPosition)(LONGLONG *pStop) PURE;
  STDMETHOD(GetCurrentPosition)(LONGLONG *pCurrent) PURE;
  STDMETHOD(ConvertTimeFormat)(LONGLONG *pTarget, const GUID *pTargetFormat, LONGLONG Source,
                               const GUID *pSourceFormat) PURE;
  // Each position has its own flags. To move the start and keep the stop, pass
  // AM_SEEKING_AbsolutePositioning for the first and AM_SEEKING_NoPositioning for the second.
  STDMETHOD(SetPositions)(LONGLONG *pCurrent, DWORD dwCurrentFlags, LONGLONG *pStop, DWORD dwStopFlags) PURE;
  STDMETHOD(GetPositions)(LONGLONG *pCurrent, LONGLONG *pStop) PURE;
  STDMETHOD(GetAvailable)(LONGLONG *pEarliest, LONGLONG *pLatest) PURE;
  STDMETHOD(SetRate)(double dRate) PURE;
  STDMETHOD(GetRate)(double *pdRate) PURE;
  STDMETHOD(GetPreroll)(LONGLONG *pllPreroll) PURE;
};

enum QualityMessageType { Famine = 0, Flood = 1 };
// Feedback passed upstream, usually by a renderer. A Proportion of 500 asks for half the data
// rate, and Late is negative when samples arrive early.
struct Quality {
  QualityMessageType Type;
  LONG Proportion;  // 1000 is full speed
  REFERENCE_TIME Late;
  REFERENCE_TIME TimeStamp;
};

struct IQualityControl : IUnknown {
  STDMETHOD(Notify)(IBaseFilter *pSelf, Quality q) PURE;
  STDMETHOD(SetSink)(IQualityControl *piqc) PURE;
};

struct ISeekingPassThru : IUnknown {
  STDMETHOD(Init)(BOOL bSupportRendering, IPin *pPin) PURE;
};

struct IClassFactory : IUnknown {
  // When pUnkOuter is given, riid must be IID_IUnknown, because the outer object needs the inner
  // one's own IUnknown to control its lifetime.
  STDMETHOD(CreateInstance)(IUnknown *pUnkOuter, REFIID riid, void **ppvObject) PURE;
  STDMETHOD(LockServer)(BOOL fLock) PURE;
};

struct IAMovieSetup : IUnknown {
  STDMETHOD(Register)() PURE;
  STDMETHOD(Unregister)() PURE;
};

// Event codes a filter signals to its graph.
constexpr LONG EC_COMPLETE = 0x01;
constexpr LONG EC_USERABORT = 0x02;
constexpr LONG EC_ERRORABORT = 0x03;
constexpr LONG EC_STREAM_ERROR_STOPPED = 0x06;

URVO_GUID(IID_IMediaEventSink, 0x56A868A2, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
struct IMediaEventSink : IUnknown {
  STDMETHOD(Notify)(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) PURE;
};

struct IEnumFilters : IUnknown {
  STDMETHOD(Next)(ULONG cFilters, IBaseFilter **ppFilter, ULONG *pcFetched) PURE;
  STDMETHOD(Skip)(ULONG cFilters) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumFilters **ppEnum) PURE;
};

struct IFilterGraph : IUnknown {
  STDMETHOD(AddFilter)(IBaseFilter *pFilter, LPCWSTR pName) PURE;
  STDMETHOD(RemoveFilter)(IBaseFilter *pFilter) PURE;
  STDMETHOD(EnumFilters)(IEnumFilters **ppEnum) PURE;
  STDMETHOD(FindFilterByName)(LPCWSTR pName, IBaseFilter **ppFilter) PURE;
  // Joins exactly these two pins and puts no other filter between them.
  STDMETHOD(ConnectDirect)(IPin *ppinOut, IPin *ppinIn, const AM_MEDIA_TYPE *pmt) PURE;
  STDMETHOD(Reconnect)(IPin *ppin) PURE;
  // Acts on one pin, so breaking a connection takes a call for each end.
  STDMETHOD(Disconnect)(IPin *ppin) PURE;
  STDMETHOD(SetDefaultSyncSource)() PURE;
};

// Registration data: what a module says about its filters and pins.
struct REGPINTYPES {
  const CLSID *clsMajorType;
  const CLSID *clsMinorType;
};

struct REGFILTERPINS {
  LPCWSTR strName;
  BOOL bRendered;
  BOOL bOutput;
  BOOL bZero;
  BOOL bMany;
  const CLSID *clsConnectsToFilter;
  LPCWSTR strConnectsToPin;
  UINT nMediaTypes;
  const REGPINTYPES *lpMediaType;
};

typedef REGPINTYPES AMOVIESETUP_MEDIATYPE;
typedef REGFILTERPINS AMOVIESETUP_PIN;

struct AMOVIESETUP_FILTER {
  const CLSID *clsID;
  LPCWSTR strName;
  DWORD dwMerit;
  UINT nPins;
  const AMOVIESETUP_PIN *lpPin;
};

// CFilterMapper2 refuses any dwVersion other than 1, and a null rgPins when cPins is not zero.
struct REGFILTER2 {
  DWORD dwVersion;  // 1: cPins / rgPins are used
  DWORD dwMerit;
  ULONG cPins;
  const REGFILTERPINS *rgPins;
};

// Filter registration. Querying registered filters is the mapper's own
// business (framework/mapper.h); filters only register and unregister.
struct IFilterMapper2 : IUnknown {
  STDMETHOD(CreateCategory)(REFCLSID clsidCategory, DWORD dwCategoryMerit, LPCWSTR Description) PURE;
  // Must be given the same category and instance name as the registration, since the two together
  // form the key to delete.
  STDMETHOD(UnregisterFilter)(const CLSID *pclsidCategory, LPCOLESTR szInstance, REFCLSID Filter) PURE;
  STDMETHOD(RegisterFilter)(REFCLSID clsidFilter, LPCWSTR Name, void **ppMoniker, const CLSID *pclsidCategory,
                            LPCOLESTR szInstance, const REGFILTER2 *prf2) PURE;
};
