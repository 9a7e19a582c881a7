// The Ombrix module: one factory template with the filter's registration
// data. The entry points come from the module library.
#include "framework/module/module.h"
#include "splitter/splitter.h"

namespace {

const AMOVIESETUP_MEDIATYPE sudInputType = {&MEDIATYPE_Stream, &MEDIASUBTYPE_Urvo};
const AMOVIESETUP_MEDIATYPE sudVideoType = {&MEDIATYPE_Video, &MEDIASUBTYPE_Urvo};
const AMOVIESETUP_MEDIATYPE sudAudioType = {&MEDIATYPE_Audio, &MEDIASUBTYPE_Urvo};

// The setup pin names are not the run-time pin names.
const AMOVIESETUP_PIN sudPins[] = {
    {L"Input", FALSE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &sudInputType},
    {L"Output Video", FALSE, TRUE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &sudVideoType},
    {L"Output Audio", FALSE, TRUE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &sudAudioType},
};

}  // namespace

const AMOVIESETUP_FILTER sudUrvoSplitter = {&CLSID_UrvoSplitter, L"Urvo Splitter Filter", MERIT_UNLIKELY, 3, sudPins};

URVO_LOCAL CFactoryTemplate g_Templates[] = {
    {sudUrvoSplitter.strName, &CLSID_UrvoSplitter, CUrvoSplitter::CreateInstance, nullptr, &sudUrvoSplitter},
};
URVO_LOCAL int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
