/*
 * Creates objects by CLSID, either from a table of built-in creation functions or through the
 * factory of a loaded module. CoCreateInstance obtains a factory from CoGetClassObject, which
 * tries FindBuiltin first and then turns the registered path into a module with LoadModule. One
 * mutex guards both tables and is released before a factory runs. Failure texts go to a
 * thread-local string, which CoGetClassObject and CoRegisterModule clear at their start.
 */
#include "framework/modload.h"

#include <dlfcn.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "framework/allocator.h"
#include "framework/graph.h"
#include "framework/mapper.h"
#include "framework/registry.h"

typedef HRESULT (*LPFNGETCLASSOBJECT)(REFCLSID, REFIID, void **);
typedef HRESULT (*LPFNCANUNLOADNOW)();

namespace {

// Copies share the one dlopen reference that the table entry holds. m_pfnCanUnloadNow may be null,
// and such a module is not unloaded.
struct CLoadedModule {
  void *m_hModule = nullptr;
  LPFNGETCLASSOBJECT m_pfnGetClassObject = nullptr;
  LPFNCANUNLOADNOW m_pfnCanUnloadNow = nullptr;
};

typedef HRESULT (*LPFNREGISTER)();

// Modules are keyed by the path text as given, so two spellings of one file make two entries.
struct CModuleTable {
  std::mutex m_lock;
  std::map<std::string, CLoadedModule> m_Modules;
  std::map<CLSID, LPFNBUILTINCREATE> m_Builtins;
};

// Built on the first call, so registrations made by static initializers elsewhere find a
// constructed table.
CModuleTable &Table() {
  static CModuleTable s_table;
  return s_table;
}

thread_local std::string t_strLastError;

// Hands the builtin object's interface out through a tiny factory, so that
// CoGetClassObject works alike for built-in and loaded classes.
class CBuiltinFactory : public IClassFactory {
 public:
  // The count starts at zero: the creator must call AddRef before querying, or a later Release
  // would not balance.
  explicit CBuiltinFactory(LPFNBUILTINCREATE pfn) : m_pfnCreate(pfn) {}
  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) return GetInterface(this, ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ULONG(++m_cRef); }
  STDMETHODIMP_(ULONG) Release() override {
    long n = --m_cRef;
    if (n == 0) delete this;
    return ULONG(n);
  }
  STDMETHODIMP CreateInstance(IUnknown *pUnkOuter, REFIID riid, void **ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (pUnkOuter && riid != IID_IUnknown) return E_NOINTERFACE;
    HRESULT hr = S_OK;
    CUnknown *p = m_pfnCreate(pUnkOuter, &hr);
    if (!p) return FAILED(hr) ? hr : E_OUTOFMEMORY;
    // The non-delegating calls act on the new object itself even when it is aggregated. This
    // temporary reference makes the count 1, a successful query makes it 2, and the release leaves
    // the caller's 1. After a failure the release drops it to 0 and destroys the object.
    p->NonDelegatingAddRef();
    if (SUCCEEDED(hr)) hr = p->NonDelegatingQueryInterface(riid, ppv);
    p->NonDelegatingRelease();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }

 private:
  std::atomic<long> m_cRef{0};
  LPFNBUILTINCREATE m_pfnCreate;
};

}  // namespace

void CoRegisterBuiltinClass(REFCLSID clsid, LPFNBUILTINCREATE pfnCreate) {
  CModuleTable &t = Table();
  std::lock_guard lock(t.m_lock);
  if (pfnCreate)
    t.m_Builtins[clsid] = pfnCreate;
  else
    t.m_Builtins.erase(clsid);
}

std::string CoLastErrorText() { return t_strLastError; }

HRESULT CoGetInprocServerPath(REFCLSID clsid, std::string *pPath) {
  if (!pPath) return E_POINTER;
  HRESULT hr = CRegistry::Current().GetString("CLSID\\" + GuidToString(clsid) + "\\InprocServer32", "", pPath);
  if (FAILED(hr) || pPath->empty()) return REGDB_E_CLASSNOTREG;
  return S_OK;
}

// The framework's own classes, made without the registry.
static void RegisterFrameworkClasses(CModuleTable &t) {
  // emplace leaves an existing entry alone, so a class set through CoRegisterBuiltinClass before
  // the first lookup wins over the framework's own.
  t.m_Builtins.emplace(CLSID_FilterMapper2, &CFilterMapper2::CreateInstance);
  t.m_Builtins.emplace(CLSID_FilterGraph, &CFilterGraph::CreateInstance);
  t.m_Builtins.emplace(CLSID_MemoryAllocator, &CMemAllocator::CreateInstance);
}

static LPFNBUILTINCREATE FindBuiltin(REFCLSID clsid) {
  CModuleTable &t = Table();
  std::lock_guard lock(t.m_lock);
  static bool s_bRegistered = false;  // under m_lock
  if (!s_bRegistered) {
    s_bRegistered = true;
    RegisterFrameworkClasses(t);
  }
  auto it = t.m_Builtins.find(clsid);
  return it == t.m_Builtins.end() ? nullptr : it->second;
}

