// Machine-wide settings on Linux: environment variables, bytes as hex digits, numbers in decimal.
#include "platform/settings.h"

#include <cstdlib>

namespace platform {

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

// Blanks may stand anywhere, even inside a pair: "0A f3" gives the bytes 0x0A and 0xF3 and length
// 2. On failure length is 0, but out may already hold the bytes decoded before the fault was met.
bool ReadMachineSetting(const char* registryValue, const char* environmentName, std::uint8_t* out,
                        std::size_t capacity, std::size_t& length) noexcept
{
    length = 0;
    if (environmentName == nullptr || (out == nullptr && capacity != 0))
        return false;
    const char* text = std::getenv(environmentName);
    if (text == nullptr || *text == '\0')
        return false;
    std::size_t count = 0;
    int high = -1;  // the first digit of a byte, while its second is awaited
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == ' ' || *p == '\t')
            continue;
        const int digit = HexValue(*p);
        if (digit < 0)
            return false;
        if (high < 0) {
            high = digit;
            continue;
        }
        // Tested only once a further byte is complete, so a value of exactly capacity bytes still
        // fits.
        if (count == capacity)
            return false;
        out[count++] = static_cast<std::uint8_t>(high << 4 | digit);
        high = -1;
    }
    // An odd number of digits leaves half a byte over, and a text of blanks alone gives none; both
    // are refused.
    if (high >= 0 || count == 0)
        return false;
    length = count;
    return true;
}

// Accepts digits only, without sign or blanks, up to 4294967295; value is 0 on failure.
bool ReadMachineNumber(const char*, const char* environmentName, std::uint32_t& value) noexcept
{
    value = 0;
    const char* text = environmentName != nullptr ? std::getenv(environmentName) : nullptr;
    if (text == nullptr || *text == '\0')
        return false;
    std::uint64_t number = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        number = number * 10 + static_cast<std::uint64_t>(*p - '0');
        // Checked after each digit, so number never passes 42949672959 and cannot overflow its 64
        // bits.
        if (number > 0xFFFFFFFFu)
            return false;
    }
    value = static_cast<std::uint32_t>(number);
    return true;
}

}  // namespace platform
