/*
 * Stores filter descriptions as registry text and numbers and reads them back to choose filters
 * for a media type. RegisterFilter writes a tree under one instance key; ReadFilter rebuilds a
 * CRegisteredFilter from such a tree for both GetRegisteredFilter and FindFiltersForInput, so the
 * key and value names on the writing and reading sides must change together. Names pass through
 * WideToUtf8 and Utf8ToWide, and GUIDs through GuidToString and GuidFromString. The data itself
 * lives in CRegistry::Current().
 */
#include "framework/mapper.h"

#include <algorithm>
#include <cstdio>

#include "framework/registry.h"

std::string WideToUtf8(const std::wstring &w) {
  std::string r;
  for (wchar_t wc : w) {
    uint32_t c = uint32_t(wc);
    // Each wchar_t is taken as a whole code point, so a surrogate value has no meaning alone and
    // becomes U+FFFD, as does anything beyond the Unicode range.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      r.push_back(char(c));
    } else if (c < 0x800) {
      r.push_back(char(0xC0 | (c >> 6)));
      r.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      // Six bits go into each following byte and the rest into the first: U+20AC becomes E2 82 AC.
      r.push_back(char(0xE0 | (c >> 12)));
      r.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      r.push_back(char(0x80 | (c & 0x3F)));
    } else {
      r.push_back(char(0xF0 | (c >> 18)));
      r.push_back(char(0x80 | ((c >> 12) & 0x3F)));
      r.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      r.push_back(char(0x80 | (c & 0x3F)));
    }
  }
  return r;
}

std::wstring Utf8ToWide(const std::string &s) {
  std::wstring r;
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    // The top bits of the first byte give the number of bytes that follow: 0xE2 shifted right by 4
    // is 14, so 2. The value 99 marks a byte that cannot start a sequence, such as a stray 0x82.
    const size_t extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : 99;
    if (extra == 0) {
      r.push_back(wchar_t(b));
      ++i;
      continue;
    }
    bool ok = extra != 99 && i + extra < s.size();
    // Drops the length bits of the first byte: with two bytes to follow the mask is 0x0F, so 0xE2
    // leaves 2, and E2 82 AC builds up 0x2, 0x82, 0x20AC.
    uint32_t c = ok ? (b & (0x3Fu >> extra)) : 0;
    for (size_t k = 1; ok && k <= extra; ++k) {
      const unsigned char t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (t & 0x3F);
    }
    // A broken sequence becomes one replacement character; reading goes on.
    r.push_back(ok ? wchar_t(c) : wchar_t(0xFFFD));
    // After a failure only one byte is skipped, so that a valid character right behind it is still
    // read. Text ending in E2 82 therefore gives two replacement characters, one for each byte.
    i += ok ? extra + 1 : 1;
  }
  return r;
}

static std::string CategoryKey(const CLSID *pCategory) {
  return "CLSID\\" + GuidToString(pCategory ? *pCategory : CLSID_LegacyAmFilterCategory);
}

static std::string InstanceKey(const CLSID *pCategory, REFCLSID filter) {
  return CategoryKey(pCategory) + "\\Instance\\" + GuidToString(filter);
}

// Zero padding makes text order equal to number order up to 999: "002" sorts before "010", while
// "2" would sort after "10".
static std::string Index3(size_t i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%03zu", i);
  return buf;
}

// With std::nothrow a failed allocation gives a null pointer, reported through phr; in that case
// the constructor never ran to report anything.
CUnknown *CFilterMapper2::CreateInstance(LPUNKNOWN pUnkOuter, HRESULT *phr) {
  auto *p = new (std::nothrow) CFilterMapper2(pUnkOuter, phr);
  if (!p && phr) *phr = E_OUTOFMEMORY;
  return p;
}

CFilterMapper2::CFilterMapper2(LPUNKNOWN pUnkOuter, HRESULT *phr) : CUnknown(L"CFilterMapper2", pUnkOuter, phr) {}

STDMETHODIMP CFilterMapper2::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IFilterMapper2) return GetInterface(static_cast<IFilterMapper2 *>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CFilterMapper2::CreateCategory(REFCLSID clsidCategory, DWORD dwCategoryMerit, LPCWSTR Description) {
  CRegistry &reg = CRegistry::Current();
  const std::string key = CategoryKey(&clsidCategory);
  // Each write runs only if the one before it succeeded, and the first error is returned. A null
  // Description is stored as empty text.
  HRESULT hr = reg.SetString(key, "FriendlyName", Description ? WideToUtf8(Description) : std::string());
  if (SUCCEEDED(hr)) hr = reg.SetString(key, "CLSID", GuidToString(clsidCategory));
  if (SUCCEEDED(hr)) hr = reg.SetDword(key, "Merit", dwCategoryMerit);
  return FAILED(hr) ? hr : S_OK;
}

STDMETHODIMP CFilterMapper2::UnregisterFilter(const CLSID *pclsidCategory, LPCOLESTR szInstance, REFCLSID Filter) {
  // The instance name is the filter's CLSID unless the caller named it.
  std::string key = szInstance ? CategoryKey(pclsidCategory) + "\\Instance\\" + WideToUtf8(szInstance)
                               : InstanceKey(pclsidCategory, Filter);
  HRESULT hr = CRegistry::Current().DeleteKey(key);
  if (FAILED(hr)) return hr;
  // DeleteKey's S_FALSE becomes an error here, so a caller learns that nothing was registered
  // under that name. RegisterFilter accepts the same result, since a first registration has
  // nothing to delete.
  return hr == S_FALSE ? HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) : S_OK;
}

