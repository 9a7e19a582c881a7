// What a filter module (.so) is made of: a table of factory templates,
// one per class it makes, defined by the module itself, and the entry
// points every module exports, from the urvo_module static library.
#pragma once

#include "framework/interfaces.h"

#define URVO_EXPORT __attribute__((visibility("default")))
#define URVO_LOCAL __attribute__((visibility("hidden")))

typedef CUnknown *(*LPFNNewCOMObject)(LPUNKNOWN pUnkOuter, HRESULT *phr);
// Called with TRUE when the module is loaded and FALSE when it goes.
typedef void (*LPFNInitRoutine)(BOOL bLoading, const CLSID *rclsid);

class CFactoryTemplate {
 public:
  const WCHAR *m_Name;
  const CLSID *m_ClsID;
  LPFNNewCOMObject m_lpfnNew;
  LPFNInitRoutine m_lpfnInit;
  const AMOVIESETUP_FILTER *m_pAMovieSetup_Filter;

  BOOL IsClassID(REFCLSID rclsid) const { return m_ClsID && *m_ClsID == rclsid; }
  CUnknown *CreateInstance(LPUNKNOWN pUnk, HRESULT *phr) const { return m_lpfnNew(pUnk, phr); }
};

// Defined by each module; private to it.
extern URVO_LOCAL CFactoryTemplate g_Templates[];
extern URVO_LOCAL int g_cTemplates;

// The factory for one template. Objects it makes, and the factory itself,
// count against the module for DllCanUnloadNow, as do server locks.
class URVO_LOCAL CClassFactory : public IClassFactory {
 public:
  explicit CClassFactory(const CFactoryTemplate *pTemplate);
  ~CClassFactory() override;
  CClassFactory(const CClassFactory &) = delete;
  CClassFactory &operator=(const CClassFactory &) = delete;

  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  // An outer object may ask only for IUnknown (CLASS_E_NOAGGREGATION);
  // a creation function that makes nothing gives its failure, or
  // E_OUTOFMEMORY when it set none.
  STDMETHODIMP CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void **pv) override;
  STDMETHODIMP LockServer(BOOL fLock) override;

  static BOOL IsLocked();
  // Objects of this module alive now (factories included).
  static long ObjectsActive();

 private:
  const CFactoryTemplate *m_pTemplate;
  std::atomic<long> m_cRef{0};
};

extern "C" {
URVO_EXPORT HRESULT DllGetClassObject(REFCLSID rClsID, REFIID riid, void **pv);
URVO_EXPORT HRESULT DllCanUnloadNow();
// Registration of the module's classes and filters (framework/module/dllsetup.cpp).
URVO_EXPORT HRESULT DllRegisterServer();
URVO_EXPORT HRESULT DllUnregisterServer();
}
