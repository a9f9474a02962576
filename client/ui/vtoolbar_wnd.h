// The vertical command bar on the left of the main dialog: a column of items, each an icon
// above a one-line text, of which only the enabled ones are shown (stacked without gaps
// for the others). A click (press and release over the same item) hands the item's
// command flag to the listener.
#pragma once

#include "client/ui/window.h"

#include <cstdint>
#include <string>
#include <vector>

class VToolBarWnd : public CWindow {
public:
    class IListener {
    public:
        virtual void OnToolbarClick(std::uint32_t flag) = 0;

    protected:
        ~IListener() = default;
    };

    struct Item {
        std::wstring text;
        HICON icon;
        std::uint32_t id;
        int iconWidth;
        int iconHeight;
        std::uint32_t enabled;
    };

    VToolBarWnd(int itemWidth, int itemHeight, int gap);

    // A child window of parent with the given styles.
    bool Create(HWND parent, DWORD style);

    void SetListener(IListener* listener) { m_listener = listener; }
    // The last two values are kept and not used.
    void SetMargins(int left, int top, int unusedA, int unusedB);
    void SetBackgroundColor(COLORREF colour);
    // The third icon is kept and not drawn.
    void SetBackgroundIcons(HICON normal, HICON hover, HICON third);
    void AddItem(const std::wstring& text, HICON icon, std::uint32_t id);
    void RemoveAllItems();
    void EnableItem(std::uint32_t id, std::uint32_t value);
    // Shows the items whose flag the mask holds; repaints at once.
    void EnableByMask(std::uint32_t mask);
    void SelectItem(std::uint32_t id);
    // The pressed item's flag, -1 for none.
    std::int32_t GetPressedId() const;

    // The item list's index under a client point, -1 for none.
    int HitTest(POINT point) const;
    int GetHoverIndex() const { return m_hoverIndex; }
    const std::vector<Item>& Items() const { return m_items; }

    bool ProcessMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

private:
    void OnPaint();
    void OnMouseMove(POINT point);
    void OnLButtonUp();
    void RepaintNow();

    IListener* m_listener = nullptr;
    HFONT m_font = nullptr;
    int m_itemWidth;
    int m_itemHeight;
    int m_gap;
    int m_leftMargin = 4;
    int m_topMargin = 2;
    int m_iconTextGap = 4;
    int m_unusedMargins[2] = {};
    HICON m_normalBackground = nullptr;
    HICON m_hoverBackground;
    HICON m_thirdBackground = nullptr;
    COLORREF m_background = RGB(245, 247, 249);
    int m_hoverIndex = -1;
    int m_pressedIndex = -1;
    std::vector<Item> m_items;
};
