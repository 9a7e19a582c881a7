/*
 * Loads a test module with dlopen and uses it only through the entry points found by dlsym. It
 * creates an object through the module's class factory and checks that the module counts its
 * objects apart from this program.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "framework/module/module.h"

namespace {

URVO_GUID(CLSID_ModuleThing, 0x5E6F7A8B, 0x0001, 0x0002, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A);

TEST(ModuleLibrary, ExportsItsEntryPointsAndCountsOnItsOwn) {
  void *h = dlopen(URVO_TEST_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void **);
  using NoArgs = HRESULT (*)();
  auto getClassObject = reinterpret_cast<GetClassObject>(dlsym(h, "DllGetClassObject"));
  auto canUnload = reinterpret_cast<NoArgs>(dlsym(h, "DllCanUnloadNow"));
  auto reg = reinterpret_cast<NoArgs>(dlsym(h, "DllRegisterServer"));
  auto unreg = reinterpret_cast<NoArgs>(dlsym(h, "DllUnregisterServer"));
  ASSERT_NE(getClassObject, nullptr);
  ASSERT_NE(canUnload, nullptr);
  ASSERT_NE(reg, nullptr);
  ASSERT_NE(unreg, nullptr);
  // Internals stay inside the module.
  EXPECT_EQ(dlsym(h, "g_Templates"), nullptr);
  EXPECT_EQ(reg(), S_FALSE);

  {
    CComPtr<IClassFactory> factory;
    ASSERT_EQ(getClassObject(CLSID_ModuleThing, IID_IClassFactory, reinterpret_cast<void **>(&factory)), S_OK);
    CComPtr<IUnknown> thing;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void **>(&thing)), S_OK);
    // With the factory gone, only the created object can keep the module from being unloadable.
    factory.Reset();
    EXPECT_EQ(canUnload(), S_FALSE);
    // This program's own count is not the module's.
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
  }
  EXPECT_EQ(canUnload(), S_OK);
  // Must follow the inner block: releasing the objects runs code that lives in the module.
  dlclose(h);
}

}  // namespace
