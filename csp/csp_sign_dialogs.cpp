// The dialogs of the signing flows (see csp_sign_dialogs.h). Their texts come from the
// message table in the language chosen when each opens.
#include "csp_sign_dialogs.h"

#include "csp_dialogs.h"
#include "csp_messages.h"
#include "csp_resource.h"

#include <commctrl.h>

namespace {

// Shows the user what a signing flow is waiting for and closes again when the flow is through. The
// modeless windows stay up while the signature is made; the transaction list and the cancel
// question are modal and answer with a result. The list and its signing thread meet in
// g_ConfirmWnd: the dialog sets it once the rows are in, the thread signs only after seeing it,
// and the kSignDone it then sends ends the dialog. The text must therefore be in g_DisplayText
// before the list opens.
constexpr int kCountdownStart = 60;
constexpr UINT_PTR kCountdownTimer = 1;
constexpr int kRowHeight = 20;
constexpr int kRowWidth = 380;
constexpr int kInfoColumnWidth = 340;
constexpr std::size_t kRowsWithoutScrollBar = 7;
constexpr COLORREF kListBackground = 0xF0F0F0;

// Seconds left in the list dialog, restarted at each WM_INITDIALOG. It only informs: reaching 0
// neither closes the dialog nor cancels the signature.
int g_Countdown = 0;

// WM_INITDIALOG runs while the window is being created, so the window is published and an earlier
// cancel cleared before CspOpenPressButtonWindow returns and PollForButton first reads the flag.
// Later messages, kSignDone among them, go to CspConfirmPromptMessage.
INT_PTR CALLBACK PressButtonDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM)
{
    if (message == WM_INITDIALOG) {
        SetWindowTextW(dialog, GetMessageText(kMsgConfirmCaption));
        CspSetText(dialog, IDC_TEXT, kMsgPressButton);
        CspSetText(dialog, IDCANCEL, kMsgCancel);
        CspCenterWindow(dialog);
        g_ConfirmWnd = dialog;
        InterlockedExchange(&g_CancelFlag, 0);
        return TRUE;
    }
    return CspConfirmPromptMessage(dialog, message, wParam);
}

void FillList(HWND dialog)
{
    HWND list = GetDlgItem(dialog, IDC_ROW_LIST);
    ListView_SetBkColor(list, kListBackground);
    ListView_SetTextBkColor(list, kListBackground);
    LVCOLUMNW column = {};
    column.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
    column.fmt = LVCFMT_CENTER;
    // The first column has no width, so the text the user reads sits in subitem 1; FillList and
    // DrawRow both rely on that index.
    column.cx = 0;
    column.pszText = const_cast<wchar_t*>(L"no");
    SendMessageW(list, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&column));
    column.cx = kInfoColumnWidth;
    column.iSubItem = 1;
    column.pszText = const_cast<wchar_t*>(L"Info");
    SendMessageW(list, LVM_INSERTCOLUMNW, 1, reinterpret_cast<LPARAM>(&column));

    HDC dc = GetDC(dialog);
    // A fresh device context carries the system font. Without the dialog's font the measured
    // widths, and so the row cuts, would not fit the text shown.
    HGDIOBJ previous = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(dialog, WM_GETFONT, 0, 0)));
    const std::vector<std::wstring> rows = CspListRows(g_DisplayText, dc, kRowWidth);
    SelectObject(dc, previous);
    ReleaseDC(dialog, dc);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        LVITEMW item = {};
        item.mask = LVIF_TEXT;
        item.iItem = static_cast<int>(i);
        item.pszText = const_cast<wchar_t*>(L"");
        const int index = static_cast<int>(SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
        // The text goes to the index the list answered, which need not be the one asked for.
        item.iItem = index;
        item.iSubItem = 1;
        item.pszText = const_cast<wchar_t*>(rows[i].c_str());
        SendMessageW(list, LVM_SETITEMTEXTW, index, reinterpret_cast<LPARAM>(&item));
    }
    // From the eighth row on, the column gives up the width of a vertical scroll bar: with a bar
    // of 17 pixels, 340 becomes 323.
    if (rows.size() > kRowsWithoutScrollBar)
        ListView_SetColumnWidth(list, 1, kInfoColumnWidth - GetSystemMetrics(SM_CXVSCROLL));

    // An owner-drawn list asks for its row height only when its size changes.
    RECT rect;
    GetWindowRect(list, &rect);
    WINDOWPOS position = {list, nullptr, 0, 0, rect.right - rect.left, rect.bottom - rect.top,
                          SWP_NOACTIVATE | SWP_NOMOVE | SWP_NOOWNERZORDER | SWP_NOZORDER};
    // The message carries the size the list already has, so nothing moves; it only makes the list
    // send WM_MEASUREITEM, which ConfirmListDlgProc answers with kRowHeight.
    SendMessageW(list, WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&position));
}

