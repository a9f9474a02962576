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
#include <functional>
#include <string>

class CWenraDevice;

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
    // Container, then PIN, key-size code, key pair and certificate.
    Outcome WritePairAndCertificate(const WNR_RSA_PUBLIC_KEY& publicKey, const WNR_RSA_PRIVATE_KEY& privateKey,
                                    std::uint32_t bits, PCCERT_CONTEXT certificate);
    bool ImportStoreCertificate(PCCERT_CONTEXT certificate);
    // The certificate alone, into the container whose pair has its public key.
    bool ImportCertificateAlone(PCCERT_CONTEXT certificate);
    // The PIN for the chosen container and the write that needs it, made in the held
    // sequence that verifies the PIN (the typed PIN is given to the key again there). A
    // container that was empty is deleted when the PIN is not had or the write fails.
    Outcome WriteUnderPin(const std::function<WNR_STATUS()>& write);
    int Box(int row, UINT type);

    CWenraDevice* m_device;
    std::wstring m_filePath;
    int m_mode = 0;
    bool m_wasEmpty = false;
};
