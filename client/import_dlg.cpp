// The certificate import. The private key leaves CryptoAPI as a PRIVATEKEYBLOB, which is
// checked and converted (key_blob.h) and wiped as soon as the key records are built; the
// records and the password are wiped as soon as they have served. PKCS#12 keys are
// imported without persisting, so no copy of them stays on the computer.
#include "client/import_dlg.h"

#include "client/device.h"
#include "client/device_lock.h"
#include "client/dialog_text.h"
#include "client/key_blob.h"
#include "client/main_dialog.h"
#include "client/pin_dialogs.h"
#include "client/msg_table.h"
#include "client/select_certificate_dlg.h"
#include "client/select_container_dlg.h"
#include "client/tasks.h"
#include "client/wait_modify_pin_dlg.h"
#include "platform/secure_wipe.h"

#include <commdlg.h>
#include <ole2.h>

#include <cstring>
#include <string>
#include <vector>

#ifndef PKCS12_NO_PERSIST_KEY
#define PKCS12_NO_PERSIST_KEY 0x00008000
#endif

namespace {

constexpr int kFilterRow = 4;
constexpr int kNoFileRow = 5;
constexpr int kOpenFailRow = 6;
constexpr int kSizeFailRow = 7;
constexpr int kReadFailRow = 8;
constexpr int kEmptyPasswordRow = 9;
constexpr int kCertificateOnlyRow = 10;
constexpr int kNotExportableRow = 11;
constexpr int kWrongPasswordRow = 13;
constexpr int kBadFormatRow = 14;
constexpr int kImportFailPrefixRow = 15;
constexpr int kEnumerateFailRow = 16;
constexpr int kNoCertificateRow = 17;
constexpr int kAcquireFailRow = 18;
constexpr int kNotSupportedRow = 21;
constexpr int kUserPinRow = 25;
constexpr int kWriteFailRow = 26;
constexpr int kUnknownErrorRow = 49;
constexpr int kOkRow = 107;
constexpr int kCancelRow = 108;
constexpr int kTitleRow = 112;
constexpr int kFromFileRow = 113;
constexpr int kFromStoreRow = 114;
constexpr int kFileRow = 115;
constexpr int kPasswordRow = 116;
constexpr int kBrowseRow = 118;
constexpr int kTipRow = 129;

constexpr DWORD kWrongPassword = 86;  // ERROR_INVALID_PASSWORD
constexpr std::size_t kModulus1024 = 128;

// Bytes that hold a secret (a key blob), wiped when they go.
class CSecretBytes {
public:
    CSecretBytes() = default;
    ~CSecretBytes() { Wipe(); }
    CSecretBytes(const CSecretBytes&) = delete;
    CSecretBytes& operator=(const CSecretBytes&) = delete;
    void Resize(std::size_t size)
    {
        // The old bytes are wiped first, because a growing vector would free its old block with
        // the secret still in it. Nothing is carried over: the new bytes are all 0.
        Wipe();
        m_bytes.assign(size, 0);
    }
    void Wipe()
    {
        // clear() only sets the length to 0 and leaves the memory as it was, so the wipe has to
        // come before it.
        if (!m_bytes.empty())
            platform::SecureWipe(m_bytes.data(), m_bytes.size());
        m_bytes.clear();
    }
    std::uint8_t* data() { return m_bytes.data(); }
    std::size_t size() const { return m_bytes.size(); }

private:
    std::vector<std::uint8_t> m_bytes;
};

// The two key records, wiped when they go.
struct KeyRecords {
    WNR_RSA_PUBLIC_KEY publicKey;
    WNR_RSA_PRIVATE_KEY privateKey;
    // The records have no initialisers, so they are wiped before use as well as after; the
    // destructor covers every way out of WriteKeyBlob.
    KeyRecords() { WipeKeyRecords(publicKey, privateKey); }
    ~KeyRecords() { WipeKeyRecords(publicKey, privateKey); }
    KeyRecords(const KeyRecords&) = delete;
    KeyRecords& operator=(const KeyRecords&) = delete;
};

// A certificate's private key as acquired; released when it goes if the acquisition said so.
struct AcquiredKey {
    HCRYPTPROV provider = 0;
    DWORD keySpec = 0;
    // With FALSE the handle belongs to the certificate, and releasing it here would take it from
    // under its owner.
    BOOL release = FALSE;
    ~AcquiredKey()
    {
        if (release && provider)
            CryptReleaseContext(provider, 0);
    }
};

// A PKCS#12 key imported without persisting has no key-provider property: it is reached
// through the certificate's key context.
bool AcquirePkcs12Key(PCCERT_CONTEXT certificate, AcquiredKey& key)
{
    if (!CryptAcquireCertificatePrivateKey(certificate, 0, nullptr, &key.provider, &key.keySpec, &key.release)) {
        CERT_KEY_CONTEXT context{};
        DWORD size = sizeof(context);
        if (!CertGetCertificateContextProperty(certificate, CERT_KEY_CONTEXT_PROP_ID, &context, &size) ||
            !context.hCryptProv)
            return false;
        // This handle is the certificate's own, so release stays FALSE and the handle lasts only
        // as long as the certificate.
        key.provider = context.hCryptProv;
        key.keySpec = context.dwKeySpec;
        key.release = FALSE;
    }
    if (key.keySpec != AT_KEYEXCHANGE && key.keySpec != AT_SIGNATURE)
        key.keySpec = AT_KEYEXCHANGE;
    return true;
}

// Exports the user key of keySpec as a PRIVATEKEYBLOB; error holds the failure, and
// gotUserKey whether it came after the user key was had.
bool ExportPrivateKey(HCRYPTPROV provider, DWORD keySpec, CSecretBytes& blob, DWORD& error, bool& gotUserKey)
{
    HCRYPTKEY key = 0;
    gotUserKey = CryptGetUserKey(provider, keySpec, &key) != FALSE;
    if (!gotUserKey) {
        error = GetLastError();
        return false;
    }
    DWORD size = 0;
    // The first call, without a buffer, only asks for the size; the second fills the blob and must
    // report the same size, or the export counts as failed.
    bool exported = CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, nullptr, &size) != FALSE;
    if (exported) {
        blob.Resize(size);
        exported = CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, blob.data(), &size) != FALSE && size == blob.size();
    }
    // Read before CryptDestroyKey, which could replace the last error.
    error = exported ? 0 : GetLastError();
    CryptDestroyKey(key);
    if (!exported)
        blob.Wipe();
    return exported;
}

