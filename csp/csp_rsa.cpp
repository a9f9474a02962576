// RSA with a key object (see csp_rsa.h).
#include "csp_rsa.h"

#include "csp_device.h"
#include "csp_dialogs.h"
#include "csp_keys.h"
#include "csp_token_keys.h"

#include "crypto/rsa.h"

namespace {

// Turns the software RSA codes into CryptoAPI errors, so callers see one family of codes from the
// software side. A code without a case of its own becomes NTE_FAIL.
DWORD SoftwareStatus(std::uint32_t status)
{
    switch (status) {
    case 0: return 0;
    case WNR_RSA_ERR_LEN: return static_cast<DWORD>(NTE_BAD_LEN);
    case WNR_RSA_ERR_DATA: return static_cast<DWORD>(NTE_BAD_DATA);
    default: return static_cast<DWORD>(NTE_FAIL);
    }
}

// A token step on the container's pair of the key, with a copy of the container record
// and the device mutex held.
template <typename Step>
DWORD OnContainer(CSP_CONTEXT* context, const CSP_KEY* key, Step step)
{
    if (context->device == nullptr)
        return static_cast<DWORD>(NTE_NO_KEY);
    // The step gets a pointer it may write through, so it works on a copy and the context's own
    // record stays as it was.
    WNR_CONTAINER_INFO container = context->container;
    CSilentScope silent(context->silent != 0);
    return CspWithDevice([&] { return step(context->device, &container, CspKeyPairOf(key->algId)); });
}

}  // namespace

// Reads the public half kept in the key object, so no device is needed: 1024 bits give 128 bytes,
// 2048 give 256.
std::uint32_t CspRsaModulusBytes(const CSP_KEY* key) { return RsaData(key)->publicKey.bits / 8; }

DWORD CspRsaEncrypt(CSP_CONTEXT* context, const CSP_KEY* key, const std::uint8_t* in, std::uint32_t length,
                    std::uint8_t* out, std::uint32_t* outLen)
{
    if (key->softwarePublic != 0) {
        // The output is always a full modulus, however short the input, so room is checked before
        // the software operation writes.
        if (*outLen < CspRsaModulusBytes(key))
            return ERROR_MORE_DATA;
        return SoftwareStatus(RSA_PublicEncrypt(in, length, out, outLen, &RsaData(key)->publicKey));
    }
    return OnContainer(context, key, [&](WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, std::uint32_t pair) {
        return wnrCspRSAEncrypt(device, container, in, length, out, outLen, pair);
    });
}

DWORD CspRsaDecrypt(CSP_CONTEXT* context, const CSP_KEY* key, const std::uint8_t* in, std::uint32_t length,
                    std::uint8_t* out, std::uint32_t* outLen)
{
    // An imported key has no private half to decrypt with, so it is refused before the device is
    // involved.
    if (key->softwarePublic != 0)
        return static_cast<DWORD>(NTE_BAD_KEY);
    return OnContainer(context, key, [&](WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, std::uint32_t pair) {
        return wnrCspRSADecrypt(device, container, in, length, out, outLen, pair);
    });
}

DWORD CspRsaRecover(CSP_CONTEXT* context, const CSP_KEY* key, const std::uint8_t* in, std::uint32_t length,
                    std::uint8_t* out, std::uint32_t* outLen)
{
    if (key->softwarePublic != 0)
        return SoftwareStatus(RSA_PublicDecrypt(in, length, out, outLen, &RsaData(key)->publicKey));
    // A container key is checked on the device, so this path needs a device in the context and
    // fails with NTE_NO_KEY without one.
    return OnContainer(context, key, [&](WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, std::uint32_t pair) {
        return wnrCspRSAVerify(device, container, in, length, out, outLen, pair);
    });
}
