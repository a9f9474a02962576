// The control's child window inside a container (see ctrl_window.cpp).
#pragma once
#include <windows.h>

// A child window of `parent` at `position` with the control's style, which paints the
// control; null on failure.
HWND CreateControlWindow(HWND parent, const RECT& position);

// Removes the window class at unload: a class registered by a DLL outlives the DLL, and
// a reload would find it pointing at the old window procedure.
void UnregisterControlClass(HINSTANCE instance);
