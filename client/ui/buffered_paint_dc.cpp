// The buffered paint context.
#include "client/ui/buffered_paint_dc.h"

namespace {

// Lends each paint an off-screen bitmap and copies the result to the target in one step. The
// constructor sizes the bitmap to the clip box and the destructor copies it out and frees the
// context, while the bitmap stays cached for the next paint. The cache is shared and unguarded,
// and GDI selects a bitmap into one context at a time, so buffered paints must not overlap.
HBITMAP g_bitmap = nullptr;
LONG g_width = 0;
LONG g_height = 0;

// The cached bitmap, at least width by height.
HBITMAP CachedBitmap(HDC target, LONG width, LONG height)
{
    if (g_bitmap && width <= g_width && height <= g_height)
        return g_bitmap;
    // Each side grows on its own: with 800 by 200 cached, a request for 300 by 600 makes 800 by
    // 600.
    const LONG newWidth = width > g_width ? width : g_width;
    const LONG newHeight = height > g_height ? height : g_height;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = newWidth;
    info.bmiHeader.biHeight = newHeight;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(target, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!bitmap)
        return g_bitmap;
    if (g_bitmap)
        DeleteObject(g_bitmap);
    g_bitmap = bitmap;
    g_width = newWidth;
    g_height = newHeight;
    return g_bitmap;
}

}  // namespace

CBufferedPaintDC::CBufferedPaintDC(HDC target) : m_target(target)
{
    GetClipBox(target, &m_clip);
    HBITMAP bitmap = CachedBitmap(target, m_clip.right - m_clip.left, m_clip.bottom - m_clip.top);
    m_memory = CreateCompatibleDC(target);
    if (!m_memory || !bitmap) {
        // Without a buffer the drawing goes straight to the target.
        if (m_memory)
            DeleteDC(m_memory);
        // Equal handles mark the unbuffered case, in which the destructor must neither copy nor
        // delete the caller's context.
        m_memory = target;
        return;
    }
    // The bitmap still holds earlier drawing, so the painter must cover the whole clip box.
    m_oldBitmap = SelectObject(m_memory, bitmap);
    // With a clip box starting at (100, 50), that point lands on bitmap pixel (0, 0), so callers
    // draw in target coordinates.
    SetWindowOrgEx(m_memory, m_clip.left, m_clip.top, nullptr);
}

CBufferedPaintDC::~CBufferedPaintDC()
{
    if (m_memory == m_target)
        return;
    BitBlt(m_target, m_clip.left, m_clip.top, m_clip.right - m_clip.left, m_clip.bottom - m_clip.top, m_memory,
           m_clip.left, m_clip.top, SRCCOPY);
    // Frees the cached bitmap for the next paint's context.
    SelectObject(m_memory, m_oldBitmap);
    DeleteDC(m_memory);
}
