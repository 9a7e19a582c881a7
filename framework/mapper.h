// The filter mapper: IFilterMapper2 registration into the registry, and
// the query the graph uses to find a filter for a media type.
//
// A filter registered in category C lives under
//   CLSID\{C}\Instance\{filter clsid}
// with "FriendlyName" (sz), "CLSID" (sz), "Merit" (dword) and one subkey a
// pin, "Pins\000", "Pins\001", ..., holding "Name", "Output", "Rendered",
// "Zero", "Many" (dword flags), "ConnectsToFilter", "ConnectsToPin" and one
// subkey a media type, "Types\000" with "Major" and "Sub" (sz GUIDs).
// RegisterFilter without a category uses the legacy filter category.
#pragma once

#include <string>
#include <vector>

#include "framework/interfaces.h"

URVO_GUID(CLSID_LegacyAmFilterCategory, 0x083863F1, 0x70DE, 0x11D0, 0xBD, 0x40, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86);

struct CRegisteredPin {
  std::wstring strName;
  BOOL bOutput = FALSE;
  BOOL bRendered = FALSE;
  BOOL bZero = FALSE;
  BOOL bMany = FALSE;
  std::vector<std::pair<GUID, GUID>> Types;  // (major, sub)
};

struct CRegisteredFilter {
  CLSID clsid{};
  std::wstring strName;
  DWORD dwMerit = 0;
  std::vector<CRegisteredPin> Pins;
};

class CFilterMapper2 : public CUnknown, public IFilterMapper2 {
 public:
  static CUnknown *CreateInstance(LPUNKNOWN pUnkOuter, HRESULT *phr);
  CFilterMapper2(LPUNKNOWN pUnkOuter, HRESULT *phr);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  STDMETHODIMP CreateCategory(REFCLSID clsidCategory, DWORD dwCategoryMerit, LPCWSTR Description) override;
  STDMETHODIMP UnregisterFilter(const CLSID *pclsidCategory, LPCOLESTR szInstance, REFCLSID Filter) override;
  STDMETHODIMP RegisterFilter(REFCLSID clsidFilter, LPCWSTR Name, void **ppMoniker, const CLSID *pclsidCategory,
                              LPCOLESTR szInstance, const REGFILTER2 *prf2) override;

  // Reads one registered filter of the legacy category.
  static HRESULT GetRegisteredFilter(REFCLSID clsidFilter, CRegisteredFilter *pFilter);

  // The registered filters (legacy category) with an input pin that takes
  // major/sub, highest merit first (ties in CLSID order, so the answer is
  // stable); GUID_NULL on either side matches anything. Filters of merit
  // MERIT_DO_NOT_USE or less are never offered. S_FALSE when none match.
  static HRESULT FindFiltersForInput(REFGUID major, REFGUID sub, std::vector<CRegisteredFilter> *pFilters);
};

// UTF-8 <-> the platform's wide strings, for registry texts.
std::string WideToUtf8(const std::wstring &w);
std::wstring Utf8ToWide(const std::string &s);
