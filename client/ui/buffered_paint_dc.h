// Flicker-free painting: drawing goes to a memory context over one process-wide cached
// 24-bit bitmap (grown, never shrunk) in the target's coordinates, and is copied to the
// target's clip box when the object goes.
#pragma once

#include <windows.h>

class CBufferedPaintDC {
public:
    explicit CBufferedPaintDC(HDC target);
    ~CBufferedPaintDC();
    CBufferedPaintDC(const CBufferedPaintDC&) = delete;
    CBufferedPaintDC& operator=(const CBufferedPaintDC&) = delete;
    HDC Handle() const { return m_memory; }

private:
    HDC m_target;
    HDC m_memory = nullptr;
    HGDIOBJ m_oldBitmap = nullptr;
    RECT m_clip{};
};
