// DllRegisterServer / DllUnregisterServer for a module: every class of
// the module's template table gets its server entry (this module's own
// path) and, when it has setup data, its filter entry in the mapper.
#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "framework/debug.h"
#include "framework/module/module.h"
#include "framework/registration.h"

namespace {

// The path the registry records must name this very module, whichever
// name it was loaded by, so it is resolved from an address inside it.
std::string ThisModulePath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&ThisModulePath), &info) == 0 || !info.dli_fname) return {};
  char resolved[PATH_MAX];
  if (!realpath(info.dli_fname, resolved)) return info.dli_fname;
  return resolved;
}

HRESULT RegisterModule(BOOL bRegister) {
  std::string path = ThisModulePath();
  if (path.empty()) {
    OutputDebugStringA("DllRegisterServer: cannot find the module's own path");
    return E_FAIL;
  }
  std::vector<CModuleClassEntry> entries;
  entries.reserve(size_t(g_cTemplates > 0 ? g_cTemplates : 0));
  for (int i = 0; i < g_cTemplates; ++i)
    entries.push_back({g_Templates[i].m_Name, g_Templates[i].m_ClsID, g_Templates[i].m_pAMovieSetup_Filter});
  return AMovieRegisterModuleClasses(path.c_str(), entries.data(), int(entries.size()), bRegister);
}

}  // namespace

extern "C" {
URVO_EXPORT HRESULT DllRegisterServer() { return RegisterModule(TRUE); }
URVO_EXPORT HRESULT DllUnregisterServer() { return RegisterModule(FALSE); }
}
