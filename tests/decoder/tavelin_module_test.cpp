// The built Tavelin module as a host loads it: its class factory by
// CLSID, its unload answer while objects live, and its registration into
// the filter mapper and out again.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "decoder/xvid_decoder.h"
#include "framework/mapper.h"
#include "framework/modload.h"
#include "framework/registry.h"
#include "tests/graph/temp_registry.h"

namespace {

using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void **);
using EntryFn = HRESULT (*)();

// The module loaded for one test, with its four entry points.
class LoadedModule {
 public:
  // RTLD_NOW makes an unresolved symbol fail here instead of at a later call, and RTLD_LOCAL keeps
  // the module's symbols from resolving those of other libraries.
  explicit LoadedModule(const std::string &path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_) {
      error_ = dlerror();
      // The entry points stay null, so Complete() reports the failed load.
      return;
    }
    getClassObject = reinterpret_cast<GetClassObjectFn>(dlsym(handle_, "DllGetClassObject"));
    canUnloadNow = reinterpret_cast<EntryFn>(dlsym(handle_, "DllCanUnloadNow"));
    registerServer = reinterpret_cast<EntryFn>(dlsym(handle_, "DllRegisterServer"));
    unregisterServer = reinterpret_cast<EntryFn>(dlsym(handle_, "DllUnregisterServer"));
  }
  ~LoadedModule() {
    // Closing can unmap the module's code, so every object it made must be released before this
    // runs.
    if (handle_) dlclose(handle_);
  }
  // A copy would close the same handle twice.
  LoadedModule(const LoadedModule &) = delete;
  LoadedModule &operator=(const LoadedModule &) = delete;

  // Also false when the module loads but lacks an entry point; Error() is then empty, since only a
  // failed dlopen sets it.
  bool Complete() const { return getClassObject && canUnloadNow && registerServer && unregisterServer; }
  const std::string &Error() const { return error_; }

  GetClassObjectFn getClassObject = nullptr;
  EntryFn canUnloadNow = nullptr, registerServer = nullptr, unregisterServer = nullptr;

 private:
  void *handle_;
  std::string error_;
};

// The absolute path with links resolved, so it can be compared as text with the path the module
// registers. Throws if the file does not exist.
std::string ModulePath() { return std::filesystem::canonical(URVO_TAVELIN_PATH).string(); }

std::wstring PinName(IPin *pin) {
  PIN_INFO info{};
  EXPECT_EQ(pin->QueryPinInfo(&info), S_OK);
  // QueryPinInfo adds a reference to the filter it returns. Keeping it would leave the filter
  // alive and the module unable to unload.
  if (info.pFilter) info.pFilter->Release();
  return info.achName;
}

TEST(TavelinModule, MakesTheDecoderThroughItsFactoryAndUnloadsOnlyWhenNothingLives) {
  LoadedModule module(ModulePath());
  ASSERT_TRUE(module.Complete()) << module.Error();
  EXPECT_EQ(module.canUnloadNow(), S_OK);

  IClassFactory *factory = nullptr;
  ASSERT_EQ(module.getClassObject(CLSID_UrvoVideoDecoder, IID_IClassFactory, reinterpret_cast<void **>(&factory)),
            S_OK);
  ASSERT_NE(factory, nullptr);
  EXPECT_EQ(module.canUnloadNow(), S_FALSE) << "a live factory holds the module";

  // The module makes only its own class.
  void *other = reinterpret_cast<void *>(1);
  // The pointer starts non-null, so finding it null afterwards proves that the refused call
  // cleared it.
  EXPECT_EQ(module.getClassObject(CLSID_FilterGraph, IID_IClassFactory, &other), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(other, nullptr);

  IBaseFilter *filter = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void **>(&filter)), S_OK);
  ASSERT_NE(filter, nullptr);
  factory->Release();
  // The factory is already gone, so the filter alone must hold the module.
  EXPECT_EQ(module.canUnloadNow(), S_FALSE) << "a live filter holds the module";

  CLSID clsid{};
  EXPECT_EQ(filter->GetClassID(&clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_UrvoVideoDecoder);
  IPin *in = nullptr, *out = nullptr;
  ASSERT_EQ(filter->FindPin(L"XForm In", &in), S_OK);
  ASSERT_EQ(filter->FindPin(L"XForm Out", &out), S_OK);
  EXPECT_EQ(PinName(in), L"XForm In");
  EXPECT_EQ(PinName(out), L"XForm Out");
  PIN_DIRECTION dir{};
  EXPECT_EQ(out->QueryDirection(&dir), S_OK);
  EXPECT_EQ(dir, PINDIR_OUTPUT);
  in->Release();
  out->Release();
  EXPECT_EQ(module.canUnloadNow(), S_FALSE);

  // Zero means this was the last reference: a pin reference left over from FindPin would keep the
  // filter alive, as pins share its count.
  EXPECT_EQ(filter->Release(), 0u);
  EXPECT_EQ(module.canUnloadNow(), S_OK);
}

