// Text services of the client's dialogs.
#include "client/dialog_text.h"

#include "client/msg_table.h"

#include <cwctype>
#include <vector>

namespace {

constexpr int kTitleRow = 34;

// Gives 0 to 15, or -1 for anything that is no digit, so ParseHexText tests the sign before it
// shifts.
int HexValue(wchar_t c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    return -1;
}

}  // namespace

std::wstring GetControlText(HWND control, bool trim)
{
    const int length = GetWindowTextLengthW(control);
    // One element more than the length keeps room for the terminator, so an empty control still
    // leaves a terminated buffer to read from.
    std::vector<wchar_t> buffer(static_cast<std::size_t>(length > 0 ? length : 0) + 1, L'\0');
    GetWindowTextW(control, buffer.data(), static_cast<int>(buffer.size()));
    std::wstring text = buffer.data();
    if (!trim)
        return text;
    std::size_t first = 0, last = text.size();
    while (first < last && std::iswspace(text[first]))
        ++first;
    // It stops at first, so a text of nothing but white space comes out empty.
    while (last > first && std::iswspace(text[last - 1]))
        --last;
    return text.substr(first, last - first);
}

const wchar_t* GetAppTitle()
{
    return GetMsgText(kTitleRow);
}

BOOL CALLBACK SpreadFont(HWND child, LPARAM font)
{
    SendMessageW(child, WM_SETFONT, static_cast<WPARAM>(font), TRUE);
    return TRUE;
}

HFONT FaceFont(const wchar_t* face, int weight)
{
    LOGFONTW font{};
    font.lfHeight = -12;
    font.lfWeight = weight;
    font.lfCharSet = ANSI_CHARSET;
    font.lfQuality = ANTIALIASED_QUALITY;
    font.lfPitchAndFamily = VARIABLE_PITCH;
    lstrcpynW(font.lfFaceName, face, LF_FACESIZE);
    return CreateFontIndirectW(&font);
}

bool ParseHexText(const wchar_t* text, std::uint8_t* bytes, std::size_t capacity, std::size_t& count)
{
    count = 0;
    if (!text || !bytes)
        return false;
    const std::wstring whole = text;
    const std::size_t length = whole.size();
    if (length < 3)
        return false;
    std::size_t end = 0;
    for (; end < length && whole[end] != L'\n'; ++end)
        if (HexValue(whole[end]) < 0 && whole[end] != L' ' && whole[end] != L',')
            return false;
    const bool headed = whole[1] == L',';
    if (headed && length < 4)
        return false;
    // The count follows from the length alone, before a digit is decoded: "0A0B0C" has 6
    // characters and gives 3; "1,000A0B" has 8, less the head of 4, and gives 2.
    count = headed ? (length - 4) / 2 : length / 2;

    // A text with fewer than four bytes thus leaves zeros in the rest of the first four.
    for (std::size_t i = 0; i < 4 && i < capacity; ++i)
        bytes[i] = 0;
    std::size_t at = headed ? 4 : 0;
    while (at < end && std::iswspace(whole[at]))
        ++at;
    std::size_t written = 0;
    // Both digits must lie before end, so a lone last digit is dropped; "3F" becomes 3 << 4 | 15,
    // which is 0x3F.
    for (; at + 1 < end && HexValue(whole[at]) >= 0 && HexValue(whole[at + 1]) >= 0; at += 2) {
        if (written == capacity)
            return false;
        bytes[written++] = static_cast<std::uint8_t>(HexValue(whole[at]) << 4 | HexValue(whole[at + 1]));
    }
    return true;
}
