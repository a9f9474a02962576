// The certificate picker of the store import: the certificates of a store in a list
// (issued to, issued by, expiration), one to choose and any to view.
#pragma once

#include "client/resource.h"
#include "client/ui/ok_cancel_dialog.h"

#include <windows.h>
#include <wincrypt.h>

#include <vector>

class CSelectCertificateDlg : public COkCancelDialog<CSelectCertificateDlg> {
public:
    static constexpr int kColumnWidth = 132;

    CSelectCertificateDlg() : COkCancelDialog(IDD_SELECT_CERTIFICATE) {}
    ~CSelectCertificateDlg() override;
    CSelectCertificateDlg(const CSelectCertificateDlg&) = delete;
    CSelectCertificateDlg& operator=(const CSelectCertificateDlg&) = delete;

    void SetStore(HCERTSTORE store) { m_store = store; }

    // The chosen certificate after IDOK, or none; the dialog keeps owning it.
    PCCERT_CONTEXT GetCertificate() const { return m_chosen; }
    // Hands the chosen certificate to the caller, who frees it.
    PCCERT_CONTEXT TakeCertificate();

private:
    LRESULT OnInitDialog() override;
    void OnOk() override;
    // The view button and a double click on a row.
    bool OnOtherMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
    void ViewSelected();
    // The selected row, or -1.
    int SelectedRow() const;

    HCERTSTORE m_store = nullptr;
    std::vector<PCCERT_CONTEXT> m_rows;
    PCCERT_CONTEXT m_chosen = nullptr;
};

// The certificate's end of validity as a short date in the user's default locale.
std::wstring ShortDateText(const FILETIME& time);