// The big-endian modulus of the certificate's RSA public key when it has 1024 bits.
bool Modulus1024(PCCERT_CONTEXT certificate, std::uint8_t* modulus)
{
    const CRYPT_BIT_BLOB& bits = certificate->pCertInfo->SubjectPublicKeyInfo.PublicKey;
    BYTE* decoded = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, bits.pbData, bits.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded, &size))
        return false;
    // PUBLICKEYBLOB: 8-byte header, RSAPUBKEY (magic "RSA1", bit length, exponent), modulus.
    DWORD bitLength = 0;
    // The size is tested before the copy: 20 + 128 is 148 bytes at least. The bit length lies at
    // 12, after the 8-byte header and the 4-byte magic; the modulus starts at 20, after the 4-byte
    // exponent.
    const bool ok = size >= 20 + kModulus1024 && (std::memcpy(&bitLength, decoded + 12, 4), bitLength == 1024);
    // The blob holds the modulus with its low byte first, hence the reversal.
    if (ok)
        ReverseBytes(modulus, decoded + 20, kModulus1024);
    LocalFree(decoded);
    return ok;
}

// The key containers that a PKCS#12 import left in CryptoAPI despite being asked not to
// persist (seen with Wine 8), as named by the certificates' key-provider properties.
std::vector<CRYPT_KEY_PROV_INFO> LeftContainers(HCERTSTORE store, std::vector<std::vector<BYTE>>& buffers)
{
    std::vector<CRYPT_KEY_PROV_INFO> left;
    PCCERT_CONTEXT certificate = nullptr;
    // Each call frees the certificate passed in, so a walk to the null end leaves none to free.
    while ((certificate = CertEnumCertificatesInStore(store, certificate)) != nullptr) {
        DWORD size = 0;
        if (!CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) || size == 0)
            continue;
        // Each copied info points to names inside its buffer, so the caller must keep buffers as
        // long as the result. Growth of the outer vector moves the inner ones without moving their
        // data.
        buffers.emplace_back(size);
        if (CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, buffers.back().data(), &size))
            left.push_back(*reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffers.back().data()));
    }
    return left;
}

