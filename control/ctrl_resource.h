// Resource identifiers of the control: the ids of its dialogs and their controls are
// part of what the dialogs look like and are fixed.
#pragma once

#define IDC_STATIC -1
#define IDB_TOOLBOX 102
#define IDD_SELECT_DEVICE 201
#define IDD_INPUT_PIN 202
#define IDD_PUSH_BUTTON 203
#define IDC_DEVICE_COMBO 201
#define IDC_SERIAL_TEXT 202
#define IDC_PIN_EDIT 203
#define IDC_ANIMATION 205
#define IDR_PUSH_BUTTON_GIF 209
