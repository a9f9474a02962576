// The control answers only the bank's own pages. A page that embeds it (the container gives
// it a client site) or creates it from script (the browser gives it a site through
// IObjectWithSite) must be served over https from a host the machine setting
// "AllowedSites" names; otherwise every method fails with kSiteNotAllowed and nothing
// reaches the key. A program that gives no site, or a script host whose site serves no
// pages, is not locked. Once refused, an object stays refused for its life, whatever
// sites it is given or loses afterwards (see COTVKeyCtrl::PageAllowed).
#pragma once

#include <objidl.h>
#include <ole2.h>

#include <cstdint>
#include <string>
#include <vector>

constexpr std::int32_t kSiteNotAllowed = 0x12400;
// The text GetLastErrorString gives for kSiteNotAllowed.
extern const wchar_t* const kSiteNotAllowedText;

// The hosts of the setting "AllowedSites" (REG_MULTI_SZ under the product's machine key),
// or, when it is absent or empty, the host of the bank's page that the client opens.
std::vector<std::wstring> AllowedSites();

// True when address is an https URL whose host (without port, case ignored) is one of
// hosts. Anything else, a malformed address included, is not allowed.
bool IsAllowedPageAddress(const std::wstring& address, const std::vector<std::wstring>& hosts);

// The address of the page that holds the control, from either kind of site: the
// container's moniker (a client site), else the location of the browser that the site, or
// a service provider it leads to (the top-level browser's), serves. False when neither
// gives one.
bool PageAddressOf(IUnknown* site, std::wstring& address);

// True when the control may work for the site (nullptr: no site, always true). Anything
// that goes wrong on the way, memory included, keeps the lock shut.
bool SiteAllowed(IUnknown* site) noexcept;

// True when a site handed through IObjectWithSite comes from a host of web pages: it is a
// client site, or it or a service provider it leads to serves the browser or the security
// manager through which a browser holds pages to their zone's rules; a chain of providers
// too long to follow counts as a browser's. A script host such as cscript hands a site
// too, but one that serves none of these: it runs every object with the user's own
// rights, so there is no page to hold to the lock.
bool ServesPages(IUnknown* site) noexcept;
