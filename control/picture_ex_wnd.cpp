// The animated-GIF window (see picture_ex_wnd.h). GDI+ decodes the frames and their
// delays (the GIF's graphic control extensions, in hundredths of a second); each frame is
// kept as a GDI bitmap, so painting is a plain copy.
#include "control/picture_ex_wnd.h"

#include <commctrl.h>
#include <objidl.h>
#include <shlwapi.h>

#include <algorithm>
// GDI+'s headers use min and max unqualified; the build keeps the macros away.
using std::max;
using std::min;
#include <gdiplus.h>

namespace {

// Windows finds a subclass by procedure and id together, so Attach and Detach must pass the same
// pair.
constexpr UINT_PTR kSubclassId = 0x5A45;
// Setting a timer again with this id on the same window replaces the running one, so at most one
// frame timer exists per window.
constexpr UINT_PTR kTimerId = 1;
constexpr UINT kDefaultDelayMs = 100;  // a frame that states no delay

}  // namespace

// The window is let go before the bitmaps are deleted, so FrameProc can no longer be called with
// frames that are gone.
CPictureExWnd::~CPictureExWnd()
{
    Detach();
    FreeFrames();
}

// One object serves one window: a former window is released first, while loaded frames are kept.
// The subclass stores the bare this pointer, so the object must stay at its address until Detach.
bool CPictureExWnd::Attach(HWND window)
{
    Detach();
    if (window == nullptr || !SetWindowSubclass(window, FrameProc, kSubclassId, reinterpret_cast<DWORD_PTR>(this)))
        return false;
    m_window = window;
    return true;
}

// Does nothing without a window, so repeated calls from Attach, WM_NCDESTROY and the destructor
// are harmless. The frames stay loaded for a later Attach.
void CPictureExWnd::Detach()
{
    if (m_window == nullptr)
        return;
    KillTimer(m_window, kTimerId);
    RemoveWindowSubclass(m_window, FrameProc, kSubclassId);
    m_window = nullptr;
}

// Leaves a running timer alone; FrameProc ignores its ticks while the frame list is empty.
void CPictureExWnd::FreeFrames()
{
    for (HBITMAP frame : m_frames)
        DeleteObject(frame);
    m_frames.clear();
    m_delaysMs.clear();
    m_current = 0;
}

// Fills m_frames and m_delaysMs in step, one delay per bitmap. The old frames go first, so a
// failed load leaves none. If decoding stops midway, the frames already made are kept and the
// result is still true.
bool CPictureExWnd::Load(HINSTANCE module, int resourceId, const wchar_t* type)
{
    FreeFrames();
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(resourceId), type);
    HGLOBAL loaded = found != nullptr ? LoadResource(module, found) : nullptr;
    const BYTE* bytes = loaded != nullptr ? static_cast<const BYTE*>(LockResource(loaded)) : nullptr;
    if (bytes == nullptr)
        return false;
    // The stream works on its own copy of the resource bytes and has to be released on each path
    // below.
    IStream* stream = SHCreateMemStream(bytes, SizeofResource(module, found));
    if (stream == nullptr)
        return false;
    ULONG_PTR token = 0;
    Gdiplus::GdiplusStartupInput input;
    if (Gdiplus::GdiplusStartup(&token, &input, nullptr) != Gdiplus::Ok) {
        stream->Release();
        return false;
    }
    {
        // The inner block ends the bitmap's life before GdiplusShutdown, since GDI+ objects must
        // not outlive the library's session.
        Gdiplus::Bitmap image(stream);
        if (image.GetLastStatus() == Gdiplus::Ok) {
            m_width = static_cast<int>(image.GetWidth());
            m_height = static_cast<int>(image.GetHeight());
            GUID dimension = Gdiplus::FrameDimensionTime;
            UINT frames = image.GetFrameCount(&dimension);
            // A count of zero still gets one pass, so a still picture can be shown as a single
            // frame.
            if (frames == 0)
                frames = 1;
            // Holds the property header and the delays its value pointer refers to, so the buffer
            // must live as long as delayItem is read.
            std::vector<BYTE> delays;
            const UINT delaySize = image.GetPropertyItemSize(PropertyTagFrameDelay);
            if (delaySize >= sizeof(Gdiplus::PropertyItem)) {
                delays.resize(delaySize);
                if (image.GetPropertyItem(PropertyTagFrameDelay, delaySize,
                                          reinterpret_cast<Gdiplus::PropertyItem*>(delays.data())) != Gdiplus::Ok)
                    delays.clear();
            }
            const auto* delayItem = delays.empty() ? nullptr : reinterpret_cast<const Gdiplus::PropertyItem*>(delays.data());
            for (UINT i = 0; i < frames; ++i) {
                // Only a later frame's failed selection ends the loop; for frame 0 the image is
                // taken as it stands.
                if (image.SelectActiveFrame(&dimension, i) != Gdiplus::Ok && i > 0)
                    break;
                HBITMAP frame = nullptr;
                if (image.GetHBITMAP(Gdiplus::Color(255, 255, 255), &frame) != Gdiplus::Ok)
                    break;
                m_frames.push_back(frame);
                // With an item of 12 bytes, frames 0 to 2 have delays and frame 3 keeps 0. A
                // stored 5 becomes 50 ms; 0 becomes the default of 100 ms.
                UINT delay = 0;
                // The delay item holds one LONG per frame; read only what it holds.
                if (delayItem != nullptr && delayItem->value != nullptr && (i + 1) * sizeof(LONG) <= delayItem->length)
                    delay = static_cast<UINT>(static_cast<const LONG*>(delayItem->value)[i]) * 10;
                m_delaysMs.push_back(delay != 0 ? delay : kDefaultDelayMs);
            }
        }
    }
    Gdiplus::GdiplusShutdown(token);
    stream->Release();
    return !m_frames.empty();
}

