// The About box: the application title, a rights line and the program's file version as
// its own version resource writes it.
#pragma once

#include "client/ui/ok_cancel_dialog.h"

class CAboutDlg : public COkCancelDialog<CAboutDlg> {
public:
    CAboutDlg();

private:
    LRESULT OnInitDialog() override;
};
