// Drawing and mouse handling of the client's push button.
#include "client/ui/my_button.h"

namespace {

// Turns a standard button into one that paints itself and tracks hovering. Subclass takes over the
// window; from then on ProcessMessage receives its messages, along with the owner-draw requests
// that come back offset by kReflectedBase. OnMouseMove keeps m_hover up to date by holding the
// mouse capture, and a change of it invalidates the window, so that Draw runs again and picks
// colours and edges from m_hover, m_flat and the item state.
constexpr COLORREF kFocusMarkColour = RGB(128, 128, 128);
constexpr int kMaxText = 63;

// Left and top from (left, bottom - 1) over (left, top) to (right, top); bottom and right
// from (left, bottom - 1) over (right - 1, bottom - 1) to (right - 1, top - 1).
void DrawEdges(HDC dc, const RECT& r, COLORREF topLeft, COLORREF bottomRight)
{
    HPEN light = CreatePen(PS_SOLID, 1, topLeft);
    HGDIOBJ old = SelectObject(dc, light);
    MoveToEx(dc, r.left, r.bottom - 1, nullptr);
    LineTo(dc, r.left, r.top);
    LineTo(dc, r.right, r.top);
    // LineTo leaves out its end point, and the second colour goes over the first. With r = (0, 0,
    // 10, 5) the shared corners (0, 4) and (9, 0) end up in bottomRight.
    HPEN dark = CreatePen(PS_SOLID, 1, bottomRight);
    SelectObject(dc, dark);
    MoveToEx(dc, r.left, r.bottom - 1, nullptr);
    LineTo(dc, r.right - 1, r.bottom - 1);
    LineTo(dc, r.right - 1, r.top - 1);
    SelectObject(dc, old);
    DeleteObject(light);
    DeleteObject(dark);
}

void DrawFocusMarks(HDC dc, RECT r)
{
    // A rectangle (0, 0, 80, 24) becomes (4, 3, 76, 21), and its top-left mark runs (8, 3), (4,
    // 3), (4, 7).
    InflateRect(&r, -4, -3);
    HPEN pen = CreatePen(PS_SOLID, 1, kFocusMarkColour);
    HGDIOBJ old = SelectObject(dc, pen);
    const POINT marks[4][3] = {
        {{r.left + 4, r.top}, {r.left, r.top}, {r.left, r.top + 4}},
        {{r.right - 4, r.top}, {r.right, r.top}, {r.right, r.top + 4}},
        {{r.left, r.bottom - 4}, {r.left, r.bottom}, {r.left + 4, r.bottom}},
        {{r.right - 4, r.bottom}, {r.right, r.bottom}, {r.right, r.bottom - 4}},
    };
    for (const auto& mark : marks)
        Polyline(dc, mark, 3);
    SelectObject(dc, old);
    DeleteObject(pen);
}

}  // namespace

bool CMyButton::Subclass(HWND button)
{
    if (!SubclassWindow(button))
        return false;
    // The style is read before BM_SETSTYLE: BS_OWNERDRAW is 0xB and shares bit 0 with
    // BS_DEFPUSHBUTTON, so afterwards m_default would come out as 1 for a plain button too.
    const LONG style = GetWindowLongW(button, GWL_STYLE);
    m_default = static_cast<BYTE>(style & BS_DEFPUSHBUTTON);
    SendMessageW(button, BM_SETSTYLE, (style & ~BS_TYPEMASK) | BS_OWNERDRAW, TRUE);
    return true;
}

void CMyButton::Repaint()
{
    InvalidateRect(m_hWnd, nullptr, TRUE);
}