// With CRYPT_DELETEKEYSET the call deletes the container and yields no handle to release. A
// failure is passed over and the next container is tried. The machine flag is handed on because a
// machine key set is not found without it.
void DeleteContainers(const std::vector<CRYPT_KEY_PROV_INFO>& containers)
{
    for (const CRYPT_KEY_PROV_INFO& info : containers) {
        HCRYPTPROV gone = 0;
        CryptAcquireContextW(&gone, info.pwszContainerName, info.pwszProvName, info.dwProvType,
                             CRYPT_DELETEKEYSET | (info.dwFlags & CRYPT_MACHINE_KEYSET));
    }
}

}  // namespace

void CImportDlg::OnOk()
{
    m_mode == 0 ? ImportFile() : ImportFromStore();
}

bool CImportDlg::OnOtherMessage(UINT message, WPARAM wParam, LPARAM, LRESULT&)
{
    if (message != WM_COMMAND)
        return false;
    switch (LOWORD(wParam)) {
    case IDC_FROM_FILE: SetMode(0); return true;
    case IDC_FROM_STORE: SetMode(1); return true;
    case IDC_BROWSE: OnBrowse(); return true;
    default: return false;
    }
}

LRESULT CImportDlg::OnInitDialog()
{
    SetWindowTextW(m_hWnd, GetMsgText(kTitleRow));
    SetDlgItemTextW(m_hWnd, IDC_FROM_FILE, GetMsgText(kFromFileRow));
    SetDlgItemTextW(m_hWnd, IDC_FROM_STORE, GetMsgText(kFromStoreRow));
    SetDlgItemTextW(m_hWnd, IDC_FILE_LABEL, GetMsgText(kFileRow));
    SetDlgItemTextW(m_hWnd, IDC_PASSWORD_LABEL, GetMsgText(kPasswordRow));
    SetDlgItemTextW(m_hWnd, IDC_BROWSE, GetMsgText(kBrowseRow));
    SetDlgItemTextW(m_hWnd, IDOK, GetMsgText(kOkRow));
    SetDlgItemTextW(m_hWnd, IDCANCEL, GetMsgText(kCancelRow));
    SendDlgItemMessageW(m_hWnd, IDC_PASSWORD, EM_SETPASSWORDCHAR, L'*', 0);
    CheckRadioButton(m_hWnd, IDC_FROM_FILE, IDC_FROM_STORE, IDC_FROM_FILE);
    SetMode(0);
    SubclassButtons();
    CenterWindow(m_hWnd);
    EnumChildWindows(m_hWnd, SpreadFont, reinterpret_cast<LPARAM>(MainDialog().GetDialogFont()));
    return TRUE;
}

void CImportDlg::SetMode(int mode)
{
    m_mode = mode;
    for (int id : {IDC_FILE_LABEL, IDC_PASSWORD_LABEL, IDC_PASSWORD, IDC_FILE_PATH, IDC_BROWSE})
        EnableWindow(GetDlgItem(m_hWnd, id), mode == 0);
}

void CImportDlg::OnBrowse()
{
    OleInitialize(nullptr);
    wchar_t path[MAX_PATH] = {};
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof(dialog);
    dialog.hwndOwner = m_hWnd;
    dialog.lpstrFilter = GetMsgText(kFilterRow);
    dialog.lpstrFile = path;
    dialog.nMaxFile = MAX_PATH;
    dialog.lpstrDefExt = L"cer";
    dialog.Flags = OFN_FILEMUSTEXIST | OFN_HIDEREADONLY;
    if (!GetOpenFileNameW(&dialog))
        return;
    SetDlgItemTextW(m_hWnd, IDC_FILE_PATH, path);
    // ImportFile opens this path and does not read the control again; a cancelled dialog leaves
    // the earlier choice in place.
    m_filePath = path;
}

