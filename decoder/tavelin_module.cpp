// The Tavelin module: one class, the video decoder filter, with the data
// the filter mapper registers it by. The entry points come from
// urvo_module over g_Templates.
#include "decoder/xvid_decoder.h"
#include "framework/module/module.h"

namespace {

const WCHAR kFilterName[] = L"Urvo Video Decoder";

const AMOVIESETUP_MEDIATYPE sudInputType = {&MEDIATYPE_Video, &MEDIASUBTYPE_Urvo};
// Any subtype: the output types are offered at connection time.
const AMOVIESETUP_MEDIATYPE sudOutputType = {&MEDIATYPE_Video, &GUID_NULL};

// The setup names are not the run-time pin names ("XForm In", "XForm Out").
const AMOVIESETUP_PIN sudPins[] = {
    {L"Input", FALSE, FALSE, FALSE, FALSE, &GUID_NULL, L"Output", 1, &sudInputType},
    {L"Output", FALSE, TRUE, FALSE, FALSE, &GUID_NULL, L"Input", 1, &sudOutputType},
};

const AMOVIESETUP_FILTER sudXvidDecoder = {&CLSID_UrvoVideoDecoder, kFilterName, MERIT_PREFERRED, 2, sudPins};

}  // namespace

CFactoryTemplate g_Templates[] = {
    {kFilterName, &CLSID_UrvoVideoDecoder, CXvidDecoder::CreateInstance, nullptr, &sudXvidDecoder},
};
int g_cTemplates = sizeof g_Templates / sizeof g_Templates[0];
