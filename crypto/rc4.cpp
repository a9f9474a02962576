// RC4 key schedule and keystream over the provider's key record. The salt extension is
// repeated on every scheduling because the record's key length keeps the caller's value.
#include "crypto/rc4.h"

#include <cstring>

namespace {

bool ValidRecord(const WNR_RC4_KEY* key)
{
    return key != nullptr && key->keyLen >= 1 && key->keyLen <= sizeof key->key;
}

}  // namespace

uint32_t wnrRc4SetKey(WNR_RC4_KEY* key)
{
    if (!ValidRecord(key))
        return WNR_RC4_BAD_ARGUMENTS;
    uint32_t n = key->keyLen;
    if (key->saltSet != 0) {
        std::memcpy(key->key + n, key->salt, sizeof key->key - n);
        n = sizeof key->key;
    }
    for (uint32_t k = 0; k < 256; ++k)
        key->S[k] = static_cast<uint8_t>(k);
    key->i = 0;
    key->j = 0;
    uint8_t j = 0;
    for (uint32_t k = 0; k < 256; ++k) {
        const uint8_t t = key->S[k];
        j = static_cast<uint8_t>(j + t + key->key[k % n]);
        key->S[k] = key->S[j];
        key->S[j] = t;
    }
    return WNR_RC4_OK;
}

uint32_t wnrRc4Crypt(uint8_t* buffer, uint32_t len, WNR_RC4_KEY* key)
{
    if (!ValidRecord(key) || (buffer == nullptr && len != 0))
        return WNR_RC4_BAD_ARGUMENTS;
    uint8_t* S = key->S;
    uint8_t i = key->i;
    uint8_t j = key->j;
    for (uint32_t k = 0; k < len; ++k) {
        i = static_cast<uint8_t>(i + 1);
        const uint8_t si = S[i];
        j = static_cast<uint8_t>(j + si);
        const uint8_t sj = S[j];
        S[i] = sj;
        S[j] = si;
        buffer[k] ^= S[static_cast<uint8_t>(si + sj)];
    }
    key->i = i;
    key->j = j;
    return WNR_RC4_OK;
}
