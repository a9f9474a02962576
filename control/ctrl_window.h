// The control's child window inside a container (see ctrl_window.cpp).
#pragma once
#include <windows.h>

// A child window of `parent` at `position` with the control's style, which paints the
// control; null on failure.
HWND CreateControlWindow(HWND parent, const RECT& position);
