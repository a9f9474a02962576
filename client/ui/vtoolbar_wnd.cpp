// Painting, hit test and clicks of the vertical command bar.
#include "client/ui/vtoolbar_wnd.h"

#include "client/main_dialog.h"
#include "client/resource.h"
#include "client/ui/buffered_paint_dc.h"

namespace {

// Draws a column of enabled items and turns mouse messages into hover, press and click states.
// ProcessMessage feeds the handlers, which change m_hoverIndex and m_pressedIndex and repaint;
// OnPaint then reads both. The two are indexes into the whole item list, disabled items included,
// while positions on screen count enabled items alone. HitTest and OnPaint must therefore keep the
// same margin, pitch and skipping rule, or clicks would reach a different item from the one drawn.
const wchar_t kClassName[] = L"ZEUKey_vertical_toolbar";
constexpr COLORREF kHoverText = RGB(255, 255, 255);
constexpr COLORREF kItemText = RGB(0, 0, 0);
// The right edge's shading, from the inside out (darker toward the edge).
constexpr COLORREF kShading[5] = {RGB(219, 225, 231), RGB(210, 218, 226), RGB(201, 210, 220), RGB(193, 203, 215),
                                  RGB(184, 196, 209)};

}  // namespace

// LR_SHARED leaves the hover icon in the system's ownership, so it must not be destroyed here.
// OnPaint stretches it to the item size, whatever size it was loaded at.
VToolBarWnd::VToolBarWnd(int itemWidth, int itemHeight, int gap)
    : m_itemWidth(itemWidth),
      m_itemHeight(itemHeight),
      m_gap(gap),
      m_hoverBackground(static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_ITEM_HOVER),
                                                      IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED)))
{
}

bool VToolBarWnd::Create(HWND parent, DWORD style)
{
    if (!RegisterWindowClass(kClassName, 0, LoadCursorW(nullptr, MAKEINTRESOURCEW(32512))))
        return false;
    // The window starts with no size, so it has to be placed and sized after this call before
    // anything can be seen.
    return CreateEx(0, kClassName, style, 0, 0, 0, 0, parent, nullptr) != nullptr;
}

void VToolBarWnd::SetMargins(int left, int top, int unusedA, int unusedB)
{
    m_leftMargin = left;
    m_topMargin = top;
    m_unusedMargins[0] = unusedA;
    m_unusedMargins[1] = unusedB;
}

void VToolBarWnd::SetBackgroundColor(COLORREF colour)
{
    m_background = colour;
    if (m_hWnd)
        RepaintNow();
}

void VToolBarWnd::SetBackgroundIcons(HICON normal, HICON hover, HICON third)
{
    m_normalBackground = normal;
    m_hoverBackground = hover;
    m_thirdBackground = third;
    if (m_hWnd)
        RepaintNow();
}

// The icon's size is measured once and kept for the layout in OnPaint. With no icon, or one
// without a colour bitmap, it stays 0 by 0. The new item starts enabled, and nothing is repainted
// here.
void VToolBarWnd::AddItem(const std::wstring& text, HICON icon, std::uint32_t id)
{
    int width = 0, height = 0;
    ICONINFO info{};
    if (icon && GetIconInfo(icon, &info)) {
        BITMAP bitmap{};
        if (info.hbmColor && GetObjectW(info.hbmColor, sizeof(bitmap), &bitmap)) {
            width = bitmap.bmWidth;
            height = bitmap.bmHeight;
        }
        // GetIconInfo creates both bitmaps for the caller, so each must be deleted or every added
        // item would leak GDI objects.
        if (info.hbmColor)
            DeleteObject(info.hbmColor);
        if (info.hbmMask)
            DeleteObject(info.hbmMask);
    }
    m_items.push_back(Item{text, icon, id, width, height, 1});
}

void VToolBarWnd::RemoveAllItems()
{
    // Both indexes point into the list, so they are reset together with it.
    m_items.clear();
    m_hoverIndex = m_pressedIndex = -1;
}

// Sets the value on every item with this id but does not repaint, unlike EnableByMask; the change
// shows at the next paint.
void VToolBarWnd::EnableItem(std::uint32_t id, std::uint32_t value)
{
    for (Item& item : m_items)
        if (item.id == id)
            item.enabled = value;
}

