// The notice window's phases, placement by the taskbar's edge, painting and mouse.
#include "client/ui/notify_wnd.h"

#include "client/dialog_text.h"
#include "client/main_dialog.h"

#include <vector>

namespace {

// Runs a pop-up notice on three window timers. Show records the text and times, works out the
// corner from the work area and arms the first timer; OnTimer then places the window, waits, and
// calls Hide. m_state tells Show whether to start a notice or to renew the one on screen. LoadSkin
// has to succeed before the first Show, since the window's size comes from the bitmap and Show
// returns early while that size is 0.
const wchar_t kClassName[] = L"ZEUKey_notify_window";
constexpr int kTextTop = 70;
constexpr int kTextBottom = 120;

// The values start at 1 because OnTimer reads a direction of 0 as not set.
enum Edge { kTop = 1, kLeft = 2, kRight = 3, kBottom = 4 };


// The taskbar's edge, from where the work area falls short of the screen.
int TaskbarEdge(const RECT& work)
{
    const int screenWidth = GetSystemMetrics(SM_CXSCREEN);
    const int screenHeight = GetSystemMetrics(SM_CYSCREEN);
    // On a 1920 by 1080 screen a work area of (0, 0, 1860, 1080) is too narrow and starts at 0, so
    // the bar is on the right. A work area as large as the screen, as with a hidden bar, falls
    // through to the bottom.
    if (work.right - work.left < screenWidth)
        return work.left == 0 ? kRight : kLeft;
    if (work.bottom - work.top < screenHeight && work.top != 0)
        return kTop;
    return kBottom;
}

}  // namespace

HRGN BitmapToRegion(HBITMAP bitmap, int red, int green, int blue)
{
    BITMAP info{};
    if (!bitmap || !GetObjectW(bitmap, sizeof(info), &info) || info.bmWidth <= 0 || info.bmHeight <= 0)
        return nullptr;
    const int width = info.bmWidth & ~3;  // rows of 3 * width bytes then need no padding
    const int height = info.bmHeight;
    BITMAPINFO header{};
    header.bmiHeader.biSize = sizeof(header.bmiHeader);
    header.bmiHeader.biWidth = width;
    header.bmiHeader.biHeight = -height;  // top-down
    header.bmiHeader.biPlanes = 1;
    header.bmiHeader.biBitCount = 24;
    header.bmiHeader.biCompression = BI_RGB;
    std::vector<BYTE> pixels(static_cast<std::size_t>(width) * 3 * static_cast<std::size_t>(height));
    HDC screen = GetDC(nullptr);
    const int rows = width ? GetDIBits(screen, bitmap, 0, static_cast<UINT>(height), pixels.data(), &header,
                                       DIB_RGB_COLORS)
                           : 0;
    ReleaseDC(nullptr, screen);
    if (width && rows != height)
        return nullptr;
    HRGN region = CreateRectRgn(0, 0, width, height);
    const BYTE* p = pixels.data();
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x, p += 3)
            if (p[2] == red && p[1] == green && p[0] == blue) {
                HRGN pixel = CreateRectRgn(x, y, x + 1, y + 1);
                // Each pixel is visited once and starts inside the region, so XOR takes it out.
                CombineRgn(region, region, pixel, RGN_XOR);
                DeleteObject(pixel);
            }
    return region;
}

CNotifyWnd::~CNotifyWnd()
{
    // Objects that were never made are null and skipped; the region is not listed, since
    // SetWindowRgn hands it to the system.
    for (HGDIOBJ object : {static_cast<HGDIOBJ>(m_normalFont), static_cast<HGDIOBJ>(m_boldFont),
                           static_cast<HGDIOBJ>(m_skin)})
        if (object)
            DeleteObject(object);
}

bool CNotifyWnd::Create(HWND owner)
{
    LOGFONTW dialogFont{};
    HFONT face = MainDialog().GetDialogFont();
    // Only the face name is used from here on, so the stock font serves when the dialog has no
    // readable one.
    if (!face || !GetObjectW(face, sizeof(dialogFont), &dialogFont))
        GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof(dialogFont), &dialogFont);
    m_normalFont = FaceFont(dialogFont.lfFaceName, FW_NORMAL);
    m_boldFont = FaceFont(dialogFont.lfFaceName, FW_BOLD);
    m_owner = owner;
    if (!RegisterWindowClass(kClassName, 0, LoadCursorW(nullptr, MAKEINTRESOURCEW(32512))))
        return false;
    return CreateEx(WS_EX_TOPMOST, kClassName, WS_POPUP, CW_USEDEFAULT, CW_USEDEFAULT, 0, 0, owner, nullptr) !=
           nullptr;
}

