// The certificate import against the virtual key, driven through its window messages:
// PKCS#12 files made by openssl (a key with its certificate and a CA certificate, a
// certificate without a key, a wrong password), the PIN refused after a new container.
#include "client/device.h"
#include "client/dialog_text.h"
#include "client/import_dlg.h"
#include "client/msg_table.h"
#include "client/pin_dialogs.h"
#include "client/resource.h"
#include "client/tasks.h"
#include "client_process.h"
#include "client_vkey_fixture.h"
#include "modal_driver.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using clienttest::AnswerBox;
using clienttest::Click;
using clienttest::CModalDriver;
using clienttest::WaitForDialog;

bool g_pinAccepted = true;
int g_pinAsked = 0;
// What another program does with the key once the PIN is verified, before the import writes.
std::function<void()> g_afterPin;

// The typed PIN as the user would give it: the key's PIN verified, or the dialog cancelled.
bool TypedPin(HWND, CWenraDevice* device, const wchar_t*, CPinText& pin)
{
    ++g_pinAsked;
    const bool verified = g_pinAccepted && device->VerifyUserPin(L"50936042", 8);
    if (verified)
        pin.Assign(L"50936042", 8);
    if (g_afterPin)
        g_afterPin();
    return verified;
}

class Import : public clienttest::CVkeyClientTest {
protected:
    void SetUp() override
    {
        CVkeyClientTest::SetUp();
        SetTypedPinEntry(TypedPin);
        g_pinAccepted = true;
        g_pinAsked = 0;
        m_serial = Insert();
        ASSERT_TRUE(m_list.EnumDevices());
        m_device = Find(m_serial);
        ASSERT_NE(nullptr, m_device);
    }
    void TearDown() override
    {
        g_afterPin = nullptr;
        SetTypedPinEntry(nullptr);
        CVkeyClientTest::TearDown();
    }

    std::vector<WNR_CONTAINER_INFO> Containers()
    {
        WNR_CONTAINER_INFO records[4]{};
        std::uint32_t count = 4;
        EXPECT_EQ(0, m_device->ListContainerNames(records, count));
        return {records, records + count};
    }

    // Runs the import of the file with the password; drive answers what follows OK.
    INT_PTR RunFileImport(const wchar_t* file, const wchar_t* password, const std::function<void()>& drive)
    {
        CImportDlg dialog(m_device);
        if (file)
            dialog.SetFilePath(clienttest::HereFile(file));
        INT_PTR ended = 0;
        {
            CModalDriver driver(GetMsgText(112), [&](HWND d) {
                SetDlgItemTextW(d, IDC_PASSWORD, password);
                Click(d, IDOK);
                drive();
                if (IsWindow(d))
                    Click(d, IDCANCEL);
            });
            ended = dialog.DoModal(nullptr);
        }
        return ended;
    }

    // Answers the container dialog, then the box that follows before the import ends
    // (its text), if any.
    static std::wstring AnswerWhatFollows()
    {
        if (HWND picker = WaitForDialog(GetMsgText(90)))
            Click(picker, IDOK);
        for (HWND import = WaitForDialog(GetMsgText(112)); IsWindow(import); Sleep(20))
            if (FindWindowW(L"#32770", GetAppTitle()) != nullptr)
                return AnswerBox(GetAppTitle(), IDOK);
        return L"";
    }

    std::string m_serial;
    CWenraDevice* m_device = nullptr;
};

