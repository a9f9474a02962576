// CPImportKey and CPExportKey: session keys wrapped in a SIMPLEBLOB under an RSA key
// (unwrapped on the key, wrapped in software or on the key), RSA public keys in a
// PUBLICKEYBLOB, and key pairs from a PRIVATEKEYBLOB written onto the key.
#include "csp_blob_format.h"
#include "csp_device.h"
#include "csp_dialogs.h"
#include "csp_exports.h"
#include "csp_keys.h"
#include "csp_log.h"
#include "csp_rsa.h"
#include "csp_token_keys.h"

#include "platform/secure_wipe.h"

#include <cstring>

namespace {

// Moves keys in and out of the provider as blobs, with the RSA numbers reversed between the blob's
// little-endian order and the big-endian order of the RSA calls. Each entry point runs its worker
// inside CspGuard; the worker checks arguments, context and flags, then dispatches on the blob
// type. Import helpers return a status and may already have created a key object, and both go to
// CspHandOutKey. Export helpers settle the size question before any key material is fetched, and
// write the caller's buffer only after every step that can fail. Key pairs are written to the
// device held by the context, whose container record also keeps the key-size codes.
constexpr DWORD kImportFlags = 0x57u;
constexpr DWORD kExportFlags = 0x6u;
constexpr std::uint32_t kSimpleBlobExtra = 12;  // BLOBHEADER and the wrapping ALG_ID
constexpr std::uint32_t kRsaBytesMax = 256;

DWORD BlobStatus(CspBlobStatus status)
{
    // Meant for refusals only: kBlobOk would also come out as NTE_BAD_DATA, so callers test for it
    // first.
    return static_cast<DWORD>(status == kBlobBadVersion ? NTE_BAD_VER : NTE_BAD_DATA);
}

bool MakerFamily(const WNR_DEVICE_INFO* device)
{
    // The second test is a range over the device type values, so a new type numbered between the
    // two ends joins this family automatically. ImportPrivate treats every type outside the family
    // as a display device, which changes both the accepted key sizes and the record layout.
    return device->type == WNR_DEVICE_TYPE_HID || device->type == WNR_DEVICE_TYPE_HID_BUTTON ||
           (device->type >= WNR_DEVICE_TYPE_MASS_519_BUTTON && device->type <= WNR_DEVICE_TYPE_MASS_372_DISPLAY);
}

// What the key answered to an unwrap: the PIN's own outcomes and a device that another
// program kept busy pass, anything else means the wrapped bytes did not decrypt.
DWORD UnwrapStatus(DWORD status)
{
    switch (status) {
    case kCspDeviceBusy:
    case kCspPinCancelled:
    case WNR_SCARD_W_WRONG_CHV:
    case WNR_SCARD_W_CHV_BLOCKED:
    case static_cast<DWORD>(NTE_SILENT_CONTEXT):
    case static_cast<DWORD>(NTE_NO_KEY):
        return status;
    default:
        return static_cast<DWORD>(NTE_BAD_DATA);
    }
}

bool UnwrappedLengthFits(std::uint32_t algId, std::uint32_t length)
{
    // RC4 takes a range of 5 to 16 bytes; the other algorithms need exactly the length
    // CspBlockKeyLength gives.
    if (algId == CALG_RC4)
        return length >= 5 && length <= 16;
    return length == CspBlockKeyLength(algId);
}

// Secrets of one import or export, wiped when the call ends.
struct Secrets {
    // Both byte arrays have room for the largest modulus accepted here, 256 bytes for 2048 bits.
    // The callers check the modulus against that limit before filling them.
    std::uint8_t wrapped[kRsaBytesMax];
    std::uint8_t plain[kRsaBytesMax];
    WNR_RSA_PUBLIC_KEY publicKey;
    WNR_RSA_PRIVATE_KEY privateKey;
    // Clearing and wiping treat the object as raw bytes, so members must stay plain data without
    // constructors or owned memory.
    Secrets() { std::memset(this, 0, sizeof *this); }
    // Running the wipe in the destructor covers the early error returns as well as success.
    ~Secrets() { platform::SecureWipe(this, sizeof *this); }
    // Copying is forbidden so that the secrets stay in one object with one wipe.
    Secrets(const Secrets&) = delete;
    Secrets& operator=(const Secrets&) = delete;
};

DWORD ImportSimple(CSP_CONTEXT* context, const BYTE* pbData, DWORD cbDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                   const CspBlobHeader& header, CSP_KEY** out)
{
    // The device is required because unwrapping needs the RSA private key; a verify-only context
    // is refused before the handle or the blob's fields are examined.
    if (context->verifyOnly != 0 || context->device == nullptr)
        return static_cast<DWORD>(NTE_PERM);
    if (hPubKey == 0)
        return ERROR_INVALID_PARAMETER;
    CSP_KEY* wrapping = CspFindKey(hPubKey);
    if (wrapping == nullptr || wrapping->tag != kTagKey || !CspIsRsaAlgorithm(wrapping->algId))
        return static_cast<DWORD>(NTE_BAD_KEY);
    if (header.version != kBlobVersion)
        return static_cast<DWORD>(NTE_BAD_VER);
    if (header.reserved != 0 || !CspIsSessionAlgorithm(header.algId) || cbDataLen < kSimpleBlobExtra)
        return static_cast<DWORD>(NTE_BAD_DATA);
    // The four bytes after the header name the algorithm that wrapped the key. They must match the
    // wrapping key's own identifier, so a blob made for a signature key is not tried with an
    // exchange key.
    if (CspReadLe32(pbData + kBlobHeaderSize) != wrapping->algId)
        return static_cast<DWORD>(NTE_BAD_ALGID);
    // An imported public key has no private half here, so it cannot unwrap anything.
    if (wrapping->softwarePublic != 0)
        return static_cast<DWORD>(NTE_BAD_KEY);
    const std::uint32_t modulus = CspRsaModulusBytes(wrapping);
    // The length must match exactly: a 1024-bit wrapping key needs 128 + 12 = 140 bytes. The upper
    // limit protects the fixed buffers in Secrets.
    if (modulus == 0 || modulus > kRsaBytesMax || cbDataLen != modulus + kSimpleBlobExtra)
        return static_cast<DWORD>(NTE_BAD_DATA);

    Secrets secrets;
    CspReverseBytes(pbData + kSimpleBlobExtra, modulus, secrets.wrapped);
    // Holds the buffer's capacity going in and the number of recovered key bytes afterwards, which
    // the next checks rely on.
    std::uint32_t length = sizeof secrets.plain;
    DWORD status = CspRsaDecrypt(context, wrapping, secrets.wrapped, modulus, secrets.plain, &length);
    if (status != 0)
        return UnwrapStatus(status);
    // Tested against the algorithm named in the blob, before CALG_3DES_112 is replaced below, so a
    // two-key 3DES blob is measured by its own key length.
    if (!UnwrappedLengthFits(header.algId, length))
        return static_cast<DWORD>(NTE_BAD_DATA);
    // Two-key 3DES continues as a CALG_3DES object; the shorter key length is still passed to
    // CspSetSessionKey.
    const std::uint32_t algId = header.algId == CALG_3DES_112 ? CALG_3DES : header.algId;
    status = CSPCreateKeyObject(algId, out);
    if (status != 0)
        return status;
    // The last argument is true unless the caller gave CRYPT_NO_SALT. If this call fails, *out
    // already holds the new object, and ImportKey passes it on with the error.
    return CspSetSessionKey(*out, secrets.plain, length, (dwFlags & CRYPT_NO_SALT) == 0);
}

DWORD ImportPublic(const BYTE* pbData, DWORD cbDataLen, const CspBlobHeader& header, CSP_KEY** out)
{
    WNR_RSA_PUBLIC_KEY key;
    // Parsing comes first so that a refused blob creates no key object. It also confirms that
    // algId is an RSA algorithm, which the RsaData access below depends on.
    const CspBlobStatus parsed = CspParsePublicKeyBlob(pbData, cbDataLen, &key);
    if (parsed != kBlobOk)
        return BlobStatus(parsed);
    const DWORD status = CSPCreateKeyObject(header.algId, out);
    if (status != 0)
        return status;
    (*out)->softwarePublic = 1;
    // ExportPublic later writes the blob from this copy, without asking the device.
    RsaData(*out)->publicKey = key;
    return 0;
}

DWORD ImportPrivate(CSP_CONTEXT* context, const BYTE* pbData, DWORD cbDataLen, const CspBlobHeader& header,
                    CSP_KEY** out)
{
    if (context->verifyOnly != 0 || context->device == nullptr)
        return static_cast<DWORD>(NTE_PERM);
    Secrets secrets;
    // The device family decides the record layout, so the blob must be parsed for the device it
    // will be written to. For a display device that means 1024 bits only, with values at the start
    // of their fields.
    const CspBlobStatus parsed = CspParsePrivateKeyBlob(pbData, cbDataLen, !MakerFamily(context->device),
                                                        &secrets.publicKey, &secrets.privateKey);
    if (parsed != kBlobOk)
        return BlobStatus(parsed);
    // Creating the object before the write means that a failure here leaves the device untouched.
    DWORD status = CSPCreateKeyObject(header.algId, out);
    if (status != 0)
        return status;
    const std::uint32_t bits = secrets.publicKey.bits;
    const std::uint32_t pair = CspKeyPairOf(header.algId);
    // A reference into the context's container, so the assignments below change the live record.
    // Pair 1 uses keySize1 and any other value uses keySize2.
    std::uint8_t& sizeCode = pair == 1 ? context->container.keySize1 : context->container.keySize2;
    const std::uint8_t previousCode = sizeCode;
    // The code is 1 for 1024 bits and 2 for 2048. It is set before the write because the container
    // record is passed to wnrCspWriteKeyPair.
    sizeCode = static_cast<std::uint8_t>(bits / 1024);
    {
        // The context's silent setting applies for the length of the inner block, so it covers the
        // device call and ends before the result is handled.
        CSilentScope silent(context->silent != 0);
        status = CspWithDevice([&] {
            return wnrCspWriteKeyPair(context->device, &context->container, &secrets.publicKey, &secrets.privateKey,
                                      pair);
        });
    }
    if (status != 0) {
        // Puts the old code back so that the context does not describe a pair whose write failed.
        sizeCode = previousCode;
        return status;
    }
    CspSetContainerKey(*out, context->container, bits);
    return 0;
}

BOOL ImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD cbDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
               HCRYPTKEY* phKey)
{
    CspLogText("CPImportKey Start......");
    if (pbData == nullptr || phKey == nullptr)
        return CspFail(ERROR_INVALID_PARAMETER);
    CSP_CONTEXT* context = CspContextFromHandle(hProv);
    if (context == nullptr)
        return FALSE;
    // Bits outside the mask are refused for every blob type, though only ImportSimple receives the
    // flags.
    if ((dwFlags & ~kImportFlags) != 0)
        return CspFail(static_cast<DWORD>(NTE_BAD_FLAGS));
    CspBlobHeader header;
    if (!CspReadBlobHeader(pbData, cbDataLen, &header))
        return CspFail(static_cast<DWORD>(NTE_BAD_DATA));
    CSP_KEY* key = nullptr;
    DWORD status = 0;
    // The type is decided here alone; the parsers do not check it again.
    switch (header.type) {
    case kBlobTypeSimple:
        status = ImportSimple(context, pbData, cbDataLen, hPubKey, dwFlags, header, &key);
        break;
    case kBlobTypePublic:
        status = ImportPublic(pbData, cbDataLen, header, &key);
        break;
    case kBlobTypePrivate:
        status = ImportPrivate(context, pbData, cbDataLen, header, &key);
        break;
    default:
        status = static_cast<DWORD>(NTE_BAD_TYPE);
        break;
    }
    // Called on failure as well. The key is null when the import was refused before an object was
    // created, and non-null when a later step failed.
    if (!CspHandOutKey(context, key, status, phKey))
        return FALSE;
    CspLogText("CPImportKey End......");
    return TRUE;
}

