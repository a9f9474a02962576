// The control's own window (created when a container activates it in place) and its
// draw handler, which the window's painting and IViewObject::Draw share.
#include "control/otvkey_ctrl.h"

#include "control/ctrl_window.h"
#include "control/module.h"

namespace {

// Provides the control's child window and its drawing. CreateControlWindow makes sure the class is
// registered before it creates the window, whose procedure passes the client area to
// COTVKeyCtrl::Paint on WM_PAINT and leaves other messages to DefWindowProcW.
// UnregisterControlClass succeeds only once no window of the class is left.
const wchar_t kWindowClass[] = L"KDMUserCtrlWindow";
const wchar_t kControlName[] = L"KDM User Ctrl";

LRESULT CALLBACK ControlWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_PAINT) {
        PAINTSTRUCT paint;
        // BeginPaint also validates the update region; without it Windows would keep sending
        // WM_PAINT.
        HDC dc = BeginPaint(window, &paint);
        if (dc != nullptr) {
            RECT client;
            GetClientRect(window, &client);
            COTVKeyCtrl::Paint(dc, client);
            EndPaint(window, &paint);
        }
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

bool RegisterControlClass()
{
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof windowClass;
    if (GetClassInfoExW(CtrlModule().Instance(), kWindowClass, &windowClass))
        return true;
    windowClass.cbSize = sizeof windowClass;
    windowClass.style = CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
    windowClass.lpfnWndProc = ControlWindowProc;
    windowClass.hInstance = CtrlModule().Instance();
    windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    // A system colour used as a class brush must be passed as its index plus one.
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    windowClass.lpszClassName = kWindowClass;
    // Another thread may register the class after the lookup above; it is then usable all the
    // same.
    return RegisterClassExW(&windowClass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

}  // namespace

void COTVKeyCtrl::Paint(HDC dc, const RECT& bounds)
{
    // Keep the caller's clipping: a container may draw other objects after us.
    HRGN saved = CreateRectRgn(0, 0, 0, 0);
    // 1 means the DC has a clip region, now copied into saved; with 0 there was none, and the null
    // region selected at the end removes ours.
    const bool hadClip = saved != nullptr && GetClipRgn(dc, saved) == 1;
    IntersectClipRect(dc, bounds.left, bounds.top, bounds.right, bounds.bottom);
    Rectangle(dc, bounds.left, bounds.top, bounds.right, bounds.bottom);
    const UINT alignment = SetTextAlign(dc, TA_CENTER | TA_BASELINE);
    // The text is centred across, with its baseline on the middle line: bounds of 200 by 100 from
    // the origin put it at (100, 50).
    TextOutW(dc, (bounds.left + bounds.right) / 2, (bounds.top + bounds.bottom) / 2, kControlName,
             static_cast<int>(wcslen(kControlName)));
    SetTextAlign(dc, alignment);
    // SelectClipRgn works on a copy, so saved still has to be deleted here.
    SelectClipRgn(dc, hadClip ? saved : nullptr);
    if (saved != nullptr)
        DeleteObject(saved);
}

HWND CreateControlWindow(HWND parent, const RECT& position)
{
    if (!RegisterControlClass())
        return nullptr;
    return CreateWindowExW(0, kWindowClass, nullptr, WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN,
                           position.left, position.top, position.right - position.left,
                           position.bottom - position.top, parent, nullptr, CtrlModule().Instance(), nullptr);
}

void UnregisterControlClass(HINSTANCE instance)
{
    UnregisterClassW(kWindowClass, instance);
}
