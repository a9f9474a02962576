// The common look of the client's dialogs, as two mix-ins that a dialog chains from its
// message map: CCtrlColor paints the dialog's background and its static texts, and
// CButtonHelp turns the dialog's push buttons into CMyButton objects at initialisation.
#pragma once

#include "client/ui/my_button.h"
#include "client/ui/window.h"

#include <memory>
#include <vector>

// Colours are Windows colour values (0x00BBGGRR).
constexpr COLORREF kDialogTextColour = 0xFF0000;
constexpr COLORREF kDialogBackColour = 0xF9F7F5;

template <class T, COLORREF TextColour = kDialogTextColour, COLORREF BackColour = kDialogBackColour>
class CCtrlColor {
public:
    CCtrlColor() : m_brush(CreateSolidBrush(BackColour)) {}
    ~CCtrlColor() { DeleteObject(m_brush); }
    CCtrlColor(const CCtrlColor&) = delete;
    CCtrlColor& operator=(const CCtrlColor&) = delete;

    // Chained after the dialog's own entries.
    bool ProcessCtlColor(UINT message, WPARAM wParam, LRESULT& result)
    {
        switch (message) {
        case WM_CTLCOLORDLG:
            result = reinterpret_cast<LRESULT>(m_brush);
            return true;
        case WM_CTLCOLORSTATIC: {
            HDC dc = reinterpret_cast<HDC>(wParam);
            SetBkMode(dc, TRANSPARENT);
            SetTextColor(dc, TextColour);
            result = reinterpret_cast<LRESULT>(m_brush);
            return true;
        }
        default: return false;
        }
    }

private:
    HBRUSH m_brush;
};

// Check boxes, radio buttons and group boxes keep their own look: a button style (its low
// bits) with bit 1 set, or the types 3, 9, 7 or with bit 2 set. Push buttons (0), default
// push buttons (1) and user buttons (8) become client buttons.
bool IsClientButtonStyle(LONG style);

// True when the window's class is "Button" (in any case) and its style a push button.
bool IsClientButton(HWND window);

template <class T, class TButton = CMyButton>
class CButtonHelp {
public:
    ~CButtonHelp() { ReleaseButtons(); }

    void SubclassButtons()
    {
        EnumChildWindows(static_cast<T*>(this)->Handle(), &CButtonHelp::SubclassOne, reinterpret_cast<LPARAM>(this));
    }

    void ReleaseButtons() { m_buttons.clear(); }

    const std::vector<std::unique_ptr<TButton>>& Buttons() const { return m_buttons; }

private:
    static BOOL CALLBACK SubclassOne(HWND child, LPARAM self)
    {
        auto* helper = reinterpret_cast<CButtonHelp*>(self);
        if (!IsClientButton(child))
            return TRUE;
        for (const auto& button : helper->m_buttons)
            if (button->Handle() == child)
                return FALSE;
        auto button = std::make_unique<TButton>();
        if (!button->Subclass(child))
            return FALSE;
        helper->m_buttons.push_back(std::move(button));
        return TRUE;
    }

    std::vector<std::unique_ptr<TButton>> m_buttons;
};
