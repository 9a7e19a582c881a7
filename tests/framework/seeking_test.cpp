/*
 * Checks that a seeking pass-through bound to a sink's input pin answers IMediaSeeking by asking
 * whichever pin is connected upstream of it. One pass-through object is kept while the input is
 * first unconnected, then fed by a source without seeking, then by one with it; the changing
 * answers show that the upstream is looked up on each call and not fixed by Init. The seeking
 * source stores the positions and rate it is given, so the test can read them back through the
 * interface or straight from the pin.
 */
#include <gtest/gtest.h>

#include "framework/seeking.h"
#include "tests/framework/testfilters.h"

using namespace fwtest;

namespace {

// A source pin that seeks: reports a duration and keeps the last position.
class CSeekingSourcePin : public CSourcePin, public IMediaSeeking {
 public:
  using CSourcePin::CSourcePin;
  // Supplies the IUnknown methods that IMediaSeeking brings in as a second base and passes them to
  // the pin's owner. Without it the class would stay abstract.
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override {
    // Seeking is answered here, and other interfaces fall through to the plain source pin, which
    // is what makes CSourceFilter the source that does not seek.
    if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking *>(this), ppv);
    return CSourcePin::NonDelegatingQueryInterface(riid, ppv);
  }
  STDMETHODIMP GetCapabilities(DWORD *p) override {
    *p = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanGetDuration;
    return S_OK;
  }
  STDMETHODIMP CheckCapabilities(DWORD *) override { return S_OK; }
  STDMETHODIMP IsFormatSupported(const GUID *g) override { return *g == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE; }
  STDMETHODIMP QueryPreferredFormat(GUID *g) override {
    *g = TIME_FORMAT_MEDIA_TIME;
    return S_OK;
  }
  STDMETHODIMP GetTimeFormat(GUID *g) override { return QueryPreferredFormat(g); }
  STDMETHODIMP IsUsingTimeFormat(const GUID *g) override { return IsFormatSupported(g); }
  // A format that IsFormatSupported answers with S_FALSE, which is still a success code, has to
  // become an error here, because nothing was set.
  STDMETHODIMP SetTimeFormat(const GUID *g) override { return IsFormatSupported(g) == S_OK ? S_OK : E_INVALIDARG; }
  STDMETHODIMP GetDuration(LONGLONG *p) override {
    *p = 200;
    return S_OK;
  }
  STDMETHODIMP GetStopPosition(LONGLONG *p) override {
    *p = m_stop;
    return S_OK;
  }
  STDMETHODIMP GetCurrentPosition(LONGLONG *p) override {
    *p = m_current;
    return S_OK;
  }
  STDMETHODIMP ConvertTimeFormat(LONGLONG *, const GUID *, LONGLONG, const GUID *) override { return E_NOTIMPL; }
  // The flags are ignored and the values are taken as absolute. A null pointer leaves the stored
  // position as it was, so either end can be moved alone.
  STDMETHODIMP SetPositions(LONGLONG *c, DWORD, LONGLONG *s, DWORD) override {
    if (c) m_current = *c;
    if (s) m_stop = *s;
    return S_OK;
  }
  STDMETHODIMP GetPositions(LONGLONG *c, LONGLONG *s) override {
    *c = m_current;
    *s = m_stop;
    return S_OK;
  }
  STDMETHODIMP GetAvailable(LONGLONG *, LONGLONG *) override { return E_NOTIMPL; }
  STDMETHODIMP SetRate(double r) override {
    m_rate = r;
    return S_OK;
  }
  STDMETHODIMP GetRate(double *r) override {
    *r = m_rate;
    return S_OK;
  }
  STDMETHODIMP GetPreroll(LONGLONG *p) override {
    *p = 0;
    return S_OK;
  }
  LONGLONG m_current = 0, m_stop = 200;
  double m_rate = 1.0;
};

class CSeekingSource : public CBaseFilter {
 public:
  // The pin gets the address of the filter's lock; m_csFilter is declared before m_pin, so it is
  // built first and destroyed last.
  explicit CSeekingSource(CallLog *log)
      : CBaseFilter(L"seeking source", nullptr, &m_csFilter, GUID_NULL), m_pin(this, &m_csFilter, nullptr, log) {
    m_pin.m_offered = {VideoType(MEDIASUBTYPE_YV12)};
  }
  int GetPinCount() override { return 1; }
  CBasePin *GetPin(int n) override { return n == 0 ? static_cast<CBasePin *>(&m_pin) : nullptr; }
  CCritSec m_csFilter;
  CSeekingSourcePin m_pin;
};

