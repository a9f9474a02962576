// CPGetKeyParam and CPSetKeyParam: a session key's IV, salt, padding, mode and feedback
// width, every key's permissions and lengths, and the certificate stored with a
// container's key pair (whose writing leaves the key with that container alone and
// tells the management client through the certificate-change event).
#include "csp_blob_format.h"
#include "csp_device.h"
#include "csp_dialogs.h"
#include "csp_exports.h"
#include "csp_keys.h"
#include "csp_log.h"
#include "csp_token_keys.h"

#include <algorithm>
#include <cstring>

namespace {

// Permissions are accepted from 0 to 63; SetParam refuses 64 and above with NTE_BAD_DATA.
constexpr std::uint32_t kPermissionsLimit = 64;
// An RC4 key and its salt share 16 bytes, so the salt gets what the key leaves: a 5-byte key has
// 11 bytes of salt, a 16-byte key none.
constexpr std::uint32_t kRc4SaltField = 16;
// Indexed by CspKeyPairOf, which gives 1 or 2, so entry 0 is a filler. The low digit is the same
// bit that CPGetUserKey tests for the pair itself; the high digit marks its certificate.
constexpr std::uint8_t kCertificateFlags[] = {0, 0x11, 0x22};  // by key pair: the pair and its certificate

bool IsDes(std::uint32_t algId) { return algId == CALG_DES || algId == CALG_3DES || algId == CALG_3DES_112; }

// The IV field of a block cipher's key and its length; null for another key.
std::uint8_t* IvOf(const CSP_KEY* key, std::uint32_t* length)
{
    // CALG_DES has to be tested before IsDes, which is true for it as well: single DES keeps its
    // fields in another struct than triple DES. The field helpers below keep the same order.
    if (key->algId == CALG_DES) {
        *length = 8;
        return DesData(key)->iv;
    }
    if (IsDes(key->algId)) {
        *length = 8;
        return Des3Data(key)->iv;
    }
    if (CspIsAesAlgorithm(key->algId)) {
        *length = 16;
        return AesData(key)->iv;
    }
    // *length stays unwritten on this path, so a caller tests the pointer before it uses the
    // length.
    return nullptr;
}

// There is no null answer here: whatever is not DES or triple DES is read as AES data. Call it
// only after IvOf has returned a field for the same key, as SetParam does.
std::uint8_t* ChainOf(const CSP_KEY* key)
{
    if (key->algId == CALG_DES)
        return DesData(key)->chain;
    if (IsDes(key->algId))
        return Des3Data(key)->chain;
    return AesData(key)->chain;
}

// The pointer leads into the key's own data, so Lookup reads and SetParam writes through the same
// helper. Null marks an algorithm without the field, which both turn into NTE_BAD_TYPE.
std::uint32_t* PaddingOf(const CSP_KEY* key)
{
    if (key->algId == CALG_DES)
        return &DesData(key)->padding;
    if (IsDes(key->algId))
        return &Des3Data(key)->padding;
    if (CspIsAesAlgorithm(key->algId))
        return &AesData(key)->padding;
    return nullptr;
}

std::uint32_t* ModeOf(const CSP_KEY* key)
{
    if (key->algId == CALG_DES)
        return &DesData(key)->mode;
    if (IsDes(key->algId))
        return &Des3Data(key)->mode;
    if (CspIsAesAlgorithm(key->algId))
        return &AesData(key)->mode;
    return nullptr;
}

// AES keys get null here, so KP_MODE_BITS is refused for them although KP_MODE is accepted.
std::uint32_t* ModeBitsOf(const CSP_KEY* key)
{
    if (key->algId == CALG_DES)
        return &DesData(key)->modeBits;
    if (IsDes(key->algId))
        return &Des3Data(key)->modeBits;
    return nullptr;
}

std::uint32_t BlockBits(const CSP_KEY* key)
{
    if (IsDes(key->algId))
        return 64;
    if (CspIsAesAlgorithm(key->algId))
        return 128;
    // A stream cipher has no block, so the answer is 0 rather than an error.
    if (key->algId == CALG_RC4)
        return 0;
    // RSA keys are what remains at this point, and their block is as long as the modulus.
    return RsaData(key)->publicKey.bits;
}

std::uint32_t KeyBits(const CSP_KEY* key)
{
    // DES lengths leave out the parity bits: 56 of the 64 stored, and 3 * 56 = 168 for triple DES.
    // The two-key form reports 168 too, since its key is stored expanded to 24 bytes.
    switch (key->algId) {
    case CALG_DES: return 56;
    case CALG_3DES:
    case CALG_3DES_112: return 168;
    case CALG_RC4: return Rc4Data(key)->keyLen * 8;
    default: break;
    }
    if (CspIsAesAlgorithm(key->algId))
        return CspBlockKeyLength(key->algId) * 8;
    return RsaData(key)->publicKey.bits;
}

// The answer of a parameter: bytes (a field of the key) or a u32.
struct Value {
    // When this is set, GetKeyParam copies length bytes from it; when it is null, number is the
    // answer.
    const std::uint8_t* bytes = nullptr;
    std::uint32_t length = 0;
    std::uint32_t number = 0;
};

// Works out the answer without touching the caller's buffer, so GetKeyParam can still refuse the
// call or report a short buffer. The pointer in value leads into the key and is good only while
// the key lives.
DWORD Lookup(const CSP_KEY* key, DWORD dwParam, Value& value)
{
    const DWORD badType = static_cast<DWORD>(NTE_BAD_TYPE);
    // Four bytes suit the numeric answers; KP_IV and KP_SALT replace this with the field's own
    // length.
    value.length = sizeof(std::uint32_t);
    switch (dwParam) {
    case KP_IV:
        value.bytes = IvOf(key, &value.length);
        return value.bytes != nullptr ? 0 : badType;
    case KP_SALT:
        if (key->algId != CALG_RC4)
            return badType;
        value.bytes = Rc4Data(key)->salt;
        value.length = kRc4SaltField - Rc4Data(key)->keyLen;
        return 0;
    case KP_PADDING:
    case KP_MODE: {
        const std::uint32_t* field = dwParam == KP_PADDING ? PaddingOf(key) : ModeOf(key);
        if (field == nullptr)
            return badType;
        value.number = *field;
        return 0;
    }
    case KP_MODE_BITS:
        if (ModeBitsOf(key) == nullptr)
            return badType;
        value.number = *ModeBitsOf(key);
        return 0;
    case KP_PERMISSIONS:
        value.number = key->permissions;
        return 0;
    case KP_ALGID:
        value.number = key->algId;
        return 0;
    case KP_BLOCKLEN:
        value.number = BlockBits(key);
        return 0;
    case KP_KEYLEN:
        value.number = KeyBits(key);
        return 0;
    // KP_SALT_EX ends here as well: it can be set, but the salt is read back through KP_SALT.
    default:
        return badType;
    }
}

BOOL ReadCertificate(CSP_CONTEXT* context, const CSP_KEY* key, BYTE* pbData, DWORD* pdwDataLen)
{
    if (!CspIsRsaAlgorithm(key->algId))
        return CspFail(static_cast<DWORD>(NTE_BAD_TYPE));
    if (context->device == nullptr)
        return CspFail(static_cast<DWORD>(NTE_NO_KEY));
    const std::uint32_t pair = CspKeyPairOf(key->algId);
    // Both bits must be present. A pair without a certificate has 0x01 of 0x11, so the masked
    // value differs and the answer is NTE_BAD_UID.
    if ((context->container.flags & kCertificateFlags[pair]) != kCertificateFlags[pair])
        return CspFail(static_cast<DWORD>(NTE_BAD_UID));
    // The read works on a copy, so the context's own container stays as it is whatever the call
    // writes there.
    WNR_CONTAINER_INFO container = context->container;
    std::uint32_t length = *pdwDataLen;
    DWORD status = 0;
    {
        CSilentScope silent(context->silent != 0);
        status = CspWithDevice([&] { return wnrCspReadCert(context->device, &container, pbData, &length, pair); });
    }
    // A short buffer also gets the length reported by the key. After another failure the caller's
    // length is left as it was.
    if (status == 0 || status == ERROR_MORE_DATA)
        *pdwDataLen = length;
    return status == 0 ? TRUE : CspFail(status);
}

BOOL GetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags)
{
    CspLogText("CPGetKeyParam Start......");
    if (pdwDataLen == nullptr || hKey == 0)
        return CspFail(ERROR_INVALID_PARAMETER);
    CSP_CONTEXT* context = CspContextFromHandle(hProv);
    CSP_KEY* key = nullptr;
    // CspCheckKey has set the last error itself, so the code must not be replaced by another
    // CspFail here.
    if (context == nullptr || !CspCheckKey(hKey, key))
        return FALSE;
    Value value;
    // A certificate is not a field of the key object, so Lookup would refuse it. The parameter is
    // judged before the flags: an unknown one with flags set answers NTE_BAD_TYPE.
    const DWORD found = dwParam == KP_CERTIFICATE ? 0 : Lookup(key, dwParam, value);
    if (found != 0)
        return CspFail(found);
    if (dwFlags != 0)
        return CspFail(static_cast<DWORD>(NTE_BAD_FLAGS));
    // A buffer takes at least four bytes; one too short for the value gets the length
    // the call needs, so the caller can ask again with it. A certificate's length comes
    // from the key, which answers a short buffer the same way.
    const std::uint32_t room = std::max<std::uint32_t>(value.length, sizeof(std::uint32_t));
    BOOL result = TRUE;
    if (dwParam == KP_CERTIFICATE) {
        result = ReadCertificate(context, key, pbData, pdwDataLen);
    } else if (pbData == nullptr) {
        *pdwDataLen = value.length;
    } else if (*pdwDataLen < room) {
        *pdwDataLen = room;
        result = CspFail(ERROR_MORE_DATA);
    } else {
        if (value.bytes != nullptr)
            std::memcpy(pbData, value.bytes, value.length);
        else
            std::memcpy(pbData, &value.number, sizeof value.number);
        *pdwDataLen = value.length;
    }
    if (result)
        CspLogText("CPGetKeyParam End......");
    return result;
}