TEST_F(Import, AKeyWithItsCertificateGoesIntoANewContainerAndTheCaIsPassedOver)
{
    const INT_PTR ended = RunFileImport(L"import_with_ca.p12", L"secret", [] {
        // The first certificate with a key asks for a container; the CA has no key.
        if (HWND picker = WaitForDialog(GetMsgText(90)))
            Click(picker, IDOK);
    });
    EXPECT_EQ(IDOK, ended);
    EXPECT_EQ(1, g_pinAsked);
    const auto containers = Containers();
    ASSERT_EQ(1u, containers.size());
    EXPECT_EQ(0x11, containers[0].flags) << "exchange pair and its certificate";
    EXPECT_EQ(36u, std::strlen(containers[0].name)) << "a GUID name";

    // The key signs, and the certificate written carries the public key of the pair.
    WNR_DEVICE_INFO key = Open(m_serial);
    WNR_CONTAINER_INFO container = containers[0];
    WNR_RSA_PUBLIC_KEY publicKey{};
    ASSERT_EQ(WNR_OK, wnrTokenReadRsaPubKey(&key, &container, &publicKey, 1));
    std::uint8_t der[4096];
    std::uint32_t derLength = sizeof(der);
    ASSERT_EQ(WNR_OK, wnrTokenReadCert(&key, &container, der, &derLength, 1));
    PCCERT_CONTEXT certificate = CertCreateCertificateContext(X509_ASN_ENCODING, der, derLength);
    ASSERT_NE(nullptr, certificate);
    HCRYPTPROV provider = 0;
    ASSERT_TRUE(CryptAcquireContextW(&provider, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    HCRYPTKEY certificateKey = 0;
    ASSERT_TRUE(CryptImportPublicKeyInfo(provider, X509_ASN_ENCODING, &certificate->pCertInfo->SubjectPublicKeyInfo,
                                         &certificateKey));
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(provider, CALG_SHA1, 0, 0, &hash));
    const BYTE message[] = "imported pair";
    ASSERT_TRUE(CryptHashData(hash, message, sizeof(message), 0));
    BYTE digestInfo[35] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
    DWORD digestLength = 20;
    ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, digestInfo + 15, &digestLength, 0));
    std::uint8_t signature[256];
    std::uint32_t signatureLength = 128;
    ASSERT_EQ(WNR_OK, wnrTokenRsaPriEncrypt(&key, &container, digestInfo, sizeof(digestInfo), signature,
                                            &signatureLength, 1, 0));
    std::vector<BYTE> littleEndian(signature, signature + signatureLength);
    std::reverse(littleEndian.begin(), littleEndian.end());
    EXPECT_TRUE(CryptVerifySignatureW(hash, littleEndian.data(), signatureLength, certificateKey, nullptr, 0))
        << std::hex << GetLastError();
    CryptDestroyHash(hash);
    CryptDestroyKey(certificateKey);
    CryptReleaseContext(provider, 0);
    CertFreeCertificateContext(certificate);
    wnrTokenDisconnect(&key);
}

// Another program selects the key's MF, or gives the key a wrong PIN, which ends the
// verification the PIN dialog made, between the PIN and the writes: the writes choose
// their files in the PKI directory and give the key the typed PIN again in their own
// sequence. No log holds the PIN.
TEST_F(Import, AnotherProgramsSelectionOrWrongPinBeforeTheWritesChangesNothing)
{
    struct Case {
        const char* name;
        std::function<void(WNR_DEVICE_INFO&)> doing;
    };
    const Case cases[] = {
        {"the MF selected", [](WNR_DEVICE_INFO& other) { EXPECT_EQ(WNR_OK, wnrTokenSelectMF(&other)); }},
        {"a wrong PIN",
         [](WNR_DEVICE_INFO& other) {
             const std::uint8_t wrong[] = "00000000";
             std::uint8_t tries = 0;
             EXPECT_NE(WNR_OK, wnrTokenVerifyUserPin(&other, wrong, 8, &tries));
         }},
    };
    clienttest::CRunLogs logs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& container : Containers()) {
            WNR_DEVICE_INFO key = Open(m_serial);
            WNR_CONTAINER_INFO gone = container;
            EXPECT_EQ(WNR_OK, wnrTokenDeleteContainer(&key, &gone));
            wnrTokenDisconnect(&key);
        }
        g_afterPin = [&] {
            WNR_DEVICE_INFO other = Open(m_serial, false);
            c.doing(other);
            wnrTokenDisconnect(&other);
        };
        std::wstring failure;
        const INT_PTR ended = RunFileImport(L"import_with_ca.p12", L"secret", [&] { failure = AnswerWhatFollows(); });
        EXPECT_EQ(L"", failure);
        EXPECT_EQ(IDOK, ended);
        const auto containers = Containers();
        ASSERT_EQ(1u, containers.size());
        EXPECT_EQ(0x11, containers[0].flags) << "exchange pair and its certificate";
    }
    const std::string text = logs.Text();
    EXPECT_NE(std::string::npos, text.find("start")) << "the log was on";
    for (const char* pin : {"50936042", "3530393336303432", "35 30 39 33 36 30 34 32"})
        EXPECT_EQ(std::string::npos, text.find(pin)) << pin;
}

