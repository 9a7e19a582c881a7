// A real module registers itself, is created by CLSID through the loaded
// module, unloads when unused, and unregisters.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "framework/mapper.h"
#include "framework/modload.h"
#include "framework/registry.h"
#include "temp_registry.h"

namespace {

// Must equal the class id that the module at URVO_REGMODULE_PATH registers, since the test builds
// its registry key from it.
URVO_GUID(CLSID_RegTestObject, 0x5E1A0C11, 0x7B2D, 0x4C3E, 0x9F, 0x40, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66);

using EntryFn = HRESULT (*)();

TEST(ModuleRegistration, RegistersIsCreatedByClsidUnloadsAndUnregisters) {
  TempRegistry reg;
  // The result is absolute with symbolic links resolved, and the module must record its path in
  // that same form for the comparison below to hold.
  const std::string module = std::filesystem::canonical(URVO_REGMODULE_PATH).string();
  {
    void *h = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto registerServer = reinterpret_cast<EntryFn>(dlsym(h, "DllRegisterServer"));
    ASSERT_NE(registerServer, nullptr);
    ASSERT_EQ(registerServer(), S_OK);
    // Gives up the test's own handle, so the later load checks concern the handle CoCreateInstance
    // takes.
    dlclose(h);
  }

  std::string key = "CLSID\\" + GuidToString(CLSID_RegTestObject) + "\\InprocServer32";
  std::string path, model;
  ASSERT_EQ(CRegistry::Instance().GetString(key, "", &path), S_OK);
  EXPECT_EQ(path, module);
  ASSERT_EQ(CRegistry::Instance().GetString(key, "ThreadingModel", &model), S_OK);
  EXPECT_EQ(model, "Both");

  std::vector<CRegisteredFilter> found;
  ASSERT_EQ(CFilterMapper2::FindFiltersForInput(MEDIATYPE_Video, MEDIASUBTYPE_YV12, &found), S_OK);
  // Exactly one match is expected because the temporary store starts without any other filter.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].clsid, CLSID_RegTestObject);
  EXPECT_EQ(found[0].dwMerit, MERIT_NORMAL);
  EXPECT_EQ(found[0].strName, L"Registration Test Filter");

  IUnknown *obj = nullptr;
  // The 1 is CLSCTX_INPROC_SERVER. This call has to find the path in the registry and load the
  // module by itself.
  ASSERT_EQ(CoCreateInstance(CLSID_RegTestObject, nullptr, 1, IID_IUnknown, reinterpret_cast<void **>(&obj)), S_OK)
      << CoLastErrorText();
  ASSERT_NE(obj, nullptr);
  EXPECT_TRUE(CoIsModuleLoaded(module));
  // Called twice, before and after the release, to show that the live object is what holds the
  // module in memory.
  CoFreeUnusedLibraries();
  EXPECT_TRUE(CoIsModuleLoaded(module)) << "a module with a live object must stay loaded";
  obj->Release();
  CoFreeUnusedLibraries();
  EXPECT_FALSE(CoIsModuleLoaded(module));

  {
    // The module has just been unloaded, so it is opened again to reach its unregister function.
    void *h = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto unregisterServer = reinterpret_cast<EntryFn>(dlsym(h, "DllUnregisterServer"));
    ASSERT_NE(unregisterServer, nullptr);
    EXPECT_EQ(unregisterServer(), S_OK);
    dlclose(h);
  }
  EXPECT_NE(CRegistry::Instance().GetString(key, "", &path), S_OK);
  // Empties the earlier match, so the query starts with a clean vector.
  found.clear();
  EXPECT_EQ(CFilterMapper2::FindFiltersForInput(MEDIATYPE_Video, MEDIASUBTYPE_YV12, &found), S_FALSE);
}

}  // namespace
