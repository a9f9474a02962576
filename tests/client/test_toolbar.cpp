// The vertical toolbar (items of each command mask stacked without gaps, the hit test on
// edges and gaps, clicks, the hovered item's look, the right edge's shading), the key
// tree's tooltip following the item under the pointer, and the tray menu in each
// language.
#include "client/commands/command.h"
#include "client/main_dialog.h"
#include "client/msg_table.h"
#include "client/resource.h"
#include "client/ui/tooltip_tree.h"
#include "client/ui/tray_icon_impl.h"
#include "client/ui/vtoolbar_wnd.h"

#include <gtest/gtest.h>

#include <commctrl.h>

#include <vector>

namespace {

// Keeps each reported flag in call order, so a test can compare the whole sequence of clicks; an
// empty vector means that nothing was reported.
class CListener : public VToolBarWnd::IListener {
public:
    void OnToolbarClick(std::uint32_t flag) override { clicks.push_back(flag); }
    std::vector<std::uint32_t> clicks;
};

// The handle comes with LR_SHARED, so the system owns it and no test may destroy it. The icons are
// looked up in the running executable, so the client's resources have to be linked into the test
// program.
HICON Icon(int id)
{
    return static_cast<HICON>(
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
}

// Item k starts at kTop + k * kPitch: item 1 covers y 70 to 119, and the gap after it y 120 to
// 129.
constexpr int kTop = 10;
constexpr int kPitch = 60;  // item height 50 and gap 10
// Neither white nor black, so that the hover test can tell label pixels from the bar.
constexpr COLORREF kBarColour = RGB(245, 247, 249);

class Toolbar : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The parent is visible because Pixel reads the toolbar's own DC, where GetPixel gives
        // CLR_INVALID for a point that is clipped away.
        m_parent = CreateWindowExW(0, L"STATIC", L"", WS_POPUP | WS_VISIBLE, 0, 0, 200, 400, nullptr, nullptr,
                                   GetModuleHandleW(nullptr), nullptr);
        m_bar.SetBackgroundColor(kBarColour);
        m_bar.SetMargins(2, kTop, 2, 4);
        ASSERT_TRUE(m_bar.Create(m_parent, WS_CHILD | WS_VISIBLE));
        // The last column is x 119, which the hit test and the shading check use. Four stacked
        // items end at y 240, within the height of 300.
        SetWindowPos(m_bar.Handle(), nullptr, 0, 0, 120, 300, SWP_NOZORDER);
        m_bar.SetListener(&m_listener);
        m_bar.AddItem(L"Modify PIN", Icon(IDI_MODIFY_PIN), CMD_MODIFY_PIN);
        m_bar.AddItem(L"Label", Icon(IDI_LABEL), CMD_RENAME_LABEL);
        m_bar.AddItem(L"View", Icon(IDI_CERTIFICATE), CMD_SHOW_CERTIFICATION_INFO);
        m_bar.AddItem(L"Refresh", Icon(IDI_REFRESH), CMD_REFRESH);
    }
    // Destroying the parent destroys the toolbar window with it, while m_bar and m_listener still
    // exist: gtest runs TearDown before the fixture's destructor.
    void TearDown() override { DestroyWindow(m_parent); }

    // SendMessageW returns only after the toolbar has handled the message, so its state can be
    // checked on the next line. The real pointer does not move.
    void Mouse(UINT message, int x, int y)
    {
        SendMessageW(m_bar.Handle(), message, message == WM_LBUTTONDOWN ? MK_LBUTTON : 0, MAKELPARAM(x, y));
    }
    // GetPixel gives what is already drawn and starts no painting, so the toolbar must have
    // repainted before this is called.
    COLORREF Pixel(int x, int y)
    {
        HDC dc = GetDC(m_bar.Handle());
        const COLORREF colour = GetPixel(dc, x, y);
        ReleaseDC(m_bar.Handle(), dc);
        return colour;
    }
    // Counts the rows from top up to but not including bottom. The columns stop at 109, short of
    // the right edge where the shading is checked.
    int Count(COLORREF colour, int top, int bottom)
    {
        int count = 0;
        for (int y = top; y < bottom; ++y)
            for (int x = 0; x < 110; ++x)
                count += Pixel(x, y) == colour;
        return count;
    }

    HWND m_parent = nullptr;
    // Height 50 and gap 10 must agree with kPitch, or every y in these tests is off.
    VToolBarWnd m_bar{88, 50, 10};
    CListener m_listener;
};

