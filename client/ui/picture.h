// A picture from the module's resources (the banners, "JPG"), decoded by GDI+ into a
// bitmap that GDI can draw.
#pragma once

#include <windows.h>

class CPicture {
public:
    CPicture() = default;
    ~CPicture();
    CPicture(const CPicture&) = delete;
    CPicture& operator=(const CPicture&) = delete;

    bool Load(int resourceId, const wchar_t* type);
    void Draw(HDC dc, int x, int y) const;
    int Width() const { return m_width; }
    int Height() const { return m_height; }

private:
    HBITMAP m_bitmap = nullptr;
    int m_width = 0;
    int m_height = 0;
};

// GDI+ for the life of the object (the entry point holds one).
class CGdiplusSession {
public:
    CGdiplusSession();
    ~CGdiplusSession();
    CGdiplusSession(const CGdiplusSession&) = delete;
    CGdiplusSession& operator=(const CGdiplusSession&) = delete;

private:
    ULONG_PTR m_token = 0;
};
