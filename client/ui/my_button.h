// The client's push button: a subclassed button, owner-drawn by itself in light green
// with blue text, flat with an orange border, the active colours while hovered or
// pressed, sunken edges and the text moved one pixel while pressed, and grey corner
// marks while it has the focus. Its dialog reflects the owner-draw messages to it.
#pragma once

#include "client/ui/window.h"

class CMyButton : public CWindow {
public:
    CMyButton() = default;

    // Takes over the button: remembers whether it was a default push button and makes it
    // owner-drawn.
    bool Subclass(HWND button);

    bool ProcessMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

    void SetFlat(bool flat, bool repaint = true) { Set(m_flat, static_cast<BYTE>(flat), repaint); }
    void SetFocusMarks(bool marks, bool repaint = true) { Set(m_focusMarks, static_cast<BYTE>(marks), repaint); }
    void SetNormalBackground(COLORREF colour, bool repaint = true) { Set(m_normalBackground, colour, repaint); }
    void SetActiveBackground(COLORREF colour, bool repaint = true) { Set(m_activeBackground, colour, repaint); }
    void SetNormalText(COLORREF colour, bool repaint = true) { Set(m_normalText, colour, repaint); }
    void SetActiveText(COLORREF colour, bool repaint = true) { Set(m_activeText, colour, repaint); }
    void SetBorderColour(COLORREF colour, bool repaint = true) { Set(m_borderColour, colour, repaint); }

    bool IsHovered() const { return m_hover != 0; }

private:
    template <class T>
    void Set(T& field, T value, bool repaint)
    {
        field = value;
        if (repaint && m_hWnd)
            InvalidateRect(m_hWnd, nullptr, TRUE);
    }
    void Draw(const DRAWITEMSTRUCT& item);
    LRESULT OnMouseMove(WPARAM wParam, LPARAM lParam);
    LRESULT OnMeasureItem(MEASUREITEMSTRUCT& item);
    void Repaint();

    BYTE m_default = 0;
    BYTE m_hover = 0;
    BYTE m_flat = 1;
    BYTE m_border = 1;
    BYTE m_focusMarks = 1;
    HCURSOR m_cursor = nullptr;
    COLORREF m_normalBackground = RGB(215, 241, 215);
    COLORREF m_activeBackground = RGB(174, 201, 227);
    COLORREF m_normalText = RGB(0, 0, 255);
    COLORREF m_activeText = GetSysColor(COLOR_HIGHLIGHTTEXT);
    COLORREF m_borderColour = RGB(254, 128, 62);
};