void VToolBarWnd::EnableByMask(std::uint32_t mask)
{
    // Ids act as bit flags here: with ids 1, 2 and 4, a mask of 5 shows the first and third items
    // and hides the second.
    for (Item& item : m_items)
        item.enabled = mask & item.id;
    if (m_hWnd)
        RepaintNow();
}

// Draws the first item with this id as pressed without telling the listener. An unknown id leaves
// the current state alone.
void VToolBarWnd::SelectItem(std::uint32_t id)
{
    for (std::size_t i = 0; i < m_items.size(); ++i)
        if (m_items[i].id == id) {
            m_pressedIndex = static_cast<int>(i);
            if (m_hWnd)
                RepaintNow();
            return;
        }
}

std::int32_t VToolBarWnd::GetPressedId() const
{
    if (m_pressedIndex < 0 || static_cast<std::size_t>(m_pressedIndex) >= m_items.size())
        return -1;
    return static_cast<std::int32_t>(m_items[static_cast<std::size_t>(m_pressedIndex)].id);
}

// UpdateWindow forces the paint before returning, so a pressed item is already visible when a long
// command starts.
void VToolBarWnd::RepaintNow()
{
    InvalidateRect(m_hWnd, nullptr, FALSE);
    UpdateWindow(m_hWnd);
}

// Divides the height below the top margin by the pitch to get k, the place among shown items, then
// walks the list to the k-th enabled one. With item height 60, gap 4 and top margin 2, y = 70
// gives 68 from the top, so k = 1 and 4 pixels within. If item 0 is disabled, the result is index
// 2. At y = 63 the point is 61 within, which lies in the gap, and gives -1.
int VToolBarWnd::HitTest(POINT point) const
{
    RECT client{};
    GetClientRect(m_hWnd, &client);
    const int pitch = m_itemHeight + m_gap;
    const int fromTop = point.y - m_topMargin;
    if (fromTop < 0 || pitch <= 0)
        return -1;
    const int k = fromTop / pitch;
    const int within = fromTop - k * pitch;
    const int x = point.x - m_leftMargin;
    if (k >= static_cast<int>(m_items.size()) || within >= m_itemHeight || x < 0 || x >= client.right)
        return -1;
    int shown = 0;
    // The counter advances only on enabled items, because the right side of the && is not
    // evaluated for the others.
    for (std::size_t i = 0; i < m_items.size(); ++i)
        if (m_items[i].enabled && shown++ == k)
            return static_cast<int>(i);
    return -1;
}

void VToolBarWnd::OnMouseMove(POINT point)
{
    const int index = HitTest(point);
    if (index != m_hoverIndex) {
        m_hoverIndex = index;
        RepaintNow();
    }
    // A TME_LEAVE request is used up once WM_MOUSELEAVE is posted, so each move asks again;
    // without it the hover would stay after the pointer has left.
    TRACKMOUSEEVENT track{sizeof(track), TME_LEAVE, m_hWnd, 0};
    TrackMouseEvent(&track);
}

void VToolBarWnd::OnLButtonUp()
{
    if (m_pressedIndex == -1)
        return;
    ReleaseCapture();
    // The listener runs the whole command (its modal dialogs too) inside this call, so
    // the item stays drawn pressed until the command has ended.
    if (m_hoverIndex == m_pressedIndex && m_listener)
        m_listener->OnToolbarClick(static_cast<std::uint32_t>(GetPressedId()));
    // Cleared only after the listener returns, since GetPressedId reads it for the call. The
    // handle is tested again because a command may have destroyed the window.
    m_pressedIndex = -1;
    if (m_hWnd)
        RepaintNow();
}

