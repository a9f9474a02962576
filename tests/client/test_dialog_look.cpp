// The client's dialog look and text services: which buttons take the client's look, the
// hexadecimal text parser, and (by the pixels drawn) a dialog with both mix-ins and its
// client buttons in each state.
#include "client/dialog_text.h"
#include "client/text_convert.h"
#include "client/ui/dialog_look.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Checks the client's button style test, its two text converters, and the look of a live dialog.
// The converters run on tables and plain strings, without a window. The dialog tests create
// CLookDialog, send it messages or move the focus, force a repaint and compare single pixels or
// the extent of a colour. They therefore need a desktop where windows are really drawn.
TEST(ButtonStyle, OnlyPushButtonsTakeTheClientsLook)
{
    // The row with WS_TABSTOP and WS_VISIBLE shows that style bits outside the button type must
    // not change the answer.
    const struct {
        LONG style;
        bool client;
    } rows[] = {
        {BS_PUSHBUTTON, true},        {BS_DEFPUSHBUTTON, true},  {BS_USERBUTTON, true},
        {BS_PUSHBUTTON | WS_TABSTOP | WS_VISIBLE, true},
        {BS_CHECKBOX, false},         {BS_AUTOCHECKBOX, false},  {BS_RADIOBUTTON, false},
        {BS_3STATE, false},           {BS_AUTO3STATE, false},    {BS_GROUPBOX, false},
        {BS_AUTORADIOBUTTON, false},  {BS_OWNERDRAW, false},     {0xA, false},
        {0xC, false},                 {0xD, false},              {0xE, false},
        {0xF, false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.client, IsClientButtonStyle(row.style)) << std::hex << row.style;
}

// One call of ParseHexText and what it must leave behind. count is also checked when ok is false:
// ten digits into a capacity of 4 fail, yet report 5 and still write the first four bytes. bytes
// may be shorter than count, as in the "DEADBEEF" row, whose fifth byte is not compared.
struct HexRow {
    const wchar_t* text;
    std::size_t capacity;
    bool ok;
    std::size_t count;
    std::vector<std::uint8_t> bytes;  // the first bytes written
};

TEST(ParseHexText, Table)
{
    const HexRow rows[] = {
        {L"0A1b", 8, true, 2, {0x0A, 0x1B, 0, 0}},
        {L"  0a ff", 8, true, 3, {0x0A, 0, 0, 0}},
        {L"1,2 aabbcc", 8, true, 3, {0xAA, 0xBB, 0xCC, 0}},
        {L"DEADBEEF\nzz", 8, true, 5, {0xDE, 0xAD, 0xBE, 0xEF}},
        {L"abc", 8, true, 1, {0xAB, 0, 0, 0}},
        {L"ab", 8, false, 0, {}},
        {L"", 8, false, 0, {}},
        {L"1,2", 8, false, 0, {}},
        {L"12g4", 8, false, 0, {}},
        {L"12;4", 8, false, 0, {}},
        {L"0102030405", 4, false, 5, {1, 2, 3, 4}},
        {L"01020304", 4, true, 4, {1, 2, 3, 4}},
        {L"0102", 1, false, 2, {1}},
    };
    for (const HexRow& row : rows) {
        SCOPED_TRACE(std::wstring(row.text));
        // Guard bytes after the capacity must stay.
        std::vector<std::uint8_t> out(row.capacity + 4, 0xEE);
        // A start value no row expects, so a parser that leaves count alone on failure is caught
        // by the rows that want 0.
        std::size_t count = 99;
        EXPECT_EQ(row.ok, ParseHexText(row.text, out.data(), row.capacity, count));
        EXPECT_EQ(row.count, count);
        // The buffer starts as 0xEE, so the zeros in a row must have been written by the parser.
        // For "0A1b" that means bytes 2 and 3 are cleared although count is 2.
        for (std::size_t i = 0; i < row.bytes.size(); ++i)
            EXPECT_EQ(row.bytes[i], out[i]) << i;
        for (std::size_t i = row.capacity; i < out.size(); ++i)
            EXPECT_EQ(0xEE, out[i]) << "written past the capacity at " << i;
    }
}

TEST(WideToAnsi, ConvertsIntoItsOwnBuffer)
{
    // Both results are held before either is compared; with one shared buffer, first would read
    // "second".
    const std::string first = WideToAnsi(L"first");
    const std::string second = WideToAnsi(L"second");
    EXPECT_EQ("first", first);
    EXPECT_EQ("second", second);
    // Long text is cut rather than refused: 400 characters in, 259 out.
    EXPECT_EQ(259u, WideToAnsi(std::wstring(400, L'x').c_str()).size());
    EXPECT_EQ("", WideToAnsi(nullptr));
}

// A dialog with one control of each button kind and a static text, in the client's look.
class CLookDialog : public CDialog, public CCtrlColor<CLookDialog>, public CButtonHelp<CLookDialog> {
public:
    // Template 900 supplies the controls 901 to 908 that the tests address by id.
    CLookDialog() : CDialog(900) {}
    bool ProcessMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override
    {
        // The buttons can be subclassed only once the dialog's controls exist, which holds from
        // WM_INITDIALOG on. TRUE is the answer that leaves the first focus to the dialog manager.
        if (message == WM_INITDIALOG) {
            SubclassButtons();
            result = TRUE;
            return true;
        }
        // Owner drawing is tried only if the colour handler did not take the message; false means
        // that neither did.
        return ProcessCtlColor(message, wParam, result) || ReflectOwnerDraw(window, message, wParam, lParam, result);
    }
};

class DialogLook : public ::testing::Test {
protected:
    // Each test gets a new fixture and so a new window, which keeps hover, press and focus from
    // leaking between tests. The window must be shown, as GetPixel reads only what is visible.
    void SetUp() override
    {
        ASSERT_NE(nullptr, m_dialog.Create(nullptr));
        ShowWindow(m_dialog.Handle(), SW_SHOW);
        UpdateWindow(m_dialog.Handle());
    }
    void TearDown() override { DestroyWindow(m_dialog.Handle()); }

    HWND Item(int id) { return GetDlgItem(m_dialog.Handle(), id); }
    // RDW_UPDATENOW paints before RedrawWindow returns, so the pixel shows the present state and
    // not the one before the last message. x and y are client coordinates.
    COLORREF Pixel(HWND window, int x, int y)
    {
        RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
        HDC dc = GetDC(window);
        const COLORREF colour = GetPixel(dc, x, y);
        ReleaseDC(window, dc);
        return colour;
    }
    // The bounding box of the window's pixels of a colour, inside its edges.
    RECT Extent(HWND window, COLORREF colour)
    {
        RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
        // The box starts inside out, so the first match sets all four sides. With no match right
        // stays -1, which is why callers test right >= 0 for "colour found".
        RECT client{}, box{10000, 10000, -1, -1};
        GetClientRect(window, &client);
        HDC dc = GetDC(window);
        for (int y = 2; y < client.bottom - 2; ++y)
            for (int x = 2; x < client.right - 2; ++x)
                if (GetPixel(dc, x, y) == colour) {
                    box.left = std::min<LONG>(box.left, x), box.top = std::min<LONG>(box.top, y);
                    box.right = std::max<LONG>(box.right, x), box.bottom = std::max<LONG>(box.bottom, y);
                }
        ReleaseDC(window, dc);
        return box;
    }
    // Gives null for a control the dialog did not subclass. The dialog keeps ownership, so the
    // pointer must not outlive it.
    CMyButton* Button(int id)
    {
        for (const auto& button : m_dialog.Buttons())
            if (button->Handle() == Item(id))
                return button.get();
        return nullptr;
    }

    CLookDialog m_dialog;
};

// The expected colours are repeated here as literals, so a change to the client's palette has to
// be made here as well.
constexpr COLORREF kBackground = RGB(245, 247, 249);
constexpr COLORREF kButtonFill = RGB(215, 241, 215);
constexpr COLORREF kActiveFill = RGB(174, 201, 227);
constexpr COLORREF kBorder = RGB(254, 128, 62);
constexpr COLORREF kBlue = RGB(0, 0, 255);

TEST_F(DialogLook, BackgroundBlueStaticsAndOnlyPushButtonsTakeTheLook)
{
    EXPECT_EQ(kBackground, Pixel(m_dialog.Handle(), 2, 2));
    EXPECT_GE(Extent(Item(901), kBlue).right, 0) << "blue static text";
    EXPECT_EQ(kBackground, Pixel(Item(901), 0, 0));
    EXPECT_EQ(4u, m_dialog.Buttons().size());
    // Subclassing replaces the button's type by BS_OWNERDRAW, so the former push button kind can
    // no longer be read from the style. The other kinds below must keep their type.
    for (int id : {902, 903, 907, 908})
        EXPECT_EQ(BS_OWNERDRAW, GetWindowLongW(Item(id), GWL_STYLE) & BS_TYPEMASK) << id;
    EXPECT_EQ(BS_AUTOCHECKBOX, GetWindowLongW(Item(904), GWL_STYLE) & BS_TYPEMASK);
    EXPECT_EQ(BS_AUTORADIOBUTTON, GetWindowLongW(Item(905), GWL_STYLE) & BS_TYPEMASK);
    EXPECT_EQ(BS_GROUPBOX, GetWindowLongW(Item(906), GWL_STYLE) & BS_TYPEMASK);
    // A second pass finds the buttons it already has.
    m_dialog.SubclassButtons();
    EXPECT_EQ(4u, m_dialog.Buttons().size());
}

TEST_F(DialogLook, ButtonStates)
{
    HWND push = Item(902);
    // Normal: light green with the orange border and blue text.
    EXPECT_EQ(kBorder, Pixel(push, 0, 0));
    EXPECT_EQ(kButtonFill, Pixel(push, 2, 2));
    // Kept as the baseline for the pressed state, where the text must have moved by one pixel.
    const RECT normalText = Extent(push, kBlue);
    ASSERT_GE(normalText.right, 0);

    // Hovered: the active colours, raised edges; and back after leaving.
    SendMessageW(push, WM_MOUSEMOVE, 0, MAKELPARAM(5, 5));
    // The move is sent straight to the button, so the hover does not depend on where the real
    // cursor is.
    EXPECT_TRUE(Button(902)->IsHovered());
    EXPECT_EQ(kActiveFill, Pixel(push, 2, 2));
    EXPECT_EQ(GetSysColor(COLOR_BTNHIGHLIGHT), Pixel(push, 0, 0));
    // A point left of and above the client area ends the hover. A window receives such moves only
    // while it holds the mouse capture.
    SendMessageW(push, WM_MOUSEMOVE, 0, MAKELPARAM(-5, -5));
    EXPECT_FALSE(Button(902)->IsHovered());
    EXPECT_EQ(kBorder, Pixel(push, 0, 0));
    EXPECT_EQ(kButtonFill, Pixel(push, 2, 2));

    // Pressed: sunken, the text in the active colour one pixel right and down.
    SendMessageW(push, BM_SETSTATE, TRUE, 0);
    EXPECT_EQ(GetSysColor(COLOR_BTNSHADOW), Pixel(push, 0, 0));
    EXPECT_EQ(kActiveFill, Pixel(push, 2, 2));
    // Pressing also changes the text colour, so this search uses another colour than the baseline.
    // The margin Extent leaves out keeps edge pixels of the same colour from widening the box.
    const RECT pressedText = Extent(push, GetSysColor(COLOR_HIGHLIGHTTEXT));
    EXPECT_EQ(normalText.left + 1, pressedText.left);
    EXPECT_EQ(normalText.top + 1, pressedText.top);
    SendMessageW(push, BM_SETSTATE, FALSE, 0);

    // Focused: grey corner marks 4 and 3 pixels in.
    SetFocus(push);
    // Without the focus the marks are not drawn, and the pixel checks would fail for the wrong
    // reason.
    ASSERT_EQ(push, GetFocus());
    EXPECT_EQ(RGB(128, 128, 128), Pixel(push, 4, 3));
    EXPECT_EQ(RGB(128, 128, 128), Pixel(push, 6, 3));
    SetFocus(Item(903));
    EXPECT_NE(RGB(128, 128, 128), Pixel(push, 4, 3));

    // Disabled: grey text, the inactive border.
    HWND off = Item(908);
    // Nothing in the test disables 908; it comes disabled from the template. Its fill stays the
    // normal green, so only border and text show the state.
    EXPECT_EQ(GetSysColor(COLOR_INACTIVEBORDER), Pixel(off, 0, 0));
    EXPECT_EQ(kButtonFill, Pixel(off, 2, 2));
    EXPECT_GE(Extent(off, GetSysColor(COLOR_GRAYTEXT)).right, 0);
}

}  // namespace
