// What the status page and the About box tell a support call about the machine: the
// Windows version in words, the browser's version, the browser's strongest cipher, whether
// the bank's root certificate is in the user's root store, and the program's own file
// version.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

// Where GetOSVersionText takes its facts from; tests replace them.
struct OsVersionSources {
    // The version record; extended is false when only the plain record could be had (its
    // product type, suite mask and service-pack numbers are then not valid). False when
    // the version cannot be queried at all.
    bool (*version)(OSVERSIONINFOEXW& info, bool& extended);
    // PROCESSOR_ARCHITECTURE_* of the machine.
    WORD (*architecture)();
    // The SM_SERVERR2 system metric.
    bool (*serverR2)();
    // "ProductType" of the product options into text (at most 80 characters); false when
    // it cannot be read.
    bool (*productType)(wchar_t* text, std::size_t capacity);
    // The hotfix key of Q246009 can be opened.
    bool (*hasQ246009)();
};

OsVersionSources SystemOsVersionSources();

// Appends the Windows version's description; false when the version cannot be queried.
bool GetOSVersionText(std::wstring& text, const OsVersionSources& sources);
bool GetOSVersionText(std::wstring& text);

// The browser's version string (HKLM "SOFTWARE\Microsoft\Internet Explorer", "version")
// into buffer; false when it cannot be read.
constexpr std::size_t kBrowserVersionLength = 1024;
bool GetBrowserVersion(wchar_t (&buffer)[kBrowserVersionLength]);

// The strongest cipher of the system's TLS provider in bits, 128 for anything above 167,
// 0 when it cannot be found.
std::uint32_t GetMaxCipherStrength();

// The bank's root certificate (resource "CA_ROOT" 233) in the user's root store: 1 there,
// 0 not there, -1 the search failed, -2 the resource is missing.
int CheckRootCertificate();

// Appends the program's file version as its version resource writes it.
void GetFileVersionText(std::wstring& text);
