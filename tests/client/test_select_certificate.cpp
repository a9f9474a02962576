// The certificate picker over a memory store, driven through its window messages: rows and
// columns, the viewer on a double click, OK with and without a selection, Cancel.
#include "client/msg_table.h"
#include "client/resource.h"
#include "client/select_certificate_dlg.h"
#include "modal_driver.h"
#include "test_certificates.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

using clienttest::Click;
using clienttest::CModalDriver;

// Both tests hand the picker a memory store that the fixture fills with two certificates. DoModal
// blocks, so a CModalDriver made beforehand carries the lambda that reads the list, sends the
// input and presses the button that ends the dialog. The lambda writes what it saw into captured
// locals, which are checked once the driver's block has closed. The button result and the chosen
// certificate are checked apart, because OK can come back with no certificate.
std::wstring Cell(HWND list, int item, int subItem)
{
    wchar_t text[256] = {};
    LVITEMW cell{};
    cell.iSubItem = subItem;
    cell.pszText = text;
    cell.cchTextMax = 256;
    SendMessageW(list, LVM_GETITEMTEXTW, item, reinterpret_cast<LPARAM>(&cell));
    return text;
}

class SelectCertificate : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        ASSERT_NE(nullptr, m_store);
        for (const auto& der : {std::vector<BYTE>(std::begin(clienttest::kAliceDer), std::end(clienttest::kAliceDer)),
                                std::vector<BYTE>(std::begin(clienttest::kBobDer), std::end(clienttest::kBobDer))})
            ASSERT_TRUE(CertAddEncodedCertificateToStore(m_store, X509_ASN_ENCODING, der.data(),
                                                         static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS, nullptr));
    }
    // With flags 0, contexts still held elsewhere stay valid after the close; the store's memory
    // goes with the last of them.
    void TearDown() override { CertCloseStore(m_store, 0); }
    HCERTSTORE m_store = nullptr;
};

TEST_F(SelectCertificate, RowsColumnsAndTheChosenCertificate)
{
    int rows = 0, selected = -1, width = 0;
    std::wstring to, by, heading, expiration;
    bool viewerShown = false;
    CSelectCertificateDlg dialog;
    dialog.SetStore(m_store);
    {
        CModalDriver driver(GetMsgText(181), [&](HWND d) {
            HWND list = GetDlgItem(d, IDC_CERTIFICATE_LIST);
            rows = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
            // -1 starts the search ahead of row 0; an answer of -1 would mean that no row is
            // selected.
            selected = static_cast<int>(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
            width = static_cast<int>(SendMessageW(list, LVM_GETCOLUMNWIDTH, 2, 0));
            wchar_t text[64] = {};
            LVCOLUMNW column{};
            column.mask = LVCF_TEXT;
            column.pszText = text;
            column.cchTextMax = 64;
            SendMessageW(list, LVM_GETCOLUMNW, 0, reinterpret_cast<LPARAM>(&column));
            heading = text;
            to = Cell(list, 1, 0);
            by = Cell(list, 1, 1);
            expiration = Cell(list, 1, 2);
            // A double click on the second row shows it in the system's viewer.
            LVITEMW state{};
            state.stateMask = state.state = LVIS_SELECTED;
            SendMessageW(list, LVM_SETITEMSTATE, 1, reinterpret_cast<LPARAM>(&state));
            // The posted message carries just this pointer and may be handled after the lambda has
            // moved on, so the structure is static. It is posted because SendMessageW returns only
            // when the handler has, and the code below must run while the viewer is up.
            static NMHDR click{};
            click.hwndFrom = list;
            click.idFrom = IDC_CERTIFICATE_LIST;
            click.code = NM_DBLCLK;
            PostMessageW(d, WM_NOTIFY, IDC_CERTIFICATE_LIST, reinterpret_cast<LPARAM>(&click));
            if (HWND viewer = clienttest::WaitForDialog(L"Certificate")) {
                viewerShown = true;
                PostMessageW(viewer, WM_COMMAND, IDOK, 0);
                // Waits for the viewer to go before OK is pressed on the picker, for at most 500 x
                // 10 ms, about 5 seconds.
                for (int i = 0; i < 500 && IsWindow(viewer); ++i)
                    Sleep(10);
            }
            Click(d, IDOK);
        });
        EXPECT_EQ(IDOK, dialog.DoModal(nullptr));
    }
    EXPECT_EQ(2, rows);
    EXPECT_EQ(0, selected) << "the first row is selected";
    EXPECT_EQ(CSelectCertificateDlg::kColumnWidth, width);
    EXPECT_EQ(GetMsgText(184), heading);
    // Self-signed: issued to and by the same; the store's order is its own.
    ASSERT_TRUE(to == L"bob test" || to == L"alice test") << to;
    EXPECT_EQ(to, by);
    EXPECT_FALSE(expiration.empty());
    EXPECT_TRUE(viewerShown);
    // Fatal, since the next check dereferences the pointer.
    ASSERT_NE(nullptr, dialog.GetCertificate());
    // The encoded length stands for the certificate: "bob test" in row 1 expects the size of
    // kBobDer. The two test certificates must therefore differ in length.
    EXPECT_EQ(to == L"bob test" ? sizeof(clienttest::kBobDer) : sizeof(clienttest::kAliceDer),
              dialog.GetCertificate()->cbCertEncoded)
        << "the row viewed and chosen";
    // Taking moves ownership out of the dialog: it then answers null, and the caller frees the
    // context.
    PCCERT_CONTEXT taken = dialog.TakeCertificate();
    EXPECT_EQ(nullptr, dialog.GetCertificate());
    CertFreeCertificateContext(taken);
}

TEST_F(SelectCertificate, OkWithoutSelectionAndCancelChooseNothing)
{
    for (int button : {IDOK, IDCANCEL}) {
        CSelectCertificateDlg dialog;
        dialog.SetStore(m_store);
        {
            CModalDriver driver(GetMsgText(181), [&](HWND d) {
                HWND list = GetDlgItem(d, IDC_CERTIFICATE_LIST);
                LVITEMW state{};
                state.stateMask = LVIS_SELECTED;
                // Item -1 addresses all rows at once; with state left at 0 under the selected
                // mask, this clears the initial selection.
                SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&state));
                Click(d, button);
            });
            // OK still ends the dialog with IDOK when nothing is selected, so a caller has to test
            // GetCertificate as well as the result.
            EXPECT_EQ(button, dialog.DoModal(nullptr));
        }
        EXPECT_EQ(nullptr, dialog.GetCertificate());
    }
}

}  // namespace
