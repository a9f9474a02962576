// The notice window: a small borderless, always-on-top window in the corner of the work
// area next to the taskbar, drawn from a skin bitmap whose key-coloured pixels are cut
// away, that shows a short text for a few seconds; a click hides it at once.
//
// Phases: hidden (state 0, size 0 by 0, timer 1 running for the in time), then placed at
// its corner and shown (2, timer 2 for the shown time), then leaving (3, timer 3); the
// first leaving step reaches the shown position, which is its target, and hides it. A
// notice therefore does not slide: it appears after the in time and goes after the shown
// time and one out step.
#pragma once

#include "client/ui/window.h"

#include <string>

// The bitmap's region without its pixels of the key colour (the width taken down to a
// multiple of 4); none when the pixels cannot be read.
HRGN BitmapToRegion(HBITMAP bitmap, int red, int green, int blue);

class CNotifyWnd : public CWindow {
public:
    enum State { kHidden = 0, kAppearing = 1, kShown = 2, kLeaving = 3 };
    enum Timer : UINT_PTR { kInTimer = 1, kShownTimer = 2, kOutTimer = 3 };

    CNotifyWnd() = default;
    ~CNotifyWnd() override;

    // Builds the fonts (the face of the main dialog's font) and the hidden window.
    bool Create(HWND owner);
    // Loads the skin and, unless a colour is -1, cuts the key colour out of the window.
    bool LoadSkin(int bitmapId, int red, int green, int blue);
    // Shows or renews a notice; the flag is not used.
    void Show(const std::wstring& text, UINT inMs, UINT shownMs, UINT outMs, int flag = 0);
    void Hide();

    bool ProcessMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

    int GetState() const { return m_state; }
    bool IsHovered() const { return m_hover != 0; }
    const std::wstring& GetText() const { return m_text; }

private:
    void OnTimer(UINT_PTR id);
    void OnPaint();
    void Repaint();
    void MoveTo(POINT position);

    HWND m_owner = nullptr;
    HFONT m_normalFont = nullptr;
    HFONT m_boldFont = nullptr;
    COLORREF m_normalTextColour = RGB(72, 75, 79);
    COLORREF m_hoverTextColour = RGB(10, 36, 106);
    HBITMAP m_skin = nullptr;
    HRGN m_region = nullptr;  // owned by the window once set
    RECT m_textRect{};
    int m_width = 0;
    int m_height = 0;
    std::wstring m_text;
    int m_hover = 0;
    int m_state = kHidden;
    UINT m_inMs = 0, m_shownMs = 0, m_outMs = 0;
    UINT m_inStepMs = 0, m_outStepMs = 0;
    POINT m_target{};
    POINT m_current{};
    int m_direction = 0;  // taskbar edge: 1 top, 2 left, 3 right, 4 bottom or none
    int m_step = 2;
};
