// Window and dialog dispatch. The object of a window is kept in a window property, so
// that any window class (a dialog, a subclassed common control) can carry one.
#include "client/ui/window.h"

namespace {

// Routes window messages to the C++ object bound to each handle. Three static procedures serve
// subclassed windows, windows of registered classes and dialogs; each finds its object through
// this property and calls Dispatch, which runs the object's map. What the map leaves unhandled
// goes to the old procedure, the default procedure or the dialog manager. The binding is made when
// a window is subclassed, created or initialised, and is cut at WM_NCDESTROY or when either side
// lets go earlier.
const wchar_t kObjectProperty[] = L"ZEUK.window.object";

// The property holds a CWindow pointer, so whatever stores it must convert to CWindow* first.
// Gives null for a window with no object.
CWindow* ObjectOf(HWND window)
{
    return static_cast<CWindow*>(GetPropW(window, kObjectProperty));
}

}  // namespace

// A subclassed window outlives its object and gets its old procedure back; a window made by
// CreateEx is destroyed with it. The property goes first, so ClassProc cannot call ProcessMessage
// on an object whose derived part no longer exists.
CWindow::~CWindow()
{
    if (m_oldProc) {
        UnsubclassWindow();
    } else if (m_createdHere && m_hWnd) {
        // The object is half gone: the window's last messages go to the default procedure.
        RemovePropW(m_hWnd, kObjectProperty);
        DestroyWindow(m_hWnd);
    }
}

// A message counts as handled only if the map answers true and the flag is still set, so a handler
// that calls SetHandled(false) sends it on even after returning true. The members are used again
// after ProcessMessage, so a handler must not delete its own object.
bool CWindow::Dispatch(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result)
{
    const bool outer = m_handled;
    m_handled = true;
    const bool handled = ProcessMessage(window, message, wParam, lParam, result) && m_handled;
    m_handled = outer;
    return handled;
}

LRESULT CWindow::CallPreviousProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (m_oldProc)
        return CallWindowProcW(m_oldProc, m_hWnd, message, wParam, lParam);
    return DefWindowProcW(m_hWnd, message, wParam, lParam);
}

bool ReflectOwnerDraw(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result)
{
    HWND control = nullptr;
    // Each case below reads a structure through lParam, so zero has to be turned away first.
    if (!lParam)
        return false;
    switch (message) {
    case WM_DRAWITEM: control = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam)->hwndItem; break;
    case WM_COMPAREITEM: control = reinterpret_cast<const COMPAREITEMSTRUCT*>(lParam)->hwndItem; break;
    case WM_DELETEITEM: control = reinterpret_cast<const DELETEITEMSTRUCT*>(lParam)->hwndItem; break;
    case WM_MEASUREITEM: {
        // A menu's item names no control; a control's is found by its id.
        const auto* measure = reinterpret_cast<const MEASUREITEMSTRUCT*>(lParam);
        if (measure->CtlType != ODT_MENU)
            control = GetDlgItem(dialog, static_cast<int>(measure->CtlID));
        break;
    }
    default: return false;
    }
    if (!control)
        return false;
    // WM_DRAWITEM, 0x002B, reaches the control as 0x202B with its parameters unchanged, and the
    // control's answer becomes the result.
    result = SendMessageW(control, kReflectedBase + message, wParam, lParam);
    return true;
}

void CenterWindow(HWND window)
{
    const bool child = (GetWindowLongW(window, GWL_STYLE) & WS_CHILD) != 0;
    HWND over = child ? GetParent(window) : GetWindow(window, GW_OWNER);
    RECT area{}, rect{};
    if (over && IsWindowVisible(over) && !IsIconic(over))
        GetWindowRect(over, &area);
    else
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    GetWindowRect(window, &rect);
    // For an area from x = 100 to 900 and a window 400 wide this gives (1000 - 400) / 2 = 300,
    // leaving 200 free on each side.
    POINT corner{(area.left + area.right - (rect.right - rect.left)) / 2,
                 (area.top + area.bottom - (rect.bottom - rect.top)) / 2};
    // SetWindowPos places a child in its parent's client coordinates, while the corner was worked
    // out in screen coordinates.
    if (child)
        ScreenToClient(over, &corner);
    SetWindowPos(window, nullptr, corner.x, corner.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Refuses a null window, a window that already has an object, and an object that already has a
// window, as there is one m_oldProc to restore.
bool CWindow::SubclassWindow(HWND window)
{
    if (!window || ObjectOf(window) || m_hWnd)
        return false;
    // Stored before the procedure is swapped, so that SubclassProc finds the object from its first
    // message on.
    SetPropW(window, kObjectProperty, this);
    m_hWnd = window;
    m_oldProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CWindow::SubclassProc)));
    return true;
}

// Gives the window back alive and forgets it. The old procedure returns before the property goes,
// so SubclassProc is never left installed without its object.
HWND CWindow::UnsubclassWindow()
{
    HWND window = m_hWnd;
    if (window && m_oldProc) {
        SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_oldProc));
        RemovePropW(window, kObjectProperty);
    }
    m_oldProc = nullptr;
    m_hWnd = nullptr;
    return window;
}

