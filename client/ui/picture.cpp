// Resource pictures through GDI+.
#include "client/ui/picture.h"

#include <objidl.h>
#include <shlwapi.h>

#include <algorithm>
// GDI+'s headers use min and max unqualified; the build keeps the macros away.
using std::max;
using std::min;
#include <gdiplus.h>

// Decodes an embedded picture into a GDI bitmap, so that later drawing is a plain copy. GDI+ has
// to be running while CPicture::Load decodes, so a session must be alive around each Load; Draw
// needs only GDI and the finished bitmap.
CGdiplusSession::CGdiplusSession()
{
    Gdiplus::GdiplusStartupInput input;
    Gdiplus::GdiplusStartup(&m_token, &input, nullptr);
}

CGdiplusSession::~CGdiplusSession()
{
    // The token stays 0 when startup failed, and then there is nothing to shut down.
    if (m_token)
        Gdiplus::GdiplusShutdown(m_token);
}

CPicture::~CPicture()
{
    if (m_bitmap)
        DeleteObject(m_bitmap);
}

bool CPicture::Load(int resourceId, const wchar_t* type)
{
    HMODULE module = GetModuleHandleW(nullptr);
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(resourceId), type);
    HGLOBAL loaded = found ? LoadResource(module, found) : nullptr;
    const void* bytes = loaded ? LockResource(loaded) : nullptr;
    if (!bytes)
        return false;
    IStream* stream = SHCreateMemStream(static_cast<const BYTE*>(bytes), SizeofResource(module, found));
    if (!stream)
        return false;
    Gdiplus::Bitmap* image = Gdiplus::Bitmap::FromStream(stream);
    HBITMAP bitmap = nullptr;
    // Transparent pixels are blended onto white, since the BitBlt in Draw ignores alpha.
    if (image && image->GetLastStatus() == Gdiplus::Ok &&
        image->GetHBITMAP(Gdiplus::Color(255, 255, 255), &bitmap) == Gdiplus::Ok) {
        m_width = static_cast<int>(image->GetWidth());
        m_height = static_cast<int>(image->GetHeight());
        m_bitmap = bitmap;
    }
    // GDI+ may read from the stream for as long as the image lives, so the image goes first.
    delete image;
    stream->Release();
    return m_bitmap != nullptr;
}

void CPicture::Draw(HDC dc, int x, int y) const
{
    if (!m_bitmap)
        return;
    HDC source = CreateCompatibleDC(dc);
    HGDIOBJ old = SelectObject(source, m_bitmap);
    BitBlt(dc, x, y, m_width, m_height, source, 0, 0, SRCCOPY);
    SelectObject(source, old);
    DeleteDC(source);
}
