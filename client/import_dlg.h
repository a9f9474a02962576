// The certificate import: every certificate with an exportable RSA key from a PKCS#12
// file, or one certificate (with its key, or alone) from the user's "MY" store, written
// onto the key into a container and key pair that the user picks, after the user PIN.
#pragma once

#include "client/resource.h"
#include "client/ui/ok_cancel_dialog.h"
#include "wnr_token.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstdint>
#include <string>

class CWenraDevice;

// The PIN typed on the computer and verified on the key (keys that do not take it on
// their keypad); true when the user ended it with OK. The PIN entry dialog unless a test
// puts its own entry in its place.
using TypedPinEntry = bool (*)(HWND owner, CWenraDevice* device, const wchar_t* caption);
void SetTypedPinEntry(TypedPinEntry entry);

class CImportDlg : public COkCancelDialog<CImportDlg> {
public:
    explicit CImportDlg(CWenraDevice* device) : COkCancelDialog(IDD_IMPORT), m_device(device) {}

    // For tests: the file to import, as the browse button would choose it.
    void SetFilePath(const std::wstring& path) { m_filePath = path; }

private:
    enum class Outcome { kWritten, kStop, kFailed };

    LRESULT OnInitDialog() override;
    // OK imports from the file or the store, as the mode says.
    void OnOk() override;
    // The mode buttons and the browse button.
    bool OnOtherMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
    void SetMode(int mode);
    void OnBrowse();
    void ImportFile();
    void ImportFromStore();
    // Checks and converts the blob (row 21 when the key cannot take it) and wipes it, then
    // writes the pair and the certificate.
    Outcome WriteKeyBlob(std::uint8_t* blob, std::size_t size, PCCERT_CONTEXT certificate);
    // Container, PIN, key-size code, key pair, certificate.
    Outcome WritePairAndCertificate(const WNR_RSA_PUBLIC_KEY& publicKey, const WNR_RSA_PRIVATE_KEY& privateKey,
                                    std::uint32_t bits, PCCERT_CONTEXT certificate);
    bool ImportStoreCertificate(PCCERT_CONTEXT certificate);
    // The certificate alone, into the container whose pair has its public key.
    bool ImportCertificateAlone(PCCERT_CONTEXT certificate);
    // The PIN for the chosen container; a container that was empty is deleted when the
    // PIN is not had.
    bool AskPin();
    int Box(int row, UINT type);

    CWenraDevice* m_device;
    std::wstring m_filePath;
    int m_mode = 0;
    bool m_wasEmpty = false;
};