void CPictureExWnd::SetBkColor(COLORREF colour)
{
    m_background = colour;
    if (m_window != nullptr)
        InvalidateRect(m_window, nullptr, TRUE);
}

// Needs both Attach and Load before it, otherwise nothing happens. A single frame starts no timer.
void CPictureExWnd::Draw()
{
    if (m_window == nullptr || m_frames.empty())
        return;
    m_current = 0;
    InvalidateRect(m_window, nullptr, TRUE);
    if (m_frames.size() > 1)
        SetTimer(m_window, kTimerId, m_delaysMs[0], nullptr);
}

// Wraps at the end: with three frames, index 2 is followed by 0. The list must not be empty,
// because the remainder would divide by zero; FrameProc checks that first. The timer is set anew
// because each frame has its own period.
void CPictureExWnd::NextFrame()
{
    m_current = (m_current + 1) % m_frames.size();
    SetTimer(m_window, kTimerId, m_delaysMs[m_current], nullptr);
    InvalidateRect(m_window, nullptr, FALSE);
}

void CPictureExWnd::Paint(HDC dc) const
{
    RECT area = {};
    GetClientRect(m_window, &area);
    HBRUSH brush = CreateSolidBrush(m_background);
    FillRect(dc, &area, brush);
    DeleteObject(brush);
    if (m_frames.empty())
        return;
    HDC source = CreateCompatibleDC(dc);
    HGDIOBJ old = SelectObject(source, m_frames[m_current]);
    // The offsets centre the picture: in an area 100 wide, a width of 60 gives x = 20. A width of
    // 140 gives -20, which crops both sides equally.
    const int x = (area.right - m_width) / 2;
    const int y = (area.bottom - m_height) / 2;
    BitBlt(dc, x, y, m_width, m_height, source, 0, 0, SRCCOPY);
    // The frame must be out of the DC again, because GDI does not delete a bitmap that is still
    // selected and FreeFrames would leak it.
    SelectObject(source, old);
    DeleteDC(source);
}

LRESULT CALLBACK CPictureExWnd::FrameProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                                          DWORD_PTR self)
{
    CPictureExWnd* picture = reinterpret_cast<CPictureExWnd*>(self);
    switch (message) {
    case WM_PAINT: {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(window, &paint);
        if (dc != nullptr)
            picture->Paint(dc);
        EndPaint(window, &paint);
        return 0;
    }
    // The caller supplies the DC in wParam, so BeginPaint and EndPaint have no place here.
    case WM_PRINTCLIENT:
        picture->Paint(reinterpret_cast<HDC>(wParam));
        return 0;
    case WM_ERASEBKGND:
        return 1;  // painted whole in WM_PAINT
    case WM_TIMER:
        // Timers with other ids go on to the window's own procedure.
        if (wParam == kTimerId && !picture->m_frames.empty()) {
            picture->NextFrame();
            return 0;
        }
        break;
    // The last message a window gets: m_window is cleared here so that later calls do not use a
    // dead handle. The message is still passed on.
    case WM_NCDESTROY:
        picture->Detach();
        break;
    default:
        break;
    }
    return DefSubclassProc(window, message, wParam, lParam);
}
