// Fixed-width base types and result codes of the media platform, with the
// platform's published values. LONG and DWORD are 32 bits here, as on the
// platform, whatever the host's `long` is.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int32_t INT;
typedef uint32_t UINT;
// An integer, not a bool: any nonzero value counts as true, so comparing with TRUE misses values
// such as 2.
typedef int32_t BOOL;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef char16_t WCHAR_16;  // the platform's 16-bit character, where a layout needs it
// As wide as the host's wchar_t, which is 4 bytes on many systems, so it does not fit layouts that
// need 16-bit characters.
typedef wchar_t WCHAR;
typedef const wchar_t *LPCWSTR;
typedef wchar_t *LPWSTR;
typedef const char *LPCSTR;
typedef void *HANDLE;
typedef void *LPVOID;
// Must stay signed: failure codes have the top bit set, and SUCCEEDED and FAILED look only at the
// sign.
typedef int32_t HRESULT;

// 100 ns units; one second is 10000000.
typedef int64_t REFERENCE_TIME;
// One millisecond is UNITS / 1000 = 10000, and a frame at 25 per second lasts UNITS / 25 = 400000.
constexpr REFERENCE_TIME UNITS = 10000000;

#ifndef TRUE
// The guard tests TRUE alone, so a header that defines TRUE earlier must define FALSE as well.
#define TRUE 1
#define FALSE 0
#endif

#define STDMETHODCALLTYPE
// STDMETHOD declares a new virtual method, and with PURE after it the method becomes abstract.
// STDMETHODIMP leaves out virtual, so it serves for overrides and for definitions outside the
// class.
#define STDMETHOD(name) virtual HRESULT STDMETHODCALLTYPE name
#define STDMETHOD_(type, name) virtual type STDMETHODCALLTYPE name
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define PURE = 0

// S_FALSE passes this test too; where it means "no" or "dropped", compare with S_OK instead.
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// Turns the unsigned pattern into the negative number with the same bits: 0x80004005 becomes
// -2147467259.
constexpr HRESULT MAKE_HR(uint32_t v) { return static_cast<HRESULT>(v); }

