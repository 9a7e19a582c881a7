// The Ombrix module: one factory template, the filter's registration data
// and the module's registration entry points.
#include <dlfcn.h>

#include "framework/module/module.h"
#include "framework/registration.h"
#include "splitter/splitter.h"

namespace {

const AMOVIESETUP_MEDIATYPE sudInputType = {&MEDIATYPE_Stream, &MEDIASUBTYPE_Urvo};
const AMOVIESETUP_MEDIATYPE sudVideoType = {&MEDIATYPE_Video, &MEDIASUBTYPE_Urvo};
const AMOVIESETUP_MEDIATYPE sudAudioType = {&MEDIATYPE_Audio, &MEDIASUBTYPE_Urvo};

const AMOVIESETUP_PIN sudPins[] = {
    {L"Input", FALSE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &sudInputType},
    {L"Output Video", FALSE, TRUE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &sudVideoType},
    {L"Output Audio", FALSE, TRUE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &sudAudioType},
};

// The path this module was loaded from, for its server entry.
std::string ModulePath() {
  Dl_info info = {};
  if (!dladdr(reinterpret_cast<void *>(&ModulePath), &info) || !info.dli_fname) return std::string();
  return info.dli_fname;
}

HRESULT RegisterModule(BOOL bRegister) {
  const std::string path = ModulePath();
  if (path.empty()) return E_FAIL;
  CModuleClassEntry entries[1];
  int cEntries = 0;
  for (int i = 0; i < g_cTemplates && cEntries < 1; ++i)
    entries[cEntries++] = {g_Templates[i].m_Name, g_Templates[i].m_ClsID, g_Templates[i].m_pAMovieSetup_Filter};
  return AMovieRegisterModuleClasses(path.c_str(), entries, cEntries, bRegister);
}

}  // namespace

const AMOVIESETUP_FILTER sudUrvoSplitter = {&CLSID_UrvoSplitter, L"Urvo Splitter Filter", MERIT_UNLIKELY, 3, sudPins};

URVO_LOCAL CFactoryTemplate g_Templates[] = {
    {sudUrvoSplitter.strName, &CLSID_UrvoSplitter, CUrvoSplitter::CreateInstance, nullptr, &sudUrvoSplitter},
};
URVO_LOCAL int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

extern "C" URVO_EXPORT HRESULT DllRegisterServer() { return RegisterModule(TRUE); }
extern "C" URVO_EXPORT HRESULT DllUnregisterServer() { return RegisterModule(FALSE); }
