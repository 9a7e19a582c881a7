#include "framework/registration.h"

#include "framework/amfilter.h"
#include "framework/mapper.h"
#include "framework/modload.h"
#include "framework/registry.h"

static std::string ServerKey(REFCLSID clsid) { return "CLSID\\" + GuidToString(clsid); }

HRESULT AMovieSetupRegisterServer(REFCLSID clsServer, LPCWSTR szDescription, const char *szFileName,
                                  LPCWSTR szThreadingModel, LPCWSTR szServerType) {
  if (!szFileName || !*szFileName) return E_INVALIDARG;
  CRegistry &reg = CRegistry::Current();
  const std::string key = ServerKey(clsServer);
  const std::string sub = key + "\\" + WideToUtf8(szServerType ? szServerType : L"InprocServer32");
  HRESULT hr = reg.SetString(key, "", szDescription ? WideToUtf8(szDescription) : std::string());
  if (SUCCEEDED(hr)) hr = reg.SetString(sub, "", szFileName);
  if (SUCCEEDED(hr)) hr = reg.SetString(sub, "ThreadingModel", WideToUtf8(szThreadingModel ? szThreadingModel : L"Both"));
  return FAILED(hr) ? SELFREG_E_CLASS : S_OK;
}

HRESULT AMovieSetupUnregisterServer(REFCLSID clsServer) {
  HRESULT hr = CRegistry::Current().DeleteKey(ServerKey(clsServer));
  return FAILED(hr) ? SELFREG_E_CLASS : S_OK;
}

HRESULT AMovieSetupRegisterFilter2(const AMOVIESETUP_FILTER *psetupdata, IFilterMapper2 *pIFM2, BOOL bRegister) {
  if (!psetupdata) return S_FALSE;  // nothing to register
  if (!pIFM2 || !psetupdata->clsID) return E_POINTER;
  // Removing first makes a re-registration replace rather than merge.
  HRESULT hr = pIFM2->UnregisterFilter(&CLSID_LegacyAmFilterCategory, nullptr, *psetupdata->clsID);
  if (!bRegister) return hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) ? S_OK : hr;
  REGFILTER2 rf2{};
  rf2.dwVersion = 1;
  rf2.dwMerit = psetupdata->dwMerit;
  rf2.cPins = psetupdata->nPins;
  rf2.rgPins = psetupdata->lpPin;
  return pIFM2->RegisterFilter(*psetupdata->clsID, psetupdata->strName, nullptr, &CLSID_LegacyAmFilterCategory,
                               nullptr, &rf2);
}

HRESULT AMovieRegisterModuleClasses(const char *szModulePath, const CModuleClassEntry *pEntries, int cEntries,
                                    BOOL bRegister) {
  if (cEntries > 0 && !pEntries) return E_POINTER;
  IFilterMapper2 *pMapper = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                reinterpret_cast<void **>(&pMapper));
  if (FAILED(hr)) return hr;
  HRESULT first = S_OK;
  auto keep = [&first](HRESULT r) {
    if (FAILED(r) && SUCCEEDED(first)) first = r;
  };
  CRegistry::CBatch batch(CRegistry::Current());
  if (bRegister) {
    // Servers first: a filter entry must never point at a class that
    // cannot be created.
    for (int i = 0; i < cEntries && SUCCEEDED(first); ++i) {
      const CModuleClassEntry &e = pEntries[i];
      if (!e.m_ClsID) continue;
      keep(AMovieSetupRegisterServer(*e.m_ClsID, e.m_Name, szModulePath));
      if (SUCCEEDED(first) && e.m_pAMovieSetup_Filter)
        keep(AMovieSetupRegisterFilter2(e.m_pAMovieSetup_Filter, pMapper, TRUE));
    }
  } else {
    for (int i = 0; i < cEntries; ++i)
      if (pEntries[i].m_pAMovieSetup_Filter) keep(AMovieSetupRegisterFilter2(pEntries[i].m_pAMovieSetup_Filter, pMapper, FALSE));
    for (int i = 0; i < cEntries; ++i)
      if (pEntries[i].m_ClsID) keep(AMovieSetupUnregisterServer(*pEntries[i].m_ClsID));
  }
  pMapper->Release();
  keep(batch.End());
  return first;
}

// A filter's own IAMovieSetup::Register and Unregister reach the mapper
// through this handler; it is installed when the framework is loaded, so
// no module has to remember to do it. Only the filter entry is written:
// a filter object does not know the path of the module it came from,
// which the server entry needs.
static HRESULT RegisterFilterSetup(const AMOVIESETUP_FILTER *pSetup, BOOL bRegister) {
  IFilterMapper2 *pMapper = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                reinterpret_cast<void **>(&pMapper));
  if (FAILED(hr)) return hr;
  hr = AMovieSetupRegisterFilter2(pSetup, pMapper, bRegister);
  pMapper->Release();
  return hr;
}

namespace {
struct CSetupHandlerInstaller {
  CSetupHandlerInstaller() { SetFilterSetupHandler(&RegisterFilterSetup); }
};
const CSetupHandlerInstaller g_SetupHandlerInstaller;
}  // namespace
