// CPVerifySignature: the signature opened with the RSA public key (in software for an
// imported key, on the key for a container's pair) and compared with the DigestInfo of
// the hash's value.
#include "csp_blob_format.h"
#include "csp_device.h"
#include "csp_exports.h"
#include "csp_hash.h"
#include "csp_keys.h"
#include "csp_log.h"
#include "csp_rsa.h"

#include <cstring>

namespace {

constexpr std::uint32_t kRsaBytesMax = 256;

// What a signature over the hash must carry: its DigestInfo prefix (unless left out)
// and its value.
DWORD ExpectedData(CSP_HASH* hash, DWORD dwFlags, std::uint8_t* out, std::uint32_t* length)
{
    switch (hash->algId) {
    case CALG_MD5:
        CspLogText("MD5....");
        break;
    case CALG_SHA1:
        CspLogText("SHA1....");
        break;
    case CALG_SSL3_SHAMD5:
        CspLogText("SHAMD5....");
        break;
    default:
        CspLogText("SHA256....");
        break;
    }
    // SSL3's value is signed bare, without a DigestInfo head.
    CspDigestInfoHead head = {nullptr, 0};
    if (hash->algId != CALG_SSL3_SHAMD5 && (dwFlags & CRYPT_NOHASHOID) == 0)
        head = CspDigestInfoOf(hash->algId);
    const std::uint32_t prefixLength = head.length;
    if (prefixLength != 0)
        std::memcpy(out, head.bytes, prefixLength);
    DWORD valueLength = kRsaBytesMax - prefixLength;
    const DWORD status = CspHashGetValue(hash, out + prefixLength, &valueLength);
    if (status != 0)
        return status;
    CspLogText("HASH value: ");
    CspLogHex(out + prefixLength, valueLength);
    *length = prefixLength + valueLength;
    return 0;
}

BOOL VerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature, DWORD cbSigLen,
                     HCRYPTKEY hPubKey, DWORD dwFlags)
{
    CspLogText("CPVerifySignature Start......");
    if (hHash == 0 || pbSignature == nullptr || hPubKey == 0)
        return CspFail(ERROR_INVALID_PARAMETER);
    CSP_CONTEXT* context = CspContextFromHandle(hProv);
    if (context == nullptr)
        return FALSE;
    CSP_HASH* hash = CspHashFromHandle(hHash, kHashAcceptSsl3);
    if (hash == nullptr)
        return CspFail(static_cast<DWORD>(NTE_BAD_HASH));
    const CSP_KEY* key = CspFindKey(hPubKey);
    if (key == nullptr || key->tag != kTagKey || !CspIsRsaAlgorithm(key->algId))
        return CspFail(static_cast<DWORD>(NTE_BAD_KEY));
    if ((dwFlags & ~static_cast<DWORD>(CRYPT_NOHASHOID)) != 0)
        return CspFail(static_cast<DWORD>(NTE_BAD_FLAGS));
    const std::uint32_t modulus = CspRsaModulusBytes(key);
    if (cbSigLen != modulus || modulus == 0 || modulus > kRsaBytesMax) {
        CspLogText("---->cbSigLen Error ");
        return CspFail(static_cast<DWORD>(NTE_BAD_SIGNATURE));
    }

    std::uint8_t signature[kRsaBytesMax];
    CspReverseBytes(pbSignature, modulus, signature);
    std::uint8_t recovered[kRsaBytesMax] = {};
    std::uint32_t recoveredLength = sizeof recovered;
    DWORD status = CspRsaRecover(context, key, signature, modulus, recovered, &recoveredLength);
    if (status != 0) {
        CspLogText("wnrCspRSAVerify Error .Code is :");
        CspLogValue(status);
        // A context without a key has no container pair to verify with, and a device that
        // another program kept busy verified nothing: neither says the signature is bad.
        const bool kept = status == static_cast<DWORD>(NTE_NO_KEY) || status == kCspDeviceBusy;
        return CspFail(kept ? status : static_cast<DWORD>(NTE_BAD_SIGNATURE));
    }
    CspLogText("Sign: ");
    CspLogHex(signature, modulus);
    CspLogText("Verified: ");
    CspLogHex(recovered, recoveredLength);

    std::uint8_t expected[kRsaBytesMax] = {};
    std::uint32_t expectedLength = 0;
    status = ExpectedData(hash, dwFlags, expected, &expectedLength);
    if (status != 0)
        return CspFail(status);
    if (expectedLength != recoveredLength) {
        CspLogText("---->HashLen Error ");
        return CspFail(static_cast<DWORD>(NTE_BAD_SIGNATURE));
    }
    if (std::memcmp(expected, recovered, expectedLength) != 0) {
        CspLogText("---->memcmp Error ");
        return CspFail(static_cast<DWORD>(NTE_BAD_SIGNATURE));
    }
    CspLogText("CPVerifySignature End......");
    return TRUE;
}

}  // namespace

extern "C" BOOL WINAPI CPVerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature,
                                         DWORD dwSigLen, HCRYPTKEY hPubKey, LPCWSTR, DWORD dwFlags)
{
    return CspGuard([&] { return VerifySignature(hProv, hHash, pbSignature, dwSigLen, hPubKey, dwFlags); });
}