// pbData null asks for the size; a smaller buffer gets ERROR_MORE_DATA with the size.
bool SizeAnswered(BYTE* pbData, DWORD* pdwDataLen, DWORD size, BOOL& result)
{
    // The caller's capacity has to be saved before the needed size overwrites it. For a 1024-bit
    // key a SIMPLEBLOB needs 140 bytes and a PUBLICKEYBLOB 148.
    const DWORD given = *pdwDataLen;
    *pdwDataLen = size;
    if (pbData == nullptr) {
        result = TRUE;
        return true;
    }
    if (given < size) {
        result = CspFail(ERROR_MORE_DATA);
        return true;
    }
    // False means the buffer is large enough and the export goes on; result is left unchanged in
    // that case.
    return false;
}

BOOL ExportSimple(CSP_CONTEXT* context, const CSP_KEY* key, HCRYPTKEY hPubKey, BYTE* pbData, DWORD* pdwDataLen)
{
    const CSP_KEY* wrapping = CspFindKey(hPubKey);
    if (wrapping == nullptr || wrapping->tag != kTagKey || !CspIsRsaAlgorithm(wrapping->algId))
        return CspFail(static_cast<DWORD>(NTE_BAD_KEY));
    // The blob's size depends on the wrapping key's modulus alone, not on the session key's
    // length, so a size query can be answered without touching the session key.
    const std::uint32_t modulus = CspRsaModulusBytes(wrapping);
    if (modulus == 0 || modulus > kRsaBytesMax)
        return CspFail(static_cast<DWORD>(NTE_BAD_KEY));
    BOOL result = FALSE;
    if (SizeAnswered(pbData, pdwDataLen, modulus + kSimpleBlobExtra, result))
        return result;
    Secrets secrets;
    std::uint32_t length = 0;
    DWORD status = CspSessionKeyBytes(key, secrets.plain, &length);
    if (status != 0)
        return CspFail(status);
    std::uint32_t wrappedLength = sizeof secrets.wrapped;
    status = CspRsaEncrypt(context, wrapping, secrets.plain, length, secrets.wrapped, &wrappedLength);
    // Exactly modulus bytes are reversed into the caller's buffer below, and that size has already
    // been reported, so any other length counts as a failure.
    if (status == 0 && wrappedLength != modulus)
        status = static_cast<DWORD>(NTE_FAIL);
    if (status != 0) {
        CspLogHex(reinterpret_cast<const std::uint8_t*>(&context->container), sizeof context->container);
        CspLogText("RSA PubKey Enc Error .Code :");
        CspLogValue(status);
        return CspFail(status);
    }
    // The header names the session key's algorithm, and the next field the wrapping key's;
    // ImportSimple checks both in the same places.
    CspWriteBlobHeader(pbData, kBlobTypeSimple, key->algId);
    CspWriteLe32(pbData + kBlobHeaderSize, wrapping->algId);
    CspReverseBytes(secrets.wrapped, modulus, pbData + kSimpleBlobExtra);
    return TRUE;
}

