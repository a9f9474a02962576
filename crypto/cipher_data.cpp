// The provider's one-call data operations: copy the message to the output buffer, then pad
// and encipher it there, or decipher it there and strip the padding. The order of the
// checks is part of the interface: the provider maps each status to its own error, and a
// mode that is not offered is only reported after the copy.
#include "crypto/cipher_data.h"

#include <cstring>

namespace {

using Dispatcher = WNR_CIPHER_STATUS (*)(uint8_t* data, uint32_t length, const uint8_t* key, uint32_t keyLen,
                                         const uint8_t* iv, uint32_t mode, uint32_t bits);

bool TripleDesKeyLengthOk(uint32_t keyLen) { return keyLen == 16 || keyLen == 24; }

// Drops the key length so that single DES fits the Dispatcher signature, which the triple-DES mode
// functions match directly. The mode function it calls takes the key as 8 bytes.
WNR_CIPHER_STATUS DesEncrypt(uint8_t* data, uint32_t length, const uint8_t* key, uint32_t,
                             const uint8_t* iv, uint32_t mode, uint32_t bits)
{
    return wnrDesEncryptMode(data, length, key, iv, mode, bits);
}

WNR_CIPHER_STATUS DesDecrypt(uint8_t* data, uint32_t length, const uint8_t* key, uint32_t,
                             const uint8_t* iv, uint32_t mode, uint32_t bits)
{
    return wnrDesDecryptMode(data, length, key, iv, mode, bits);
}

void CopyIn(const uint8_t* in, uint32_t inLen, uint8_t* out)
{
    // The caller may pass the same buffer twice or two that overlap, hence the test and memmove
    // rather than memcpy. An empty message skips the call, so a null in is never handed to it.
    if (in != out && inLen != 0)
        std::memmove(out, in, inLen);
}

// Runs copy, pad and encipher on out alone, so in is no longer read after the copy. outLen is
// written only once every step has succeeded.
WNR_CIPHER_STATUS EncryptData(const uint8_t* in, uint32_t inLen, const uint8_t* key, uint32_t keyLen,
                              bool tripleDes, const uint8_t* iv, uint32_t padKind, uint32_t mode,
                              uint32_t bits, uint8_t* out, uint32_t* outLen, Dispatcher dispatch)
{
    // A null in is accepted only for an empty message, which PKCS#5 still turns into one block of
    // eight bytes of value 8.
    if ((in == nullptr && inLen != 0) || key == nullptr || out == nullptr || outLen == nullptr)
        return WNR_MODE_ERR_ARGUMENT;
    CopyIn(in, inLen, out);
    uint32_t length = inLen;
    if (padKind == WNR_PAD_PKCS5) {
        // Padding grows length before the cipher sees it: 13 bytes become 16 with three bytes of
        // 3, and 16 become 24.
        const WNR_CIPHER_STATUS status = wnrPadPkcs5(out, inLen, &length);
        if (status != WNR_MODE_OK)
            return status;
    } else if (padKind != WNR_PAD_NONE) {
        return WNR_MODE_ERR_PADDING_KIND;
    }
    if (tripleDes && !TripleDesKeyLengthOk(keyLen))
        return WNR_MODE_ERR_KEY_LENGTH;
    // Without padding, a length such as 13 gets this far and the mode function refuses it, but
    // only after it has accepted the mode, IV and width.
    const WNR_CIPHER_STATUS status = dispatch(out, length, key, keyLen, iv, mode, bits);
    if (status != WNR_MODE_OK)
        return status;
    *outLen = length;
    return WNR_MODE_OK;
}

WNR_CIPHER_STATUS DecryptData(const uint8_t* in, uint32_t inLen, const uint8_t* key, uint32_t keyLen,
                              bool tripleDes, const uint8_t* iv, uint32_t padKind, uint32_t mode,
                              uint32_t bits, uint8_t* out, uint32_t* outLen, Dispatcher dispatch)
{
    if ((in == nullptr && inLen != 0) || key == nullptr || out == nullptr || outLen == nullptr)
        return WNR_MODE_ERR_ARGUMENT;
    // Tested before the copy, so a bad length leaves out untouched and is reported ahead of a bad
    // key length or mode.
    if (inLen % 8 != 0)
        return WNR_MODE_ERR_LENGTH;
    CopyIn(in, inLen, out);
    if (tripleDes && !TripleDesKeyLengthOk(keyLen))
        return WNR_MODE_ERR_KEY_LENGTH;
    const WNR_CIPHER_STATUS status = dispatch(out, inLen, key, keyLen, iv, mode, bits);
    if (status != WNR_MODE_OK)
        return status;
    // The padding kind is first looked at after deciphering, so a key, mode or IV error takes
    // precedence over an unknown kind.
    if (padKind == WNR_PAD_NONE) {
        *outLen = inLen;
        return WNR_MODE_OK;
    }
    // Only the length shrinks: 16 deciphered bytes ending in three 3s give 13, and the padding
    // bytes stay in out. An empty input passes the cipher step but fails here, since it has no
    // padding block.
    if (padKind == WNR_PAD_PKCS5)
        return wnrUnpadPkcs5(out, inLen, outLen);
    return WNR_MODE_ERR_PADDING_KIND;
}

}  // namespace

WNR_CIPHER_STATUS wnr3DesEncryptData(const uint8_t* in, uint32_t inLen, const uint8_t* key, uint32_t keyLen,
                                     const uint8_t* iv, uint32_t padKind, uint32_t mode, uint32_t bits,
                                     uint8_t* out, uint32_t* outLen)
{
    // The true turns on the key length check, which has to come before the key set-up reads 16 or
    // 24 bytes.
    return EncryptData(in, inLen, key, keyLen, true, iv, padKind, mode, bits, out, outLen, wnr3DesEncryptMode);
}

WNR_CIPHER_STATUS wnr3DesDecryptData(const uint8_t* in, uint32_t inLen, const uint8_t* key, uint32_t keyLen,
                                     const uint8_t* iv, uint32_t padKind, uint32_t mode, uint32_t bits,
                                     uint8_t* out, uint32_t* outLen)
{
    return DecryptData(in, inLen, key, keyLen, true, iv, padKind, mode, bits, out, outLen, wnr3DesDecryptMode);
}

WNR_CIPHER_STATUS wnrDesEncryptData(const uint8_t* in, uint32_t inLen, const uint8_t* key, const uint8_t* iv,
                                    uint32_t padKind, uint32_t mode, uint32_t bits, uint8_t* out,
                                    uint32_t* outLen)
{
    // The key length is fixed at 8 and the triple-DES length check is off, so the caller must
    // supply 8 readable key bytes.
    return EncryptData(in, inLen, key, 8, false, iv, padKind, mode, bits, out, outLen, DesEncrypt);
}

WNR_CIPHER_STATUS wnrDesDecryptData(const uint8_t* in, uint32_t inLen, const uint8_t* key, const uint8_t* iv,
                                    uint32_t padKind, uint32_t mode, uint32_t bits, uint8_t* out,
                                    uint32_t* outLen)
{
    return DecryptData(in, inLen, key, 8, false, iv, padKind, mode, bits, out, outLen, DesDecrypt);
}