STDMETHODIMP CFilterMapper2::RegisterFilter(REFCLSID clsidFilter, LPCWSTR Name, void **ppMoniker,
                                            const CLSID *pclsidCategory, LPCOLESTR szInstance,
                                            const REGFILTER2 *prf2) {
  // The arguments checked here are refused before the registry is touched, so an earlier
  // registration survives such a call.
  if (!Name || !prf2) return E_POINTER;
  if (prf2->dwVersion != 1) return E_INVALIDARG;
  if (prf2->cPins && !prf2->rgPins) return E_POINTER;
  if (ppMoniker) *ppMoniker = nullptr;  // monikers are not offered

  CRegistry &reg = CRegistry::Current();
  const std::string key = szInstance ? CategoryKey(pclsidCategory) + "\\Instance\\" + WideToUtf8(szInstance)
                                     : InstanceKey(pclsidCategory, clsidFilter);
  // A re-registration replaces the old pin list wholesale.
  HRESULT hr = reg.DeleteKey(key);
  if (FAILED(hr)) return hr;
  // Keeps the first failure and ignores later results, so the returned code names the original
  // cause. The writes left for the current pin still run; the loop condition then stops before the
  // next pin.
  auto check = [&hr](HRESULT r) {
    if (FAILED(r) && SUCCEEDED(hr)) hr = r;
  };
  hr = S_OK;
  check(reg.SetString(key, "FriendlyName", WideToUtf8(Name)));
  check(reg.SetString(key, "CLSID", GuidToString(clsidFilter)));
  check(reg.SetDword(key, "Merit", prf2->dwMerit));
  for (ULONG i = 0; i < prf2->cPins && SUCCEEDED(hr); ++i) {
    const REGFILTERPINS &pin = prf2->rgPins[i];
    const std::string pk = key + "\\Pins\\" + Index3(i);
    check(reg.SetString(pk, "Name", pin.strName ? WideToUtf8(pin.strName) : std::string()));
    check(reg.SetDword(pk, "Output", pin.bOutput ? 1 : 0));
    check(reg.SetDword(pk, "Rendered", pin.bRendered ? 1 : 0));
    check(reg.SetDword(pk, "Zero", pin.bZero ? 1 : 0));
    check(reg.SetDword(pk, "Many", pin.bMany ? 1 : 0));
    check(reg.SetString(pk, "ConnectsToFilter",
                        GuidToString(pin.clsConnectsToFilter ? *pin.clsConnectsToFilter : GUID_NULL)));
    check(reg.SetString(pk, "ConnectsToPin", pin.strConnectsToPin ? WideToUtf8(pin.strConnectsToPin) : ""));
    // Types were announced without a list. The error recorded here also makes the cleanup below
    // remove what has been written so far.
    if (pin.nMediaTypes && !pin.lpMediaType) {
      check(E_POINTER);
      break;
    }
    for (UINT t = 0; t < pin.nMediaTypes; ++t) {
      const REGPINTYPES &mt = pin.lpMediaType[t];
      const std::string tk = pk + "\\Types\\" + Index3(t);
      // A missing type is written as GUID_NULL, which Matches later takes as a wildcard.
      check(reg.SetString(tk, "Major", GuidToString(mt.clsMajorType ? *mt.clsMajorType : GUID_NULL)));
      check(reg.SetString(tk, "Sub", GuidToString(mt.clsMinorType ? *mt.clsMinorType : GUID_NULL)));
    }
  }
  if (FAILED(hr)) reg.DeleteKey(key);  // no half-registered filter
  return hr;
}

static HRESULT ReadGuid(const CRegistry &reg, const std::string &key, const char *name, GUID *out) {
  std::string text;
  HRESULT hr = reg.GetString(key, name, &text);
  if (FAILED(hr)) return hr;
  return GuidFromString(text, out) ? S_OK : HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
}