// With exactLength the salt is replaced as a whole; without it the caller passes exactly the room
// the key leaves.
DWORD SetSalt(CSP_KEY* key, const std::uint8_t* salt, std::uint32_t length, bool exactLength)
{
    // A key made with CRYPT_NO_SALT has saltSet at 0 and takes no salt afterwards.
    if (key->algId != CALG_RC4 || Rc4Data(key)->saltSet == 0)
        return static_cast<DWORD>(NTE_BAD_TYPE);
    WNR_RC4_KEY* rc4 = Rc4Data(key);
    const std::uint32_t room = kRc4SaltField - rc4->keyLen;
    if (length > room)
        return static_cast<DWORD>(NTE_BAD_DATA);
    // A full 16-byte key has no place for a salt: an empty one succeeds and changes nothing, a
    // longer one was refused above.
    if (room == 0)
        return 0;
    // A KP_SALT_EX salt may be shorter than the room; clearing first keeps bytes of the previous
    // salt from staying behind it.
    if (exactLength)
        std::memset(rc4->salt, 0, sizeof rc4->salt);
    std::memcpy(rc4->salt, salt, length);
    // The cipher state has to be set up again after a change of key or salt, otherwise it would
    // still be that of the old salt.
    wnrRc4SetKey(rc4);
    return 0;
}

