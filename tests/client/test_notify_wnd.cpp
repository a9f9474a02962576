// The notice window: the skin's key colour cut out of its region, its phases driven by
// its timer messages (not by waiting), its corner by the taskbar's edge, renewal, the
// click that hides it, the hover look, and a skin too small to show.
#include "client/resource.h"
#include "client/ui/notify_wnd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct RegionRow {
    int width;
    int height;
    std::vector<POINT> red;  // pixels in the key colour
};

TEST(BitmapToRegion, ExactlyTheKeyColouredPixelsAreOut)
{
    // In the last row all eight pixels are in the key colour: the region is then empty, but must
    // still be a handle and not null.
    const RegionRow rows[] = {
        {8, 3, {{0, 0}, {7, 2}, {3, 1}}},
        {4, 1, {}},
        {6, 2, {{1, 1}, {5, 0}}},  // the width is taken down to 4: column 5 is outside anyway
        {4, 2, {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 1}, {1, 1}, {2, 1}, {3, 1}}},
    };
    for (const RegionRow& row : rows) {
        SCOPED_TRACE(row.width * 100 + row.height);
        BITMAPINFO info{};
        // The negative height makes the bitmap top-down, so row 0 comes first in memory and y
        // means the same in the pixels and in the region.
        info.bmiHeader = {sizeof(BITMAPINFOHEADER), row.width, -row.height, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
        void* bits = nullptr;
        HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        ASSERT_NE(nullptr, bitmap);
        // DIB rows are padded to a multiple of four bytes: a width of 6 needs 18 bytes and takes
        // 20.
        const int stride = (row.width * 3 + 3) & ~3;
        auto* pixels = static_cast<BYTE*>(bits);
        for (int y = 0; y < row.height; ++y)
            for (int x = 0; x < row.width; ++x) {
                BYTE* p = pixels + y * stride + x * 3;
                // The bytes run blue, green, red. A red of 254 is one step off the key, so a match
                // with any tolerance would cut these pixels out too.
                p[0] = 0, p[1] = 0, p[2] = 254;  // nearly the key colour
            }
        for (const POINT& red : row.red) {
            BYTE* p = pixels + red.y * stride + red.x * 3;
            p[2] = 255;
        }
        HRGN region = BitmapToRegion(bitmap, 255, 0, 0);
        ASSERT_NE(nullptr, region);
        for (int y = 0; y < row.height; ++y)
            for (int x = 0; x < row.width; ++x) {
                bool isRed = false;
                for (const POINT& red : row.red)
                    isRed = isRed || (red.x == x && red.y == y);
                // The width is rounded down to a multiple of four: for 6 it becomes 4, and columns
                // 4 and 5 lie outside whatever their colour.
                const bool inside = x < (row.width & ~3) && !isRed;
                EXPECT_EQ(inside, PtInRegion(region, x, y) != FALSE) << x << "," << y;
            }
        // The returned region belongs to the caller, so each round frees it along with its own
        // bitmap.
        DeleteObject(region);
        DeleteObject(bitmap);
    }
    EXPECT_EQ(nullptr, BitmapToRegion(nullptr, 255, 0, 0));
}

RECT WindowRect(HWND window)
{
    RECT rect{};
    GetWindowRect(window, &rect);
    return rect;
}

bool Empty(HWND window)
{
    // A window can count as visible and still have no area, so the in time is checked by its
    // rectangle and not by IsWindowVisible.
    const RECT rect = WindowRect(window);
    return IsRectEmpty(&rect) != FALSE;
}

class Notice : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The work area is a system-wide setting that a test here changes. It is read before
        // anything can fail, because TearDown writes it back even after a failed SetUp.
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &m_workArea, 0);
        ASSERT_TRUE(m_notice.Create(nullptr));
        ASSERT_TRUE(m_notice.LoadSkin(IDB_NOTICE_SKIN, 255, 0, 0));
    }
    void TearDown() override { SystemParametersInfoW(SPI_SETWORKAREA, 0, &m_workArea, 0); }

    // SendMessageW returns only after the window has handled the message, so the new state can be
    // checked on the next line.
    void Timer(UINT_PTR id) { SendMessageW(m_notice.Handle(), WM_TIMER, id, 0); }
    // Times long enough that no real timer fires while the test drives them.
    void Show(const wchar_t* text) { m_notice.Show(text, 600000, 600000, 600000); }

    RECT m_workArea{};
    CNotifyWnd m_notice;
};