// Paints both columns of one row from the text stored in the list. The item state is not looked
// at, so a selected row looks like any other.
void DrawRow(const DRAWITEMSTRUCT* draw)
{
    HWND list = draw->hwndItem;
    HGDIOBJ previous = SelectObject(draw->hDC, reinterpret_cast<HFONT>(SendMessageW(list, WM_GETFONT, 0, 0)));
    SetBkMode(draw->hDC, TRANSPARENT);
    for (int column = 0; column < 2; ++column) {
        RECT rect = {};
        // LVM_GETSUBITEMRECT takes its input in the rectangle it fills: top holds the subitem's
        // index, left the part wanted. Both must be set anew for each column.
        rect.top = column;
        rect.left = LVIR_LABEL;
        if (!SendMessageW(list, LVM_GETSUBITEMRECT, draw->itemID, reinterpret_cast<LPARAM>(&rect)))
            continue;
        wchar_t text[1024] = {};
        LVITEMW item = {};
        item.iSubItem = column;
        item.pszText = text;
        // The size counts the terminator, so at most 1023 characters of a row are drawn.
        item.cchTextMax = 1024;
        SendMessageW(list, LVM_GETITEMTEXTW, draw->itemID, reinterpret_cast<LPARAM>(&item));
        DrawTextW(draw->hDC, text, -1, &rect, DT_SINGLELINE | DT_VCENTER);
    }
    SelectObject(draw->hDC, previous);
}

INT_PTR CALLBACK ConfirmListDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG:
        SetWindowTextW(dialog, GetMessageText(kMsgConfirmCaption));
        CspSetText(dialog, IDC_CHECK_LABEL, kMsgCheckOnDevice);
        CspSetText(dialog, IDC_LIST_TIP, kMsgDisplayTip);
        CspSetText(dialog, IDC_TIMEOUT_LABEL, kMsgTimeoutRemaining);
        CspSetText(dialog, IDC_SECONDS_LABEL, kMsgSeconds);
        g_Countdown = kCountdownStart;
        SetDlgItemInt(dialog, IDC_COUNTDOWN, g_Countdown, FALSE);
        CspCenterWindow(dialog);
        FillList(dialog);
        SetTimer(dialog, kCountdownTimer, 1000, nullptr);
        // Publishing the window comes last because SignProc372 starts the signature as soon as it
        // sees it; by then the rows are filled and the countdown runs.
        g_ConfirmWnd = dialog;
        return TRUE;
    case WM_MEASUREITEM: {
        auto* measure = reinterpret_cast<MEASUREITEMSTRUCT*>(lParam);
        if (measure->CtlID != IDC_ROW_LIST)
            break;
        measure->itemHeight = kRowHeight;
        // A dialog procedure's return value only says that the message was handled; the result for
        // the sender goes through DWLP_MSGRESULT.
        SetWindowLongPtrW(dialog, DWLP_MSGRESULT, TRUE);
        return TRUE;
    }
    case WM_DRAWITEM: {
        const auto* draw = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
        if (draw->CtlID != IDC_ROW_LIST)
            break;
        DrawRow(draw);
        return TRUE;
    }
    case WM_TIMER:
        if (wParam == kCountdownTimer && g_Countdown > 0) {
            --g_Countdown;
            SetDlgItemInt(dialog, IDC_COUNTDOWN, g_Countdown, FALSE);
            // The sixtieth tick brings 60 down to 0 and stops the timer, while the dialog stays
            // open until kSignDone.
            if (g_Countdown == 0)
                KillTimer(dialog, kCountdownTimer);
        }
        return TRUE;
    case WM_COMMAND:
        // The user cannot close the list: only the signing thread's message ends it.
        if (LOWORD(wParam) == kSignDone) {
            KillTimer(dialog, kCountdownTimer);
            // Cleared before the dialog ends, so that g_ConfirmWnd does not keep naming a window
            // that is being destroyed.
            g_ConfirmWnd = nullptr;
            EndDialog(dialog, IDOK);
        }
        // Other commands, such as the IDCANCEL sent for Esc, are swallowed here as handled.
        return TRUE;
    }
    return FALSE;
}

