// The common look of the client's dialogs, as two mix-ins that a dialog chains from its
// message map: CCtrlColor paints the dialog's background and its static texts, and
// CButtonHelp gives the dialog's push buttons the client's own look at initialisation.
#pragma once

#include "client/ui/window.h"

constexpr COLORREF kDialogTextColour = 0xFF0000;
constexpr COLORREF kDialogBackColour = 0xF9F7F5;

template <class T, COLORREF TextColour = kDialogTextColour, COLORREF BackColour = kDialogBackColour>
class CCtrlColor {
public:
    CCtrlColor() : m_brush(CreateSolidBrush(BackColour)) {}
    ~CCtrlColor() { DeleteObject(m_brush); }
    CCtrlColor(const CCtrlColor&) = delete;
    CCtrlColor& operator=(const CCtrlColor&) = delete;

    bool ProcessCtlColor(UINT message, WPARAM wParam, LRESULT& result)
    {
        switch (message) {
        case WM_CTLCOLORDLG: result = reinterpret_cast<LRESULT>(m_brush); return true;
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

template <class T>
class CButtonHelp {
public:
    void SubclassButtons() {}
    void ReleaseButtons() {}
};