bool CNotifyWnd::LoadSkin(int bitmapId, int red, int green, int blue)
{
    auto skin = static_cast<HBITMAP>(
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(bitmapId), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
    // Failing here leaves the earlier skin in place; the old bitmap goes only once the new one is
    // loaded.
    if (!skin)
        return false;
    if (m_skin)
        DeleteObject(m_skin);
    m_skin = skin;
    BITMAP info{};
    GetObjectW(skin, sizeof(info), &info);
    m_width = info.bmWidth + 1;
    m_height = info.bmHeight;
    m_textRect = {0, 0, info.bmWidth, info.bmHeight};
    // One -1 among the three is enough to skip the cutting. The cast makes 65535 count as -1 too.
    if (static_cast<short>(red) != -1 && static_cast<short>(green) != -1 && static_cast<short>(blue) != -1) {
        m_region = BitmapToRegion(skin, red, green, blue);
        if (m_region && m_hWnd)
            SetWindowRgn(m_hWnd, m_region, TRUE);
    }
    return true;
}

void CNotifyWnd::Show(const std::wstring& text, UINT inMs, UINT shownMs, UINT outMs, int)
{
    if (m_owner)
        SetFocus(m_owner);
    m_text = text;
    m_inMs = inMs;
    m_shownMs = shownMs;
    m_outMs = outMs;
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    const int edge = TaskbarEdge(work);
    switch (m_state) {
    // m_state stays kHidden until the first tick, so a second Show before then comes here again
    // and restarts the in time.
    case kHidden: {
        // The step intervals divide by half the extent: a skin under 2 pixels shows nothing.
        const int extent = (edge == kLeft || edge == kRight) ? m_width : m_height;
        if (!m_hWnd || extent / 2 == 0 || m_height < 2)
            return;
        // The window still measures 0 by 0 here, so nothing is seen until MoveTo gives it its
        // size.
        ShowWindow(m_hWnd, SW_SHOWNOACTIVATE);
        switch (edge) {
        case kRight: m_target = {work.right - m_width, work.bottom - m_height}; break;
        case kLeft: m_target = {work.left, work.bottom - m_height}; break;
        case kTop: m_target = {work.right - m_width, work.top}; break;
        default: m_target = {work.right - m_width, work.bottom - m_height}; break;
        }
        m_direction = edge;
        m_inStepMs = inMs / static_cast<UINT>(extent / 2);
        // The time is shared out over steps of 2 pixels, the value of m_step: a skin 120 high at
        // the bottom edge with outMs 600 gives 600 / 60 = 10 ms. Times shorter than the number of
        // steps give 0.
        m_outStepMs = outMs / static_cast<UINT>(extent / 2);
        m_current = m_target;
        SetTimer(m_hWnd, kInTimer, inMs, nullptr);
        break;
    }
    case kAppearing: Repaint(); break;
    case kShown:
        Repaint();
        SetTimer(m_hWnd, kShownTimer, shownMs, nullptr);
        break;
    case kLeaving:
        // The out timer must stop first, or its next tick would carry the renewed notice away.
        KillTimer(m_hWnd, kOutTimer);
        SetTimer(m_hWnd, kShownTimer, shownMs, nullptr);
        switch (m_direction) {
        case kRight: m_current.x = work.right - m_width; break;
        case kLeft: m_current.x = work.left; break;
        case kTop: m_current.y = work.top; break;
        default: m_current.y = work.bottom - m_height; break;
        }
        SetWindowPos(m_hWnd, nullptr, m_current.x, m_current.y, 0, 0, SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOSIZE);
        Repaint();
        break;
    default: break;
    }
}

void CNotifyWnd::Hide()
{
    if (!m_hWnd)
        return;
    // A timer left running could bring the window back through MoveTo, which shows it.
    for (UINT_PTR timer : {kInTimer, kShownTimer, kOutTimer})
        KillTimer(m_hWnd, timer);
    // SWP_NOSIZE is left out on purpose of the size: it really goes to 0 by 0, so the next Show
    // starts with an empty window.
    SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0, SWP_NOACTIVATE | SWP_NOZORDER);
    ShowWindow(m_hWnd, SW_HIDE);
    m_state = kHidden;
}

