/*
 * Makes a module's objects for callers outside it and tells them whether the module may be
 * unloaded. DllGetClassObject wraps the matching template in a CClassFactory, whose CreateInstance
 * runs the template's creation function and queries the result. Two atomic counters, live objects
 * and server locks, decide the answer of DllCanUnloadNow. A static object runs the templates' init
 * routines at load and at unload.
 */
#include <new>

#include "framework/module/module.h"

namespace {

// Module-local, since this library is linked into every module with
// hidden visibility.
std::atomic<long> g_cModuleObjects{0};
std::atomic<long> g_cServerLocks{0};

}  // namespace

// The factory counts itself, so a caller holding only a factory still keeps the module loaded.
CClassFactory::CClassFactory(const CFactoryTemplate *pTemplate) : m_pTemplate(pTemplate) { ++g_cModuleObjects; }
CClassFactory::~CClassFactory() { --g_cModuleObjects; }

BOOL CClassFactory::IsLocked() { return g_cServerLocks.load() > 0; }
long CClassFactory::ObjectsActive() { return g_cModuleObjects.load(); }

STDMETHODIMP CClassFactory::QueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IClassFactory) return GetInterface(this, ppv);
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CClassFactory::AddRef() { return ULONG(++m_cRef); }

STDMETHODIMP_(ULONG) CClassFactory::Release() {
  long n = --m_cRef;
  if (n == 0) delete this;
  return ULONG(n);
}

STDMETHODIMP CClassFactory::CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void **pv) {
  if (!pv) return E_POINTER;
  *pv = nullptr;
  // An aggregated object's own IUnknown is all the outer object can use.
  if (pUnkOuter && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
  HRESULT hr = S_OK;
  CUnknown *pObj;
  {
    // The scope covers the creation call alone and ends before the object is queried or released.
    CModuleObjectScope scope(&g_cModuleObjects);
    pObj = m_pTemplate->CreateInstance(pUnkOuter, &hr);
  }
  if (!pObj) return FAILED(hr) ? hr : E_OUTOFMEMORY;
  // The reference taken here holds the object while it is queried; on a
  // failure, dropping it destroys the object.
  pObj->NonDelegatingAddRef();
  if (SUCCEEDED(hr)) hr = pObj->NonDelegatingQueryInterface(riid, pv);
  pObj->NonDelegatingRelease();
  if (FAILED(hr)) *pv = nullptr;
  return hr;
}

STDMETHODIMP CClassFactory::LockServer(BOOL fLock) {
  if (fLock) {
    ++g_cServerLocks;
  } else {
    long n = g_cServerLocks.load();
    // Stops the count at zero when unlocks outnumber locks. If two threads unlock at a count of 1,
    // one swaps in 0; the other's exchange fails, reloads n as 0 and ends the loop.
    while (n > 0 && !g_cServerLocks.compare_exchange_weak(n, n - 1)) {
    }
  }
  return S_OK;
}

extern "C" URVO_EXPORT HRESULT DllGetClassObject(REFCLSID rClsID, REFIID riid, void **pv) {
  if (!pv) return E_POINTER;
  *pv = nullptr;
  if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
  for (int i = 0; i < g_cTemplates; ++i) {
    const CFactoryTemplate *pT = &g_Templates[i];
    // The first match wins; a template without a creation function is passed over, even if its
    // CLSID matches.
    if (!pT->IsClassID(rClsID) || !pT->m_lpfnNew) continue;
    auto *pFactory = new (std::nothrow) CClassFactory(pT);
    if (!pFactory) return E_OUTOFMEMORY;
    // Holds the factory during the query: the count goes to 1, then 2, and the release leaves the
    // caller's 1.
    pFactory->AddRef();
    HRESULT hr = pFactory->QueryInterface(riid, pv);
    pFactory->Release();
    return hr;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" URVO_EXPORT HRESULT DllCanUnloadNow() {
  return (CClassFactory::ObjectsActive() == 0 && !CClassFactory::IsLocked()) ? S_OK : S_FALSE;
}

namespace {

// The templates' load and unload routines run with the module.
struct CModuleInit {
  CModuleInit() {
    for (int i = 0; i < g_cTemplates; ++i)
      if (g_Templates[i].m_lpfnInit) g_Templates[i].m_lpfnInit(TRUE, g_Templates[i].m_ClsID);
  }
  // Unload routines run in table order too, not in reverse.
  ~CModuleInit() {
    for (int i = 0; i < g_cTemplates; ++i)
      if (g_Templates[i].m_lpfnInit) g_Templates[i].m_lpfnInit(FALSE, g_Templates[i].m_ClsID);
  }
} g_ModuleInit;

}  // namespace