int CImportDlg::Box(int row, UINT type)
{
    return MessageBoxW(m_hWnd, GetMsgText(row), GetAppTitle(), type);
}

// Runs write under the user PIN and sorts the result for ImportFile's loop: kStop ends the whole
// import, kFailed lets the next certificate have its turn, kWritten counts. When the chosen
// container was empty before, each failure deletes it again; one that already held something is
// left in place.
CImportDlg::Outcome CImportDlg::WriteUnderPin(const std::function<WNR_STATUS()>& write)
{
    const std::uint8_t type = m_device->Record()->type;
    PinnedWriteResult result;
    // For these types the PIN is not typed here: a task does the PIN and the write while a wait
    // dialog shows. The task is declared first, so it outlives the dialog that points to it.
    if (type == 34 || type == 33 || type == 1) {
        CInputPinTask task(m_device, write);
        CWaitModifyPinDlg wait(&task);
        wait.SetCaption(GetMsgText(kTipRow));
        wait.DoModal(m_hWnd);
        result = task.GetResult();
    } else {
        CPinText pin;
        if (!AskTypedUserPin(m_hWnd, m_device, GetMsgText(kUserPinRow), pin)) {
            if (m_wasEmpty)
                m_device->DeleteCurrentContainer();
            return Outcome::kStop;
        }
        result = m_device->WriteUnderUserPin(pin.c_str(), static_cast<std::uint32_t>(pin.length()), write);
    }
    // Judged before the write status, which says something only when the PIN was accepted.
    if (result.pinStatus != 0) {
        if (m_wasEmpty)
            m_device->DeleteCurrentContainer();
        MainDialog().ReportTokenError(result.triesLeft, result.pinStatus);
        return Outcome::kStop;
    }
    if (result.writeStatus == 0)
        return Outcome::kWritten;
    // The write may have got part of the way, so a container that was empty is deleted rather than
    // left half filled.
    if (m_wasEmpty)
        m_device->DeleteCurrentContainer();
    Box(kWriteFailRow, MB_ICONERROR);
    return Outcome::kFailed;
}

CImportDlg::Outcome CImportDlg::WriteKeyBlob(std::uint8_t* blob, std::size_t size, PCCERT_CONTEXT certificate)
{
    KeyRecords records;
    const std::uint32_t bits = CheckPrivateKeyBlob(blob, size);
    const bool built = BuildKeyRecords(blob, size, m_device->Record()->type, records.publicKey, records.privateKey);
    // Wiped before the test, so a refused key goes too, and before the container and PIN dialogs,
    // which may stay open for long.
    platform::SecureWipe(blob, size);
    if (!built) {
        Box(kNotSupportedRow, MB_ICONINFORMATION);
        return Outcome::kFailed;
    }
    return WritePairAndCertificate(records.publicKey, records.privateKey, bits, certificate);
}

CImportDlg::Outcome CImportDlg::WritePairAndCertificate(const WNR_RSA_PUBLIC_KEY& publicKey,
                                                        const WNR_RSA_PRIVATE_KEY& privateKey, std::uint32_t bits,
                                                        PCCERT_CONTEXT certificate)
{
    // The container comes before the PIN: the picker says whether it was empty, and WriteUnderPin
    // needs that to undo a failure.
    CSelectContainer picker(m_device);
    if (picker.DoModal(m_hWnd) != IDOK)
        return Outcome::kStop;
    const std::uint32_t pair = picker.GetKeyPair();
    m_wasEmpty = picker.WasEmpty();
    // The captures are references to this call's arguments and locals, so write must not be run
    // after WriteUnderPin has returned.
    return WriteUnderPin([&] {
        m_device->SetCurrentKeySize(pair, bits);
        return m_device->WritePairAndCertificate(publicKey, privateKey, certificate->pbCertEncoded,
                                                 certificate->cbCertEncoded, pair);
    });
}

