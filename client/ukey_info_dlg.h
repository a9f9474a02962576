// The status page: a two-column table of what a support call needs to know about this
// machine and the first (or the chosen) key.
#pragma once

#include "client/ui/ok_cancel_dialog.h"

#include <string>

class CWenraDevice;

class CUKeyInfoDlg : public COkCancelDialog<CUKeyInfoDlg> {
public:
    static constexpr int kRows = 9;

    CUKeyInfoDlg();
    // None: the first key of the main dialog's list, when there is one.
    void SetDevice(CWenraDevice* device) { m_device = device; }

    // The value column of each row, as the page fills it.
    static void StatusValues(CWenraDevice* device, std::wstring (&values)[kRows]);

private:
    LRESULT OnInitDialog() override;
    bool OnOtherMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

    HWND m_list = nullptr;
    CWenraDevice* m_device = nullptr;
};

// Our provider is registered with CryptoAPI under its name.
bool IsProviderRegistered();