bool CMyButton::ProcessMessage(HWND, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result)
{
    switch (message) {
    case WM_CAPTURECHANGED:
        // OnMouseMove clears m_hover before it releases the capture, so its own release does
        // nothing here.
        if (m_hover) {
            ReleaseCapture();
            Repaint();
        }
        result = 0;
        return true;
    // Draw covers the whole item rectangle, so erasing first would only add flicker.
    case WM_ERASEBKGND: result = 1; return true;
    case WM_MOUSEMOVE: result = OnMouseMove(wParam, lParam); return true;
    case WM_SETCURSOR:
        if (m_cursor) {
            SetCursor(m_cursor);
            result = TRUE;
        } else {
            result = 0;
        }
        return true;
    case WM_KILLFOCUS:
        if (m_flat) {
            m_hover = 0;
            Repaint();
        }
        result = 0;
        return true;
    case kReflectedBase + WM_DRAWITEM:
        Draw(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
        result = TRUE;
        return true;
    case kReflectedBase + WM_MEASUREITEM:
        result = OnMeasureItem(*reinterpret_cast<MEASUREITEMSTRUCT*>(lParam));
        return true;
    case kReflectedBase + WM_COMPAREITEM:
    case kReflectedBase + WM_DELETEITEM:
        result = 0;
        return true;
    default:
        // Any other reflected message gets the default handling of the message it stands for.
        if (message >= kReflectedBase && message < kReflectedBase + WM_USER) {
            result = DefWindowProcW(m_hWnd, message - kReflectedBase, wParam, lParam);
            return true;
        }
        return false;
    }
}

LRESULT CMyButton::OnMouseMove(WPARAM wParam, LPARAM lParam)
{
    const LRESULT result = CallPreviousProc(WM_MOUSEMOVE, wParam, lParam);
    const bool leftDown = (wParam & MK_LBUTTON) != 0;
    // A press that began elsewhere and is dragged in does not light the button, and a button that
    // is not flat does not start hovering.
    if ((leftDown && !m_hover) || !m_flat)
        return result;
    // Capture keeps the moves coming after the pointer leaves the window, which is how the leaving
    // is noticed below.
    if (GetCapture() != m_hWnd && GetParent(m_hWnd)) {
        m_hover = 1;
        SetCapture(m_hWnd);
        Repaint();
        return result;
    }
    RECT client{};
    GetClientRect(m_hWnd, &client);
    // Captured coordinates can be negative; the cast to short keeps -3 from turning into 65533.
    const POINT point{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
    if (!PtInRect(&client, point)) {
        if (m_hover) {
            m_hover = 0;
            Repaint();
        }
        // While the left button is held the capture stays, since the standard button needs it to
        // see the release.
        if (!leftDown)
            ReleaseCapture();
    }
    return result;
}

LRESULT CMyButton::OnMeasureItem(MEASUREITEMSTRUCT& item)
{
    if (item.CtlType == ODT_MENU) {
        item.itemHeight = static_cast<UINT>(GetSystemMetrics(SM_CYMENU));
        return TRUE;
    }
    HDC dc = GetDC(m_hWnd);
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    ReleaseDC(m_hWnd, dc);
    item.itemHeight = static_cast<UINT>(metrics.tmHeight);
    return TRUE;
}

void CMyButton::Draw(const DRAWITEMSTRUCT& item)
{
    HDC dc = item.hDC;
    RECT rect = item.rcItem;
    const bool selected = (item.itemState & ODS_SELECTED) != 0;
    const bool disabled = (item.itemState & ODS_DISABLED) != 0;
    const bool focused = GetFocus() == m_hWnd;
    SetBkMode(dc, TRANSPARENT);

    // The frame takes one pixel off each side of rect, so fill, edges and focus marks are laid out
    // inside it.
    if (!m_flat && (focused || m_default)) {
        FrameRect(dc, &rect, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
        InflateRect(&rect, -1, -1);
    }

    COLORREF background = m_normalBackground, text = m_normalText, border = m_borderColour;
    // Disabled is tested first, so a hovered but disabled button keeps its normal background.
    if (disabled) {
        text = GetSysColor(COLOR_GRAYTEXT);
        border = GetSysColor(COLOR_INACTIVEBORDER);
    } else if (m_hover || selected) {
        background = m_activeBackground;
        text = m_activeText;
    }

    HBRUSH fill = CreateSolidBrush(background);
    FillRect(dc, &rect, fill);
    DeleteObject(fill);

    const COLORREF light = GetSysColor(COLOR_BTNHIGHLIGHT), dark = GetSysColor(COLOR_BTNSHADOW);
    // Swapping the two colours makes the edges look sunken.
    if (selected) {
        DrawEdges(dc, rect, dark, light);
    } else if (!m_flat || m_hover) {
        DrawEdges(dc, rect, light, dark);
    } else if (m_border) {
        HPEN pen = CreatePen(PS_SOLID, 1, border);
        HGDIOBJ oldPen = SelectObject(dc, pen);
        HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(NULL_BRUSH));
        Rectangle(dc, rect.left, rect.top, rect.right, rect.bottom);
        SelectObject(dc, oldBrush);
        SelectObject(dc, oldPen);
        DeleteObject(pen);
    }

    wchar_t caption[kMaxText + 1] = {};
    GetWindowTextW(m_hWnd, caption, kMaxText + 1);
    if (caption[0]) {
        // The text is centred in the full item, not the reduced rect, so the frame does not shift
        // it. In an item from 0 to 80 a caption 31 wide moves by (80 - 31) / 2 = 24; pressed, it
        // starts at 25.
        RECT area = item.rcItem;
        if (selected)
            OffsetRect(&area, 1, 1);
        RECT measured = area;
        DrawTextW(dc, caption, -1, &measured, DT_SINGLELINE | DT_CALCRECT);
        OffsetRect(&measured, (area.right - area.left - (measured.right - measured.left)) / 2,
                   (area.bottom - area.top - (measured.bottom - measured.top)) / 2);
        SetTextColor(dc, text);
        SetBkColor(dc, background);
        DrawTextW(dc, caption, -1, &measured, DT_SINGLELINE);
    }

    if (focused && (!m_flat || m_focusMarks))
        DrawFocusMarks(dc, rect);
}
