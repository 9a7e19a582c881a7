// The built Ombrix module as a host uses it: registration into the filter
// mapper and out again, and creation by CLSID through the registry.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>

#include "framework/mapper.h"
#include "framework/modload.h"
#include "framework/registry.h"
#include "splitter/splitter.h"
#include "tests/graph/temp_registry.h"

namespace {

using EntryFn = HRESULT (*)();

// A missing export comes back as E_NOINTERFACE, so the caller's check fails instead of a null
// pointer being called.
HRESULT CallEntry(void *handle, const char *name) {
  auto fn = reinterpret_cast<EntryFn>(dlsym(handle, name));
  return fn ? fn() : E_NOINTERFACE;
}

TEST(OmbrixModule, RegistersCreatesByClsidAndUnregisters) {
  TempRegistry reg;
  // An absolute path makes dlopen take this very file without searching the library path.
  // canonical throws if the file does not exist.
  const std::string path = std::filesystem::canonical(OMBRIX_MODULE_PATH).string();
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  ASSERT_EQ(CallEntry(handle, "DllRegisterServer"), S_OK);

  CRegisteredFilter filter;
  ASSERT_EQ(CFilterMapper2::GetRegisteredFilter(CLSID_UrvoSplitter, &filter), S_OK);
  EXPECT_EQ(filter.strName, L"Urvo Splitter Filter");
  EXPECT_EQ(filter.dwMerit, DWORD(MERIT_UNLIKELY));
  // Fatal on a mismatch, because the loop below indexes three pins.
  ASSERT_EQ(filter.Pins.size(), 3u);
  // These are the names in the registration; the created filter's pins answer to others, such as
  // "Split In" for "Input".
  const struct {
    const wchar_t *name;
    BOOL output;
    GUID major;
  } pins[] = {{L"Input", FALSE, MEDIATYPE_Stream}, {L"Output Video", TRUE, MEDIATYPE_Video},
              {L"Output Audio", TRUE, MEDIATYPE_Audio}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(filter.Pins[i].strName, pins[i].name);
    EXPECT_EQ(filter.Pins[i].bOutput, pins[i].output);
    EXPECT_FALSE(filter.Pins[i].bRendered || filter.Pins[i].bZero || filter.Pins[i].bMany);
    EXPECT_EQ(filter.Pins[i].Types, (std::vector<std::pair<GUID, GUID>>{{pins[i].major, MEDIASUBTYPE_Urvo}}));
  }
  std::vector<CRegisteredFilter> found;
  ASSERT_EQ(CFilterMapper2::FindFiltersForInput(MEDIATYPE_Stream, MEDIASUBTYPE_Urvo, &found), S_OK);
  ASSERT_EQ(found.size(), 1u);

  IBaseFilter *pFilter = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_UrvoSplitter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             reinterpret_cast<void **>(&pFilter)),
            S_OK)
      << CoLastErrorText();
  CLSID clsid{};
  EXPECT_EQ(pFilter->GetClassID(&clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_UrvoSplitter);
  for (const wchar_t *name : {L"Split In", L"Video Out", L"Audio Out"}) {
    IPin *pPin = nullptr;
    EXPECT_EQ(pFilter->FindPin(name, &pPin), S_OK) << WideToUtf8(name);
    // FindPin hands out a reference. One left unreleased could keep the filter from reaching the
    // zero count expected below.
    if (pPin) pPin->Release();
  }
  // The module must refuse to unload while the filter lives and agree once its last reference is
  // gone, so the Release sits between the two calls.
  EXPECT_EQ(CallEntry(handle, "DllCanUnloadNow"), S_FALSE);
  EXPECT_EQ(pFilter->Release(), 0u);
  EXPECT_EQ(CallEntry(handle, "DllCanUnloadNow"), S_OK);

  // The module is still loaded here, so the failures that follow come from the removed
  // registration.
  ASSERT_EQ(CallEntry(handle, "DllUnregisterServer"), S_OK);
  EXPECT_NE(CFilterMapper2::GetRegisteredFilter(CLSID_UrvoSplitter, &filter), S_OK);
  IBaseFilter *pGone = nullptr;
  EXPECT_NE(CoCreateInstance(CLSID_UrvoSplitter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             reinterpret_cast<void **>(&pGone)),
            S_OK);
  EXPECT_EQ(pGone, nullptr);
  // Lets COM drop its own hold on the unused module before the test closes its handle.
  CoFreeUnusedLibraries();
  dlclose(handle);
}

}  // namespace
