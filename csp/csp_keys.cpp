// Key handles and the key objects' life: CPGenKey (a pair on the key, or a random
// session key), CPGetUserKey, CPDuplicateKey, CPDestroyKey and CPGenRandom.
#include "csp_keys.h"

#include "csp_device.h"
#include "csp_dialogs.h"
#include "csp_exports.h"
#include "csp_log.h"
#include "csp_token_keys.h"
#include "csp_token_layer.h"

#include "crypto/random.h"
#include "platform/secure_wipe.h"

#include <cstring>

namespace {

// Bits of the low word that CPGenKey refuses. What passes is 0x57: CRYPT_EXPORTABLE,
// CRYPT_USER_PROTECTED, CRYPT_CREATE_SALT, CRYPT_NO_SALT and CRYPT_PREGEN. The high word is
// outside the mask because it carries the key length in bits.
constexpr DWORD kGenKeyRefusedFlags = 0xFFA8u;
constexpr std::uint32_t kRc4SaltedLength = 16;
// This is the upper limit as well as the default: 128 bits fill the 16 bytes that key and salt
// share.
constexpr std::uint32_t kRc4DefaultBits = 128;
constexpr std::uint32_t kRc4MinBits = 40;
constexpr int kRandomAttempts = 3;

// The first byte is the high one: {0x12, 0x34} gives 0x1234.
std::uint16_t FileId(const std::uint8_t (&fid)[2])
{
    return static_cast<std::uint16_t>((fid[0] << 8) | fid[1]);
}

// Session-key bytes held for the life of a call, wiped when it ends.
struct SessionBytes {
    // 32 bytes hold the longest session key, AES-256. The destructor wipes them on the early error
    // returns too.
    std::uint8_t bytes[32] = {};
    ~SessionBytes() { platform::SecureWipe(bytes, sizeof bytes); }
};

// Fills a key object just created. After a failure the object may be half filled; GenKey passes
// the status to CspHandOutKey, which destroys it.
DWORD GenerateSessionKey(CSP_KEY* key, DWORD dwFlags)
{
    SessionBytes fresh;
    if (key->algId == CALG_RC4) {
        // The high word gives the length in bits: 0x00280000 asks for 40 bits, a 5-byte key, and 0
        // stands for the default of 128.
        std::uint32_t bits = dwFlags >> 16;
        if (bits == 0)
            bits = kRc4DefaultBits;
        // Whole bytes from 40 to 128 bits pass; 44 bits, for instance, is refused because 44 % 8
        // is 4.
        if (bits % 8 != 0 || bits < kRc4MinBits || bits > kRc4DefaultBits)
            return static_cast<DWORD>(NTE_BAD_FLAGS);
        DWORD status = CspRandom(fresh.bytes, bits / 8);
        if (status != 0)
            return status;
        // A salt is made unless the caller declines it. saltSet records the choice, and SetSalt
        // later refuses a key that has it at 0.
        const bool salted = (dwFlags & CRYPT_NO_SALT) == 0;
        WNR_RC4_KEY* rc4 = Rc4Data(key);
        if (salted) {
            // The whole salt field is filled, whatever the key's length; KP_SALT reports just the
            // 16 - keyLen bytes that count.
            status = CspRandom(rc4->salt, sizeof rc4->salt);
            if (status != 0)
                return status;
        }
        std::memcpy(rc4->key, fresh.bytes, bits / 8);
        rc4->keyLen = bits / 8;
        rc4->saltSet = salted ? 1 : 0;
        wnrRc4SetKey(rc4);
        return 0;
    }
    std::uint32_t length = CspBlockKeyLength(key->algId);
    // Two-key triple DES needs 16 random bytes, not the 24 of its stored form: CspSetSessionKey
    // makes the third part from the first.
    if (key->algId == CALG_3DES_112)
        length = 16;
    const DWORD status = CspRandom(fresh.bytes, length);
    if (status != 0)
        return status;
    return CspSetSessionKey(key, fresh.bytes, length, false);
}

DWORD GenerateKeyPair(CSP_CONTEXT* context, CSP_KEY* key, DWORD dwFlags)
{
    // Here the high word is the modulus length: 0x08000000 asks for 2048 bits, and 0 gives 1024.
    std::uint32_t bits = dwFlags >> 16;
    if (bits == 0)
        bits = 1024;
    if (bits != 1024 && bits != 2048) {
        CspLogText("---->here4......");
        CspLogText("---->NTE_BAD_FLAGS");
        return static_cast<DWORD>(NTE_BAD_FLAGS);
    }
    // A verify-only context has no container of its own to hold the pair.
    if (context->verifyOnly != 0 || context->device == nullptr) {
        CspLogText("---->NTE_PERM");
        return static_cast<DWORD>(NTE_PERM);
    }
    const std::uint32_t pair = CspKeyPairOf(key->algId);
    // The size travels to the device call inside the container, as a code in units of 1024 bits: 1
    // or 2. This is a reference into the context, so the assignment below changes the open
    // container itself.
    std::uint8_t& sizeCode = pair == 1 ? context->container.keySize1 : context->container.keySize2;
    const std::uint8_t previousCode = sizeCode;
    sizeCode = static_cast<std::uint8_t>(bits / 1024);
    const DWORD status = CspWithDevice([&] { return wnrCspGenKeyPair(context->device, &context->container, pair); });
    if (status != 0) {
        // No new pair was made, so the context goes back to the size it had; otherwise it would
        // describe a pair that the call did not create.
        sizeCode = previousCode;
        CspLogText("---->wnrCspGenKeyPair Error Code :");
        CspLogValue(status);
        return status;
    }
    // The key is filled after the generation, so that it takes the name and file ids from the
    // container as the call left it.
    CspSetContainerKey(key, context->container, bits);
    return 0;
}

BOOL GenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey)
{
    CspLogText("CPGenKey Start......");
    if (hProv == 0 || phKey == nullptr) {
        CspLogText("---->ERROR_INVALID_PARAMETER......");
        return CspFail(ERROR_INVALID_PARAMETER);
    }
    CSP_CONTEXT* context = CspContextFromHandle(hProv);
    if (context == nullptr) {
        CspLogText("---->here1......");
        CspLogText("---->NTE_BAD_UID......");
        return FALSE;
    }
    std::uint32_t algId = Algid;
    // The key specs AT_KEYEXCHANGE and AT_SIGNATURE are accepted beside real algorithm ids and
    // mapped to the RSA ones, so the rest of the code deals with algorithm ids alone.
    if (algId == AT_KEYEXCHANGE)
        algId = CALG_RSA_KEYX;
    else if (algId == AT_SIGNATURE)
        algId = CALG_RSA_SIGN;
    if (!CspIsRsaAlgorithm(algId) && !CspIsSessionAlgorithm(algId)) {
        CspLogText("---->here2......");
        CspLogText("---->NTE_BAD_ALGID......");
        return CspFail(static_cast<DWORD>(NTE_BAD_ALGID));
    }
    if ((dwFlags & kGenKeyRefusedFlags) != 0) {
        CspLogText("---->here3......");
        CspLogText("---->NTE_BAD_FLAGS......");
        return CspFail(static_cast<DWORD>(NTE_BAD_FLAGS));
    }
    CSP_KEY* key = nullptr;
    DWORD status = CSPCreateKeyObject(algId, &key);
    if (status != 0) {
        CspLogText("---->CSPCreateKeyObject Error Code is ");
        CspLogValue(status);
        return CspFail(status);
    }
    CSilentScope silent(context->silent != 0);
    // The status is not tested here: CspHandOutKey takes the key together with it and either lists
    // the key or destroys it, so there is no separate clean-up.
    status = CspIsRsaAlgorithm(algId) ? GenerateKeyPair(context, key, dwFlags) : GenerateSessionKey(key, dwFlags);
    if (!CspHandOutKey(context, key, status, phKey))
        return FALSE;
    CspLogText("CPGenKey End......");
    return TRUE;
}

