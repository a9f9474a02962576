// The dialogs' text and font services.
#include "client/dialog_text.h"

#include "client/msg_table.h"

#include <cwctype>
#include <vector>

std::wstring GetControlText(HWND control, bool trim)
{
    const int length = GetWindowTextLengthW(control);
    std::vector<wchar_t> buffer(static_cast<std::size_t>(length > 0 ? length : 0) + 1, L'\0');
    GetWindowTextW(control, buffer.data(), static_cast<int>(buffer.size()));
    std::wstring text = buffer.data();
    if (trim) {
        const auto first = text.find_first_not_of(L" \t\r\n\v\f");
        const auto last = text.find_last_not_of(L" \t\r\n\v\f");
        text = first == std::wstring::npos ? std::wstring() : text.substr(first, last - first + 1);
    }
    return text;
}

const wchar_t* GetAppTitle()
{
    return GetMsgText(34);
}

BOOL CALLBACK SpreadFont(HWND child, LPARAM font)
{
    SendMessageW(child, WM_SETFONT, static_cast<WPARAM>(font), TRUE);
    return TRUE;
}