LRESULT CALLBACK CWindow::SubclassProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    CWindow* object = ObjectOf(window);
    if (!object)
        return DefWindowProcW(window, message, wParam, lParam);
    // Copied before the dispatch because a handler may unsubclass the window, which clears
    // m_oldProc while this message still has to be passed on.
    WNDPROC oldProc = object->m_oldProc;
    LRESULT result = 0;
    if (object->Dispatch(window, message, wParam, lParam, result))
        return result;
    if (message == WM_NCDESTROY) {
        object->UnsubclassWindow();
        return CallWindowProcW(oldProc, window, message, wParam, lParam);
    }
    return CallWindowProcW(oldProc, window, message, wParam, lParam);
}

bool CWindow::RegisterWindowClass(const wchar_t* className, UINT classStyle, HCURSOR cursor)
{
    WNDCLASSEXW info{};
    info.cbSize = sizeof(info);
    // An existing class counts as success, so repeated calls are harmless; the style and cursor of
    // the first registration stay in force.
    if (GetClassInfoExW(GetModuleHandleW(nullptr), className, &info))
        return true;
    info.style = classStyle;
    info.lpfnWndProc = &CWindow::ClassProc;
    info.hInstance = GetModuleHandleW(nullptr);
    info.hCursor = cursor;
    info.lpszClassName = className;
    return RegisterClassExW(&info) != 0;
}

// One object carries one window at a time. The object travels as the creation parameter and
// ClassProc binds it at WM_NCCREATE, so m_hWnd is already valid when WM_CREATE is handled, before
// this call returns.
HWND CWindow::CreateEx(DWORD exStyle, const wchar_t* className, DWORD style, int x, int y, int width, int height,
                       HWND parent, HMENU menuOrId)
{
    if (m_hWnd)
        return nullptr;
    m_createdHere = true;
    return CreateWindowExW(exStyle, className, L"", style, x, y, width, height, parent, menuOrId,
                           GetModuleHandleW(nullptr), this);
}

LRESULT CALLBACK CWindow::ClassProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    CWindow* object = ObjectOf(window);
    if (message == WM_NCCREATE) {
        object = static_cast<CWindow*>(reinterpret_cast<const CREATESTRUCTW*>(lParam)->lpCreateParams);
        if (object) {
            SetPropW(window, kObjectProperty, object);
            object->m_hWnd = window;
        }
    }
    LRESULT result = 0;
    // Messages that arrive before WM_NCCREATE find no object and take the default path.
    const bool handled = object && object->Dispatch(window, message, wParam, lParam, result);
    if (!handled)
        result = DefWindowProcW(window, message, wParam, lParam);
    // The binding is cut only after the map and the default procedure have seen this last message,
    // and the object can then create a window again.
    if (message == WM_NCDESTROY && object) {
        RemovePropW(window, kObjectProperty);
        object->m_hWnd = nullptr;
    }
    return result;
}

HWND CDialog::Create(HWND owner)
{
    m_modal = false;
    return CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(m_resourceId), owner, &CDialog::DialogProc,
                              reinterpret_cast<LPARAM>(this));
}

INT_PTR CDialog::DoModal(HWND owner)
{
    // Set before the dialog exists, since this call returns only after the dialog has closed and
    // EndDialog needs the flag while it runs.
    m_modal = true;
    return DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(m_resourceId), owner, &CDialog::DialogProc,
                           reinterpret_cast<LPARAM>(this));
}

// A modal dialog has to be ended through the system call, which stops its message loop and hands
// the result to DoModal. A modeless one is destroyed and the result is dropped.
void CDialog::EndDialog(INT_PTR result)
{
    if (m_modal)
        ::EndDialog(m_hWnd, result);
    else
        DestroyWindow(m_hWnd);
}

INT_PTR CALLBACK CDialog::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    CDialog* object = static_cast<CDialog*>(ObjectOf(window));
    if (message == WM_INITDIALOG) {
        // The object arrives in lParam with this message; earlier ones, such as WM_SETFONT, find
        // none and are answered FALSE.
        object = reinterpret_cast<CDialog*>(lParam);
        object->m_hWnd = window;
        // Stored as CWindow* because ObjectOf reads it back as that type.
        SetPropW(window, kObjectProperty, static_cast<CWindow*>(object));
    }
    if (!object)
        return FALSE;
    LRESULT result = 0;
    const bool handled = object->Dispatch(window, message, wParam, lParam, result);
    if (message == WM_NCDESTROY) {
        RemovePropW(window, kObjectProperty);
        object->m_hWnd = nullptr;
    }
    if (!handled)
        return FALSE;
    // These answer through the procedure's result; every other message through the
    // dialog's message result.
    switch (message) {
    case WM_INITDIALOG:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORSCROLLBAR:
    case WM_COMPAREITEM:
    case WM_VKEYTOITEM:
    case WM_CHARTOITEM:
    case WM_QUERYDRAGICON:
        return static_cast<INT_PTR>(result);
    default:
        // For these messages the dialog manager takes the answer from this slot, and TRUE only
        // says that the message was handled.
        SetWindowLongPtrW(window, DWLP_MSGRESULT, result);
        return TRUE;
    }
}
