// A filter module as the loader sees it: built with hidden visibility, it
// must still export its four entry points.
#include "framework/module/module.h"

namespace {

URVO_GUID(CLSID_ModuleThing, 0x5E6F7A8B, 0x0001, 0x0002, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A);

CUnknown *CreateThing(LPUNKNOWN outer, HRESULT *phr) { return new CUnknown(L"module thing", outer, phr); }

}  // namespace

CFactoryTemplate g_Templates[] = {{L"Module thing", &CLSID_ModuleThing, CreateThing, nullptr, nullptr}};
int g_cTemplates = 1;

extern "C" URVO_EXPORT HRESULT DllRegisterServer() { return S_FALSE; }
extern "C" URVO_EXPORT HRESULT DllUnregisterServer() { return S_FALSE; }
