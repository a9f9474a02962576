// Writes a bitmap as a PNG file (GDI+), for the pictures a person looks at.
#pragma once

#include <windows.h>
#include <objidl.h>

#include <algorithm>
#include <string>
using std::max;
using std::min;
#include <gdiplus.h>

namespace clienttest {

// GDI+ must be started.
inline bool SavePng(HBITMAP bitmap, const wchar_t* path)
{
    UINT count = 0, size = 0;
    Gdiplus::GetImageEncodersSize(&count, &size);
    // The size GDI+ reports covers the ImageCodecInfo array and the strings its pointers lead to,
    // so one byte buffer holds both and must outlive each use of encoders. If GDI+ has not been
    // started, count stays 0, the loop does not run and the result is false.
    std::string buffer(size, '\0');
    auto* encoders = reinterpret_cast<Gdiplus::ImageCodecInfo*>(&buffer[0]);
    Gdiplus::GetImageEncoders(count, size, encoders);
    for (UINT i = 0; i < count; ++i) {
        if (std::wstring(encoders[i].MimeType) != L"image/png")
            continue;
        // The image lives in this block only, so it is destroyed before SaveScreenPng shuts GDI+
        // down.
        Gdiplus::Bitmap image(bitmap, nullptr);
        return image.Save(path, &encoders[i].Clsid, nullptr) == Gdiplus::Ok;
    }
    return false;
}

// The screen's rectangle as a PNG file.
inline bool SaveScreenPng(const RECT& rect, const wchar_t* path)
{
    const int width = rect.right - rect.left, height = rect.bottom - rect.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
    // GDI+ must not read a bitmap that is still selected into a device context, so the old one
    // goes back before SavePng.
    SelectObject(memory, old);
    ULONG_PTR token = 0;
    Gdiplus::GdiplusStartupInput input;
    Gdiplus::GdiplusStartup(&token, &input, nullptr);
    const bool saved = SavePng(bitmap, path);
    Gdiplus::GdiplusShutdown(token);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return saved;
}

}  // namespace clienttest
