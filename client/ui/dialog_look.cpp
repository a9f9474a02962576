// Which buttons take the client's look.
#include "client/ui/dialog_look.h"

// Picks out push buttons by window class and the low four style bits; an owner-drawn button (11)
// has bit 1 set and is refused.
bool IsClientButtonStyle(LONG style)
{
    const LONG type = style & 0xF;
    return !((type & 2) || (type & 3) == 3 || (type & 9) == 9 || (type & 7) == 7 || (type & 4));
}

bool IsClientButton(HWND window)
{
    wchar_t className[16] = {};
    GetClassNameW(window, className, 16);
    return lstrcmpiW(className, L"Button") == 0 && IsClientButtonStyle(GetWindowLongW(window, GWL_STYLE));
}
