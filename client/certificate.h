// A certificate on a key and its entry in the current user's "My" store: read from the
// key, decoded into display texts, registered with a key-provider property that points
// CryptoAPI applications to our provider, the container and the key pair, and removed
// again when the key goes.
#pragma once

#include "wnr_token.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstdint>
#include <string>

class CContainer;

// The provider that registered entries name.
extern const wchar_t* const kProviderName;

// The certificate's simple display name (flags 0: the subject's, CERT_NAME_ISSUER_FLAG: the
// issuer's).
std::wstring NameText(PCCERT_CONTEXT context, DWORD flags);

// The system's certificate view, which offers no way to add the certificate to a store.
void ViewCertificateContext(HWND parent, PCCERT_CONTEXT context);

class CCertificate {
public:
    static constexpr std::uint32_t kMaxDer = 4096;

    CCertificate(CContainer* container, std::uint32_t keySpec);
    ~CCertificate();
    CCertificate(const CCertificate&) = delete;
    CCertificate& operator=(const CCertificate&) = delete;

    // The caller holds the device lock and is connected.
    bool LoadFromDevice();
    // Builds the context and the texts from the DER bytes; false when no context was built.
    bool Parse();
    // 0 when the store holds the certificate afterwards (or it is absent), else the error.
    std::uint32_t Register();
    // 0 when our entry was removed (or the certificate is absent), CRYPT_E_NOT_FOUND when
    // the store holds no entry of ours for it, else the error.
    std::uint32_t Unregister();
    bool View(HWND parent);
    bool Delete();
    // The token call that removes the certificate from the key; the caller holds the lock,
    // is connected and has selected the PKI DF (and had the user PIN verified there).
    WNR_STATUS RemoveFromKey();

    // For tests and the import: takes DER bytes as if read from the key.
    bool SetDer(const std::uint8_t* der, std::uint32_t length);

    bool IsAbsent() const { return m_absent; }
    std::uint32_t GetKeySpec() const { return m_keySpec; }
    const std::wstring& GetSubject() const { return m_subject; }
    const std::wstring& GetIssuer() const { return m_issuer; }
    const std::wstring& GetValidFrom() const { return m_validFrom; }
    const std::wstring& GetValidTo() const { return m_validTo; }
    const std::wstring& GetName() const { return m_name; }
    CContainer* GetContainer() const { return m_container; }
    const std::uint8_t* GetDer() const { return m_der; }
    std::uint32_t GetDerLength() const { return m_derLength; }
    static const wchar_t* GetProviderName() { return kProviderName; }

private:
    std::uint8_t m_der[kMaxDer] = {};
    std::uint32_t m_derLength = 0;
    std::uint32_t m_keySpec;
    PCCERT_CONTEXT m_context = nullptr;
    std::wstring m_issuer;
    std::wstring m_subject;
    std::wstring m_validFrom;
    std::wstring m_validTo;
    std::wstring m_name;
    bool m_absent = true;
    CContainer* m_container;
};

// 0 when the user's "Root" store holds the certificate, else the error (CRYPT_E_NOT_FOUND
// when it is not there).
std::uint32_t IsCertificateInRootStore(const std::uint8_t* der, std::uint32_t length);
