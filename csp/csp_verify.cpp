// CPVerifySignature: the signature opened with the RSA public key (in software for an
// imported key, on the key for a container's pair) and compared with the DigestInfo of
// the hash's value.
#include "csp_blob_format.h"
#include "csp_exports.h"
#include "csp_hash.h"
#include "csp_keys.h"
#include "csp_log.h"
#include "csp_rsa.h"

#include <cstring>

namespace {

constexpr std::uint32_t kRsaBytesMax = 256;

const std::uint8_t kMd5DigestInfo[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                       0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const std::uint8_t kSha1DigestInfo[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                        0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
const std::uint8_t kSha256DigestInfo[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                          0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// What a signature over the hash must carry: its DigestInfo prefix (unless left out)
// and its value.
DWORD ExpectedData(CSP_HASH* hash, DWORD dwFlags, std::uint8_t* out, std::uint32_t* length)
{
    const std::uint8_t* prefix = nullptr;
    std::uint32_t prefixLength = 0;
    switch (hash->algId) {
    case CALG_MD5:
        CspLogText("MD5....");
        prefix = kMd5DigestInfo;
        prefixLength = sizeof kMd5DigestInfo;
        break;
    case CALG_SHA1:
        CspLogText("SHA1....");
        prefix = kSha1DigestInfo;
        prefixLength = sizeof kSha1DigestInfo;
        break;
    case CALG_SSL3_SHAMD5:
        CspLogText("SHAMD5....");
        break;
    default:
        CspLogText("SHA256....");
        prefix = kSha256DigestInfo;
        prefixLength = sizeof kSha256DigestInfo;
        break;
    }
    if ((dwFlags & CRYPT_NOHASHOID) != 0)
        prefixLength = 0;
    if (prefixLength != 0)
        std::memcpy(out, prefix, prefixLength);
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
    const CSP_KEY* key = reinterpret_cast<CSP_KEY*>(hPubKey);
    if (key->tag != kTagKey || !CspIsRsaAlgorithm(key->algId))
        return CspFail(static_cast<DWORD>(NTE_BAD_KEY));
    if ((dwFlags & ~static_cast<DWORD>(CRYPT_NOHASHOID)) != 0)
        return CspFail(static_cast<DWORD>(NTE_BAD_FLAGS));
    const std::uint32_t modulus = CspRsaModulusBytes(key);
    if (cbSigLen != modulus || modulus == 0 || modulus > kRsaBytesMax) {
        CspLogText("---->cbSigLen Error ");
        return CspFail(static_cast<DWORD>(NTE_BAD_SIGNATURE));
    }

    std::uint8_t signature[kRsaBytesMax];
    CspReverseCopy(signature, pbSignature, modulus);
    std::uint8_t recovered[kRsaBytesMax] = {};
    std::uint32_t recoveredLength = sizeof recovered;
    DWORD status = CspRsaRecover(context, key, signature, modulus, recovered, &recoveredLength);
    if (status != 0) {
        CspLogText("wnrCspRSAVerify Error .Code is :");
        CspLogValue(status);
        // A context without a key has no container pair to verify with.
        return CspFail(status == static_cast<DWORD>(NTE_NO_KEY) ? status : static_cast<DWORD>(NTE_BAD_SIGNATURE));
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
    try {
        return VerifySignature(hProv, hHash, pbSignature, dwSigLen, hPubKey, dwFlags);
    } catch (...) {
        return CspFail(static_cast<DWORD>(NTE_FAIL));
    }
}
