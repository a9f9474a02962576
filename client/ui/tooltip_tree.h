// The key tree with a tooltip that follows the item under the mouse pointer: a subclass
// of a tree-view control that relays every mouse message to its tooltip and, when the
// pointer moves onto another item, has the tooltip ask the tree's parent for that item's
// text (TTN_GETDISPINFOW).
#pragma once

#include "client/ui/window.h"

#include <commctrl.h>

class CTooltipTree : public CWindow {
public:
    static constexpr int kMaxTipWidth = 360;
    static constexpr int kAutoPopMs = 10000;

    // Called once the tree window exists (and is subclassed by this object).
    bool CreateTooltip();
    void RemoveTooltip();
    HTREEITEM GetCurrentItem() const { return m_currentItem; }
    HWND GetTooltip() const { return m_tooltip; }

    bool ProcessMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

private:
    void OnMouseMove(LPARAM lParam);
    void Activate(bool active);

    HTREEITEM m_currentItem = nullptr;
    HWND m_tooltip = nullptr;
};