TEST(TavelinModule, RegistersTheDecoderForTheSplittersVideoAndUnregisters) {
  TempRegistry reg;
  const std::string path = ModulePath();
  const std::string serverKey = "CLSID\\" + GuidToString(CLSID_UrvoVideoDecoder) + "\\InprocServer32";
  {
    // The scope closes the module before the registry is read, so the registration has to outlast
    // it and this handle cannot affect the loaded checks later on.
    LoadedModule module(path);
    ASSERT_TRUE(module.Complete()) << module.Error();
    ASSERT_EQ(module.registerServer(), S_OK);
  }

  std::string server;
  ASSERT_EQ(CRegistry::Instance().GetString(serverKey, "", &server), S_OK);
  EXPECT_EQ(server, path);

  std::vector<CRegisteredFilter> found;
  ASSERT_EQ(CFilterMapper2::FindFiltersForInput(MEDIATYPE_Video, MEDIASUBTYPE_Urvo, &found), S_OK);
  ASSERT_EQ(found.size(), 1u);
  // Refers into the vector, so it must not be used after the clear() below.
  const CRegisteredFilter &decoder = found[0];
  EXPECT_EQ(decoder.clsid, CLSID_UrvoVideoDecoder);
  EXPECT_EQ(decoder.strName, L"Urvo Video Decoder");
  EXPECT_EQ(decoder.dwMerit, DWORD(MERIT_PREFERRED));
  ASSERT_EQ(decoder.Pins.size(), 2u);
  EXPECT_FALSE(decoder.Pins[0].bOutput);
  EXPECT_EQ(decoder.Pins[0].Types, (std::vector<std::pair<GUID, GUID>>{{MEDIATYPE_Video, MEDIASUBTYPE_Urvo}}));
  EXPECT_TRUE(decoder.Pins[1].bOutput);
  // Nothing else the recorder's sources offer reaches the decoder.
  found.clear();
  // S_FALSE means the search worked but matched nothing; being a success code, it has to be
  // compared directly.
  EXPECT_EQ(CFilterMapper2::FindFiltersForInput(MEDIATYPE_Stream, MEDIASUBTYPE_Urvo, &found), S_FALSE);

  // Registered, the class is made by CLSID through the module the registry names.
  IBaseFilter *filter = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_UrvoVideoDecoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             reinterpret_cast<void **>(&filter)),
            S_OK)
      << CoLastErrorText();
  EXPECT_TRUE(CoIsModuleLoaded(path));
  filter->Release();
  // Unloads modules that no longer hold live objects, which is why the filter is released first.
  CoFreeUnusedLibraries();
  EXPECT_FALSE(CoIsModuleLoaded(path));

  {
    // The module was unloaded just before, so it is loaded again to remove its own registration.
    LoadedModule module(path);
    ASSERT_TRUE(module.Complete()) << module.Error();
    EXPECT_EQ(module.unregisterServer(), S_OK);
  }
  EXPECT_NE(CRegistry::Instance().GetString(serverKey, "", &server), S_OK);
  found.clear();
  EXPECT_EQ(CFilterMapper2::FindFiltersForInput(MEDIATYPE_Video, MEDIASUBTYPE_Urvo, &found), S_FALSE);
  IBaseFilter *gone = nullptr;
  // With the class entry gone, creation by CLSID must fail and leave the pointer null.
  EXPECT_NE(CoCreateInstance(CLSID_UrvoVideoDecoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             reinterpret_cast<void **>(&gone)),
            S_OK);
  EXPECT_EQ(gone, nullptr);
}

}  // namespace