// Fails when the CLSID, name or merit cannot be read, and treats the rest as optional: an
// unreadable pin name stays empty and an unreadable flag is FALSE.
static HRESULT ReadFilter(const CRegistry &reg, const std::string &key, CRegisteredFilter *f) {
  std::string name;
  HRESULT hr = ReadGuid(reg, key, "CLSID", &f->clsid);
  if (SUCCEEDED(hr)) hr = reg.GetString(key, "FriendlyName", &name);
  if (SUCCEEDED(hr)) hr = reg.GetDword(key, "Merit", &f->dwMerit);
  if (FAILED(hr)) return hr;
  f->strName = Utf8ToWide(name);
  f->Pins.clear();
  std::vector<std::string> pins;
  if (FAILED(reg.EnumKeys(key + "\\Pins", &pins))) return S_OK;  // a filter without pins
  for (const std::string &p : pins) {
    const std::string pk = key + "\\Pins\\" + p;
    CRegisteredPin pin;
    std::string pinName;
    DWORD v = 0;
    if (SUCCEEDED(reg.GetString(pk, "Name", &pinName))) pin.strName = Utf8ToWide(pinName);
    // v is shared by the four flags, so the success test must come first; otherwise a failed read
    // could pick up the previous flag's value.
    pin.bOutput = SUCCEEDED(reg.GetDword(pk, "Output", &v)) && v;
    pin.bRendered = SUCCEEDED(reg.GetDword(pk, "Rendered", &v)) && v;
    pin.bZero = SUCCEEDED(reg.GetDword(pk, "Zero", &v)) && v;
    pin.bMany = SUCCEEDED(reg.GetDword(pk, "Many", &v)) && v;
    std::vector<std::string> types;
    if (SUCCEEDED(reg.EnumKeys(pk + "\\Types", &types))) {
      for (const std::string &t : types) {
        GUID major{}, sub{};
        const std::string tk = pk + "\\Types\\" + t;
        // A pair is kept only if both GUIDs parse. Keeping the zeroed defaults instead would turn
        // a damaged entry into one that matches everything.
        if (SUCCEEDED(ReadGuid(reg, tk, "Major", &major)) && SUCCEEDED(ReadGuid(reg, tk, "Sub", &sub)))
          pin.Types.emplace_back(major, sub);
      }
    }
    f->Pins.push_back(std::move(pin));
  }
  return S_OK;
}

// Looks up the key named after the CLSID in the legacy category, so a filter registered under its
// own instance name or in another category is not found here. FindFiltersForInput goes through all
// instance names of the legacy category.
HRESULT CFilterMapper2::GetRegisteredFilter(REFCLSID clsidFilter, CRegisteredFilter *pFilter) {
  if (!pFilter) return E_POINTER;
  const CRegistry &reg = CRegistry::Current();
  const std::string key = InstanceKey(nullptr, clsidFilter);
  if (!reg.KeyExists(key)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  return ReadFilter(reg, key, pFilter);
}

static bool Matches(const GUID &registered, const GUID &wanted) {
  return registered == GUID_NULL || wanted == GUID_NULL || registered == wanted;
}

HRESULT CFilterMapper2::FindFiltersForInput(REFGUID major, REFGUID sub, std::vector<CRegisteredFilter> *pFilters) {
  if (!pFilters) return E_POINTER;
  pFilters->clear();
  const CRegistry &reg = CRegistry::Current();
  const std::string base = CategoryKey(nullptr) + "\\Instance";
  std::vector<std::string> instances;
  // No instances to list counts as no match, not as an error.
  if (FAILED(reg.EnumKeys(base, &instances))) return S_FALSE;
  for (const std::string &inst : instances) {
    CRegisteredFilter f;
    // A damaged entry is skipped rather than failing every lookup.
    if (FAILED(ReadFilter(reg, base + "\\" + inst, &f))) continue;
    if (f.dwMerit < MERIT_DO_NOT_USE + 1) continue;
    const bool accepts = std::any_of(f.Pins.begin(), f.Pins.end(), [&](const CRegisteredPin &p) {
      return !p.bOutput && std::any_of(p.Types.begin(), p.Types.end(), [&](const auto &t) {
               // Major and sub must match within the same pair; a major from one pair and a sub
               // from another do not count. A pin without types matches nothing, even when both
               // wanted GUIDs are GUID_NULL.
               return Matches(t.first, major) && Matches(t.second, sub);
             });
    });
    if (accepts) pFilters->push_back(std::move(f));
  }
  // Entries equal in both merit and CLSID, such as one filter under two instance names, keep the
  // order in which they were listed.
  std::stable_sort(pFilters->begin(), pFilters->end(), [](const CRegisteredFilter &a, const CRegisteredFilter &b) {
    if (a.dwMerit != b.dwMerit) return a.dwMerit > b.dwMerit;
    return a.clsid < b.clsid;
  });
  return pFilters->empty() ? S_FALSE : S_OK;
}
