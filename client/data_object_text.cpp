// The data object's value texts.
#include "client/data_object_text.h"


// Turns a data object's raw bytes into display text: the walk finds each element's bounds and
// HexDump renders the bodies that are shown.
std::wstring HexDump(const std::uint8_t* bytes, std::size_t length)
{
    constexpr std::size_t kMax = 1023;
    std::wstring text;
    static const wchar_t kDigits[] = L"0123456789ABCDEF";
    for (std::size_t i = 0; i < length; ++i) {
        // A full group takes 49 characters, so 334 bytes fill the limit exactly: 20 groups make
        // 980 and 14 more bytes 43.
        const std::size_t itemLength = i % 16 == 0 ? 4 : 3;
        if (text.size() + itemLength > kMax)
            break;
        if (i % 16 == 0)
            text += L'\n';
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
        text += L' ';
    }
    return text;
}

DataObjectTexts WalkDataObjectValue(const std::uint8_t* value, std::size_t length)
{
    DataObjectTexts texts;
    std::size_t at = 0;
    while (length - at >= 3) {
        const std::uint8_t tag = value[at];
        // The bytes 4F 00 05 announce an 'O' element of 5 bytes, and the next one starts 8 further
        // on.
        const std::size_t size = (static_cast<std::size_t>(value[at + 1]) << 8) | value[at + 2];
        const std::uint8_t* body = value + at + 3;
        // This test keeps at within length, so the unsigned subtractions cannot wrap.
        if (size > length - at - 3)
            break;
        at += 3 + size;
        if (tag == 'A' || tag == 'L')
            continue;
        if (tag == 'O')
            texts.objectId = HexDump(body, size);
        else if (tag == 'P') {
            if (size > 0 && body[0] != 0)
                break;
        } else
            texts.value = HexDump(body, size);
    }
    return texts;
}