void CImportDlg::ImportFile()
{
    // Holds the typed password; the wiper clears all 256 characters on every return below.
    wchar_t password[256] = {};
    GetDlgItemTextW(m_hWnd, IDC_PASSWORD, password, 256);
    struct Wiper {
        wchar_t* text;
        ~Wiper() { platform::SecureWipe(text, 256 * sizeof(wchar_t)); }
    } wiper{password};

    if (m_filePath.empty()) {
        Box(kNoFileRow, MB_ICONERROR);
        return;
    }
    HANDLE file = CreateFileW(m_filePath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        Box(kOpenFailRow, MB_ICONERROR);
        return;
    }
    LARGE_INTEGER size{};
    // A PKCS#12 file that CryptoAPI would take fits in a DWORD many times over.
    if (!GetFileSizeEx(file, &size) || size.QuadPart > 0x7FFFFFFF) {
        CloseHandle(file);
        Box(kSizeFailRow, MB_ICONERROR);
        return;
    }
    CSecretBytes data;
    data.Resize(static_cast<std::size_t>(size.QuadPart));
    DWORD read = 0;
    // ReadFile may deliver less than asked, so a short read counts as a failure. An empty file
    // needs no read and goes on to the import call.
    const bool whole = data.size() == 0 ||
                       (ReadFile(file, data.data(), static_cast<DWORD>(data.size()), &read, nullptr) && read == data.size());
    CloseHandle(file);
    if (!whole) {
        Box(kReadFailRow, MB_ICONERROR);
        return;
    }

    CRYPT_DATA_BLOB blob{static_cast<DWORD>(data.size()), data.data()};
    // Without CRYPT_EXPORTABLE the later export as a PRIVATEKEYBLOB would be refused.
    const DWORD flags = CRYPT_EXPORTABLE | PKCS12_NO_PERSIST_KEY;
    HCERTSTORE store = nullptr;
    if (password[0] == 0) {
        if (Box(kEmptyPasswordRow, MB_ICONINFORMATION | MB_YESNO) != IDYES)
            return;
        // PKCS#12 tells an empty password from none at all, so both forms are tried before the
        // import counts as failed.
        store = PFXImportCertStore(&blob, L"", flags);
        if (!store)
            store = PFXImportCertStore(&blob, nullptr, flags);
    } else {
        store = PFXImportCertStore(&blob, password, flags);
    }
    if (!store) {
        const DWORD error = GetLastError();
        if (error == kWrongPassword) {
            Box(kWrongPasswordRow, MB_ICONERROR);
        } else if (error == static_cast<DWORD>(CRYPT_E_BAD_ENCODE)) {
            Box(kBadFormatRow, MB_ICONERROR);
        } else {
            // FormatMessageW allocates the text and stores its address here; when it finds none
            // the pointer stays null and row 49 stands in.
            wchar_t* system = nullptr;
            FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, error, 0, reinterpret_cast<wchar_t*>(&system), 0, nullptr);
            const std::wstring text = std::wstring(GetMsgText(kImportFailPrefixRow)) +
                                      (system ? system : GetMsgText(kUnknownErrorRow));
            if (system)
                LocalFree(system);
            MessageBoxW(m_hWnd, text.c_str(), GetAppTitle(), MB_ICONERROR);
        }
        return;
    }
    data.Wipe();

    int counted = 0;
    int imported = 0;
    bool stopped = false;
    DWORD enumerationEnd = 0;
    PCCERT_CONTEXT certificate = nullptr;
    // One round for each certificate: get its key, export it, write it to the device. Of three
    // certificates, one without a key is skipped, one written and one failed: counted is 2 and
    // imported 1, and the dialog closes with IDOK.
    while ((certificate = CertEnumCertificatesInStore(store, certificate)) != nullptr) {
        // Goes at the end of each round, so the provider is released before the next enumeration
        // call frees the certificate.
        AcquiredKey key;
        if (!AcquirePkcs12Key(certificate, key))
            continue;
        ++counted;
        CSecretBytes keyBlob;
        DWORD error = 0;
        bool gotUserKey = false;
        if (!ExportPrivateKey(key.provider, key.keySpec, keyBlob, error, gotUserKey))
            continue;
        const Outcome outcome = WriteKeyBlob(keyBlob.data(), keyBlob.size(), certificate);
        imported += outcome == Outcome::kWritten;
        if (outcome == Outcome::kStop) {
            stopped = true;
            // Only a walk to the end frees the last certificate; after a break it is still held.
            CertFreeCertificateContext(certificate);
            break;
        }
    }
    // The reason the walk ended must be read before another call replaces it; CRYPT_E_NOT_FOUND
    // means that the store had no more certificates.
    if (!stopped)
        enumerationEnd = GetLastError();
    std::vector<std::vector<BYTE>> buffers;
    // The names are read while the store is open, and the containers are deleted once it is
    // closed. This runs after a stop as well, so a cancelled import clears up too.
    const std::vector<CRYPT_KEY_PROV_INFO> left = LeftContainers(store, buffers);
    CertCloseStore(store, 0);
    DeleteContainers(left);

    // One written certificate is enough to close. Row 17 or 16 shows only when no key was met; a
    // stop ends without a further message.
    if (imported > 0) {
        EndDialog(IDOK);
    } else if (counted == 0 && !stopped) {
        Box(enumerationEnd == static_cast<DWORD>(CRYPT_E_NOT_FOUND) ? kNoCertificateRow : kEnumerateFailRow,
            MB_ICONINFORMATION);
    }
}

