// The tip that explains how to prepare the browser for the bank's web page, with the
// settings that go with it: "FirstShow" under the client's key, and the bank's domains in
// the user's trusted-sites zone. Nothing in the client opens the tip yet.
#pragma once

#include "client/resource.h"
#include "client/ui/ok_cancel_dialog.h"

// Whether the tip is still to be shown ("FirstShow" 1, or missing).
bool ReadFirstShow();
// Writes "FirstShow" as 1 for a nonzero flag, else 0; creates the key once when it is
// missing (a failure to create it is remembered for the process).
void SaveFirstShow(int flag);
// The bank's domains in the trusted-sites zone for https only; failures are ignored.
void AddTrustedSites();
// Removes the bank's domains (with their "www" subkeys); failures are ignored.
void RemoveTrustedSites();

class CTrustedSiteTipDlg : public COkCancelDialog<CTrustedSiteTipDlg> {
public:
    CTrustedSiteTipDlg() : COkCancelDialog(IDD_TRUSTED_SITE_TIP) {}

private:
    LRESULT OnInitDialog() override;
    void OnOk() override;
};
