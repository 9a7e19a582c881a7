// A module with one class and setup data, registered through the real
// DllRegisterServer of the module library.
#include "framework/module/module.h"
#include "framework/unknown.h"

URVO_GUID(CLSID_RegTestObject, 0x5E1A0C11, 0x7B2D, 0x4C3E, 0x9F, 0x40, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66);

namespace {

class CRegTestObject : public CUnknown {
 public:
  CRegTestObject(LPUNKNOWN outer, HRESULT *phr) : CUnknown(L"RegTestObject", outer, phr) {}
};

// The signature the factory table needs. Construction errors are reported through phr, not by the
// return value.
CUnknown *CreateRegTestObject(LPUNKNOWN outer, HRESULT *phr) { return new CRegTestObject(outer, phr); }

const AMOVIESETUP_MEDIATYPE kInputTypes[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_YV12}};
// Describes one input pin with one media type. The setup structures hold pointers to each other,
// so they are static data that lasts as long as the module.
const AMOVIESETUP_PIN kPins[] = {{L"In", FALSE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 1, kInputTypes}};
const AMOVIESETUP_FILTER kSetup = {&CLSID_RegTestObject, L"Registration Test Filter", MERIT_NORMAL, 1, kPins};

}  // namespace

CFactoryTemplate g_Templates[] = {{L"Registration Test Filter", &CLSID_RegTestObject, CreateRegTestObject, nullptr, &kSetup}};
// Has to match the number of entries in g_Templates.
int g_cTemplates = 1;
