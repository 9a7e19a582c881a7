/*
 * Exercises the class registry and the filter mapper through their public calls: what a
 * registration stores, which filters a media type query returns and in what order, and which error
 * comes back for an absent class or module. Each test creates a TempRegistry before it touches the
 * registry, writes entries through the mapper, the setup helpers or a filter's own setup
 * interface, and reads them back with the static CFilterMapper2 lookups or CRegistry. Those
 * lookups take no mapper pointer, so data written through the COM interface has to reach them by
 * way of the shared registry store.
 */
#include <gtest/gtest.h>

#include "framework/amfilter.h"
#include "framework/mapper.h"
#include "framework/modload.h"
#include "framework/registration.h"
#include "temp_registry.h"

namespace {

URVO_GUID(CLSID_A, 0xA0000000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
URVO_GUID(CLSID_B, 0xB0000000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2);
URVO_GUID(CLSID_C, 0xC0000000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3);
URVO_GUID(CLSID_D, 0xD0000000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4);
URVO_GUID(CLSID_E, 0xE0000000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5);
// Registered by no filter here, so a query for it can match only through a wildcard subtype.
URVO_GUID(MEDIASUBTYPE_Other, 0x12345678, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9);

// Uses EXPECT because an ASSERT macro cannot be used in a function that returns a value. After a
// failed creation the caller still gets a pointer, so it has to test it before use.
CComPtr<IFilterMapper2> MakeMapper() {
  CComPtr<IFilterMapper2> mapper;
  EXPECT_EQ(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                             reinterpret_cast<void **>(&mapper)),
            S_OK);
  return mapper;
}

// One filter with a single pin and a single media type, which is enough to vary merit, type and
// direction independently.
struct FilterSpec {
  const CLSID *clsid;
  LPCWSTR name;
  DWORD merit;
  REGPINTYPES inType;
  bool output = false;  // the one pin is an output pin
};

// The pin and rf2 are locals that point at each other and at f, so later lookups work only if the
// mapper has stored the data itself, not these pointers. A failed ASSERT leaves this helper but
// does not end the calling test.
void Register(IFilterMapper2 *mapper, const FilterSpec &f) {
  // The four flags are, in order, rendered, output, zero and many. Version 1 of REGFILTER2 below
  // is the form that takes an array of REGFILTERPINS.
  REGFILTERPINS pin{L"In", FALSE, f.output ? TRUE : FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &f.inType};
  REGFILTER2 rf2{1, f.merit, 1, &pin};
  ASSERT_EQ(mapper->RegisterFilter(*f.clsid, f.name, nullptr, nullptr, nullptr, &rf2), S_OK);
}

// Keeps the order of the lookup, so comparing the result with a vector checks ranking as well as
// membership. SUCCEEDED also accepts S_FALSE, the code for no match, which comes out as an empty
// vector.
std::vector<CLSID> Found(REFGUID major, REFGUID sub) {
  std::vector<CRegisteredFilter> found;
  EXPECT_TRUE(SUCCEEDED(CFilterMapper2::FindFiltersForInput(major, sub, &found)));
  std::vector<CLSID> ids;
  for (auto &f : found) ids.push_back(f.clsid);
  return ids;
}

TEST(Mapper, AnswersInMeritOrderWithWildcardsAndSkipsDoNotUse) {
  TempRegistry temp;
  auto mapper = MakeMapper();
  ASSERT_TRUE(mapper);
  // The filters go in with the lowest merit first, so neither registration order nor class id
  // order can produce the expected ranking by accident.
  Register(mapper, {&CLSID_A, L"Unlikely", MERIT_UNLIKELY, {&MEDIATYPE_Video, &MEDIASUBTYPE_YV12}});
  Register(mapper, {&CLSID_B, L"Preferred", MERIT_PREFERRED, {&MEDIATYPE_Video, &MEDIASUBTYPE_YV12}});
  Register(mapper, {&CLSID_C, L"Any video", MERIT_NORMAL, {&MEDIATYPE_Video, &GUID_NULL}});
  Register(mapper, {&CLSID_D, L"Never", MERIT_DO_NOT_USE, {&MEDIATYPE_Video, &MEDIASUBTYPE_YV12}});
  // Same merit and type as CLSID_B: its pin direction is the one thing that can keep it out of the
  // results.
  Register(mapper, {&CLSID_E, L"Output only", MERIT_PREFERRED, {&MEDIATYPE_Video, &MEDIASUBTYPE_YV12}, true});

  // C matches through its GUID_NULL subtype and ranks by its own merit, between B and A; a
  // wildcard match is not moved behind the exact ones.
  EXPECT_EQ(Found(MEDIATYPE_Video, MEDIASUBTYPE_YV12), (std::vector<CLSID>{CLSID_B, CLSID_C, CLSID_A}));
  EXPECT_EQ(Found(MEDIATYPE_Video, MEDIASUBTYPE_Other), (std::vector<CLSID>{CLSID_C}));
  // GUID_NULL in the query is a wildcard too, so filters registered for YV12 alone still match.
  EXPECT_EQ(Found(MEDIATYPE_Video, GUID_NULL), (std::vector<CLSID>{CLSID_B, CLSID_C, CLSID_A}));
  std::vector<CRegisteredFilter> none;
  // Called directly because Found would hide the difference between S_OK and S_FALSE.
  EXPECT_EQ(CFilterMapper2::FindFiltersForInput(MEDIATYPE_Audio, MEDIASUBTYPE_YV12, &none), S_FALSE);
  EXPECT_TRUE(none.empty());

  // Raising a merit reorders; unregistering removes.
  Register(mapper, {&CLSID_A, L"Unlikely", MERIT_PREFERRED + 1, {&MEDIATYPE_Video, &MEDIASUBTYPE_YV12}});
  // A appears once, now first: registering a known class id again replaces its entry and does not
  // add a second one.
  EXPECT_EQ(Found(MEDIATYPE_Video, MEDIASUBTYPE_YV12), (std::vector<CLSID>{CLSID_A, CLSID_B, CLSID_C}));
  EXPECT_EQ(mapper->UnregisterFilter(nullptr, nullptr, CLSID_B), S_OK);
  // The mapper itself reports a missing entry as an error, unlike AMovieSetupRegisterFilter2,
  // which returns S_OK for the same situation in the next test.
  EXPECT_EQ(mapper->UnregisterFilter(nullptr, nullptr, CLSID_B), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(Found(MEDIATYPE_Video, MEDIASUBTYPE_YV12), (std::vector<CLSID>{CLSID_A, CLSID_C}));
}

TEST(Mapper, KeepsTheWholeSetupDataOfAFilter) {
  TempRegistry temp;
  auto mapper = MakeMapper();
  const REGPINTYPES inTypes[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_YV12}, {&MEDIATYPE_Stream, &MEDIASUBTYPE_UYVY}};
  const REGPINTYPES outType = {&MEDIATYPE_Audio, &GUID_NULL};
  // The input pin has every flag clear and the output pin has every flag set, so a flag lost in
  // storage shows up on the second pin. Two types on the first pin check that their order is kept.
  const REGFILTERPINS pins[] = {
      {L"Input", FALSE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 2, inTypes},
      {L"Output \xE9", TRUE, TRUE, TRUE, TRUE, &GUID_NULL, L"In", 1, &outType},
  };
  // The space after 4E2D ends the hex escape; without it the F of Filter would be read as another
  // hex digit.
  const AMOVIESETUP_FILTER setup{&CLSID_A, L"Test \x4E2D Filter", MERIT_NORMAL, 2, pins};
  ASSERT_EQ(AMovieSetupRegisterFilter2(&setup, mapper, TRUE), S_OK);

  CRegisteredFilter f;
  ASSERT_EQ(CFilterMapper2::GetRegisteredFilter(CLSID_A, &f), S_OK);
  EXPECT_EQ(f.strName, L"Test \x4E2D Filter");
  EXPECT_EQ(f.dwMerit, MERIT_NORMAL);
  ASSERT_EQ(f.Pins.size(), 2u);
  EXPECT_EQ(f.Pins[0].strName, L"Input");
  EXPECT_FALSE(f.Pins[0].bOutput);
  EXPECT_EQ(f.Pins[0].Types, (std::vector<std::pair<GUID, GUID>>{{MEDIATYPE_Stream, MEDIASUBTYPE_YV12},
                                                                  {MEDIATYPE_Stream, MEDIASUBTYPE_UYVY}}));
  EXPECT_EQ(f.Pins[1].strName, L"Output \xE9");
  EXPECT_TRUE(f.Pins[1].bOutput && f.Pins[1].bRendered && f.Pins[1].bZero && f.Pins[1].bMany);

  ASSERT_EQ(AMovieSetupRegisterFilter2(&setup, mapper, FALSE), S_OK);
  EXPECT_EQ(CFilterMapper2::GetRegisteredFilter(CLSID_A, &f), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  // Removing what is not there is not an error for a module's unregistration.
  EXPECT_EQ(AMovieSetupRegisterFilter2(&setup, mapper, FALSE), S_OK);
}

TEST(Registration, ModuleClassesWriteServerAndFilterEntriesAndRemoveThem) {
  TempRegistry temp;
  const REGPINTYPES t = {&MEDIATYPE_Stream, &GUID_NULL};
  const REGFILTERPINS pin{L"In", FALSE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &t};
  const AMOVIESETUP_FILTER setup{&CLSID_A, L"Filter A", MERIT_NORMAL, 1, &pin};
  // The helper has no setup data, so it should get a server entry but no filter entry.
  const CModuleClassEntry entries[] = {{L"Filter A", &CLSID_A, &setup}, {L"Helper B", &CLSID_B, nullptr}};
  ASSERT_EQ(AMovieRegisterModuleClasses("/lib/libtest.so", entries, 2, TRUE), S_OK);

  CRegistry &reg = CRegistry::Instance();
  for (const CLSID *id : {&CLSID_A, &CLSID_B}) {
    const std::string key = "CLSID\\" + GuidToString(*id) + "\\InprocServer32";
    std::string s;
    EXPECT_EQ(reg.GetString(key, "", &s), S_OK);
    EXPECT_EQ(s, "/lib/libtest.so");
    EXPECT_EQ(reg.GetString(key, "ThreadingModel", &s), S_OK);
    EXPECT_EQ(s, "Both");
  }
  // CLSID_B is missing here because its entry carried no setup data, while A matches YV12 through
  // its wildcard subtype.
  EXPECT_EQ(Found(MEDIATYPE_Stream, MEDIASUBTYPE_YV12), (std::vector<CLSID>{CLSID_A}));

  ASSERT_EQ(AMovieRegisterModuleClasses("/lib/libtest.so", entries, 2, FALSE), S_OK);
  // Looks at the class key itself, so removing just the InprocServer32 key beneath it would not
  // pass.
  EXPECT_FALSE(reg.KeyExists("CLSID\\" + GuidToString(CLSID_A)));
  EXPECT_FALSE(reg.KeyExists("CLSID\\" + GuidToString(CLSID_B)));
  EXPECT_TRUE(Found(MEDIATYPE_Stream, MEDIASUBTYPE_YV12).empty());
}

TEST(ModuleLoading, UnknownClassAndMissingModuleFailWithAReason) {
  TempRegistry temp;
  // Starts as a non-null dummy, so the null check below proves that the failed call cleared the
  // output pointer.
  IUnknown *p = reinterpret_cast<IUnknown *>(1);
  EXPECT_EQ(CoCreateInstance(CLSID_C, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void **>(&p)),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(p, nullptr);
  EXPECT_NE(CoLastErrorText().find("not registered"), std::string::npos);

  // Registering a server does not require the file to exist; the bad path surfaces when an object
  // is created, with a different code from that of an unregistered class.
  ASSERT_EQ(AMovieSetupRegisterServer(CLSID_C, L"Gone", "/nonexistent/libgone.so"), S_OK);
  EXPECT_EQ(CoCreateInstance(CLSID_C, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void **>(&p)),
            HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
  EXPECT_NE(CoLastErrorText().find("/nonexistent/libgone.so"), std::string::npos) << CoLastErrorText();
  EXPECT_FALSE(CoIsModuleLoaded("/nonexistent/libgone.so"));
}

// A filter that carries its own setup data, as a module's filters do.
class CSetupFilter : public CBaseFilter {
 public:
  // Reads the class id out of setup and keeps the pointer, so setup must be non-null and outlive
  // the filter.
  explicit CSetupFilter(const AMOVIESETUP_FILTER *setup)
      : CBaseFilter(L"setup", nullptr, &m_csFilter, *setup->clsID, &m_hr), m_pSetup(setup) {}
  // The object exposes no pins, so the pin found in the registry later can only have come from the
  // setup data.
  int GetPinCount() override { return 0; }
  CBasePin *GetPin(int) override { return nullptr; }
  const AMOVIESETUP_FILTER *GetSetupData() override { return m_pSetup; }

 private:
  CCritSec m_csFilter;
  HRESULT m_hr = S_OK;
  const AMOVIESETUP_FILTER *m_pSetup;
};

TEST(Registration, AFiltersOwnSetupInterfaceRegistersItsSetupDataWithTheMapper) {
  TempRegistry temp;
  const REGPINTYPES t = {&MEDIATYPE_Video, &MEDIASUBTYPE_YV12};
  const REGFILTERPINS pin{L"In", FALSE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &t};
  const AMOVIESETUP_FILTER setup{&CLSID_D, L"Self registering", MERIT_NORMAL + 7, 1, &pin};
  auto *filter = new CSetupFilter(&setup);
  // Declared after the setup data, so this reference is dropped before the data the filter points
  // to goes away.
  CComPtr<IAMovieSetup> ams;
  ASSERT_EQ(filter->NonDelegatingQueryInterface(IID_IAMovieSetup, reinterpret_cast<void **>(&ams)), S_OK);

  ASSERT_EQ(ams->Register(), S_OK);
  CRegisteredFilter f;
  ASSERT_EQ(CFilterMapper2::GetRegisteredFilter(CLSID_D, &f), S_OK);
  EXPECT_EQ(f.strName, L"Self registering");
  // The odd offset of 7 shows that the merit came from this setup data and not from a default.
  EXPECT_EQ(f.dwMerit, MERIT_NORMAL + 7);
  EXPECT_EQ(Found(MEDIATYPE_Video, MEDIASUBTYPE_YV12), (std::vector<CLSID>{CLSID_D}));
  // Only the filter entry: the object cannot know which module it lives in.
  EXPECT_FALSE(CRegistry::Instance().KeyExists("CLSID\\" + GuidToString(CLSID_D) + "\\InprocServer32"));

  ASSERT_EQ(ams->Unregister(), S_OK);
  EXPECT_EQ(CFilterMapper2::GetRegisteredFilter(CLSID_D, &f), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(Found(MEDIATYPE_Video, MEDIASUBTYPE_YV12).empty());
  EXPECT_EQ(ams->Unregister(), S_OK) << "unregistering twice is not an error";
}

}  // namespace
