// Certificates of a key in the user's store. An entry of the same certificate is replaced
// while the key is present and removed when it leaves, whichever provider it named before
// (a software key's copy included), so the store's entry always leads to the key.
#include "client/certificate.h"

#include "client/device.h"
#include "client/device_lock.h"
#include "client/msg_table.h"

#include <prsht.h>  // the certificate dialog's header needs the property-sheet types
#include <cryptuiapi.h>

#include <cstring>
#include <functional>
#include <vector>

const wchar_t* const kProviderName = L"ZEUK for 372 Cryptographic Service Provider";

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

HCERTSTORE OpenUserStore(const wchar_t* name)
{
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, name);
}

std::uint32_t LastError()
{
    const DWORD error = GetLastError();
    return error ? error : static_cast<std::uint32_t>(E_FAIL);
}

// A registry store may keep a change until it is committed (Wine keeps deletions).
void CommitAndClose(HCERTSTORE store)
{
    CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    CertCloseStore(store, CERT_CLOSE_STORE_FORCE_FLAG);
}

std::wstring DateText(const FILETIME& time)
{
    SYSTEMTIME system{};
    if (!FileTimeToSystemTime(&time, &system))
        return {};
    wchar_t text[128] = {};
    if (!GetDateFormatW(0, DATE_SHORTDATE, &system, nullptr, text, 128))
        return {};
    return text;
}


// The store's entry of the same certificate, or none (with the error in the last error).
PCCERT_CONTEXT FindEntry(HCERTSTORE store, PCCERT_CONTEXT certificate)
{
    return CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_EXISTING, certificate, nullptr);
}

// Whether a store entry's key-provider property names the provider, container, type and
// pair given.
bool EntryLeadsTo(PCCERT_CONTEXT entry, const CRYPT_KEY_PROV_INFO& wanted)
{
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(entry, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) || size == 0)
        return false;
    std::vector<BYTE> buffer(size);
    if (!CertGetCertificateContextProperty(entry, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size))
        return false;
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
    return info->pwszContainerName && info->pwszProvName &&
           lstrcmpW(info->pwszContainerName, wanted.pwszContainerName) == 0 &&
           lstrcmpW(info->pwszProvName, wanted.pwszProvName) == 0 && info->dwProvType == wanted.dwProvType &&
           info->dwKeySpec == wanted.dwKeySpec;
}

// Whether the user's store, opened afresh, holds the certificate with that property.
bool StoredEntryLeadsTo(PCCERT_CONTEXT certificate, const CRYPT_KEY_PROV_INFO& wanted)
{
    HCERTSTORE store = OpenUserStore(L"My");
    if (!store)
        return false;
    bool leads = false;
    if (PCCERT_CONTEXT entry = FindEntry(store, certificate)) {
        leads = EntryLeadsTo(entry, wanted);
        CertFreeCertificateContext(entry);
    }
    CertCloseStore(store, CERT_CLOSE_STORE_FORCE_FLAG);
    return leads;
}

// Wine's system store keeps the replaced entry's key-provider property, whatever the add
// said. There alone the entry goes and the certificate is added anew; should that add
// fail, the earlier entry is put back.
std::uint32_t AddInPlaceOfEntry(PCCERT_CONTEXT certificate)
{
    HCERTSTORE store = OpenUserStore(L"My");
    if (!store)
        return LastError();
    std::uint32_t result = 0;
    PCCERT_CONTEXT earlier = FindEntry(store, certificate);
    PCCERT_CONTEXT kept = earlier ? CertDuplicateCertificateContext(earlier) : nullptr;
    if (earlier && !CertDeleteCertificateFromStore(earlier)) {
        result = LastError();
    } else {
        CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
        if (!CertAddCertificateContextToStore(store, certificate, CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
            result = LastError();
            if (kept)
                CertAddCertificateContextToStore(store, kept, CERT_STORE_ADD_USE_EXISTING, nullptr);
        }
    }
    if (kept)
        CertFreeCertificateContext(kept);
    CommitAndClose(store);
    return result;
}

// Opens the user's store, makes a context of the DER and finds the store's entry of the
// same certificate; onFound takes that entry over and answers the result. Without an
// entry the answer is the error of the search (CRYPT_E_NOT_FOUND).
std::uint32_t WithStoreEntry(const wchar_t* storeName, const std::uint8_t* der, std::uint32_t length,
                             const std::function<std::uint32_t(PCCERT_CONTEXT)>& onFound)
{
    HCERTSTORE store = OpenUserStore(storeName);
    if (!store)
        return LastError();
    std::uint32_t result = 0;
    PCCERT_CONTEXT context = CertCreateCertificateContext(kEncoding, der, length);
    if (!context) {
        result = LastError();
    } else {
        PCCERT_CONTEXT found = FindEntry(store, context);
        result = found ? onFound(found) : LastError();
        CertFreeCertificateContext(context);
    }
    CommitAndClose(store);
    return result;
}

}  // namespace

CCertificate::CCertificate(CContainer* container, std::uint32_t keySpec) : m_keySpec(keySpec), m_container(container)
{
}

CCertificate::~CCertificate()
{
    if (m_context)
        CertFreeCertificateContext(m_context);
}

