// The entries of a certificate in the user's "My" store, with their key-provider
// properties, as the tests read them.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace clienttest {

// Shared by the search below and by the tests that add or delete entries, so they all build and
// look up a certificate the same way.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// An entry without the key-provider property keeps hasProvider false and the other fields empty or
// zero.
struct StoreEntry {
    bool hasProvider = false;
    std::wstring container;
    std::wstring provider;
    DWORD providerType = 0;
    DWORD flags = 0;
    DWORD parameters = 0;
    DWORD keySpec = 0;
};

// Every entry of the certificate in the user's "My" store.
inline std::vector<StoreEntry> Entries(const std::uint8_t* der, std::size_t length)
{
    std::vector<StoreEntry> entries;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"My");
    // EXPECT only records the failure and ASSERT cannot be used in a function that returns a
    // value, so the null store needs its own return.
    EXPECT_NE(nullptr, store);
    if (!store)
        return entries;
    PCCERT_CONTEXT wanted = CertCreateCertificateContext(kEncoding, der, static_cast<DWORD>(length));
    PCCERT_CONTEXT found = nullptr;
    // Each call frees the context passed as the previous one, so the loop leaks nothing and found
    // ends as null.
    while ((found = CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_EXISTING, wanted, found)) != nullptr) {
        StoreEntry entry;
        DWORD size = 0;
        // With no buffer the call only asks for the size; it fails when the entry has no such
        // property.
        if (CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
            std::vector<BYTE> buffer(size);
            CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size);
            // The name pointers lead into this same buffer, so the strings are copied before it
            // goes out of scope.
            const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
            entry.hasProvider = true;
            entry.container = info->pwszContainerName ? info->pwszContainerName : L"";
            entry.provider = info->pwszProvName ? info->pwszProvName : L"";
            entry.providerType = info->dwProvType;
            entry.flags = info->dwFlags;
            entry.parameters = info->cProvParam;
            entry.keySpec = info->dwKeySpec;
        }
        entries.push_back(entry);
    }
    CertFreeCertificateContext(wanted);
    CertCloseStore(store, 0);
    return entries;
}

}  // namespace clienttest