TEST_F(Notice, AppearsAfterTheInTimeAtTheTaskbarsCorner)
{
    struct Row {
        RECT work;
        POINT corner;
    };
    // Each work area is 1024 by 768 less a strip at one edge, and the notice of 201 by 120 must
    // sit inside it. For the bottom strip that puts its corner at 823, 618.
    const Row rows[] = {
        {{0, 0, 1024, 738}, {1024 - 201, 738 - 120}},  // bottom
        {{0, 30, 1024, 768}, {1024 - 201, 30}},        // top
        {{60, 0, 1024, 768}, {60, 768 - 120}},         // left
        {{0, 0, 964, 768}, {964 - 201, 768 - 120}},    // right
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.corner.x * 10000 + row.corner.y);
        ASSERT_TRUE(SystemParametersInfoW(SPI_SETWORKAREA, 0, const_cast<RECT*>(&row.work), 0));
        Show(L"Device attached");
        EXPECT_EQ(CNotifyWnd::kHidden, m_notice.GetState());
        EXPECT_TRUE(Empty(m_notice.Handle())) << "nothing to see in the in time";
        Timer(CNotifyWnd::kInTimer);
        EXPECT_EQ(CNotifyWnd::kShown, m_notice.GetState());
        const RECT shown = WindowRect(m_notice.Handle());
        EXPECT_TRUE(IsWindowVisible(m_notice.Handle()));
        EXPECT_EQ(row.corner.x, shown.left);
        EXPECT_EQ(row.corner.y, shown.top);
        EXPECT_EQ(201, shown.right - shown.left);
        EXPECT_EQ(120, shown.bottom - shown.top);
        // The shown time ends, and the first out step hides it.
        Timer(CNotifyWnd::kShownTimer);
        // The end of the shown time only starts the out phase, so the window stays visible until
        // the out timer's message.
        EXPECT_TRUE(IsWindowVisible(m_notice.Handle()));
        Timer(CNotifyWnd::kOutTimer);
        EXPECT_FALSE(IsWindowVisible(m_notice.Handle()));
        EXPECT_EQ(CNotifyWnd::kHidden, m_notice.GetState());
    }
}

TEST_F(Notice, RenewedTwoInTheInTimeAndHiddenByAClick)
{
    // The second call replaces the text still waiting, so a single in-timer message brings up the
    // later one.
    Show(L"Information update");
    Show(L"Certificate updated");
    Timer(CNotifyWnd::kInTimer);
    EXPECT_EQ(L"Certificate updated", m_notice.GetText());
    EXPECT_EQ(CNotifyWnd::kShown, m_notice.GetState());
    // On a notice already shown, the new text takes effect at once, with no second in time.
    Show(L"PIN Modified");
    EXPECT_EQ(L"PIN Modified", m_notice.GetText());
    EXPECT_EQ(CNotifyWnd::kShown, m_notice.GetState());
    EXPECT_TRUE(IsWindowVisible(m_notice.Handle()));

    // The click hides the notice directly, with no shown or out timer message in between.
    SendMessageW(m_notice.Handle(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(10, 10));
    EXPECT_EQ(CNotifyWnd::kHidden, m_notice.GetState());
    EXPECT_FALSE(IsWindowVisible(m_notice.Handle()));
    EXPECT_TRUE(Empty(m_notice.Handle()));

    // The next one comes in the corner again.
    Show(L"Format success");
    Timer(CNotifyWnd::kInTimer);
    // The click left the rectangle empty, so the full width proves that the window was sized
    // again.
    EXPECT_EQ(201, WindowRect(m_notice.Handle()).right - WindowRect(m_notice.Handle()).left);
}

TEST_F(Notice, HoverShowsTheTextBoldInDarkBlue)
{
    Show(L"HHHHHHHH");
    Timer(CNotifyWnd::kInTimer);
    // Only exact matches count, so pixels blended at the edges of smoothed letters are left out.
    // The band from y 70 to 119 is where the text is looked for.
    auto darkBluePixels = [&] {
        HDC dc = GetDC(m_notice.Handle());
        int count = 0;
        for (int y = 70; y < 120; ++y)
            for (int x = 0; x < 200; ++x)
                count += GetPixel(dc, x, y) == RGB(10, 36, 106);
        ReleaseDC(m_notice.Handle(), dc);
        return count;
    };
    const int before = darkBluePixels();
    // The test pumps no messages before it counts again, so the new look must be painted by the
    // time this call returns. The same holds for the leave message below.
    SendMessageW(m_notice.Handle(), WM_MOUSEHOVER, 0, MAKELPARAM(100, 90));
    EXPECT_TRUE(m_notice.IsHovered());
    const int hovered = darkBluePixels();
    SendMessageW(m_notice.Handle(), WM_MOUSELEAVE, 0, 0);
    EXPECT_FALSE(m_notice.IsHovered());
    EXPECT_EQ(0, before);
    EXPECT_GT(hovered, 0);
    EXPECT_EQ(0, darkBluePixels());
}

TEST(NoticeWithoutSkin, ShowsNothing)
{
    // The fixture would load a skin, so this test makes its own window. After the failed load,
    // Show must leave it hidden.
    CNotifyWnd notice;
    ASSERT_TRUE(notice.Create(nullptr));
    EXPECT_FALSE(notice.LoadSkin(9999, 255, 0, 0));
    notice.Show(L"text", 600000, 600000, 600000);
    EXPECT_FALSE(IsWindowVisible(notice.Handle()));
    EXPECT_EQ(CNotifyWnd::kHidden, notice.GetState());
}

// The real timers, with short times: the notice goes through its phases by itself.
TEST_F(Notice, RunsItsPhasesOnItsOwnTimers)
{
    m_notice.Show(L"Device removed", 1, 1, 1);
    bool shown = false;
    // The notice starts out hidden, so that state ends the loop only once it has been seen shown.
    // The 500 rounds of at most 10 ms of waiting each bound a failing run to about five seconds.
    for (int i = 0; i < 500 && (m_notice.GetState() != CNotifyWnd::kHidden || !shown); ++i) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        MSG message;
        // Timer messages reach the window only while this thread takes them from its queue, so the
        // phases advance here.
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&message);
        shown = shown || m_notice.GetState() == CNotifyWnd::kShown;
    }
    EXPECT_TRUE(shown);
    EXPECT_EQ(CNotifyWnd::kHidden, m_notice.GetState());
}

}  // namespace