// Each mask's items must fill the first slots in the order they were added. Under kMaskDevice the
// certificate item is hidden, so Refresh moves up from slot 3 to slot 2, at y 130.
TEST_F(Toolbar, TheItemsOfEachMaskStackWithoutGaps)
{
    const struct {
        std::uint32_t mask;
        std::vector<std::uint32_t> shown;
    } rows[] = {
        {kMaskDevice, {CMD_MODIFY_PIN, CMD_RENAME_LABEL, CMD_REFRESH}},
        {kMaskCertificate, {CMD_SHOW_CERTIFICATION_INFO, CMD_REFRESH}},
        {kMaskNoSelection, {CMD_REFRESH}},
        {0, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mask);
        // The same bar goes through the masks in turn, so each row also shows that the layout
        // before it is gone.
        m_bar.EnableByMask(row.mask);
        for (std::size_t k = 0; k < 4; ++k) {
            const int top = kTop + static_cast<int>(k) * kPitch;
            // Slots past the end of the list must be empty: with kMaskNoSelection only slot 0 may
            // be hit, and slots 1 to 3 must miss.
            const bool shown = k < row.shown.size();
            // The first and the last pixel row of the slot, such as 70 and 119 for slot 1.
            for (int y : {top, top + 49}) {
                const int index = m_bar.HitTest({2, y});
                // An ASSERT, because a negative index cast to size_t below would read far outside
                // Items().
                ASSERT_EQ(shown, index >= 0) << "item " << k << " at y " << y;
                if (shown) {
                    EXPECT_EQ(row.shown[k], m_bar.Items()[static_cast<std::size_t>(index)].id);
                    // The hit area begins at x 2 but runs on to the bar's last column.
                    EXPECT_EQ(index, m_bar.HitTest({119, y}));
                }
            }
            // The first and the last row of the gap, 60 and 69 after slot 0; one row earlier still
            // belongs to the item.
            for (int y : {top + 50, top + 59})
                EXPECT_EQ(-1, m_bar.HitTest({50, y})) << "the gap after item " << k;
            EXPECT_EQ(-1, m_bar.HitTest({1, top + 20})) << "left of the margin";
        }
        EXPECT_EQ(-1, m_bar.HitTest({50, kTop - 1}));
    }
}

TEST_F(Toolbar, AClickIsAPressAndAReleaseOverTheSameItem)
{
    // Leaves two items: the certificate view in slot 0 and Refresh in slot 1.
    m_bar.EnableByMask(kMaskCertificate);
    // Pressed, moved off into the gap, released: nothing runs.
    Mouse(WM_MOUSEMOVE, 50, kTop + 20);
    Mouse(WM_LBUTTONDOWN, 50, kTop + 20);
    // The id is compared as a signed value because -1 stands for no pressed item.
    EXPECT_EQ(static_cast<std::int32_t>(CMD_SHOW_CERTIFICATION_INFO), m_bar.GetPressedId());
    // This is y 65, inside the gap from 60 to 69.
    Mouse(WM_MOUSEMOVE, 50, kTop + 55);
    Mouse(WM_LBUTTONUP, 50, kTop + 55);
    EXPECT_TRUE(m_listener.clicks.empty());
    // The release clears the pressed item even though it led to no click.
    EXPECT_EQ(-1, m_bar.GetPressedId());
    // Pressed on one item, released over the next: nothing either.
    Mouse(WM_MOUSEMOVE, 50, kTop + 20);
    Mouse(WM_LBUTTONDOWN, 50, kTop + 20);
    Mouse(WM_MOUSEMOVE, 50, kTop + kPitch + 20);
    Mouse(WM_LBUTTONUP, 50, kTop + kPitch + 20);
    EXPECT_TRUE(m_listener.clicks.empty());
    // Pressed and released over the second shown item: its flag.
    Mouse(WM_LBUTTONDOWN, 50, kTop + kPitch + 20);
    Mouse(WM_LBUTTONUP, 50, kTop + kPitch + 20);
    // The vector is not cleared between the gestures, so a single entry also confirms that the
    // first two reported nothing.
    EXPECT_EQ(std::vector<std::uint32_t>{CMD_REFRESH}, m_listener.clicks);

    m_bar.SelectItem(CMD_REFRESH);
    EXPECT_EQ(static_cast<std::int32_t>(CMD_REFRESH), m_bar.GetPressedId());
    // An id that no item has leaves the earlier selection in place.
    m_bar.SelectItem(12345);
    EXPECT_EQ(static_cast<std::int32_t>(CMD_REFRESH), m_bar.GetPressedId());
}

