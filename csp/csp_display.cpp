// What the display model shows (see csp_display.h). A text that opens with the UTF-8
// declaration is taken to the ANSI code page first, as the key's list shows ANSI text;
// the XML reader then reads the ANSI text widened again, so both paths see the same
// characters the list will.
#include "csp_display.h"

#include "csp_xml_reader.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char kUtf8Declaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
constexpr std::size_t kUtf8DeclarationLength = sizeof(kUtf8Declaration) - 1;  // 38

bool OpensWithUtf8Declaration(const BYTE* data, std::size_t length)
{
    return length >= kUtf8DeclarationLength &&
           _strnicmp(reinterpret_cast<const char*>(data), kUtf8Declaration, kUtf8DeclarationLength) == 0;
}

std::wstring Widen(UINT codePage, const char* text, std::size_t length)
{
    if (length == 0)
        return {};
    const int count = MultiByteToWideChar(codePage, 0, text, static_cast<int>(length), nullptr, 0);
    if (count <= 0)
        return {};
    std::wstring wide(static_cast<std::size_t>(count), L'\0');
    MultiByteToWideChar(codePage, 0, text, static_cast<int>(length), &wide[0], count);
    return wide;
}

std::string Narrow(const std::wstring& wide)
{
    if (wide.empty())
        return {};
    const int count =
        WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    if (count <= 0)
        return {};
    std::string text(static_cast<std::size_t>(count), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), &text[0], count, nullptr, nullptr);
    return text;
}

// The payload as ANSI text, at most kDisplayTextMax characters and bytes.
std::string AnsiText(const BYTE* data, std::size_t length)
{
    std::string text;
    if (OpensWithUtf8Declaration(data, length)) {
        std::wstring wide = Widen(CP_UTF8, reinterpret_cast<const char*>(data), length);
        if (wide.size() > kDisplayTextMax)
            wide.resize(kDisplayTextMax);
        text = Narrow(wide);
    } else {
        text.assign(reinterpret_cast<const char*>(data), length);
    }
    if (text.size() > kDisplayTextMax)
        text.resize(kDisplayTextMax);
    return text;
}

std::u16string DocumentText(const std::string& ansi)
{
    const std::wstring wide = Widen(CP_ACP, ansi.data(), ansi.size());
    return std::u16string(wide.begin(), wide.end());
}

// Copies text NUL-ended into room bytes at most; the length counting the NUL.
DWORD CopyOut(const std::string& text, char* out, DWORD room)
{
    if (room == 0)
        return 0;
    const std::size_t length = text.size() < room - 1 ? text.size() : room - 1;
    std::memcpy(out, text.data(), length);
    out[length] = '\0';
    return static_cast<DWORD>(length + 1);
}

}  // namespace

BOOL IsShowStr(const BYTE* data, DWORD length)
{
    if (data == nullptr || length == 0)
        return FALSE;
    if (cspxml::IsWellFormed(DocumentText(AnsiText(data, length))))
        return TRUE;
    // Plain text: printable characters of the ANSI code page, a lead byte from 0xA1 to
    // 0xFE taking the byte after it.
    DWORD i = 0;
    while (i < length) {
        const BYTE c = data[i];
        if (c == '\r' || c == '\n' || c == '\t' || c == 0xFF || (c >= 0x20 && c < 0x7F)) {
            ++i;
        } else if (c >= 0xA1 && c <= 0xFE) {
            if (i + 1 >= length)
                return FALSE;
            i += 2;
        } else {
            return FALSE;
        }
    }
    return TRUE;
}

int BuildDisplayString(const BYTE* frame, DWORD frameLen, char* text, DWORD* textLen)
{
    if (frame == nullptr || text == nullptr || textLen == nullptr || frameLen < 3 || frame[0] != 0x6F ||
        frameLen != ((static_cast<DWORD>(frame[1]) << 8) | frame[2]) + 3u)
        return 0;
    const DWORD room = *textLen < kDisplayTextMax ? *textLen : kDisplayTextMax;
    const BYTE* payload = frame + 3;
    const DWORD payloadLen = frameLen - 3;
    const std::string ansi = AnsiText(payload, payloadLen);
    std::vector<std::u16string> lines;
    switch (cspxml::TransactionLines(DocumentText(ansi), lines)) {
    case cspxml::Transaction::NotXml:
        *textLen = CopyOut(ansi, text, room);
        return 1;
    case cspxml::Transaction::NoLines:
        *textLen = CopyOut(std::string(reinterpret_cast<const char*>(payload), payloadLen), text, room);
        return 2;
    case cspxml::Transaction::Lines:
        break;
    }
    std::wstring joined;
    for (const std::u16string& line : lines) {
        joined.append(line.begin(), line.end());
        joined.push_back(L'\n');
    }
    *textLen = CopyOut(Narrow(joined), text, room);
    return 2;
}
