// What a module's DllRegisterServer does, as helpers over plain data so
// that any module (whatever its factory table looks like) can use them:
// the COM server entry "CLSID\{clsid}" with "InprocServer32" (default
// value: the module's path; "ThreadingModel" = "Both") and the filter's
// entry through IFilterMapper2.
#pragma once

#include <string>

#include "framework/interfaces.h"

// Writes "CLSID\{clsServer}" (default value: the description) and its
// "InprocServer32" subkey.
HRESULT AMovieSetupRegisterServer(REFCLSID clsServer, LPCWSTR szDescription, const char *szFileName,
                                  LPCWSTR szThreadingModel = L"Both", LPCWSTR szServerType = L"InprocServer32");
// Removes "CLSID\{clsServer}" with everything below it; S_OK when absent.
HRESULT AMovieSetupUnregisterServer(REFCLSID clsServer);

// Registers (or, with bRegister false, removes) one filter through the
// mapper with the name, merit, pins and types of its setup data.
HRESULT AMovieSetupRegisterFilter2(const AMOVIESETUP_FILTER *psetupdata, IFilterMapper2 *pIFM2, BOOL bRegister);

// One class of a module, as its registration needs it.
struct CModuleClassEntry {
  LPCWSTR m_Name;
  const CLSID *m_ClsID;
  const AMOVIESETUP_FILTER *m_pAMovieSetup_Filter;  // null: a COM class, no filter
};

// The whole of DllRegisterServer / DllUnregisterServer for a module at
// szModulePath: every class gets its server entry and, when it has setup
// data, its filter entry. Unregistering removes the filters first, then
// the servers, and goes on past a failure (reporting the first).
HRESULT AMovieRegisterModuleClasses(const char *szModulePath, const CModuleClassEntry *pEntries, int cEntries,
                                    BOOL bRegister);
