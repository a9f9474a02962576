// CPictureExWnd: plays an animated GIF from the module's resources in an existing
// window (a dialog's frame control), which it subclasses: each frame is shown for its
// own delay, centred on a background colour, looping.
#pragma once
#include <windows.h>

#include <vector>

class CPictureExWnd {
public:
    CPictureExWnd() = default;
    ~CPictureExWnd();
    CPictureExWnd(const CPictureExWnd&) = delete;
    CPictureExWnd& operator=(const CPictureExWnd&) = delete;

    // Takes over the window's painting; false when it cannot.
    bool Attach(HWND window);
    // Decodes the resource into frames; false (nothing shown) when it is no picture.
    bool Load(HINSTANCE module, int resourceId, const wchar_t* type);
    void SetBkColor(COLORREF colour);
    // Shows the first frame and moves on after each frame's delay.
    void Draw();
    void Detach();

    std::size_t FrameCount() const { return m_frames.size(); }

private:
    static LRESULT CALLBACK FrameProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                                      DWORD_PTR self);
    void Paint(HDC dc) const;
    void NextFrame();
    void FreeFrames();

    HWND m_window = nullptr;
    std::vector<HBITMAP> m_frames;
    std::vector<UINT> m_delaysMs;
    std::size_t m_current = 0;
    int m_width = 0;
    int m_height = 0;
    COLORREF m_background = RGB(255, 255, 255);
};
