// RSA public-key operations with PKCS#1 v1.5 blocks (RFC 8017, section 7.2 and 8.2).
// Numbers are read into fixed 65-digit big numbers, so a key of up to 2048 bits never
// needs memory from the heap. Blocks that held a message or a padded session key are
// wiped before return; outputs are written only once the whole operation has succeeded.
#include "crypto/rsa.h"

#include <string.h>

#include "crypto/bignum.h"
#include "crypto/random.h"
#include "crypto/rsa_detail.h"
#include "platform/secure_wipe.h"

namespace {

constexpr uint32_t kFieldBytes = sizeof(WNR_RSA_PUBLIC_KEY::modulus);  // 256
constexpr uint32_t kMaxBits = 8 * kFieldBytes;
// 00 02 (or 00 01), at least eight padding bytes, 00.
constexpr uint32_t kMinPaddingBytes = 8;
constexpr uint32_t kBlockOverhead = 3 + kMinPaddingBytes;
// How many extra draws may be spent replacing zero bytes of the padding string. A sound
// generator needs one in most calls; running out means the generator is stuck.
constexpr int kMaxRedraws = 16;

// k of a usable key record, or 0 when the record cannot be used: bits out of range, or
// a modulus that does not sit right-aligned in its last k bytes.
uint32_t ModulusBytes(const WNR_RSA_PUBLIC_KEY* key)
{
    if (key == nullptr || key->bits == 0 || key->bits > kMaxBits)
        return 0;
    const uint32_t k = (key->bits + 7) / 8;
    for (uint32_t i = 0; i < kFieldBytes - k; ++i) {
        if (key->modulus[i] != 0)
            return 0;
    }
    return k;
}

// Fills pad with random bytes none of which is zero: zero bytes are replaced by non-zero
// bytes of further draws. False when the generator fails (pad is wiped then).
bool FillNonZero(uint8_t* pad, uint32_t len, rsa_detail::RandomSource random)
{
    if (random(pad, len) != 0) {
        platform::SecureWipe(pad, len);
        return false;
    }
    uint8_t spare[32];
    uint32_t next = 0;  // every byte before next is non-zero
    bool ok = false;
    for (int draw = 0; draw <= kMaxRedraws; ++draw) {
        while (next < len && pad[next] != 0)
            ++next;
        if (next == len) {
            ok = true;
            break;
        }
        if (draw == kMaxRedraws || random(spare, sizeof spare) != 0)
            break;
        for (uint32_t j = 0; j < sizeof spare && next < len; ++j) {
            if (spare[j] == 0)
                continue;
            pad[next] = spare[j];
            while (next < len && pad[next] != 0)
                ++next;
        }
    }
    platform::SecureWipe(spare, sizeof spare);
    if (!ok)
        platform::SecureWipe(pad, len);
    return ok;
}

}  // namespace

uint32_t RSA_PublicRaw(uint8_t* out, uint32_t* outLen, const uint8_t* in, uint32_t inLen,
                       const WNR_RSA_PUBLIC_KEY* key)
{
    if (out == nullptr || outLen == nullptr || (in == nullptr && inLen != 0))
        return WNR_RSA_ERR_ARGS;
    const uint32_t k = ModulusBytes(key);
    if (k == 0)
        return WNR_RSA_ERR_ARGS;
    if (inLen > k)
        return WNR_RSA_ERR_LEN;

    WNR_BIGINT input, modulus, exponent, result;
    wnrBigFromBytes(input, WNR_MAX_DIGITS, in, inLen);
    wnrBigFromBytes(modulus, WNR_MAX_DIGITS, key->modulus, kFieldBytes);
    wnrBigFromBytes(exponent, WNR_MAX_DIGITS, key->exponent, kFieldBytes);
    const uint32_t modulusDigits = wnrBigUsedDigits(modulus, WNR_MAX_DIGITS);
    const uint32_t exponentDigits = wnrBigUsedDigits(exponent, WNR_MAX_DIGITS);

    // Compared over the full width, so no digit of the input escapes the check even when
    // the modulus is shorter than the bits field says; a zero modulus fails here too.
    uint32_t status = WNR_RSA_ERR_DATA;
    if (wnrBigCompare(input, modulus, WNR_MAX_DIGITS) < 0) {
        wnrBigModPower(result, input, exponent, exponentDigits, modulus, modulusDigits);
        wnrBigToBytes(out, k, result, modulusDigits);
        *outLen = k;
        status = 0;
    }

    platform::SecureWipe(input, sizeof input);
    platform::SecureWipe(result, sizeof result);
    return status;
}