TEST_F(Toolbar, TheHoveredItemSitsOnItsBackgroundInWhite)
{
    m_bar.EnableByMask(kMaskDevice);
    const COLORREF white = RGB(255, 255, 255);
    Mouse(WM_MOUSEMOVE, 50, kTop + 20);
    EXPECT_EQ(0, m_bar.GetHoverIndex());
    // Icon 207 behind the first item (centred, 88 by 50), the bar's colour behind the second.
    EXPECT_NE(kBarColour, Pixel(26, kTop + 25));
    // The background spans x 16 to 103 when centred in 120 pixels, so x 26 lies inside it; y 95 is
    // the middle of slot 1.
    EXPECT_EQ(kBarColour, Pixel(26, kTop + kPitch + 25));
    // The label is looked for in the lowest 20 rows of the item, y 40 to 59.
    EXPECT_GT(Count(white, kTop + 30, kTop + 50), 0) << "white text on the hovered item";
    EXPECT_EQ(0, Count(white, kTop + kPitch + 30, kTop + kPitch + 50)) << "the next item's is not";
    // Finding black shows that the second label is drawn at all; without this the zero count of
    // white could just mean a missing label.
    EXPECT_GT(Count(RGB(0, 0, 0), kTop + kPitch + 30, kTop + kPitch + 50), 0);
    // Sent by hand, as no real pointer is over the window to leave it.
    Mouse(WM_MOUSELEAVE, 0, 0);
    EXPECT_EQ(-1, m_bar.GetHoverIndex());
    EXPECT_EQ(kBarColour, Pixel(26, kTop + 25));
    // The right edge's shading, darker toward the edge.
    EXPECT_EQ(RGB(219, 225, 231), Pixel(115, 5));
    // At y 5 the point is above the first item, so only the bar and its shading are drawn there.
    EXPECT_EQ(RGB(184, 196, 209), Pixel(119, 5));
}

