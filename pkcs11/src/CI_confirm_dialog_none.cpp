// Where the module has no windows (the native build) a button confirmation shows nothing:
// the polling thread alone waits for the key, and CI_ConfirmCancel stands in for the
// dialog's Cancel button.
#include "CI_confirm.h"

void CI_ConfirmDialogOpen() {}

void CI_ConfirmDialogClose(std::uint32_t) {}
