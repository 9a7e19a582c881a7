// Creating objects by CLSID, in the platform's manner.
//
// The framework's own classes (the filter mapper, the filter graph, the
// memory allocator) are made in-process from a table of built-in classes.
// Any other CLSID is looked up in the registry: the default value of
// "CLSID\{clsid}\InprocServer32" names the module, which is loaded once (dlopen with
// RTLD_NOW | RTLD_LOCAL) and asked for the class through its exported
// DllGetClassObject. A module stays loaded until CoFreeUnusedLibraries
// finds its DllCanUnloadNow answering S_OK.
#pragma once

#include <string>

#include "framework/interfaces.h"

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;

typedef CUnknown *(*LPFNBUILTINCREATE)(LPUNKNOWN pUnkOuter, HRESULT *phr);

// Adds (or replaces) a class made in-process without the registry.
void CoRegisterBuiltinClass(REFCLSID clsid, LPFNBUILTINCREATE pfnCreate);

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, void *pvReserved, REFIID riid, void **ppv);
HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, void **ppv);
// Unloads every loaded module whose DllCanUnloadNow returns S_OK.
void CoFreeUnusedLibraries();

// For tests and diagnostics: is a module loaded from this path?
bool CoIsModuleLoaded(const std::string &path);
// The reason the last failed creation on this thread failed, in words
// (module missing, symbol missing, class not registered ...).
std::string CoLastErrorText();

// Loads the module at szPath into the table of loaded modules (or finds it
// there) and calls its DllRegisterServer (bRegister) or DllUnregisterServer,
// which write into CRegistry::Current(). On failure *pReason (may be null)
// names the module and says why: it cannot be loaded, it exports no entry
// point, or the entry point failed (with its HRESULT).
HRESULT CoRegisterModule(const std::string &strPath, BOOL bRegister, std::string *pReason);

// Reads "CLSID\{clsid}\InprocServer32" (the default value).
HRESULT CoGetInprocServerPath(REFCLSID clsid, std::string *pPath);