bool CCertificate::LoadFromDevice()
{
    WNR_DEVICE_INFO* record = m_container->GetDevice()->Record();
    wnrTokenSelectPkiWorkDF(record, 0);
    std::uint32_t length = kMaxDer;
    const WNR_STATUS status = wnrTokenReadCert(record, &m_container->Record(), m_der, &length, m_keySpec);
    if (status != WNR_OK || length > kMaxDer) {
        SetLastTokenError(status != WNR_OK ? status : WNR_ERROR_MORE_DATA);
        return false;
    }
    m_derLength = length;
    m_name = GetMsgText(m_keySpec == AT_SIGNATURE ? 71 : 72);
    m_absent = false;
    Parse();
    return true;
}

bool CCertificate::SetDer(const std::uint8_t* der, std::uint32_t length)
{
    if (!der || length == 0 || length > kMaxDer)
        return false;
    std::memcpy(m_der, der, length);
    m_derLength = length;
    m_name = GetMsgText(m_keySpec == AT_SIGNATURE ? 71 : 72);
    m_absent = false;
    return Parse();
}

bool CCertificate::Parse()
{
    if (m_context) {
        CertFreeCertificateContext(m_context);
        m_context = nullptr;
    }
    m_subject.clear();
    m_issuer.clear();
    m_validFrom.clear();
    m_validTo.clear();
    m_context = CertCreateCertificateContext(kEncoding, m_der, m_derLength);
    if (!m_context)
        return false;
    m_subject = NameText(m_context, 0);
    m_issuer = NameText(m_context, CERT_NAME_ISSUER_FLAG);
    // The dates stay in UTC, as the certificate holds them.
    m_validTo = DateText(m_context->pCertInfo->NotAfter);
    m_validFrom = DateText(m_context->pCertInfo->NotBefore);
    return true;
}

std::uint32_t CCertificate::Register()
{
    if (m_absent)
        return 0;
    HCERTSTORE store = OpenUserStore(L"My");
    if (!store) {
        const std::uint32_t error = LastError();
        MessageBoxW(nullptr, L"CertOpenStore", L"fail", MB_OK);
        return error;
    }
    PCCERT_CONTEXT context = CertCreateCertificateContext(kEncoding, m_der, m_derLength);
    if (!context) {
        const std::uint32_t error = LastError();
        CommitAndClose(store);
        return error;
    }
    std::wstring container = m_container->GetName();
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = &container[0];
    info.pwszProvName = const_cast<wchar_t*>(kProviderName);
    info.dwProvType = PROV_RSA_FULL;
    info.dwFlags = 0;
    info.cProvParam = 0;
    info.rgProvParam = nullptr;
    info.dwKeySpec = m_keySpec;
    // The earlier entry is replaced, never deleted first: a failed add leaves it as it was.
    std::uint32_t result = 0;
    if (!CertSetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, 0, &info))
        result = LastError();
    else if (!CertAddCertificateContextToStore(store, context, CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
        result = LastError();
    CommitAndClose(store);
    if (result == 0 && !StoredEntryLeadsTo(context, info))
        result = AddInPlaceOfEntry(context);
    CertFreeCertificateContext(context);
    return result;
}

std::uint32_t CCertificate::Unregister()
{
    if (m_absent)
        return 0;
    return WithStoreEntry(L"My", m_der, m_derLength, [](PCCERT_CONTEXT found) -> std::uint32_t {
        // The delete releases the entry whether or not it succeeds.
        return CertDeleteCertificateFromStore(found) ? 0 : LastError();
    });
}

std::wstring NameText(PCCERT_CONTEXT context, DWORD flags)
{
    wchar_t text[1000] = {};
    CertGetNameStringW(context, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, text, 1000);
    return text;
}

bool CCertificate::View(HWND parent)
{
    ViewCertificateContext(parent, m_context);
    return true;
}

void ViewCertificateContext(HWND parent, PCCERT_CONTEXT context)
{
    CRYPTUI_VIEWCERTIFICATE_STRUCTW view{};
    view.dwSize = sizeof(view);
    view.hwndParent = parent;
    view.dwFlags = CRYPTUI_DISABLE_ADDTOSTORE;
    view.pCertContext = context;
    BOOL changed = FALSE;
    // The 32-bit mingw build has no import library of cryptui: found at run time.
    using ViewCall = BOOL(WINAPI*)(PCCRYPTUI_VIEWCERTIFICATE_STRUCTW, BOOL*);
    HMODULE cryptui = LoadLibraryW(L"cryptui.dll");
    auto viewCall = cryptui ? reinterpret_cast<ViewCall>(
                                  reinterpret_cast<void*>(GetProcAddress(cryptui, "CryptUIDlgViewCertificateW")))
                            : nullptr;
    if (context && viewCall)
        viewCall(&view, &changed);
    if (cryptui)
        FreeLibrary(cryptui);
}

bool CCertificate::Delete()
{
    return DeleteOnKey(m_container->GetDevice()->Record(), [this] { return RemoveFromKey(); });
}

WNR_STATUS CCertificate::RemoveFromKey()
{
    return wnrTokenDeleteContainerCert(m_container->GetDevice()->Record(), &m_container->Record(), m_keySpec);
}

std::uint32_t IsCertificateInRootStore(const std::uint8_t* der, std::uint32_t length)
{
    return WithStoreEntry(L"Root", der, length, [](PCCERT_CONTEXT found) -> std::uint32_t {
        CertFreeCertificateContext(found);
        return 0;
    });
}
