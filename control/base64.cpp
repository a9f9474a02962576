// Base64 encoding for the control's results.
#include "control/base64.h"

// Turns bytes into Base64 text in groups of three, with Base64Char supplying both the alphabet and
// the padding character.
char Base64Char(std::uint32_t value)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    return value < 64 ? kAlphabet[value] : '=';
}

std::uint32_t Base64Encode(char* out, const std::uint8_t* in, std::uint32_t length)
{
    std::uint32_t written = 0;
    for (std::uint32_t i = 0; i < length; i += 3) {
        const std::uint32_t left = length - i;
        // Bytes past the end count as zero in the 24-bit group: the single byte 0x4D gives the
        // values 19 and 16, then 64 twice, hence "TQ==".
        const std::uint32_t group = (std::uint32_t(in[i]) << 16) | (left > 1 ? std::uint32_t(in[i + 1]) << 8 : 0) |
                                    (left > 2 ? std::uint32_t(in[i + 2]) : 0);
        out[written++] = Base64Char(group >> 18);
        out[written++] = Base64Char((group >> 12) & 0x3F);
        // A missing byte becomes "=": Base64Char gives it for any value above 63.
        out[written++] = Base64Char(left > 1 ? (group >> 6) & 0x3F : 64);
        out[written++] = Base64Char(left > 2 ? group & 0x3F : 64);
    }
    out[written] = '\0';
    return written;
}