void CNotifyWnd::Repaint()
{
    // The background is erased too, since the skin copied by WM_ERASEBKGND is what wipes the old
    // text.
    InvalidateRect(m_hWnd, nullptr, TRUE);
    UpdateWindow(m_hWnd);
}

void CNotifyWnd::MoveTo(POINT position)
{
    SetWindowPos(m_hWnd, HWND_TOPMOST, position.x, position.y, m_width, m_height, SWP_NOACTIVATE | SWP_SHOWWINDOW);
}

void CNotifyWnd::OnTimer(UINT_PTR id)
{
    switch (id) {
    case kInTimer:
        m_state = kAppearing;
        // Show has set a direction before it arms this timer, so the first tick passes straight
        // through kAppearing to kShown.
        if (m_direction) {
            KillTimer(m_hWnd, kInTimer);
            SetTimer(m_hWnd, kShownTimer, m_shownMs, nullptr);
            m_state = kShown;
        }
        MoveTo(m_current);
        break;
    case kShownTimer:
        KillTimer(m_hWnd, kShownTimer);
        SetTimer(m_hWnd, kOutTimer, m_outStepMs, nullptr);
        break;
    case kOutTimer: {
        m_state = kLeaving;
        bool going = false;
        switch (m_direction) {
        case kTop: going = m_current.y > m_target.y; if (going) m_current.y -= m_step; break;
        case kLeft: going = m_current.x > m_target.x; if (going) m_current.x -= m_step; break;
        case kRight: going = m_current.x < m_target.x; if (going) m_current.x += m_step; break;
        default: going = m_current.y < m_target.y; if (going) m_current.y += m_step; break;
        }
        if (going)
            MoveTo(m_current);
        else
            Hide();
        break;
    }
    default: break;
    }
}

void CNotifyWnd::OnPaint()
{
    PAINTSTRUCT paint{};
    HDC dc = BeginPaint(m_hWnd, &paint);
    // The text band sits at a fixed height on the skin; the right edge stays as LoadSkin set it,
    // so without a skin the band has no width.
    m_textRect.left = 0;
    m_textRect.top = kTextTop;
    m_textRect.bottom = kTextBottom;
    HGDIOBJ oldFont = SelectObject(dc, m_hover ? m_boldFont : m_normalFont);
    SetTextColor(dc, m_hover ? m_hoverTextColour : m_normalTextColour);
    SetBkMode(dc, TRANSPARENT);
    RECT text = m_textRect;
    DrawTextW(dc, m_text.c_str(), -1, &text, DT_CENTER | DT_VCENTER | DT_WORDBREAK | DT_END_ELLIPSIS);
    SelectObject(dc, oldFont);
    EndPaint(m_hWnd, &paint);
}

bool CNotifyWnd::ProcessMessage(HWND, UINT message, WPARAM wParam, LPARAM, LRESULT& result)
{
    switch (message) {
    case WM_TIMER: OnTimer(wParam); return true;
    case WM_PAINT: OnPaint(); return true;
    case WM_ERASEBKGND: {
        if (m_skin) {
            HDC dc = reinterpret_cast<HDC>(wParam);
            HDC memory = CreateCompatibleDC(dc);
            HGDIOBJ old = SelectObject(memory, m_skin);
            BitBlt(dc, 0, 0, m_width, m_height, memory, 0, 0, SRCCOPY);
            SelectObject(memory, old);
            DeleteDC(memory);
        }
        result = 1;
        return true;
    }
    case WM_MOUSEMOVE: {
        // TrackMouseEvent reports once per request, so each move asks again; a hover time of 1 ms
        // makes the highlight all but immediate.
        TRACKMOUSEEVENT track{sizeof(track), TME_HOVER | TME_LEAVE, m_hWnd, 1};
        TrackMouseEvent(&track);
        return true;
    }
    case WM_MOUSEHOVER:
        if (!m_hover) {
            m_hover = 1;
            Repaint();
        }
        return true;
    case WM_MOUSELEAVE:
        if (m_hover) {
            m_hover = 0;
            Repaint();
        }
        return true;
    case WM_LBUTTONDOWN: Hide(); return true;
    default: return false;
    }
}