// Finds the module in the table or loads it there; t_strLastError says why not.
static HRESULT LoadModule(const std::string &path, CLoadedModule *pModule) {
  CModuleTable &t = Table();
  std::lock_guard lock(t.m_lock);
  auto it = t.m_Modules.find(path);
  if (it == t.m_Modules.end()) {
    // Loading under the lock keeps two threads from loading one path twice. The module's static
    // constructors run here, so they must not call functions that take m_lock, which is not
    // recursive. RTLD_NOW makes an unresolved function fail here instead of at its first call.
    void *h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char *why = ::dlerror();
      t_strLastError = "module " + path + " cannot be loaded: " + (why ? why : "unknown reason");
      return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    }
    CLoadedModule m;
    m.m_hModule = h;
    m.m_pfnGetClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(::dlsym(h, "DllGetClassObject"));
    m.m_pfnCanUnloadNow = reinterpret_cast<LPFNCANUNLOADNOW>(::dlsym(h, "DllCanUnloadNow"));
    // Only a module that can make classes enters the table; otherwise the handle is closed and a
    // later request tries the load afresh.
    if (!m.m_pfnGetClassObject) {
      ::dlclose(h);
      t_strLastError = "module " + path + " has no DllGetClassObject";
      return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    }
    it = t.m_Modules.emplace(path, m).first;
  }
  *pModule = it->second;
  return S_OK;
}

HRESULT CoRegisterModule(const std::string &strPath, BOOL bRegister, std::string *pReason) {
  t_strLastError.clear();
  CLoadedModule module;
  HRESULT hr = LoadModule(strPath, &module);
  const char *entry = bRegister ? "DllRegisterServer" : "DllUnregisterServer";
  LPFNREGISTER pfn = nullptr;
  if (SUCCEEDED(hr)) {
    pfn = reinterpret_cast<LPFNREGISTER>(::dlsym(module.m_hModule, entry));
    if (!pfn) {
      t_strLastError = "module " + strPath + " is not a filter module (no " + entry + ")";
      hr = HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    }
  }
  if (pfn) {
    hr = pfn();
    if (FAILED(hr)) {
      char code[16];
      // The text takes 11 bytes with its terminator: E_FAIL, for example, gives 0x80004005.
      std::snprintf(code, sizeof code, "0x%08X", unsigned(hr));
      t_strLastError = "module " + strPath + ": " + entry + " failed (" + code + ")";
    }
  }
  if (FAILED(hr) && pReason) *pReason = t_strLastError;
  return hr;
}

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD, void *, REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  t_strLastError.clear();
  // A built-in class wins over a registry entry for the same CLSID.
  if (LPFNBUILTINCREATE pfn = FindBuiltin(rclsid)) {
    auto *f = new (std::nothrow) CBuiltinFactory(pfn);
    if (!f) return E_OUTOFMEMORY;
    f->AddRef();
    HRESULT hr = f->QueryInterface(riid, ppv);
    f->Release();
    return hr;
  }

  std::string path;
  if (FAILED(CoGetInprocServerPath(rclsid, &path))) {
    t_strLastError = "class " + GuidToString(rclsid) + " is not registered";
    return REGDB_E_CLASSNOTREG;
  }
  CLoadedModule module;
  if (HRESULT hrLoad = LoadModule(path, &module); FAILED(hrLoad)) return hrLoad;
  LPFNGETCLASSOBJECT pfnGet = module.m_pfnGetClassObject;
  // Called without the table lock: a module's factory may itself create
  // objects by CLSID.
  HRESULT hr = pfnGet(rclsid, riid, ppv);
  // Replaces whatever text a nested creation inside the module's factory left on this thread.
  if (FAILED(hr)) t_strLastError = "module " + path + " does not make class " + GuidToString(rclsid);
  return hr;
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  IClassFactory *pFactory = nullptr;
  HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, reinterpret_cast<void **>(&pFactory));
  if (FAILED(hr)) return hr;
  hr = pFactory->CreateInstance(pUnkOuter, riid, ppv);
  pFactory->Release();
  // A text already present came from a creation nested in CreateInstance and names the deeper
  // cause, so it is kept.
  if (FAILED(hr) && t_strLastError.empty())
    t_strLastError = "the factory of class " + GuidToString(rclsid) + " failed";
  return hr;
}

void CoFreeUnusedLibraries() {
  CModuleTable &t = Table();
  std::vector<void *> unload;
  {
    std::lock_guard lock(t.m_lock);
    for (auto it = t.m_Modules.begin(); it != t.m_Modules.end();) {
      // Asked with m_lock held, so DllCanUnloadNow must not call back into functions that take it.
      if (it->second.m_pfnCanUnloadNow && it->second.m_pfnCanUnloadNow() == S_OK) {
        unload.push_back(it->second.m_hModule);
        it = t.m_Modules.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Closed after the lock is released, because dlclose can run the module's static destructors and
  // these may need the table.
  for (void *h : unload) ::dlclose(h);
}

bool CoIsModuleLoaded(const std::string &path) {
  CModuleTable &t = Table();
  std::lock_guard lock(t.m_lock);
  return t.m_Modules.count(path) != 0;
}
