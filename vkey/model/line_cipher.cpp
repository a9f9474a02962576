// The maker family's line encryption as the key sees it. Both transports of the family
// (HID reports and 10X frames) carry enciphered command data and answer data this way;
// status words always travel in clear. A ciphertext that does not open to exactly one
// length field, that many bytes and the padding is refused with 6988 (secure messaging
// data objects incorrect), as a card refuses a cryptogram it cannot check.
#include "key_state.h"

namespace vkey::detail {

Bytes LineSeal(const std::array<uint8_t, 16>& key, const Bytes& data)
{
    Bytes plain;
    if (data.size() <= 254) {
        plain.push_back(uint8_t(data.size()));
    } else {
        plain.push_back(0x00);
        plain.push_back(uint8_t(data.size() >> 8));
        plain.push_back(uint8_t(data.size()));
    }
    plain.insert(plain.end(), data.begin(), data.end());
    PadTo8(plain);
    Bytes cipher(plain.size());
    if (!Tdes2Ecb(key.data(), true, plain.data(), plain.size(), cipher.data()))
        cipher.clear();
    Wipe(plain.data(), plain.size());
    return cipher;
}

uint16_t LineOpen(const std::array<uint8_t, 16>& key, const Bytes& cipher, Bytes& data)
{
    data.clear();
    if (cipher.empty() || cipher.size() % 8 != 0)
        return 0x6700;
    Bytes plain(cipher.size());
    if (!Tdes2Ecb(key.data(), false, cipher.data(), cipher.size(), plain.data()))
        return 0x6F00;
    size_t head = 1;
    size_t len = plain[0];
    if (len == 0) {
        head = 3;
        len = plain.size() >= 3 ? (size_t(plain[1]) << 8 | plain[2]) : 0;
    }
    uint16_t sw = 0x6988;
    if (len != 0 && PaddingMatches(plain.data(), plain.size(), head + len)) {
        data.assign(plain.begin() + head, plain.begin() + head + len);
        sw = 0x9000;
    }
    Wipe(plain.data(), plain.size());
    return sw;
}

}  // namespace vkey::detail
