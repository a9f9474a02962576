// The line key setting. The key is read once and kept, so the command path does not ask
// the registry or the environment for every APDU.
#include "line_key.h"

#include "platform/settings.h"

#include <cstring>

namespace {

// The value every key of the family ships with (its key record 2 in the key file FF01).
constexpr std::uint8_t kBuiltInLineKey[kWnrLineKeyLength] = {0x94, 0xF0, 0x27, 0x3B, 0x6A, 0xD1, 0x8C, 0x5E,
                                                             0x41, 0xB9, 0xE7, 0x2D, 0x08, 0xC3, 0x6A, 0xF5};

std::uint8_t g_lineKey[kWnrLineKeyLength];
bool g_loaded = false;

}  // namespace

void wnrReloadLineKey() noexcept
{
    std::uint8_t value[kWnrLineKeyLength];
    std::size_t length = 0;
    if (platform::ReadMachineSetting("LineKey", "ZEUK_LINE_KEY", value, sizeof value, length) &&
        length == kWnrLineKeyLength)
        std::memcpy(g_lineKey, value, sizeof g_lineKey);
    else
        std::memcpy(g_lineKey, kBuiltInLineKey, sizeof g_lineKey);
    g_loaded = true;
}

const std::uint8_t* wnrLineKey() noexcept
{
    if (!g_loaded)
        wnrReloadLineKey();
    return g_lineKey;
}

void wnrLineAnswerLength(const std::uint8_t* plain, std::uint32_t plainLength, std::uint32_t& head,
                         std::uint32_t& dataLength) noexcept
{
    head = 1;
    dataLength = plain[0];
    if (dataLength != 0 || plainLength < 3)
        return;
    // The sender writes one byte for up to 254 data bytes: a long field says 255 or more.
    const std::uint32_t claimed = std::uint32_t{plain[1]} << 8 | plain[2];
    if (claimed >= 255 && claimed <= plainLength - 3) {
        head = 3;
        dataLength = claimed;
    }
}
