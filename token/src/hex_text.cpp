// Hex text to bytes, over the PIN templates' parser.
#include "hex_text.h"

#include "pin.h"

int wnrHexToBytes(const char* text, std::uint8_t* out, std::uint32_t capacity, std::uint8_t* length) noexcept
{
    if (length == nullptr)
        return 0;
    const std::uint32_t fit = capacity < 255 ? capacity : 255;
    std::uint32_t count = 0;
    if (wnrParsePinTemplate(text, out, fit, &count) != 1)
        return 0;
    *length = static_cast<std::uint8_t>(count);
    return 1;
}
