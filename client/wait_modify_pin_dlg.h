// The dialog that waits while a PIN task runs on its worker ("Please input PIN on
// device!"). It has no cancel: Escape, the close box and WM_CLOSE leave it open until
// the task has ended, since the key itself ends a PIN entry (typed, cancelled or timed
// out on the keypad).
#pragma once

#include "client/resource.h"
#include "client/tasks.h"
#include "client/ui/dialog_look.h"
#include "client/ui/window.h"

#include <memory>
#include <string>

class CWaitModifyPinDlg : public CDialog,
                          public CCtrlColor<CWaitModifyPinDlg>,
                          public CButtonHelp<CWaitModifyPinDlg> {
public:
    explicit CWaitModifyPinDlg(ITask* task) : CDialog(IDD_WAIT_MODIFY_PIN), m_task(task) {}
    void SetCaption(const std::wstring& caption) { m_caption = caption; }

    bool ProcessMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

    // DoModal answers IDOK when the task has ended, IDABORT when its worker could not be
    // started (the task's status then holds the start's error).

private:
    LRESULT OnInitDialog();

    std::unique_ptr<TaskThreadRecord> m_record;
    ITask* m_task;
    std::wstring m_caption;
};