BOOL GetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey)
{
    CspLogText("CPGetUserKey Start......");
    if (phUserKey == nullptr) {
        CspLogText("---->ERROR_INVALID_PARAMETER......");
        return CspFail(ERROR_INVALID_PARAMETER);
    }
    CSP_CONTEXT* context = CspContextFromHandle(hProv);
    if (context == nullptr) {
        if (GetLastError() == static_cast<DWORD>(NTE_BAD_UID))
            CspLogText("---->NTE_BAD_UID......");
        return FALSE;
    }
    if (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE) {
        CspLogText("---->NTE_BAD_KEY......");
        return CspFail(static_cast<DWORD>(NTE_BAD_KEY));
    }
    if (context->device == nullptr)
        return CspFail(static_cast<DWORD>(NTE_NO_KEY));
    // The containers are listed afresh rather than taken from the context, so the flags, sizes and
    // file ids are those on the key now.
    WNR_CONTAINER_INFO containers[kContainersPerKey];
    std::uint32_t count = 0;
    DWORD status = CspListContainers(context->device, context->silent != 0, containers, count);
    if (status != 0) {
        CspLogText("---->wnrCspListContainers Error. Code is :");
        CspLogValue(status);
        return CspFail(status);
    }
    WNR_CONTAINER_INFO found = {};
    bool named = false;
    for (std::uint32_t i = 0; i < count && !named; ++i) {
        // The comparison is bounded by the field, so a name that fills it without a terminator
        // does not run over. The first match ends the loop.
        if (std::strncmp(containers[i].name, context->container.name, sizeof containers[i].name) == 0) {
            found = containers[i];
            named = true;
        }
    }
    // An empty list is not an error at this point: found stays zeroed, so the flag test below
    // answers NTE_NO_KEY. Containers without the context's name among them answer NTE_BAD_UID.
    if (count != 0 && !named) {
        CspLogText("---->NTE_BAD_UID......");
        return CspFail(static_cast<DWORD>(NTE_BAD_UID));
    }
    const std::uint8_t pairFlag = dwKeySpec == AT_KEYEXCHANGE ? 0x01 : 0x02;
    if ((found.flags & pairFlag) == 0)
        return CspFail(static_cast<DWORD>(NTE_NO_KEY));

    const std::uint32_t algId = dwKeySpec == AT_KEYEXCHANGE ? CALG_RSA_KEYX : CALG_RSA_SIGN;
    CSP_KEY* key = nullptr;
    status = CSPCreateKeyObject(algId, &key);
    if (status != 0)
        return CspFail(status);
    const std::uint8_t code = dwKeySpec == AT_KEYEXCHANGE ? found.keySize1 : found.keySize2;
    // Reverses the size code that GenerateKeyPair stores: 2 * 1024 gives 2048 bits.
    CspSetContainerKey(key, found, code * 1024u);
    if (!CspHandOutKey(context, key, 0, phUserKey))
        return FALSE;
    CspLogText("CPGetUserKey End......");
    return TRUE;
}

