// The wait dialog of the PIN tasks.
#include "client/wait_modify_pin_dlg.h"

#include "client/dialog_text.h"
#include "client/main_dialog.h"
#include "client/msg_table.h"

namespace {

// Runs a PIN task behind a modal dialog: OnInitDialog prepares the window and starts the worker,
// and WM_TASK_DONE ends the run with IDOK, while the remaining messages go to the colour and
// owner-draw handlers.
constexpr int kInputPinOnDeviceRow = 117;

}  // namespace

bool CWaitModifyPinDlg::ProcessMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result)
{
    switch (message) {
    case WM_TASK_DONE:
        EndDialog(IDOK);
        result = 1;
        return true;
    case WM_INITDIALOG: result = OnInitDialog(); return true;
    default: break;
    }
    if (ProcessCtlColor(message, wParam, result))
        return true;
    return ReflectOwnerDraw(window, message, wParam, lParam, result);
}

LRESULT CWaitModifyPinDlg::OnInitDialog()
{
    SetWindowTextW(m_hWnd, m_caption.c_str());
    SetDlgItemTextW(m_hWnd, IDC_WAIT_TEXT, GetMsgText(kInputPinOnDeviceRow));
    SubclassButtons();
    CenterWindow(m_hWnd);
    m_record = std::make_unique<TaskThreadRecord>(m_task, m_hWnd);
    if (const std::uint32_t error = StartTaskThread(*m_record)) {
        // Without a worker no WM_TASK_DONE would arrive, so the dialog ends here, leaving the
        // error in the task's status for the caller.
        m_task->SetStatus(error);
        EndDialog(IDABORT);
        return TRUE;
    }
    EnumChildWindows(m_hWnd, SpreadFont, reinterpret_cast<LPARAM>(MainDialog().GetDialogFont()));
    return TRUE;
}