BOOL ExportPublic(CSP_CONTEXT* context, const CSP_KEY* key, BYTE* pbData, DWORD* pdwDataLen)
{
    if (!CspIsRsaAlgorithm(key->algId))
        return CspFail(static_cast<DWORD>(NTE_BAD_KEY));
    const WNR_RSA_PUBLIC_KEY& held = RsaData(key)->publicKey;
    // The size comes from the key object even for a key on the device, so a size query needs no
    // device access.
    const std::uint32_t modulus = held.bits / 8;
    if (modulus == 0 || modulus > kRsaBytesMax)
        return CspFail(static_cast<DWORD>(NTE_BAD_KEY));
    BOOL result = FALSE;
    if (SizeAnswered(pbData, pdwDataLen, modulus + kRsaBlobPrefixSize, result))
        return result;
    if (key->softwarePublic != 0) {
        // The parser right-aligns the exponent, so its value lies in the last four bytes, most
        // significant first: 00 01 00 01 gives 65537.
        const std::uint8_t* e = held.exponent + sizeof held.exponent - 4;
        const std::uint32_t exponent = static_cast<std::uint32_t>(e[0]) << 24 | e[1] << 16 | e[2] << 8 | e[3];
        CspWritePublicKeyBlob(pbData, key->algId, held, exponent);
        return TRUE;
    }
    if (context->device == nullptr)
        return CspFail(static_cast<DWORD>(NTE_NO_KEY));
    // The read works on a copy, so changes it makes to the container record do not reach the
    // context.
    WNR_CONTAINER_INFO container = context->container;
    WNR_RSA_PUBLIC_KEY read = {};
    DWORD status = 0;
    {
        CSilentScope silent(context->silent != 0);
        status = CspWithDevice(
            [&] { return wnrCspReadRSAPubKey(context->device, &container, &read, CspKeyPairOf(key->algId)); });
    }
    if (status != 0)
        return CspFail(status);
    // The writer takes the modulus length from bits. Using the held value keeps the blob at the
    // size already checked against the caller's buffer, whatever the read put there.
    read.bits = held.bits;
    // The exponent is written as the constant 65537, the same value the private-key parser insists
    // on; the one in the read record is not used.
    CspWritePublicKeyBlob(pbData, key->algId, read, kBlobPublicExponent);
    return TRUE;
}