DWORD WriteCertificate(CSP_CONTEXT* context, const CSP_KEY* key, const BYTE* pbData)
{
    if (!CspIsRsaAlgorithm(key->algId))
        return static_cast<DWORD>(NTE_BAD_TYPE);
    // A verify-only context has no container name: the clean-up after the write would
    // take every container of the key for another's.
    if (context->verifyOnly != 0 || context->device == nullptr)
        return static_cast<DWORD>(NTE_PERM);
    // CPSetKeyParam is given no data length, so the size comes from the DER header. The caller's
    // buffer must have 4 readable bytes for that, and then as many as the header announces.
    std::uint32_t length = 0;
    if (CspDerLength(pbData, 4, &length) != kBlobOk)
        return static_cast<DWORD>(NTE_BAD_DATA);
    DWORD status = 0;
    {
        CSilentScope silent(context->silent != 0);
        status = CspWithDevice([&] {
            return wnrCspWriteCert(context->device, &context->container, pbData, length, CspKeyPairOf(key->algId));
        });
    }
    // The event is signalled only after a successful write, so listeners are not woken for a
    // certificate that was not stored.
    if (status == 0)
        SignalCertChange();
    return status;
}

DWORD SetParam(CSP_CONTEXT* context, CSP_KEY* key, DWORD dwParam, const BYTE* pbData)
{
    // Only the parameters that carry a number are read as four bytes: a salt may be
    // shorter.
    std::uint32_t number = 0;
    if (dwParam == KP_PADDING || dwParam == KP_MODE || dwParam == KP_MODE_BITS || dwParam == KP_PERMISSIONS)
        std::memcpy(&number, pbData, sizeof number);
    // Parameters that carry no number leave it at 0, so this is true for them and plays no part.
    const bool byteValue = number <= 0xFF;
    switch (dwParam) {
    case KP_IV: {
        std::uint32_t length = 0;
        std::uint8_t* iv = IvOf(key, &length);
        if (iv == nullptr)
            return static_cast<DWORD>(NTE_BAD_TYPE);
        std::memcpy(iv, pbData, length);
        // The chaining value is reset together with the IV; otherwise it would still hold what it
        // had before the new IV was set.
        std::memcpy(ChainOf(key), pbData, length);
        return 0;
    }
    case KP_SALT:
        // KP_SALT has no length of its own: the buffer must hold all the room the key leaves, 11
        // bytes for a 5-byte key. The 0 for other algorithms avoids reading RC4 data from them;
        // SetSalt then refuses the key.
        return SetSalt(key, pbData, key->algId == CALG_RC4 ? kRc4SaltField - Rc4Data(key)->keyLen : 0, false);
    case KP_SALT_EX: {
        const auto* blob = reinterpret_cast<const CRYPT_DATA_BLOB*>(pbData);
        if (blob->pbData == nullptr && blob->cbData != 0)
            return ERROR_INVALID_PARAMETER;
        return SetSalt(key, blob->pbData, blob->cbData, true);
    }
    case KP_PADDING:
        if (PaddingOf(key) == nullptr)
            return static_cast<DWORD>(NTE_BAD_TYPE);
        if (!byteValue || number != PKCS5_PADDING)
            return static_cast<DWORD>(NTE_BAD_DATA);
        *PaddingOf(key) = number;
        return 0;
    case KP_MODE: {
        if (ModeOf(key) == nullptr)
            return static_cast<DWORD>(NTE_BAD_TYPE);
        // AES accepts CBC and ECB (1 and 2); DES and triple DES go on to OFB and CFB (3 and 4).
        const std::uint32_t highest = CspIsAesAlgorithm(key->algId) ? CRYPT_MODE_ECB : CRYPT_MODE_CFB;
        if (!byteValue || number < CRYPT_MODE_CBC || number > highest)
            return static_cast<DWORD>(NTE_BAD_DATA);
        *ModeOf(key) = number;
        return 0;
    }
    case KP_MODE_BITS:
        if (ModeBitsOf(key) == nullptr)
            return static_cast<DWORD>(NTE_BAD_TYPE);
        *ModeBitsOf(key) = number;
        return 0;
    case KP_PERMISSIONS:
        if (!byteValue || number >= kPermissionsLimit)
            return static_cast<DWORD>(NTE_BAD_DATA);
        key->permissions = number;
        return 0;
    case KP_CERTIFICATE:
        return WriteCertificate(context, key, pbData);
    default:
        return static_cast<DWORD>(NTE_BAD_TYPE);
    }
}