// Another program changes the PIN after the PIN dialog: the key refuses the typed PIN in
// the writes' sequence, which says so as a wrong PIN does, writes nothing and deletes the
// new container.
TEST_F(Import, APinChangedBeforeTheWritesIsReportedAndWritesNothing)
{
    g_afterPin = [this] {
        WNR_DEVICE_INFO other = Open(m_serial, false);
        const std::uint8_t oldPin[] = "50936042";
        const std::uint8_t newPin[] = "13572468";
        std::uint8_t tries = 0;
        EXPECT_EQ(WNR_OK, wnrTokenModifyUserPin(&other, oldPin, 8, newPin, 8, &tries));
        wnrTokenDisconnect(&other);
    };
    std::wstring box;
    const INT_PTR ended = RunFileImport(L"import_with_ca.p12", L"secret", [&] { box = AnswerWhatFollows(); });
    EXPECT_EQ(IDCANCEL, ended);
    EXPECT_EQ(0u, box.rfind(GetMsgText(85), 0)) << "the tries left of a wrong PIN";
    EXPECT_TRUE(Containers().empty());
}

// A display key takes the PIN on its keypad, behind the wait dialog, and the writes go in
// the same held sequence: the typed entry is never asked.
TEST_F(Import, OnADisplayKeyTheKeypadPinAndTheWritesAreOneSequence)
{
    std::string serial;
    ASSERT_EQ(0u, m_control.Insert(WNR_DEVICE_TYPE_MASS_DISPLAY, "", "", vkey::protocol::Layout::Formatted, serial));
    m_serials.push_back(serial);
    ASSERT_EQ(WNR_OK, wnrTokenEstablishContext());
    ASSERT_TRUE(m_list.EnumDevices());
    m_device = Find(serial);
    ASSERT_NE(nullptr, m_device);
    // The holder replaces the formatted key's factory PIN on the keypad first.
    ASSERT_EQ(0u, m_control.Keypad(serial, "50936042"));
    ASSERT_EQ(0u, m_control.Keypad(serial, "24681357"));
    CModifyPinTask modify(m_device, 0);
    modify.Run();
    ASSERT_EQ(0u, modify.GetStatus());

    ASSERT_EQ(0u, m_control.Keypad(serial, "24681357"));
    std::wstring failure;
    const INT_PTR ended = RunFileImport(L"import_with_ca.p12", L"secret", [&] { failure = AnswerWhatFollows(); });
    EXPECT_EQ(L"", failure);
    EXPECT_EQ(IDOK, ended);
    EXPECT_EQ(0, g_pinAsked);
    const auto containers = Containers();
    ASSERT_EQ(1u, containers.size());
    EXPECT_EQ(0x11, containers[0].flags) << "exchange pair and its certificate";
}

TEST_F(Import, ThePinRefusedAfterANewContainerDeletesIt)
{
    g_pinAccepted = false;
    const INT_PTR ended = RunFileImport(L"import_with_ca.p12", L"secret", [] {
        if (HWND picker = WaitForDialog(GetMsgText(90)))
            Click(picker, IDOK);
    });
    EXPECT_EQ(IDCANCEL, ended);
    EXPECT_EQ(1, g_pinAsked);
    EXPECT_TRUE(Containers().empty());
}