void VToolBarWnd::OnPaint()
{
    PAINTSTRUCT paint{};
    HDC target = BeginPaint(m_hWnd, &paint);
    {
        // The inner block ends the buffer's life before EndPaint releases the target it was built
        // on.
        CBufferedPaintDC buffer(target);
        HDC dc = buffer.Handle();
        RECT clip{}, client{};
        GetClipBox(target, &clip);
        GetClientRect(m_hWnd, &client);
        HBRUSH background = CreateSolidBrush(m_background);
        FillRect(dc, &clip, background);
        DeleteObject(background);
        HGDIOBJ oldFont = m_font ? SelectObject(dc, m_font) : nullptr;
        SetBkMode(dc, TRANSPARENT);
        const int width = client.right;
        int y = m_topMargin;
        for (std::size_t i = 0; i < m_items.size(); ++i) {
            const Item& item = m_items[i];
            if (!item.enabled)
                continue;
            // DT_CALCRECT only measures; the text is drawn further down, once its height has
            // settled the layout.
            RECT measured{0, 0, width, 0};
            DrawTextW(dc, item.text.c_str(), -1, &measured, DT_SINGLELINE | DT_CENTER | DT_CALCRECT);
            const int textHeight = measured.bottom - measured.top;
            const int iconX = (width - item.iconWidth) / 2;
            // Centres icon, gap and text as one block. With item height 60, text 16, gap 4 and
            // icon 32, pad is 4: the icon starts at y + 4 and the text fills y + 40 to y + 56.
            const int pad = (m_itemHeight - textHeight - m_iconTextGap - item.iconHeight) / 2;
            RECT text{0, y + pad + item.iconHeight + m_iconTextGap, width,
                      y + pad + item.iconHeight + m_iconTextGap + textHeight};
            const bool pressed = static_cast<int>(i) == m_pressedIndex;
            const bool hovered = static_cast<int>(i) == m_hoverIndex;
            int shift = 0;
            // Pressed wins over hovered: no background icon is drawn, and the item's icon moves
            // one pixel right and down while the text stays put.
            if (pressed) {
                shift = 1;
                SetTextColor(dc, kItemText);
            } else if (hovered) {
                if (m_hoverBackground)
                    DrawIconEx(dc, (width - m_itemWidth) / 2, y, m_hoverBackground, m_itemWidth, m_itemHeight, 0,
                               nullptr, DI_NORMAL);
                SetTextColor(dc, kHoverText);
            } else {
                if (m_normalBackground)
                    DrawIconEx(dc, m_leftMargin, y, m_normalBackground, m_itemWidth, m_itemHeight, 0, nullptr,
                               DI_NORMAL);
                SetTextColor(dc, kItemText);
            }
            if (item.icon)
                DrawIconEx(dc, m_leftMargin + iconX + shift, y + pad + shift, item.icon, item.iconWidth,
                           item.iconHeight, 0, nullptr, DI_NORMAL);
            DrawTextW(dc, item.text.c_str(), -1, &text, DT_SINGLELINE | DT_CENTER);
            // Reached by enabled items alone, so hidden ones take no room, as HitTest assumes.
            y += m_itemHeight + m_gap;
        }
        // Drawn after the items so that the shading lies over them. In a client area 100 wide the
        // lines fall at x = 95 to 99.
        for (int line = 0; line < 5; ++line) {
            HPEN pen = CreatePen(PS_SOLID, 1, kShading[line]);
            HGDIOBJ oldPen = SelectObject(dc, pen);
            MoveToEx(dc, client.right - 5 + line, client.top, nullptr);
            LineTo(dc, client.right - 5 + line, client.bottom);
            SelectObject(dc, oldPen);
            DeleteObject(pen);
        }
        if (oldFont)
            SelectObject(dc, oldFont);
    }
    EndPaint(m_hWnd, &paint);
}

bool VToolBarWnd::ProcessMessage(HWND, UINT message, WPARAM, LPARAM lParam, LRESULT& result)
{
    // The casts to short keep the sign, so a coordinate word of 0xFFFF becomes -1 and not 65535.
    // The point has meaning only for the mouse messages.
    const POINT point{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
    switch (message) {
    case WM_CREATE:
        // The font is borrowed: this class selects it for painting and never deletes it.
        m_font = MainDialog().GetDialogFont();
        m_hoverIndex = m_pressedIndex = -1;
        ShowWindow(m_hWnd, SW_SHOW);
        result = 0;
        return true;
    // Claiming the message without erasing avoids flicker, as OnPaint fills the whole clip area
    // itself.
    case WM_ERASEBKGND: result = 0; return true;
    case WM_PAINT: OnPaint(); return true;
    case WM_MOUSEMOVE: OnMouseMove(point); return true;
    case WM_MOUSELEAVE:
        m_hoverIndex = -1;
        RepaintNow();
        return true;
    case WM_LBUTTONDOWN:
        // The press takes the item found by the last mouse move, so a press outside the items
        // changes nothing.
        if (m_hoverIndex != -1) {
            m_pressedIndex = m_hoverIndex;
            RepaintNow();
        }
        return true;
    case WM_LBUTTONUP: OnLButtonUp(); return true;
    case WM_DESTROY: return true;
    default: return false;
    }
}