// Lets SetKeyParam refuse an unknown parameter before it looks at the flags. A parameter added to
// SetParam's switch must be added here too, or it is never reached.
bool SettableParam(DWORD dwParam)
{
    switch (dwParam) {
    case KP_IV:
    case KP_SALT:
    case KP_PADDING:
    case KP_MODE:
    case KP_MODE_BITS:
    case KP_PERMISSIONS:
    case KP_SALT_EX:
    case KP_CERTIFICATE:
        return true;
    default:
        return false;
    }
}

BOOL SetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags)
{
    CspLogText("CPSetKeyParam Start......");
    if (pbData == nullptr || hKey == 0)
        return CspFail(ERROR_INVALID_PARAMETER);
    CSP_CONTEXT* context = CspContextFromHandle(hProv);
    CSP_KEY* key = nullptr;
    if (context == nullptr || !CspCheckKey(hKey, key))
        return FALSE;
    if (!SettableParam(dwParam))
        return CspFail(static_cast<DWORD>(NTE_BAD_TYPE));
    if (dwFlags != 0)
        return CspFail(static_cast<DWORD>(NTE_BAD_FLAGS));
    // SetParam and its helpers return plain codes; the last error is set here, in one place.
    const DWORD status = SetParam(context, key, dwParam, pbData);
    if (status != 0)
        return CspFail(status);
    CspLogText("CPSetKeyParam End......");
    return TRUE;
}

}  // namespace

extern "C" {

BOOL WINAPI CPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                          DWORD dwFlags)
{
    return CspGuard([&] { return GetKeyParam(hProv, hKey, dwParam, pbData, pdwDataLen, dwFlags); });
}

BOOL WINAPI CPSetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags)
{
    return CspGuard([&] { return SetKeyParam(hProv, hKey, dwParam, pbData, dwFlags); });
}

}  // extern "C"
