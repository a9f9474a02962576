// Identifiers of the provider's dialogs, controls and icon (shared by the resource
// script and the dialog procedures).
#pragma once

#define IDD_CONFIRM_DISPLAY 109
#define IDD_DEVICE_PIN 105
#define IDD_GENKEY_WAIT 102
#define IDD_MESSAGE 104
#define IDD_RETRY 103
#define IDD_SELECT_DEVICE 107
#define IDD_VERIFY_PIN 106
#define IDD_CONFIRM_TRANS 101
#define IDD_PRESS_BUTTON 108
#define IDD_CANCEL_TRANS 111
#define IDD_CONFIRM_LIST 128
#define IDI_PROVIDER 131

#define IDC_TEXT 1001
#define IDC_PIN_EDIT 1002
#define IDC_DEVICE_COMBO 1003
#define IDC_SERIAL 1006
#define IDC_SERIAL_LABEL 1007
#define IDC_ROW_LIST 1008
#define IDC_LIST_TIP 1009
#define IDC_TIMEOUT_LABEL 1010
#define IDC_COUNTDOWN 1011
#define IDC_CHECK_LABEL 1012
#define IDC_CHECK_TEXT 1013
#define IDC_SECONDS_LABEL 1013
#define IDC_CAPS_ICON 1014
#define IDC_CAPS_TEXT 1015
