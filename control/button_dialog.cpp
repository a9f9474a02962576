// Dialog 203: shown while a key with a confirm button waits for its press during a
// signature. An animation asks for the press; the signing worker reports the key's answer
// to the dialog's window, and Cancel tells the worker to drop the pending signature.
#include "control/ctrl_resource.h"
#include "control/dialog_common.h"
#include "control/error_table.h"
#include "control/module.h"
#include "control/picture_ex_wnd.h"
#include "control/sign_context.h"

namespace {

// One button dialog at a time in the process (one signature at a time). Its window stays
// the target of the signing worker's report until the next dialog.
HWND g_buttonDialog = nullptr;
CPictureExWnd g_animation;

void CancelSignature(HWND dialog)
{
    if (SignContext* context = CurrentSignContext())
        context->cancel = 1;
    EndDialog(dialog, kCtrlSignCancelled);
}

}  // namespace

HWND ButtonDialogWindow()
{
    return g_buttonDialog;
}

INT_PTR CALLBACK ButtonDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG:
        CentreDialog(dialog);
        g_buttonDialog = dialog;
        if (g_animation.Attach(GetDlgItem(dialog, IDC_ANIMATION)) &&
            g_animation.Load(CtrlModule().Instance(), IDR_PUSH_BUTTON_GIF, L"GIF")) {
            g_animation.SetBkColor(GetSysColor(COLOR_BTNFACE));
            g_animation.Draw();
        }
        // The worker starts once the window that takes its report exists.
        if (CurrentSignContext() != nullptr && !StartSignWorker())
            EndDialog(dialog, kCtrlButtonSignFailed);
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) == kSignReport)
            EndDialog(dialog, static_cast<INT_PTR>(lParam));
        else if (LOWORD(wParam) == IDCANCEL)  // the button, and Escape
            CancelSignature(dialog);
        return TRUE;
    case WM_CLOSE:
        // Closed from the system menu: a cancel, never a result that reads as success.
        CancelSignature(dialog);
        return TRUE;
    case WM_DESTROY:
        g_animation.Detach();
        return TRUE;
    default:
        // The dialog manager's own handling: a dialog procedure that passed messages to
        // DefWindowProcW would bypass it, and a close handled there would destroy the
        // window without ending the modal run.
        return FALSE;
    }
}

std::int32_t RunButtonDialog(HWND owner)
{
    const INT_PTR result =
        DialogBoxParamW(CtrlModule().Instance(), MAKEINTRESOURCEW(IDD_PUSH_BUTTON), owner, ButtonDlgProc, 0);
    return result == -1 ? kCtrlButtonSignFailed : static_cast<std::int32_t>(result);
}