BOOL ExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags, BYTE* pbData,
               DWORD* pdwDataLen)
{
    CspLogText("CPExportKey Start......");
    if (hKey == 0 || pdwDataLen == nullptr)
        return CspFail(ERROR_INVALID_PARAMETER);
    CSP_CONTEXT* context = CspContextFromHandle(hProv);
    if (context == nullptr)
        return FALSE;
    const CSP_KEY* key = CspFindKey(hKey);
    if (key == nullptr || key->tag != kTagKey)
        return CspFail(static_cast<DWORD>(NTE_BAD_KEY));
    if ((dwFlags & ~kExportFlags) != 0)
        return CspFail(static_cast<DWORD>(NTE_BAD_FLAGS));
    BOOL result = FALSE;
    switch (dwBlobType) {
    case SIMPLEBLOB:
        result = ExportSimple(context, key, hPubKey, pbData, pdwDataLen);
        break;
    case PUBLICKEYBLOB:
        result = ExportPublic(context, key, pbData, pdwDataLen);
        break;
    case PRIVATEKEYBLOB:
        // Private keys are refused whatever the key, before any size is reported.
        return CspFail(static_cast<DWORD>(NTE_BAD_KEY_STATE));
    default:
        return CspFail(static_cast<DWORD>(NTE_BAD_TYPE));
    }
    // The end marker is logged for successful size queries too, since these also return TRUE.
    if (result)
        CspLogText("CPExportKey End......");
    return result;
}

}  // namespace

extern "C" {

BOOL WINAPI CPImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                        HCRYPTKEY* phKey)
{
    return CspGuard([&] { return ImportKey(hProv, pbData, dwDataLen, hPubKey, dwFlags, phKey); });
}

BOOL WINAPI CPExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags,
                        BYTE* pbData, DWORD* pdwDataLen)
{
    return CspGuard([&] { return ExportKey(hProv, hKey, hPubKey, dwBlobType, dwFlags, pbData, pdwDataLen); });
}

}  // extern "C"