// Handles no command, so no button ends this notice: SignOnDisplayFamily opens it before the
// signature and closes it afterwards.
INT_PTR CALLBACK ConfirmTransDlgProc(HWND dialog, UINT message, WPARAM, LPARAM)
{
    if (message == WM_INITDIALOG) {
        CspInitNotice(dialog, kMsgConfirmCaption, kMsgConfirmOnDevice);
        return TRUE;
    }
    return FALSE;
}

INT_PTR CALLBACK CancelTransDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM)
{
    switch (message) {
    case WM_INITDIALOG:
        SetWindowTextW(dialog, GetMessageText(kMsgTip));
        CspSetText(dialog, IDC_TEXT, kMsgReallyCancel);
        CspSetText(dialog, IDCANCEL, kMsgCancelButton);
        CspSetText(dialog, IDOK, kMsgContinue);
        CspCenterWindow(dialog);
        SetFocus(GetDlgItem(dialog, IDOK));
        // FALSE keeps the focus just set on Continue; TRUE would let the dialog manager place it
        // itself.
        return FALSE;
    case WM_COMMAND:
        return CspEndQuestion(dialog, wParam);
    }
    return FALSE;
}

}  // namespace

HWND CspOpenPressButtonWindow() { return CspModelessDialog(IDD_PRESS_BUTTON, PressButtonDlgProc, 0); }

INT_PTR CspShowConfirmList() { return CspModalDialog(IDD_CONFIRM_LIST, ConfirmListDlgProc, 0); }

HWND CspOpenConfirmTransWindow() { return CspModelessDialog(IDD_CONFIRM_TRANS, ConfirmTransDlgProc, 0); }

// Any result but IDOK, a dialog that could not be created included, counts as not continuing, and
// SignOnDisplayFamily then returns the cancelled status.
bool CspAskContinueTransaction() { return CspModalDialog(IDD_CANCEL_TRANS, CancelTransDlgProc, 0) == IDOK; }

// Works line by line: "A\n\nB" gives "A", an empty row and "B", while an empty text gives no rows.
// A carriage return is not removed and stays in its row.
std::vector<std::wstring> CspListRows(const char* text, HDC dc, int maxWidth)
{
    std::vector<std::wstring> rows;
    const char* start = text;
    while (*start != '\0') {
        const char* end = start;
        while (*end != '\0' && *end != '\n')
            ++end;
        const int length = static_cast<int>(end - start);
        std::wstring line;
        // MultiByteToWideChar fails on a length of 0, so an empty line skips it. With an explicit
        // length no terminator is counted, and the string gets exactly the converted characters. A
        // line that cannot be converted becomes an empty row.
        if (length > 0) {
            const int count = MultiByteToWideChar(CP_ACP, 0, start, length, nullptr, 0);
            line.resize(static_cast<std::size_t>(count > 0 ? count : 0));
            if (count > 0)
                MultiByteToWideChar(CP_ACP, 0, start, length, &line[0], count);
        }
        SIZE size = {};
        GetTextExtentPoint32W(dc, line.c_str(), static_cast<int>(line.size()), &size);
        if (size.cx <= maxWidth) {
            rows.push_back(line);
        } else {
            // A row takes characters until one makes it wider than the limit; that one
            // still belongs to it.
            std::wstring row;
            for (wchar_t c : line) {
                row.push_back(c);
                GetTextExtentPoint32W(dc, row.c_str(), static_cast<int>(row.size()), &size);
                // With characters 10 pixels wide and a limit of 380, the 38th still fits and the
                // 39th makes 390 and closes the row; a line of 50 becomes rows of 39 and 11.
                if (size.cx > maxWidth) {
                    rows.push_back(row);
                    row.clear();
                }
            }
            // Nothing is left when the line's last character closed a row; the test avoids an
            // extra blank row then.
            if (!row.empty())
                rows.push_back(row);
        }
        // Steps over the line feed or stays on the terminator, so a feed at the very end adds no
        // empty row.
        start = *end == '\n' ? end + 1 : end;
    }
    return rows;
}
