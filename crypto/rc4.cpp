// RC4 key schedule and keystream over the provider's key record. The salt extension is
// repeated on every scheduling because the record's key length keeps the caller's value.
#include "crypto/rc4.h"

#include "platform/secure_wipe.h"

#include <cstring>

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "wnrRc4Crypt XORs keystream words laid out for a little-endian machine"
#endif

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
    // The permutation is worked on in a local copy: as far as the compiler knows, the
    // record's bytes may overlap the buffer, so with S in place every load from S would
    // have to wait for the previous store to the buffer. The copy holds words, which
    // measured clearly faster than bytes; the indices stay bytes, so their wrap-around
    // adds no instruction to the chain from one j to the next. The copy is wiped at the end.
    uint32_t S[256];
    for (uint32_t k = 0; k < 256; ++k)
        S[k] = key->S[k];
    uint8_t i = key->i;
    uint8_t j = key->j;
    uint32_t done = 0;
    // Eight keystream bytes at a time, XORed into the buffer as one word; byte n of the
    // group sits in bits 8n to 8n+7, which is its place in memory on the little-endian
    // machines we build for.
    for (; len - done >= 8; done += 8) {
        uint64_t stream = 0;
        for (uint32_t n = 0; n < 8; ++n) {
            i = static_cast<uint8_t>(i + 1);
            const uint32_t si = S[i];
            j = static_cast<uint8_t>(j + si);
            const uint32_t sj = S[j];
            S[i] = sj;
            S[j] = si;
            stream |= static_cast<uint64_t>(S[static_cast<uint8_t>(si + sj)]) << (8 * n);
        }
        uint64_t word;
        std::memcpy(&word, buffer + done, sizeof word);
        word ^= stream;
        std::memcpy(buffer + done, &word, sizeof word);
    }
    for (; done < len; ++done) {
        i = static_cast<uint8_t>(i + 1);
        const uint32_t si = S[i];
        j = static_cast<uint8_t>(j + si);
        const uint32_t sj = S[j];
        S[i] = sj;
        S[j] = si;
        buffer[done] ^= static_cast<uint8_t>(S[static_cast<uint8_t>(si + sj)]);
    }
    for (uint32_t k = 0; k < 256; ++k)
        key->S[k] = static_cast<uint8_t>(S[k]);
    key->i = i;
    key->j = j;
    platform::SecureWipe(S, sizeof S);
    return WNR_RC4_OK;
}