uint32_t RSA_PublicDecrypt(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen,
                           const WNR_RSA_PUBLIC_KEY* key)
{
    if (in == nullptr || out == nullptr || outLen == nullptr)
        return WNR_RSA_ERR_ARGS;
    const uint32_t k = ModulusBytes(key);
    if (k == 0)
        return WNR_RSA_ERR_ARGS;
    if (inLen != k)
        return WNR_RSA_ERR_LEN;

    uint8_t block[kFieldBytes];
    uint32_t blockLen = 0;
    uint32_t status = RSA_PublicRaw(block, &blockLen, in, inLen, key);
    if (status == 0 && blockLen != k)
        status = WNR_RSA_ERR_LEN;

    if (status == 0) {
        // 00 01, then FF bytes up to the first 00, which must come at index 10 or later
        // and before the last byte, so at least one byte of data follows.
        status = WNR_RSA_ERR_DATA;
        if (k >= 2 && block[0] == 0x00 && block[1] == 0x01) {
            uint32_t separator = 2;
            while (separator < k - 1 && block[separator] == 0xFF)
                ++separator;
            if (separator < k - 1 && block[separator] == 0x00 && separator >= 2 + kMinPaddingBytes) {
                const uint32_t dataLen = k - separator - 1;
                memcpy(out, block + separator + 1, dataLen);
                *outLen = dataLen;
                status = 0;
            }
        }
    }

    platform::SecureWipe(block, sizeof block);
    return status;
}

namespace rsa_detail {

uint32_t PublicEncryptWith(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen,
                           const WNR_RSA_PUBLIC_KEY* key, RandomSource random)
{
    if (out == nullptr || outLen == nullptr || (in == nullptr && inLen != 0) || random == nullptr)
        return WNR_RSA_ERR_ARGS;
    const uint32_t k = ModulusBytes(key);
    if (k == 0)
        return WNR_RSA_ERR_ARGS;
    if (inLen > k || k - inLen < kBlockOverhead)
        return WNR_RSA_ERR_LEN;

    // PKCS#1 requires the padding string to be random and non-zero: a constant filler
    // would give equal ciphertexts for equal session keys.
    uint8_t block[kFieldBytes];
    const uint32_t padLen = k - inLen - 3;
    block[0] = 0x00;
    block[1] = 0x02;
    uint32_t status = WNR_RSA_ERR_RANDOM;
    if (FillNonZero(block + 2, padLen, random)) {
        block[2 + padLen] = 0x00;
        if (inLen != 0)
            memcpy(block + 3 + padLen, in, inLen);
        status = RSA_PublicRaw(out, outLen, block, k, key);
    }

    platform::SecureWipe(block, sizeof block);
    return status;
}

}  // namespace rsa_detail

uint32_t RSA_PublicEncrypt(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen,
                           const WNR_RSA_PUBLIC_KEY* key)
{
    return rsa_detail::PublicEncryptWith(in, inLen, out, outLen, key, wnrGenRandomBytes);
}

uint32_t RSA_PublicDecryptWrap(uint32_t inLen, const uint8_t* in, const WNR_RSA_PUBLIC_KEY* key,
                               uint32_t* outLen, uint8_t* out)
{
    return RSA_PublicDecrypt(in, inLen, out, outLen, key);
}

uint32_t RSA_PublicEncryptWrap(uint32_t inLen, const uint8_t* in, const WNR_RSA_PUBLIC_KEY* key,
                               uint32_t* outLen, uint8_t* out)
{
    return RSA_PublicEncrypt(in, inLen, out, outLen, key);
}
