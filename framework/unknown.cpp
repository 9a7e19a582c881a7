/*
 * Manages object lifetime through a reference count in each object, a process-wide count of live
 * objects and an optional count per module. The module counter is a per-thread pointer that an
 * object copies when constructed, so its destructor adjusts the same counter on any thread, even
 * after the scope has ended.
 */
#include "framework/unknown.h"

static std::atomic<long> g_cActiveObjects{0};

long ActiveObjectCount() { return g_cActiveObjects.load(); }

static thread_local std::atomic<long> *t_pModuleCount = nullptr;

CModuleObjectScope::CModuleObjectScope(std::atomic<long> *pCount) : m_pPrevious(t_pModuleCount) {
  t_pModuleCount = pCount;
}
// Putting the saved pointer back lets scopes nest.
CModuleObjectScope::~CModuleObjectScope() { t_pModuleCount = m_pPrevious; }

CBaseObject::CBaseObject(LPCWSTR name) : m_pName(name), m_pModuleCount(t_pModuleCount) {
  ++g_cActiveObjects;
  if (m_pModuleCount) ++*m_pModuleCount;
}
CBaseObject::~CBaseObject() {
  if (m_pModuleCount) --*m_pModuleCount;
  --g_cActiveObjects;
}
long CBaseObject::ObjectsActive() { return g_cActiveObjects.load(); }

CUnknown::CUnknown(LPCWSTR name, LPUNKNOWN outer, HRESULT *)
    : CBaseObject(name), m_pUnknown(outer ? outer : &m_Inner) {
  m_Inner.m_pObject = this;
}

STDMETHODIMP CUnknown::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown) {
    return GetInterface(&m_Inner, ppv);
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

// A new object starts at 0, so its creator must take the first reference.
STDMETHODIMP_(ULONG) CUnknown::NonDelegatingAddRef() { return ULONG(++m_cRef); }

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingRelease() {
  long n = --m_cRef;
  if (n == 0) {
    // Guard against re-entry from the destructor releasing what holds us.
    m_cRef = 1;
    delete this;
    return 0;
  }
  return ULONG(n);
}

HRESULT GetInterface(LPUNKNOWN pUnk, void **ppv) {
  if (!ppv) return E_POINTER;
  *ppv = pUnk;
  pUnk->AddRef();
  return S_OK;
}