BOOL DuplicateKey(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD* pdwReserved, DWORD dwFlags, HCRYPTKEY* phKey)
{
    CSP_KEY* original = nullptr;
    if (phKey == nullptr)
        return CspFail(ERROR_INVALID_PARAMETER);
    CSP_CONTEXT* context = CspContextFromHandle(hProv);
    // The original may be held by another open context; the copy joins the list of hProv's
    // context.
    if (context == nullptr || !CspCheckKey(hKey, original))
        return FALSE;
    if (pdwReserved != nullptr || dwFlags != 0)
        return CspFail(static_cast<DWORD>(NTE_BAD_FLAGS));
    CSP_KEY* copy = nullptr;
    DWORD status = CSPCreateKeyObject(original->algId, &copy);
    if (status != 0)
        return CspFail(status);
    copy->permissions = original->permissions;
    copy->softwarePublic = original->softwarePublic;
    // The data is copied flat, so an IV, a chaining value and prepared schedules go along and the
    // two keys then change independently. A field that owned memory would end up shared by both
    // and need its own copy here.
    std::memcpy(copy->data, original->data, CSPKeyDataSize(original->algId));
    return CspHandOutKey(context, copy, 0, phKey);
}

BOOL DestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey)
{
    CspLogText("CPDestroyKey......");
    if (hKey == 0)
        return CspFail(ERROR_INVALID_PARAMETER);
    CSP_CONTEXT* context = CspContextFromHandle(hProv);
    if (context == nullptr)
        return FALSE;
    // A key leaves the list that holds it, which for a key of another open context is
    // not hProv's: left there, that context would free it a second time.
    // Found and taken off in one step: of two threads destroying one handle, one does.
    CSP_KEY* key = nullptr;
    {
        // Keep the look-up and the removal inside this scope. Once it ends, the key is off its
        // list and this thread alone has it to destroy, which needs no lock.
        CCspListsHeld held;
        CSP_CONTEXT* owner = nullptr;
        key = CspFindKey(hKey, &owner);
        // A refusal here or below leaves the key in its list, so its context still owns it.
        if (key == nullptr || key->tag != kTagKey)
            return CspFail(static_cast<DWORD>(NTE_BAD_KEY));
        if (CSPKeyDataSize(key->algId) == 0)
            return CspFail(static_cast<DWORD>(NTE_BAD_ALGID));
        CSPRemoveKeyFromList(&owner->keys, key);
    }
    CSPDestroyKeyObject(&key);
    SetLastError(0);
    CspLogText("CPDestroyKey End......");
    return TRUE;
}

