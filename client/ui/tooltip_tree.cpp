// The key tree's tooltip.
#include "client/ui/tooltip_tree.h"

namespace {

// The tool record as the version 5 common controls know it: without a visual-styles
// manifest the program gets those, which refuse the larger record of version 6.
const UINT kToolInfoSize = TTTOOLINFOW_V2_SIZE;

// Adding and deleting both build their record here, because the tooltip finds a tool by hwnd and
// uId, which must match. The whole tree is one tool; the callback text makes the tooltip ask the
// parent for what to show.
TTTOOLINFOW TreeTool(HWND tree)
{
    TTTOOLINFOW tool{};
    tool.cbSize = kToolInfoSize;
    tool.uFlags = TTF_IDISHWND;
    tool.hwnd = GetParent(tree);
    tool.uId = reinterpret_cast<UINT_PTR>(tree);
    tool.lpszText = LPSTR_TEXTCALLBACKW;
    return tool;
}

}  // namespace

bool CTooltipTree::CreateTooltip()
{
    if (!m_hWnd)
        return false;
    m_tooltip = CreateWindowExW(0, TOOLTIPS_CLASSW, nullptr, 0, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                CW_USEDEFAULT, m_hWnd, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!m_tooltip)
        return false;
    // The tip stays off until the pointer is over an item.
    Activate(false);
    TTTOOLINFOW tool = TreeTool(m_hWnd);
    SendMessageW(m_tooltip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    // Setting a maximum width also lets the tip break into several lines.
    SendMessageW(m_tooltip, TTM_SETMAXTIPWIDTH, 0, kMaxTipWidth);
    SendMessageW(m_tooltip, TTM_SETDELAYTIME, TTDT_AUTOPOP, kAutoPopMs);
    return true;
}

void CTooltipTree::RemoveTooltip()
{
    if (!m_hWnd)
        return;
    if (m_tooltip) {
        Activate(false);
        // The record needs the tree's handle and parent, so the tool is deleted before the
        // subclass is undone.
        TTTOOLINFOW tool = TreeTool(m_hWnd);
        SendMessageW(m_tooltip, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    }
    UnsubclassWindow();
}

void CTooltipTree::Activate(bool active)
{
    SendMessageW(m_tooltip, TTM_ACTIVATE, active ? TRUE : FALSE, 0);
}

void CTooltipTree::OnMouseMove(LPARAM lParam)
{
    TVHITTESTINFO hit{};
    hit.pt = {static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
    HTREEITEM item = reinterpret_cast<HTREEITEM>(SendMessageW(m_hWnd, TVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)));
    if (!item) {
        m_currentItem = nullptr;
        Activate(false);
    } else if (item != m_currentItem) {
        // To the tooltip the tree is a single tool, so moving between items would keep the old
        // text; switching off and on closes the tip and has the text fetched anew.
        Activate(false);
        m_currentItem = item;
        Activate(true);
    }
}

bool CTooltipTree::ProcessMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT&)
{
    if (message < WM_MOUSEFIRST || message > 0x20D)
        return false;
    // The tool is registered without TTF_SUBCLASS, so the tooltip sees the mouse only through this
    // relay.
    if (m_tooltip && IsWindow(m_tooltip)) {
        MSG relay{window, message, wParam, lParam, 0, {0, 0}};
        SendMessageW(m_tooltip, TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(&relay));
    }
    if (message == WM_MOUSEMOVE && m_tooltip)
        OnMouseMove(lParam);
    return false;  // the tree handles its mouse as usual
}