// Takes the one reference that the test gives back with NonDelegatingRelease at its end.
template <class F>
F *Make(CallLog *log) {
  F *f = new F(log);
  f->NonDelegatingAddRef();
  return f;
}

TEST(SeekingPassThru, ForwardsToThePinUpstreamOfTheInputAtCallTime) {
  // Taken before anything is created, so that the last check can compare against it.
  const long objects = CBaseObject::ObjectsActive();
  CallLog log;
  auto *seeking = Make<CSeekingSource>(&log);
  auto *plain = Make<CSourceFilter>(&log);
  plain->Pin()->m_offered = {VideoType(MEDIASUBTYPE_YV12)};
  auto *sink = Make<CSinkFilter>(&log);
  {
    HRESULT hr = S_OK;
    CUnknown *obj = CSeekingPassThru::CreateInstance(nullptr, &hr);
    ASSERT_EQ(hr, S_OK);
    CComPtr<ISeekingPassThru> pt;
    ASSERT_EQ(obj->NonDelegatingQueryInterface(IID_ISeekingPassThru, reinterpret_cast<void **>(&pt)), S_OK);
    CComPtr<IMediaSeeking> ms;
    // Seeking is not exposed until Init has named a pin. A failed Init with a null pin leaves the
    // object usable, and a second Init after a good one is refused.
    EXPECT_EQ(pt->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&ms)), E_NOINTERFACE);
    EXPECT_EQ(pt->Init(FALSE, nullptr), E_POINTER);
    ASSERT_EQ(pt->Init(FALSE, sink->Pin()), S_OK);
    EXPECT_EQ(pt->Init(FALSE, sink->Pin()), E_FAIL);
    ASSERT_EQ(pt->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&ms)), S_OK);
    // Its IMediaSeeking is part of the pass-through object.
    CComPtr<ISeekingPassThru> back;
    EXPECT_EQ(ms->QueryInterface(IID_ISeekingPassThru, reinterpret_cast<void **>(&back)), S_OK);

    LONGLONG v = 0;
    EXPECT_EQ(ms->GetDuration(&v), E_NOTIMPL);  // input not connected

    ASSERT_EQ(plain->Pin()->Connect(sink->Pin(), nullptr), S_OK);
    EXPECT_EQ(ms->GetDuration(&v), E_NOTIMPL);  // upstream does not seek
    // Disconnect acts on one end, so both pins are told; otherwise the sink would still count as
    // connected when the next source tries it.
    plain->Pin()->Disconnect();
    sink->Pin()->Disconnect();

    ASSERT_EQ(seeking->m_pin.Connect(sink->Pin(), nullptr), S_OK);
    ASSERT_EQ(ms->GetDuration(&v), S_OK);
    EXPECT_EQ(v, 200);
    LONGLONG cur = 101, stop = 150;
    ASSERT_EQ(ms->SetPositions(&cur, AM_SEEKING_AbsolutePositioning, &stop, AM_SEEKING_AbsolutePositioning), S_OK);
    // Read from the pin itself, which proves that the call reached the source and was not answered
    // from a copy in the pass-through.
    EXPECT_EQ(seeking->m_pin.m_current, 101);
    LONGLONG c = 0, s = 0;
    ASSERT_EQ(ms->GetPositions(&c, &s), S_OK);
    EXPECT_EQ(s, 150);
    ASSERT_EQ(ms->SetRate(2.0), S_OK);
    double r = 0;
    ASSERT_EQ(ms->GetRate(&r), S_OK);
    EXPECT_EQ(r, 2.0);
    GUID g{};
    ASSERT_EQ(ms->GetTimeFormat(&g), S_OK);
    EXPECT_EQ(g, TIME_FORMAT_MEDIA_TIME);
    EXPECT_EQ(ms->IsFormatSupported(&TIME_FORMAT_BYTE), S_FALSE);
    EXPECT_EQ(ms->GetAvailable(&c, &s), E_NOTIMPL);  // the upstream's own answer
    seeking->m_pin.Disconnect();
    sink->Pin()->Disconnect();
  }
  // The block above has ended, so the smart pointers have let go of the pass-through before the
  // filters it refers to are released.
  seeking->NonDelegatingRelease();
  plain->NonDelegatingRelease();
  sink->NonDelegatingRelease();
  EXPECT_EQ(CBaseObject::ObjectsActive(), objects);
}

}  // namespace