TEST_F(Import, FilesThatGiveNoKeyShowTheirRows)
{
    struct Case {
        const wchar_t* file;
        const wchar_t* password;
        std::vector<int> rows;  // any of them
        bool prefix;            // the box's text begins with the row
    };
    const Case cases[] = {
        {nullptr, L"secret", {5}, false},
        {L"missing.p12", L"secret", {6}, false},
        // Wine's PKCS#12 reader (GnuTLS) refuses a file without a key outright, so there
        // the import fails before any certificate is looked at (row 15).
        {L"import_no_key.p12", L"secret", {16, 17, 15}, true},
        {L"import_with_ca.p12", L"wrong", {13, 15}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file ? c.file : L"(none)");
        std::wstring box;
        EXPECT_EQ(IDCANCEL, RunFileImport(c.file, c.password, [&] { box = AnswerBox(GetAppTitle(), IDOK); }));
        bool matched = false;
        for (int row : c.rows)
            matched = matched || (c.prefix ? box.rfind(GetMsgText(row), 0) == 0 : box == GetMsgText(row));
        EXPECT_TRUE(matched) << std::string(box.begin(), box.end());
    }
    EXPECT_TRUE(Containers().empty());
    EXPECT_EQ(0, g_pinAsked);
}

}  // namespace

