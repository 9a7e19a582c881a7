/*
 * Makes this program a module by defining the class table and registration functions, then drives
 * DllGetClassObject and DllCanUnloadNow directly. Each class object creates instances through its
 * table entry, and the active count is checked as factories, objects and locks come and go. The
 * count is shared by the whole process, so each test has to leave it at zero.
 */
#include <gtest/gtest.h>

#include "framework/module/module.h"
#include "framework/wxutil.h"

namespace {

URVO_GUID(CLSID_TestThing, 0x1D2C3B4A, 0x0001, 0x0002, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A);
URVO_GUID(CLSID_TestFails, 0x1D2C3B4A, 0x0001, 0x0002, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0B);
URVO_GUID(CLSID_Unknown, 0x1D2C3B4A, 0x0001, 0x0002, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0C);

// An aggregatable object that holds a helper object of its own, to show
// that everything made during creation counts against the module.
class CThing : public CUnknown, public IPersist {
 public:
  CThing(LPUNKNOWN outer, HRESULT *phr) : CUnknown(L"thing", outer, phr), m_helper(new CUnknown(L"helper", nullptr)) {
    // A new CUnknown starts with a count of zero; this reference is the one the destructor gives
    // back, which destroys the helper.
    m_helper->NonDelegatingAddRef();
  }
  ~CThing() override { m_helper->NonDelegatingRelease(); }
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override {
    if (riid == IID_IPersist) return GetInterface(static_cast<IPersist *>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  STDMETHODIMP GetClassID(CLSID *p) override {
    *p = CLSID_TestThing;
    return S_OK;
  }
  static CUnknown *Create(LPUNKNOWN outer, HRESULT *phr) { return new CThing(outer, phr); }

 private:
  CUnknown *m_helper;
};

// Stands for a failed creation: it returns null and leaves the HRESULT alone, so the factory has
// to find the error itself.
CUnknown *CreateNothing(LPUNKNOWN, HRESULT *) { return nullptr; }

}  // namespace

// Looked up by class ID. CLSID_Unknown is left out on purpose, to test a class the module does not
// have.
CFactoryTemplate g_Templates[] = {
    {L"Test thing", &CLSID_TestThing, CThing::Create, nullptr, nullptr},
    {L"Test failure", &CLSID_TestFails, CreateNothing, nullptr, nullptr},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

// This program is the module here; registration is not what it tests.
extern "C" HRESULT DllRegisterServer() { return S_OK; }
extern "C" HRESULT DllUnregisterServer() { return S_OK; }

namespace {

TEST(Module, ClassObjectsCreateInstancesAndCountThem) {
  ASSERT_EQ(DllCanUnloadNow(), S_OK);
  // A value other than null, so that the check below shows the failed call cleared it.
  void *pv = reinterpret_cast<void *>(1);
  EXPECT_EQ(DllGetClassObject(CLSID_Unknown, IID_IClassFactory, &pv), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(pv, nullptr);
  EXPECT_EQ(DllGetClassObject(CLSID_TestThing, IID_IPersist, &pv), E_NOINTERFACE);
  EXPECT_EQ(DllGetClassObject(CLSID_TestThing, IID_IClassFactory, nullptr), E_POINTER);

  CComPtr<IClassFactory> factory;
  ASSERT_EQ(DllGetClassObject(CLSID_TestThing, IID_IClassFactory, reinterpret_cast<void **>(&factory)), S_OK);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // the factory itself is alive

  CComPtr<IPersist> thing;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IPersist, reinterpret_cast<void **>(&thing)), S_OK);
  CLSID id{};
  thing->GetClassID(&id);
  EXPECT_EQ(id, CLSID_TestThing);
  EXPECT_EQ(CClassFactory::ObjectsActive(), 3);  // factory, thing, helper

  CComPtr<IUnknown> dummy;
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, reinterpret_cast<void **>(&dummy)), E_NOINTERFACE);
  // The object was created before its missing interface was noticed, so both it and its helper had
  // to be destroyed to get back to 3.
  EXPECT_EQ(CClassFactory::ObjectsActive(), 3);  // the refused object is gone again

  // Aggregation: an outer object gets the inner IUnknown, and nothing else.
  auto *outer = new CUnknown(L"outer", nullptr);
  IUnknown *pOuter = outer->GetNonDelegatingUnknown();
  pOuter->AddRef();
  // Under an outer object only IUnknown may be asked for, because the outer needs the inner
  // object's own IUnknown to control its life.
  EXPECT_EQ(factory->CreateInstance(pOuter, IID_IPersist, reinterpret_cast<void **>(&dummy)), CLASS_E_NOAGGREGATION);
  CComPtr<IUnknown> inner;
  ASSERT_EQ(factory->CreateInstance(pOuter, IID_IUnknown, reinterpret_cast<void **>(&inner)), S_OK);
  CComPtr<IPersist> viaInner;
  EXPECT_EQ(inner->QueryInterface(IID_IPersist, reinterpret_cast<void **>(&viaInner)), S_OK);
  // Released before the outer object, as a reference got through the inner object's interface
  // counts on the outer.
  viaInner.Reset();
  inner.Reset();
  pOuter->Release();

  thing.Reset();
  factory.Reset();
  EXPECT_EQ(DllCanUnloadNow(), S_OK);

  ASSERT_EQ(DllGetClassObject(CLSID_TestFails, IID_IClassFactory, reinterpret_cast<void **>(&factory)), S_OK);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void **>(&dummy)), E_OUTOFMEMORY);
  EXPECT_EQ(dummy.get(), nullptr);
  // The lock is counted for the module and not for this factory object, so it outlasts the Reset
  // and is undone below through a newly fetched factory.
  factory->LockServer(TRUE);
  factory.Reset();
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // locked
  ASSERT_EQ(DllGetClassObject(CLSID_TestFails, IID_IUnknown, reinterpret_cast<void **>(&factory)), S_OK);
  factory->LockServer(FALSE);
  factory->LockServer(FALSE);  // an extra unlock does not go below zero
  factory.Reset();
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST(Module, ObjectsMadeOutsideTheFactoryAreNotTheModules) {
  // Made with no factory involved, so the module's count must not see it.
  CUnknown loose(L"loose", nullptr);
  EXPECT_EQ(CClassFactory::ObjectsActive(), 0);
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

}  // namespace
