// Resource and command identifiers of the client.
#pragma once

// Defines the numbers by which code and resources refer to the same dialog, icon or command, so
// both sides must be built with equal values.
#define IDD_MAIN_DIALOG 129
#define IDI_APP 128
#define IDI_NODE_211 211
#define IDI_NODE_246 246
#define IDI_CERTIFICATE 213
#define IDI_DEVICE 244
#define IDI_NODE_248 248
#define IDR_TOP_BANNER 254
#define IDR_BOTTOM_BANNER 253

#define ID_APP_EXIT 32776
#define ID_OPEN 32778
#define ID_LANGUAGE_TRADITIONAL 32785
#define ID_LANGUAGE_SIMPLIFIED 32788
#define ID_LANGUAGE_ENGLISH 32789
#define ID_APP_ABOUT 57664

#define IDC_KEY_TREE 1
