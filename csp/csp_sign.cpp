// CPSignHash and the confirmation counter. A hash becomes the block the key signs: a
// PKCS#1 DigestInfo, the pre-formatted data a hash kept, or on the display model a
// frame of the collected text. Whether the user confirms this signature follows from
// the key's model and the counter an application set with PP_CONFIRM_COUNTER.
#include "csp_blob_format.h"
#include "csp_checks.h"
#include "csp_device.h"
#include "csp_dialogs.h"
#include "csp_display.h"
#include "csp_exports.h"
#include "csp_hash.h"
#include "csp_log.h"
#include "csp_sign.h"

#include "platform/secure_wipe.h"

#include <cstring>

namespace {

// Room for a 2048-bit signature, the largest RSA size in the provider's algorithm table.
constexpr DWORD kSignatureBuffer = 256;
constexpr DWORD kDataBuffer = 8192;
constexpr BYTE kFrameTag = 0x6F;

// Holds the block between its preparation and the signing. The destructor wipes it on every way
// out of SignHash, failures included, and copying is disabled so that no second copy escapes that
// control.
struct SignData {
    BYTE bytes[kDataBuffer] = {};
    DWORD length = 0;
    BYTE mode = 0;
    bool displayFrame = false;
    SignData() = default;
    SignData(const SignData&) = delete;
    SignData& operator=(const SignData&) = delete;
    ~SignData() { platform::SecureWipe(bytes, sizeof bytes); }
};

BOOL FailLogged(DWORD status, const char* line)
{
    CspLogText(line);
    return CspFail(status);
}

bool HasCertificate(const CSP_CONTEXT* context) { return (context->container.flags & 0x30u) != 0; }

// The block to sign and the mode it asks for.
DWORD PrepareData(const CSP_CONTEXT* context, CSP_HASH* hash, DWORD dwFlags, SignData& data)
{
    // Kept data is signed as it stands: no DigestInfo goes in front, and CRYPT_NOHASHOID makes no
    // difference.
    if (hash->tag == kTagKeptHash) {
        DWORD length = sizeof data.bytes;
        const DWORD status = CspHashGetValue(hash, data.bytes, &length);
        data.length = length;
        data.mode = hash->algId == CALG_MD5 ? 2 : 1;
        return status;
    }
    // The 36 bytes of the joined MD5 and SHA-1 values are signed bare, and mode stays 0.
    if (hash->algId == CALG_SSL3_SHAMD5) {
        DWORD length = sizeof data.bytes;
        const DWORD status = CspHashGetValue(hash, data.bytes, &length);
        data.length = length;
        return status;
    }
    const WNR_DEVICE_INFO* device = context->device;
    if (hash->algId == CALG_SHA1 && device != nullptr && device->type == kDisplayModelType) {
        CspLogText("Isshow start!");
        CspLogValue(hash->displayLen);
        CspLogText("get hashlen end!");
        // The text itself goes to the key in place of the hash value, behind a tag and a two-byte
        // length, high byte first. For 300 characters the head is 6F 01 2C and the block is 303
        // bytes long. Text that fails this test falls through to the ordinary DigestInfo below.
        if (hash->displayLen != 0 && IsShowStr(reinterpret_cast<const BYTE*>(hash->display), hash->displayLen)) {
            CspLogText("IsShowStr success : ");
            data.bytes[0] = kFrameTag;
            data.bytes[1] = static_cast<BYTE>(hash->displayLen >> 8);
            data.bytes[2] = static_cast<BYTE>(hash->displayLen);
            std::memcpy(data.bytes + 3, hash->display, hash->displayLen);
            data.length = 3 + hash->displayLen;
            data.mode = HasCertificate(context) ? 1 : 0;
            data.displayFrame = true;
            return 0;
        }
    }
    CspDigestInfoHead info = CspDigestInfoOf(hash->algId);
    if ((dwFlags & CRYPT_NOHASHOID) != 0)
        info.length = 0;
    std::memcpy(data.bytes, info.bytes, info.length);
    // The hash value follows the head directly, so only the remaining room is offered. With
    // CRYPT_NOHASHOID the head is empty and a SHA-1 block is just its 20 bytes.
    DWORD length = sizeof data.bytes - info.length;
    const DWORD status = CspHashGetValue(hash, data.bytes + info.length, &length);
    data.length = info.length + length;
    data.mode = device != nullptr && IsMakerSigningType(device->type) ? 1 : 0;
    return status;
}

// Counts this signature against the context's counter; true when it is to be confirmed
// whatever the counter says.
bool CountSignature(CSP_CONTEXT* context)
{
    // With a count of 3, the first signature returns true and leaves the counter at 3. The second
    // and third lower it to 2 and 1, and SignHash drops their confirmation. The fourth reaches 0,
    // and from then on each signature keeps the mode PrepareData chose. With confirmOnce set the
    // counter never falls, so only the first one is confirmed.
    if (context->confirmFirst != 0 && context->confirmCounter != 0) {
        context->confirmFirst = 0;
        return true;
    }
    if (context->confirmOnce == 0 && context->confirmCounter != 0)
        --context->confirmCounter;
    return false;
}

BOOL SignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, DWORD dwFlags, BYTE* pbSignature,
              DWORD* pdwSigLen)
{
    CspLogText("CPSignHash Start......");
    if (hProv == 0 || hHash == 0 || pdwSigLen == nullptr)
        return FailLogged(ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER......");
    CSP_CONTEXT* context = CspContextFromHandle(hProv);
    if (context == nullptr) {
        CspLogText("NTE_BAD_UID......");
        return FALSE;
    }
    CSP_HASH* hash = CspHashFromHandle(hHash, kHashAcceptKept | kHashAcceptSsl3);
    if (hash == nullptr)
        return FailLogged(static_cast<DWORD>(NTE_BAD_HASH), "NTE_BAD_HASH......");
    if (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE)
        return FailLogged(static_cast<DWORD>(NTE_BAD_TYPE), "NTE_BAD_TYPE......");
    if ((dwFlags & 0xFFFFu) > CRYPT_NOHASHOID)
        return FailLogged(static_cast<DWORD>(NTE_BAD_FLAGS), "NTE_BAD_FLAGS......");

    const bool exchange = dwKeySpec == AT_KEYEXCHANGE;
    // keySize1 and keySize2 count units of 1024 bits, 128 bytes each: 2 means a signature of 256
    // bytes.
    const DWORD needed = (exchange ? context->container.keySize1 : context->container.keySize2) * 128u;
    // Size queries and short buffers return before CountSignature runs, so the usual two calls for
    // one signature count once.
    if (pbSignature == nullptr) {
        *pdwSigLen = needed;
        CspLogText("pbSignature==NULL......");
        return TRUE;
    }
    if (*pdwSigLen < needed) {
        *pdwSigLen = needed;
        return FailLogged(ERROR_MORE_DATA, "ERROR_MORE_DATA......");
    }
    // The test order matters: for an SSL3 SHAMD5 hash CountSignature is not called, so such
    // signatures leave the counter alone.
    const bool confirmed = hash->algId != CALG_SSL3_SHAMD5 && CountSignature(context);
    if ((context->container.flags & (exchange ? 0x01u : 0x02u)) == 0)
        return FailLogged(static_cast<DWORD>(NTE_NO_KEY),
                          exchange ? "(AT_KEYEXCHANGE)NTE_NO_KEY......" : "(AT_SIGNATURE)NTE_NO_KEY......");

    SignData data;
    DWORD status = PrepareData(context, hash, dwFlags, data);
    if (status != 0)
        return CspFail(status);
    // A counter still above zero after counting means this signature goes without confirmation.
    // displayFrame is left set, so the key is still told that the block is a frame.
    if (!confirmed && context->confirmCounter != 0)
        data.mode = 0;
    // Every confirmation shows a dialog; a silent context must fail before the key is
    // told to wait for a user nobody asks.
    if (context->silent != 0 && (data.mode != 0 || data.displayFrame))
        return CspFail(static_cast<DWORD>(NTE_SILENT_CONTEXT));

    BYTE signature[kSignatureBuffer] = {};
    DWORD signatureLen = sizeof signature;
    {
        CSilentScope silent(context->silent != 0);
        WNR_CONTAINER_INFO container = context->container;
        status = CspWithDevice([&] {
            return wnrCspRSASign(context->device, &container, data.bytes, data.length, signature, &signatureLen,
                                 dwKeySpec, data.mode, data.displayFrame);
        });
    }
    // The length must be checked against the caller's buffer before the copy, since the earlier
    // check relied on the size in the container record, not on what the key returned.
    if (status == 0 && (signatureLen == 0 || signatureLen > *pdwSigLen))
        status = static_cast<DWORD>(NTE_BAD_SIGNATURE);
    if (status != 0) {
        CspLogText("wnrCspRSASign Error. Code is : ");
        CspLogValue(status);
        return CspFail(status);
    }
    // The key gives the number big-endian, while CryptoAPI signatures are little-endian.
    CspReverseBytes(signature, signatureLen, pbSignature);
    *pdwSigLen = signatureLen;
    CspLogText("CPSignHash End......");
    return TRUE;
}

}  // namespace

