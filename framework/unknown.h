// IUnknown, and CUnknown: the reference-counted object base with the
// non-delegating / aggregation pattern of the platform.
#pragma once

#include <atomic>
#include <memory>

#include "framework/guid.h"

struct IUnknown {
  STDMETHOD(QueryInterface)(REFIID riid, void **ppv) PURE;
  STDMETHOD_(ULONG, AddRef)() PURE;
  STDMETHOD_(ULONG, Release)() PURE;
  virtual ~IUnknown() = default;
};
typedef IUnknown *LPUNKNOWN;

// The object's own IUnknown; an aggregated object's public IUnknown
// delegates to its outer object instead.
struct INonDelegatingUnknown {
  STDMETHOD(NonDelegatingQueryInterface)(REFIID riid, void **ppv) PURE;
  STDMETHOD_(ULONG, NonDelegatingAddRef)() PURE;
  STDMETHOD_(ULONG, NonDelegatingRelease)() PURE;
  virtual ~INonDelegatingUnknown() = default;
};

// Counts live CUnknown objects in this module, for DllCanUnloadNow.
long ActiveObjectCount();

class CBaseObject {
 public:
  explicit CBaseObject(LPCWSTR name);
  virtual ~CBaseObject();
  CBaseObject(const CBaseObject &) = delete;
  CBaseObject &operator=(const CBaseObject &) = delete;
  static long ObjectsActive();

 private:
  [[maybe_unused]] LPCWSTR m_pName;  // for debugging
  std::atomic<long> *m_pModuleCount;  // the creating module's count, or null
};

// The framework is one shared library for all modules, so the count above
// is process-wide. A module's class factory also counts the objects it
// makes in a counter of its own: while this scope lives, every object
// constructed on this thread adds itself to *pCount and takes itself off
// again when destroyed.
class CModuleObjectScope {
 public:
  explicit CModuleObjectScope(std::atomic<long> *pCount);
  ~CModuleObjectScope();
  CModuleObjectScope(const CModuleObjectScope &) = delete;
  CModuleObjectScope &operator=(const CModuleObjectScope &) = delete;

 private:
  std::atomic<long> *m_pPrevious;
};

class CUnknown : public INonDelegatingUnknown, public CBaseObject {
 public:
  CUnknown(LPCWSTR name, LPUNKNOWN outer, HRESULT *phr = nullptr);
  ~CUnknown() override = default;

  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;
  STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
  STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

  LPUNKNOWN GetOwner() const { return m_pUnknown; }
  // The object's own IUnknown (the one an aggregating outer object holds).
  LPUNKNOWN GetNonDelegatingUnknown() { return &m_Inner; }

 protected:
  std::atomic<long> m_cRef{0};

 private:
  // Presents the non-delegating methods as a plain IUnknown, so that no
  // pointer is ever reinterpreted as another class.
  struct Inner : IUnknown {
    CUnknown *m_pObject = nullptr;
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
      return m_pObject->NonDelegatingQueryInterface(riid, ppv);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return m_pObject->NonDelegatingAddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return m_pObject->NonDelegatingRelease(); }
  } m_Inner;
  LPUNKNOWN m_pUnknown;  // outer object, or m_Inner
};

// Hands out an interface pointer with a reference.
HRESULT GetInterface(LPUNKNOWN pUnk, void **ppv);

// The public IUnknown of a CUnknown-derived class: delegate to the owner.
#define DECLARE_IUNKNOWN                                                                       \
  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override {                              \
    return GetOwner()->QueryInterface(riid, ppv);                                              \
  }                                                                                            \
  STDMETHODIMP_(ULONG) AddRef() override { return GetOwner()->AddRef(); }                      \
  STDMETHODIMP_(ULONG) Release() override { return GetOwner()->Release(); }

// Holds one reference; releases it on destruction.
template <class T>
class CComPtr {
 public:
  CComPtr() = default;
  CComPtr(T *p) : m_p(p) {
    if (m_p) m_p->AddRef();
  }
  CComPtr(const CComPtr &o) : CComPtr(o.m_p) {}
  CComPtr(CComPtr &&o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
  ~CComPtr() { Reset(); }
  CComPtr &operator=(const CComPtr &o) {
    if (o.m_p) o.m_p->AddRef();
    Reset();
    m_p = o.m_p;
    return *this;
  }
  CComPtr &operator=(CComPtr &&o) noexcept {
    if (this != std::addressof(o)) {
      Reset();
      m_p = o.m_p;
      o.m_p = nullptr;
    }
    return *this;
  }
  void Reset() {
    if (m_p) {
      T *p = m_p;
      m_p = nullptr;
      p->Release();
    }
  }
  // For out parameters that hand over a reference.
  T **operator&() {
    Reset();
    return &m_p;
  }
  void Attach(T *p) {
    Reset();
    m_p = p;
  }
  T *Detach() {
    T *p = m_p;
    m_p = nullptr;
    return p;
  }
  T *get() const { return m_p; }
  T *operator->() const { return m_p; }
  operator T *() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }

 private:
  T *m_p = nullptr;
};