// Generic codes.
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT NOERROR = 0;
constexpr HRESULT E_UNEXPECTED = MAKE_HR(0x8000FFFFu);
constexpr HRESULT E_NOTIMPL = MAKE_HR(0x80004001u);
constexpr HRESULT E_NOINTERFACE = MAKE_HR(0x80004002u);
constexpr HRESULT E_POINTER = MAKE_HR(0x80004003u);
constexpr HRESULT E_ABORT = MAKE_HR(0x80004004u);
constexpr HRESULT E_FAIL = MAKE_HR(0x80004005u);
constexpr HRESULT E_ACCESSDENIED = MAKE_HR(0x80070005u);
constexpr HRESULT E_HANDLE = MAKE_HR(0x80070006u);
constexpr HRESULT E_OUTOFMEMORY = MAKE_HR(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = MAKE_HR(0x80070057u);
constexpr HRESULT CLASS_E_NOAGGREGATION = MAKE_HR(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MAKE_HR(0x80040111u);
constexpr HRESULT REGDB_E_CLASSNOTREG = MAKE_HR(0x80040154u);
// Has the same value as VFW_E_INVALIDSUBTYPE below, so a result alone cannot tell the two apart,
// and one switch cannot have a case for each.
constexpr HRESULT SELFREG_E_CLASS = MAKE_HR(0x80040201u);

// Win32 errors carried as results.
constexpr HRESULT HRESULT_FROM_WIN32(uint32_t e) {
  // Zero is singled out because adding the 0x80070000 prefix would turn success into a failure.
  // Otherwise the low 16 bits are kept: 5 gives 0x80070005, which equals E_ACCESSDENIED.
  return e == 0 ? S_OK : MAKE_HR((e & 0x0000FFFFu) | 0x80070000u);
}
// These are bare positive numbers; returned without HRESULT_FROM_WIN32, they would pass SUCCEEDED.
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
constexpr uint32_t ERROR_ACCESS_DENIED = 5;
constexpr uint32_t ERROR_INVALID_DATA = 13;
constexpr uint32_t ERROR_HANDLE_EOF = 38;
constexpr uint32_t ERROR_READ_FAULT = 30;
constexpr uint32_t ERROR_BAD_FORMAT = 11;
constexpr uint32_t ERROR_MOD_NOT_FOUND = 126;
constexpr uint32_t ERROR_PROC_NOT_FOUND = 127;

// Media platform codes.
constexpr HRESULT VFW_S_NO_MORE_ITEMS = MAKE_HR(0x00040103u);
// The VFW_S_ codes have the top bit clear, so a caller that cares about one must compare it by
// value.
constexpr HRESULT VFW_S_STATE_INTERMEDIATE = MAKE_HR(0x00040237u);
constexpr HRESULT VFW_S_PARTIAL_RENDER = MAKE_HR(0x00040242u);
constexpr HRESULT VFW_S_ESTIMATED = MAKE_HR(0x00040260u);
constexpr HRESULT VFW_S_NO_STOP_TIME = MAKE_HR(0x00040270u);
constexpr HRESULT VFW_E_INVALIDMEDIATYPE = MAKE_HR(0x80040200u);
constexpr HRESULT VFW_E_INVALIDSUBTYPE = MAKE_HR(0x80040201u);
constexpr HRESULT VFW_E_NEED_OWNER = MAKE_HR(0x80040202u);
constexpr HRESULT VFW_E_ENUM_OUT_OF_SYNC = MAKE_HR(0x80040203u);
constexpr HRESULT VFW_E_ALREADY_CONNECTED = MAKE_HR(0x80040204u);
constexpr HRESULT VFW_E_FILTER_ACTIVE = MAKE_HR(0x80040205u);
constexpr HRESULT VFW_E_NO_TYPES = MAKE_HR(0x80040206u);
constexpr HRESULT VFW_E_NO_ACCEPTABLE_TYPES = MAKE_HR(0x80040207u);
constexpr HRESULT VFW_E_INVALID_DIRECTION = MAKE_HR(0x80040208u);
constexpr HRESULT VFW_E_NOT_CONNECTED = MAKE_HR(0x80040209u);
constexpr HRESULT VFW_E_NO_ALLOCATOR = MAKE_HR(0x8004020Au);
constexpr HRESULT VFW_E_RUNTIME_ERROR = MAKE_HR(0x8004020Bu);
constexpr HRESULT VFW_E_BUFFER_NOTSET = MAKE_HR(0x8004020Cu);
constexpr HRESULT VFW_E_BUFFER_OVERFLOW = MAKE_HR(0x8004020Du);
constexpr HRESULT VFW_E_BADALIGN = MAKE_HR(0x8004020Eu);
constexpr HRESULT VFW_E_ALREADY_COMMITTED = MAKE_HR(0x8004020Fu);
constexpr HRESULT VFW_E_BUFFERS_OUTSTANDING = MAKE_HR(0x80040210u);
constexpr HRESULT VFW_E_NOT_COMMITTED = MAKE_HR(0x80040211u);
constexpr HRESULT VFW_E_SIZENOTSET = MAKE_HR(0x80040212u);
constexpr HRESULT VFW_E_NO_CLOCK = MAKE_HR(0x80040213u);
constexpr HRESULT VFW_E_NO_SINK = MAKE_HR(0x80040214u);
constexpr HRESULT VFW_E_NO_INTERFACE = MAKE_HR(0x80040215u);
constexpr HRESULT VFW_E_NOT_FOUND = MAKE_HR(0x80040216u);
constexpr HRESULT VFW_E_CANNOT_CONNECT = MAKE_HR(0x80040217u);
constexpr HRESULT VFW_E_CANNOT_RENDER = MAKE_HR(0x80040218u);
constexpr HRESULT VFW_E_NOT_PAUSED = MAKE_HR(0x80040223u);
constexpr HRESULT VFW_E_NOT_STOPPED = MAKE_HR(0x80040224u);
constexpr HRESULT VFW_E_NOT_RUNNING = MAKE_HR(0x80040226u);
constexpr HRESULT VFW_E_WRONG_STATE = MAKE_HR(0x80040227u);
constexpr HRESULT VFW_E_START_TIME_AFTER_END = MAKE_HR(0x80040228u);
constexpr HRESULT VFW_E_TYPE_NOT_ACCEPTED = MAKE_HR(0x8004022Au);
constexpr HRESULT VFW_E_SAMPLE_REJECTED = MAKE_HR(0x8004022Bu);
constexpr HRESULT VFW_E_TIMEOUT = MAKE_HR(0x8004022Eu);
constexpr HRESULT VFW_E_SAMPLE_TIME_NOT_SET = MAKE_HR(0x80040249u);
constexpr HRESULT VFW_E_MEDIA_TIME_NOT_SET = MAKE_HR(0x80040251u);
constexpr HRESULT VFW_E_NO_TIME_FORMAT_SET = MAKE_HR(0x80040252u);
constexpr HRESULT VFW_E_UNSUPPORTED_STREAM = MAKE_HR(0x80040265u);
constexpr HRESULT VFW_E_NOT_IN_GRAPH = MAKE_HR(0x8004025Fu);

// Merits.
constexpr DWORD MERIT_PREFERRED = 0x00800000;
constexpr DWORD MERIT_NORMAL = 0x00600000;
constexpr DWORD MERIT_UNLIKELY = 0x00400000;
constexpr DWORD MERIT_DO_NOT_USE = 0x00200000;
// Both compressor merits lie below MERIT_DO_NOT_USE, so a search that only takes merits above that
// value passes them over too.
constexpr DWORD MERIT_SW_COMPRESSOR = 0x00100000;
constexpr DWORD MERIT_HW_COMPRESSOR = 0x00100050;

// Four-character codes as the platform packs them (first letter in the low byte).
constexpr DWORD MAKEFOURCC(char a, char b, char c, char d) {
  // The cast to BYTE comes first so that a negative char cannot spread sign bits over the other
  // letters. 'Y', 'U', 'Y', '2' gives 0x32595559.
  return DWORD(BYTE(a)) | (DWORD(BYTE(b)) << 8) | (DWORD(BYTE(c)) << 16) | (DWORD(BYTE(d)) << 24);
}

// Wait without time limit.
constexpr DWORD INFINITE = 0xFFFFFFFF;

// The same type as HANDLE, so the compiler does not catch one passed for the other.
typedef void *HWND;