TEST(TooltipTree, FollowsTheItemUnderThePointer)
{
    HWND parent = CreateWindowExW(0, L"STATIC", L"", WS_POPUP | WS_VISIBLE, 0, 0, 300, 300, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    HWND tree = CreateWindowExW(0, WC_TREEVIEWW, L"", WS_CHILD | WS_VISIBLE | TVS_HASLINES, 0, 0, 300, 300, parent,
                                nullptr, GetModuleHandleW(nullptr), nullptr);
    CTooltipTree tip;
    // From here the tree's messages pass through tip first, which is how the mouse moves sent to
    // the tree below reach it.
    ASSERT_TRUE(tip.SubclassWindow(tree));
    ASSERT_TRUE(tip.CreateTooltip());
    EXPECT_EQ(1, SendMessageW(tip.GetTooltip(), TTM_GETTOOLCOUNT, 0, 0));
    // A tooltip control answers -1 until a width is set, so 360 shows that CreateTooltip set it.
    EXPECT_EQ(360, SendMessageW(tip.GetTooltip(), TTM_GETMAXTIPWIDTH, 0, 0));
    EXPECT_EQ(10000, SendMessageW(tip.GetTooltip(), TTM_GETDELAYTIME, TTDT_AUTOPOP, 0));
    HTREEITEM items[2] = {};
    for (HTREEITEM& item : items) {
        TVINSERTSTRUCTW insert{};
        insert.hParent = TVI_ROOT;
        insert.hInsertAfter = TVI_LAST;
        insert.item.mask = TVIF_TEXT;
        // The field is not const because the same structure also receives text; an insert only
        // reads it.
        insert.item.pszText = const_cast<wchar_t*>(L"key");
        item = TreeView_InsertItem(tree, &insert);
    }
    // TVM_GETITEMRECT expects the item's handle at the start of the rectangle that it then fills.
    // TRUE asks for the label's rectangle alone, so its centre is on the text and not on the empty
    // part of the row.
    auto moveOnto = [&](HTREEITEM item) {
        RECT rect{};
        *reinterpret_cast<HTREEITEM*>(&rect) = item;
        SendMessageW(tree, TVM_GETITEMRECT, TRUE, reinterpret_cast<LPARAM>(&rect));
        SendMessageW(tree, WM_MOUSEMOVE, 0, MAKELPARAM((rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2));
    };
    moveOnto(items[0]);
    // Both items have the same text, so the handle is what tells them apart.
    EXPECT_EQ(items[0], tip.GetCurrentItem());
    moveOnto(items[1]);
    EXPECT_EQ(items[1], tip.GetCurrentItem());
    SendMessageW(tree, WM_MOUSEMOVE, 0, MAKELPARAM(150, 250));
    EXPECT_EQ(nullptr, tip.GetCurrentItem()) << "empty tree space";
    tip.RemoveTooltip();
    EXPECT_EQ(0, SendMessageW(tip.GetTooltip(), TTM_GETTOOLCOUNT, 0, 0));
    DestroyWindow(parent);
}

// Reads by position because an entry that opens a submenu has no command id to look up. The buffer
// starts zeroed, so an entry without text gives an empty string.
std::wstring MenuText(HMENU menu, UINT position)
{
    wchar_t text[64] = {};
    GetMenuStringW(menu, position, text, 64, MF_BYPOSITION);
    return text;
}

TEST(TrayMenu, RelabelledInEachLanguage)
{
    // The language is global to the process, so it is put back at the end for the tests that
    // follow.
    const int saved = g_nLanguage;
    HMENU menu = LoadMenuW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_TRAY_MENU));
    ASSERT_NE(nullptr, menu);
    // The loaded menu is only a container for the popup. The popup's handle belongs to it and goes
    // with DestroyMenu.
    HMENU popup = GetSubMenu(menu, 0);
    // The resource starts out in Chinese, so the English text found later must come from
    // SetTrayMenuTexts.
    EXPECT_EQ(L"打开", MenuText(popup, 0));
    EXPECT_EQ(L"简体中文", MenuText(GetSubMenu(popup, 2), 0));
    // English comes twice, so the last pass relabels a menu that already went through the other
    // languages, and leaves it in English for the checks after the loop.
    for (int language : {kEnglish, kSimplifiedChinese, kTraditionalChinese, kEnglish}) {
        SCOPED_TRACE(language);
        SetLanguage(language);
        CMainDlg::SetTrayMenuTexts(popup);
        // Open, a separator, the language submenu, About and Exit: relabelling must neither add
        // nor remove an entry.
        ASSERT_EQ(5, GetMenuItemCount(popup));
        const struct {
            UINT position;
            UINT id;
            int row;
        } items[] = {{0, ID_OPEN, 189}, {3, ID_APP_ABOUT, 190}, {4, ID_APP_EXIT, 191}};
        for (const auto& item : items) {
            EXPECT_EQ(item.id, GetMenuItemID(popup, static_cast<int>(item.position)));
            EXPECT_EQ(GetMsgText(item.row), MenuText(popup, item.position));
        }
        EXPECT_TRUE(GetMenuState(popup, 1, MF_BYPOSITION) & MF_SEPARATOR);
        HMENU languages = GetSubMenu(popup, 2);
        ASSERT_NE(nullptr, languages);
        // Position 2 is checked apart from the table above because a submenu entry has no id of
        // its own.
        EXPECT_EQ(GetMsgText(192), MenuText(popup, 2));
        const UINT ids[] = {ID_LANGUAGE_ENGLISH, ID_LANGUAGE_SIMPLIFIED, ID_LANGUAGE_TRADITIONAL};
        for (UINT i = 0; i < 3; ++i) {
            EXPECT_EQ(ids[i], GetMenuItemID(languages, static_cast<int>(i)));
            // The message rows 193 to 195 must stay in the same order as ids.
            EXPECT_EQ(GetMsgText(193 + static_cast<int>(i)), MenuText(languages, i));
        }
    }
    EXPECT_EQ(L"Open", MenuText(popup, 0));
    EXPECT_EQ(L"简体中文", MenuText(GetSubMenu(popup, 2), 1));
    DestroyMenu(menu);
    SetLanguage(saved);
}

// A horizontal bar keeps its height and a vertical one its width; the other dimension shrinks to
// 100. For the bottom bar the left side becomes 1024 - 100 = 924, for the left bar the top becomes
// 768 - 100 = 668.
TEST(TrayAnimation, EndsAtTheTaskbarsLast100Pixels)
{
    const struct {
        RECT taskbar;
        RECT end;
    } rows[] = {
        {{0, 738, 1024, 768}, {924, 738, 1024, 768}},  // bottom: its rightmost pixels
        {{0, 0, 1024, 30}, {924, 0, 1024, 30}},        // top
        {{0, 0, 60, 768}, {0, 668, 60, 768}},          // left: its lowest pixels
        {{964, 0, 1024, 768}, {964, 668, 1024, 768}},  // right
    };
    for (const auto& row : rows) {
        const RECT end = TaskbarEnd(row.taskbar);
        EXPECT_TRUE(EqualRect(&row.end, &end)) << end.left << "," << end.top << "," << end.right << "," << end.bottom;
    }
}

}  // namespace