BOOL GenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer)
{
    CspLogText("CPGenRandom Start......");
    if (pbBuffer == nullptr)
        return CspFail(ERROR_INVALID_PARAMETER);
    CSP_CONTEXT* context = CspContextFromHandle(hProv);
    if (context == nullptr)
        return FALSE;
    // A length of 0 succeeds without a draw, but the buffer must be non-null even then.
    if (dwLen == 0)
        return TRUE;
    const DWORD status = CspRandom(pbBuffer, dwLen);
    if (status != 0)
        return CspFail(status);
    CspLogText("CPGenRandom End......");
    return TRUE;
}

}  // namespace

// Sets the last error itself, so callers just return FALSE. With a nonzero handle, key is written
// even when the check fails; use it only after a true result.
bool CspCheckKey(HCRYPTKEY hKey, CSP_KEY*& key)
{
    if (hKey == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    key = CspFindKey(hKey);
    // A data size of 0 means an algorithm the key objects do not know, so its data could not be
    // read or copied.
    if (key == nullptr || key->tag != kTagKey || CSPKeyDataSize(key->algId) == 0) {
        SetLastError(static_cast<DWORD>(NTE_BAD_KEY));
        return false;
    }
    return true;
}

bool CspIsRsaAlgorithm(std::uint32_t algId) { return algId == CALG_RSA_KEYX || algId == CALG_RSA_SIGN; }

bool CspIsAesAlgorithm(std::uint32_t algId)
{
    return algId == CALG_AES || algId == CALG_AES_128 || algId == CALG_AES_192 || algId == CALG_AES_256;
}

bool CspIsSessionAlgorithm(std::uint32_t algId)
{
    return algId == CALG_DES || algId == CALG_3DES || algId == CALG_3DES_112 || algId == CALG_RC4 ||
           CspIsAesAlgorithm(algId);
}

// Anything but CALG_RSA_SIGN gives 1, session algorithms included, so callers check for an RSA
// algorithm first.
std::uint32_t CspKeyPairOf(std::uint32_t algId) { return algId == CALG_RSA_SIGN ? 2 : 1; }

std::uint32_t CspBlockKeyLength(std::uint32_t algId)
{
    // These are stored lengths, parity bytes included, and two-key triple DES counts in its
    // expanded form of 24. RC4 and RSA give 0, which callers take as "not a block cipher".
    switch (algId) {
    case CALG_DES: return 8;
    case CALG_3DES:
    case CALG_3DES_112: return 24;
    case CALG_AES:
    case CALG_AES_128: return 16;
    case CALG_AES_192: return 24;
    case CALG_AES_256: return 32;
    default: return 0;
    }
}

// *length is written but never read, so out must have room for the longest key, 32 bytes for
// AES-256.
DWORD CspSessionKeyBytes(const CSP_KEY* key, std::uint8_t* out, std::uint32_t* length)
{
    if (key->algId == CALG_RC4) {
        const WNR_RC4_KEY* rc4 = Rc4Data(key);
        std::uint8_t saltBits = 0;
        // ORs all salt bytes together: the result is 0 exactly when the whole salt is zero.
        for (std::uint8_t b : rc4->salt)
            saltBits |= b;
        std::uint32_t n = kRc4SaltedLength;
        // A 5-byte key with a zero salt gives 5 bytes; with any salt bit set it gives 16, all
        // taken from rc4->key. saltSet plays no part in this.
        if (rc4->keyLen < kRc4SaltedLength && saltBits == 0)
            n = rc4->keyLen;
        std::memcpy(out, rc4->key, n);
        *length = n;
        return 0;
    }
    const std::uint32_t n = CspBlockKeyLength(key->algId);
    if (n == 0)
        return static_cast<DWORD>(NTE_BAD_KEY);
    const void* source = nullptr;
    if (key->algId == CALG_DES)
        source = DesData(key)->key;
    else if (CspIsAesAlgorithm(key->algId))
        source = AesData(key)->key;
    else
        source = Des3Data(key)->key;
    std::memcpy(out, source, n);
    *length = n;
    return 0;
}

namespace {

// A DES or triple-DES key's schedules, built once from the key bytes just set, so that a
// call does not expand the key again.
DWORD PrepareDesSchedules(CSP_KEY* key)
{
    WNR_CIPHER_STATUS encrypting = WNR_DES_OK;
    WNR_CIPHER_STATUS decrypting = WNR_DES_OK;
    if (key->algId == CALG_DES) {
        CSP_DES_KEYDATA* des = DesData(key);
        // Both directions are prepared because the key may be used for either. ECB takes no IV,
        // hence the null.
        encrypting = wnrDesInit(&des->encrypting, WNR_DES_ENCRYPT, des->key, WNR_DES_MODE_ECB, nullptr);
        decrypting = wnrDesInit(&des->decrypting, WNR_DES_DECRYPT, des->key, WNR_DES_MODE_ECB, nullptr);
    } else {
        CSP_3DES_KEYDATA* des3 = Des3Data(key);
        encrypting = wnr3DesInit(&des3->encrypting, WNR_DES_ENCRYPT, des3->key, WNR_DES_MODE_ECB, nullptr);
        decrypting = wnr3DesInit(&des3->decrypting, WNR_DES_DECRYPT, des3->key, WNR_DES_MODE_ECB, nullptr);
    }
    return encrypting == WNR_DES_OK && decrypting == WNR_DES_OK ? 0 : static_cast<DWORD>(NTE_FAIL);
}

}  // namespace

// Puts given bytes into a key and prepares its cipher state. salted matters for RC4 alone. The
// bytes are stored before the preparation, so after NTE_FAIL the key holds new bytes without
// usable schedules and should be dropped.
DWORD CspSetSessionKey(CSP_KEY* key, const std::uint8_t* bytes, std::uint32_t length, bool salted)
{
    switch (key->algId) {
    case CALG_RC4: {
        if (length < 1 || length > kRc4SaltedLength)
            return static_cast<DWORD>(NTE_BAD_DATA);
        WNR_RC4_KEY* rc4 = Rc4Data(key);
        // Clearing both fields first leaves no byte of a longer earlier key behind a shorter one,
        // and no old salt.
        std::memset(rc4->key, 0, sizeof rc4->key);
        std::memset(rc4->salt, 0, sizeof rc4->salt);
        std::memcpy(rc4->key, bytes, length);
        rc4->keyLen = length;
        rc4->saltSet = salted ? 1 : 0;
        wnrRc4SetKey(rc4);
        return 0;
    }
    case CALG_3DES_112:
        // Both the short and the expanded form are taken. The last 8 bytes of a 24-byte input are
        // not read: the first 8 are repeated in their place, so the stored key has the form K1 K2
        // K1.
        if (length != 16 && length != 24)
            return static_cast<DWORD>(NTE_BAD_DATA);
        std::memcpy(Des3Data(key)->key, bytes, 16);
        std::memcpy(Des3Data(key)->key + 16, bytes, 8);
        return PrepareDesSchedules(key);
    default:
        break;
    }
    const std::uint32_t n = CspBlockKeyLength(key->algId);
    // The remaining algorithms need their exact length: 8 for DES, 24 for three-key triple DES,
    // 16, 24 or 32 for AES. The test for 0 keeps other algorithms out even when length is 0 as
    // well.
    if (n == 0 || length != n)
        return static_cast<DWORD>(NTE_BAD_DATA);
    if (CspIsAesAlgorithm(key->algId)) {
        CSP_AES_KEYDATA* aes = AesData(key);
        std::memcpy(aes->key, bytes, n);
        if (wnrAesInit(&aes->encrypting, WNR_AES_ENCRYPT, aes->key, n, WNR_AES_MODE_ECB, nullptr) != WNR_AES_OK ||
            wnrAesInit(&aes->decrypting, WNR_AES_DECRYPT, aes->key, n, WNR_AES_MODE_ECB, nullptr) != WNR_AES_OK)
            return static_cast<DWORD>(NTE_FAIL);
        return 0;
    }
    // AES has returned above and other algorithms had length 0, so this is DES or three-key triple
    // DES.
    std::memcpy(key->algId == CALG_DES ? DesData(key)->key : Des3Data(key)->key, bytes, n);
    return PrepareDesSchedules(key);
}

DWORD CspRandom(std::uint8_t* out, std::uint32_t length)
{
    // Up to three draws are tried and the first success ends the loop. After NTE_FAIL the buffer's
    // contents must not be used as random data.
    for (int attempt = 0; attempt < kRandomAttempts; ++attempt)
        if (wnrGenRandom(length, out) == 0)
            return 0;
    return static_cast<DWORD>(NTE_FAIL);
}

// Takes the key over in every case: on success the context's list owns it, on failure it is
// destroyed here. Callers must not touch or free the key afterwards. After a bad status *phKey is
// left unwritten.
BOOL CspHandOutKey(CSP_CONTEXT* context, CSP_KEY* key, DWORD status, HCRYPTKEY* phKey)
{
    if (status == 0)
        status = CSPAddKeyToList(&context->keys, key);
    if (status != 0) {
        CSPDestroyKeyObject(&key);
        return CspFail(status);
    }
    // No handle names a key made in a context that another thread released meanwhile: it
    // goes with that context.
    *phKey = CspHandleOf(key);
    return *phKey != 0 ? TRUE : CspFail(static_cast<DWORD>(NTE_BAD_UID));
}

void CspSetContainerKey(CSP_KEY* key, const WNR_CONTAINER_INFO& container, std::uint32_t bits)
{
    CSP_RSA_KEYDATA* rsa = RsaData(key);
    // The copy is as long as the destination field, and the last byte is then forced to zero so
    // that the name is terminated even if the container's fills its field.
    std::memcpy(rsa->containerName, container.name, sizeof rsa->containerName);
    rsa->containerName[sizeof rsa->containerName - 1] = '\0';
    // Each container has two pairs, the first for key exchange and the second for signatures; the
    // key's algorithm decides whose file ids it gets.
    const bool exchange = key->algId == CALG_RSA_KEYX;
    rsa->pubFileId = FileId(exchange ? container.pubFid1 : container.pubFid2);
    rsa->priFileId = FileId(exchange ? container.priFid1 : container.priFid2);
    // Just the length of the public key is recorded here; the modulus is not read from the
    // container.
    rsa->publicKey.bits = bits;
}

extern "C" {

BOOL WINAPI CPGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey)
{
    return CspGuard([&] { return GenKey(hProv, Algid, dwFlags, phKey); });
}

BOOL WINAPI CPGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey)
{
    return CspGuard([&] { return GetUserKey(hProv, dwKeySpec, phUserKey); });
}

BOOL WINAPI CPDuplicateKey(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD* pdwReserved, DWORD dwFlags, HCRYPTKEY* phKey)
{
    return CspGuard([&] { return DuplicateKey(hProv, hKey, pdwReserved, dwFlags, phKey); });
}

BOOL WINAPI CPDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey)
{
    return CspGuard([&] { return DestroyKey(hProv, hKey); });
}

BOOL WINAPI CPGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer)
{
    return CspGuard([&] { return GenRandom(hProv, dwLen, pbBuffer); });
}

}  // extern "C"