// The three modes are: confirm the first signature only, confirm each one, or confirm the first
// and then again when the count runs out. Unknown flags return before any field changes.
DWORD CspSetConfirmCounter(CSP_CONTEXT* context, const BYTE* pbData, DWORD dwFlags)
{
    switch (dwFlags) {
    case 0x80000001u:
        context->confirmOnce = 1;
        context->confirmCounter = 0xFFFFFFFFu;
        break;
    case 0x80000002u:
        context->confirmOnce = 0;
        context->confirmCounter = 0;
        break;
    case 0x80000003u: {
        // The count is copied bytewise because pbData need not be aligned. A null pointer leaves
        // 0, which acts like the mode above.
        std::uint32_t count = 0;
        if (pbData != nullptr)
            std::memcpy(&count, pbData, sizeof count);
        context->confirmOnce = 0;
        context->confirmCounter = count;
        break;
    }
    default:
        return static_cast<DWORD>(NTE_BAD_FLAGS);
    }
    // Setting a mode again starts afresh, so the next signature counted under a nonzero counter is
    // confirmed.
    context->confirmFirst = 1;
    return 0;
}

// The unnamed description parameter is accepted and ignored; it does not enter the hash.
extern "C" BOOL WINAPI CPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR, DWORD dwFlags,
                                  BYTE* pbSignature, DWORD* pdwSigLen)
{
    return CspGuard([&] { return SignHash(hProv, hHash, dwKeySpec, dwFlags, pbSignature, pdwSigLen); });
}