namespace {

// A self-signed certificate in the user's MY store whose key-provider property names an
// rsaenh container with a key pair of keySpec; the property names propertySpec.
class CStoreEntry {
public:
    CStoreEntry(const wchar_t* container, const wchar_t* subject, bool exportable, DWORD keySpec, DWORD propertySpec)
        : m_container(container)
    {
        HCRYPTPROV provider = 0;
        CryptAcquireContextW(&provider, container, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
        if (!CryptAcquireContextW(&provider, container, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_NEWKEYSET))
            return;
        HCRYPTKEY key = 0;
        if (CryptGenKey(provider, keySpec, (1024u << 16) | (exportable ? CRYPT_EXPORTABLE : 0), &key))
            CryptDestroyKey(key);
        BYTE name[256];
        DWORD nameLength = sizeof(name);
        CertStrToNameW(X509_ASN_ENCODING, subject, CERT_X500_NAME_STR, nullptr, name, &nameLength, nullptr);
        CERT_NAME_BLOB nameBlob{nameLength, name};
        CRYPT_KEY_PROV_INFO info{};
        info.pwszContainerName = const_cast<wchar_t*>(container);
        info.pwszProvName = const_cast<wchar_t*>(MS_ENHANCED_PROV_W);
        info.dwProvType = PROV_RSA_FULL;
        info.dwKeySpec = keySpec;
        PCCERT_CONTEXT made = CertCreateSelfSignCertificate(provider, &nameBlob, 0, &info, nullptr, nullptr, nullptr, nullptr);
        CryptReleaseContext(provider, 0);
        if (!made)
            return;
        info.dwKeySpec = propertySpec;
        m_store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
        if (m_store && CertAddCertificateContextToStore(m_store, made, CERT_STORE_ADD_REPLACE_EXISTING, &m_entry))
            CertSetCertificateContextProperty(m_entry, CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
        // Other openings of the store read what is committed.
        if (m_store)
            CertControlStore(m_store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
        CertFreeCertificateContext(made);
    }
    ~CStoreEntry()
    {
        if (m_entry)
            CertDeleteCertificateFromStore(m_entry);
        if (m_store)
            CertCloseStore(m_store, 0);
        HCRYPTPROV gone = 0;
        CryptAcquireContextW(&gone, m_container, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
    }
    CStoreEntry(const CStoreEntry&) = delete;
    CStoreEntry& operator=(const CStoreEntry&) = delete;
    PCCERT_CONTEXT Entry() const { return m_entry; }

private:
    const wchar_t* m_container;
    HCERTSTORE m_store = nullptr;
    PCCERT_CONTEXT m_entry = nullptr;
};

// Selects the row whose "Issued to" is the text, in the picker.
void SelectRow(HWND picker, const wchar_t* issuedTo)
{
    HWND list = GetDlgItem(picker, IDC_CERTIFICATE_LIST);
    const int rows = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    for (int i = 0; i < rows; ++i) {
        wchar_t text[256] = {};
        LVITEMW cell{};
        cell.pszText = text;
        cell.cchTextMax = 256;
        SendMessageW(list, LVM_GETITEMTEXTW, i, reinterpret_cast<LPARAM>(&cell));
        LVITEMW state{};
        state.stateMask = LVIS_SELECTED;
        state.state = std::wstring(text) == issuedTo ? LVIS_SELECTED : 0;
        SendMessageW(list, LVM_SETITEMSTATE, i, reinterpret_cast<LPARAM>(&state));
    }
}

class StoreImport : public Import {
protected:
    // Store mode, the row chosen in the picker; drive answers what follows.
    INT_PTR RunStoreImport(const wchar_t* issuedTo, const std::function<void()>& drive)
    {
        CImportDlg dialog(m_device);
        INT_PTR ended = 0;
        {
            CModalDriver driver(GetMsgText(112), [&](HWND d) {
                Click(d, IDC_FROM_STORE);
                Click(d, IDOK);
                if (HWND picker = WaitForDialog(GetMsgText(181))) {
                    SelectRow(picker, issuedTo);
                    Click(picker, IDOK);
                }
                drive();
                if (IsWindow(d))
                    Click(d, IDCANCEL);
            });
            ended = dialog.DoModal(nullptr);
        }
        return ended;
    }
};

TEST_F(StoreImport, AnExportableKeyWithItsCertificate)
{
    CStoreEntry entry(L"zeuk-import-exportable", L"CN=store exportable", true, AT_KEYEXCHANGE, AT_KEYEXCHANGE);
    ASSERT_NE(nullptr, entry.Entry());
    const INT_PTR ended = RunStoreImport(L"store exportable", [] {
        if (HWND picker = WaitForDialog(GetMsgText(90)))
            Click(picker, IDOK);
    });
    EXPECT_EQ(IDOK, ended);
    const auto containers = Containers();
    ASSERT_EQ(1u, containers.size());
    EXPECT_EQ(0x11, containers[0].flags);
}

TEST_F(StoreImport, ANonExportableKeyIsRefusedAndACertificateAloneGoesWhereTheUserSays)
{
    {
        CStoreEntry entry(L"zeuk-import-locked", L"CN=store locked", false, AT_KEYEXCHANGE, AT_KEYEXCHANGE);
        ASSERT_NE(nullptr, entry.Entry());
        std::wstring box;
        EXPECT_EQ(IDCANCEL, RunStoreImport(L"store locked", [&] { box = AnswerBox(GetAppTitle(), IDOK); }));
        EXPECT_EQ(GetMsgText(11), box);
        EXPECT_TRUE(Containers().empty());
    }
    // The property names the exchange pair, the container holds a signature pair only.
    CStoreEntry entry(L"zeuk-import-alone", L"CN=store alone", true, AT_SIGNATURE, AT_KEYEXCHANGE);
    ASSERT_NE(nullptr, entry.Entry());
    std::wstring box;
    const INT_PTR ended = RunStoreImport(L"store alone", [&] {
        box = AnswerBox(GetAppTitle(), IDYES);
        if (HWND picker = WaitForDialog(GetMsgText(90))) {
            CheckRadioButton(picker, IDC_EXCHANGE_PAIR, IDC_SIGNATURE_PAIR, IDC_SIGNATURE_PAIR);
            Click(picker, IDOK);
        }
    });
    EXPECT_EQ(GetMsgText(10), box);
    EXPECT_EQ(IDOK, ended);
    const auto containers = Containers();
    ASSERT_EQ(1u, containers.size());
    EXPECT_EQ(0x20, containers[0].flags) << "the certificate alone, as the signature pair's";
    EXPECT_EQ(0, g_pinAsked);
}

}  // namespace