void CImportDlg::ImportFromStore()
{
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    if (!store)
        return;
    PCCERT_CONTEXT certificate = nullptr;
    {
        // The block ends the picker before the import opens dialogs of its own. What
        // TakeCertificate hands over is freed below.
        CSelectCertificateDlg picker;
        picker.SetStore(store);
        if (picker.DoModal(m_hWnd) == IDOK)
            certificate = picker.TakeCertificate();
    }
    if (!certificate) {
        CertCloseStore(store, 0);
        return;
    }
    const bool done = ImportStoreCertificate(certificate);
    CertFreeCertificateContext(certificate);
    CertCloseStore(store, 0);
    if (done)
        EndDialog(IDOK);
}

bool CImportDlg::ImportStoreCertificate(PCCERT_CONTEXT certificate)
{
    AcquiredKey key;
    if (!CryptAcquireCertificatePrivateKey(certificate, 0, nullptr, &key.provider, &key.keySpec, &key.release)) {
        Box(kAcquireFailRow, MB_ICONINFORMATION);
        return false;
    }
    CSecretBytes keyBlob;
    DWORD error = 0;
    bool gotUserKey = false;
    if (!ExportPrivateKey(key.provider, key.keySpec, keyBlob, error, gotUserKey)) {
        // The container was opened but has no key of this kind, so the certificate can still be
        // written by itself if the user agrees.
        if (!gotUserKey && error == static_cast<DWORD>(NTE_NO_KEY)) {
            if (Box(kCertificateOnlyRow, MB_ICONINFORMATION | MB_YESNO) != IDYES)
                return false;
            return ImportCertificateAlone(certificate);
        }
        // Without its user key: row 18. An export refused as not exportable: row 11; any
        // other export failure stops without a message.
        if (!gotUserKey)
            Box(kAcquireFailRow, MB_ICONINFORMATION);
        else if (error == static_cast<DWORD>(NTE_BAD_KEY_STATE))
            Box(kNotExportableRow, MB_ICONINFORMATION);
        return false;
    }
    return WriteKeyBlob(keyBlob.data(), keyBlob.size(), certificate) == Outcome::kWritten;
}

// Looks for the key pair that fits the certificate, and asks for a container only when none
// matches or the key is not 1024 bits long.
bool CImportDlg::ImportCertificateAlone(PCCERT_CONTEXT certificate)
{
    std::uint8_t modulus[kModulus1024] = {};
    std::uint32_t pair = 0;
    if (Modulus1024(certificate, modulus) && m_device->FindContainerByPublicKey(modulus, kModulus1024)) {
        pair = m_device->GetCurrentKeyPair();
    } else {
        CSelectContainer picker(m_device);
        if (picker.DoModal(m_hWnd) != IDOK)
            return false;
        pair = picker.GetKeyPair();
    }
    // No container is deleted when this fails, unlike a failed pair write: it may hold the key
    // pair the certificate belongs to.
    if (!m_device->WriteCert(certificate->pbCertEncoded, certificate->cbCertEncoded, pair)) {
        Box(kWriteFailRow, MB_ICONERROR);
        return false;
    }
    return true;
}
