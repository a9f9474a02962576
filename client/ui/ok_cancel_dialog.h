// The frame of the client's small modal dialogs: the common look, OK running the
// dialog's own checks and Cancel (also Escape and the close box) ending it at once.
#pragma once

#include "client/ui/dialog_look.h"
#include "client/ui/window.h"

template <class T>
class COkCancelDialog : public CDialog, public CCtrlColor<T>, public CButtonHelp<T> {
public:
    explicit COkCancelDialog(int resourceId) : CDialog(resourceId) {}

    bool ProcessMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override
    {
        if (message == WM_INITDIALOG) {
            result = OnInitDialog();
            return true;
        }
        if (message == WM_COMMAND && LOWORD(wParam) == IDOK) {
            OnOk();
            return true;
        }
        if (message == WM_COMMAND && LOWORD(wParam) == IDCANCEL) {
            EndDialog(IDCANCEL);
            return true;
        }
        if (OnOtherMessage(message, wParam, lParam, result))
            return true;
        if (this->ProcessCtlColor(message, wParam, result))
            return true;
        return ReflectOwnerDraw(window, message, wParam, lParam, result);
    }

protected:
    virtual LRESULT OnInitDialog() = 0;
    virtual void OnOk() { EndDialog(IDOK); }
    virtual bool OnOtherMessage(UINT, WPARAM, LPARAM, LRESULT&) { return false; }
};
