// Signing and verification of a session. A signature is active (7) from C_SignInit or
// C_SignRecoverInit to the call that ends it; a verification (9) likewise. Device
// failures come back as CKR_DEVICE_ERROR with the token status (1 for a cancelled
// confirmation) kept as the session's device error.
#include "wnr_sign.h"

#include "CI_confirm.h"
#include "CI_dispatch.h"
#include "CI_interface.h"
#include "wnr_keygen.h"
#include "wnr_mechanism.h"
#include "wnr_mutex.h"
#include "wnr_operation.h"
#include "wnr_session.h"

#include "platform/secure_wipe.h"

#include <cstring>

namespace {

constexpr const char* kSourceName = "wnr_sign";
// Any non-zero active counts as running, since the checks compare only with 0. The value is stored
// as the last step of an Init, once the context is complete.
constexpr CK_ULONG kSignActive = 7;
constexpr CK_ULONG kVerifyActive = 9;
// The SHA-1 block size, which is the length of both HMAC pads. The 20 bytes below are the SHA-1
// digest length and so the length of the MAC.
constexpr std::uint32_t kHmacBlock = 64;
constexpr std::uint32_t kHmacLength = 20;

// Module-wide, so one batch runs at a time in the process: a C_SignInit in any session
// starts over.
std::uint32_t g_batchCounter = 0;
// The size announced by the batch's Init, kept unchanged while g_batchCounter counts down.
// SignBlock recognises the first item of a batch by the two being equal, so they must be set
// together.
std::uint32_t g_batchSize = 0;

// The three prefixes are copied as they stand and the raw digest follows at once, so a prefix and
// its digest length must stay matched in CI_BuildDigestInfo.
constexpr std::uint8_t kMd5Prefix[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                       0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
constexpr std::uint8_t kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                        0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
constexpr std::uint8_t kSha256Prefix[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                          0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// Clears only the batch bit, so a batch mechanism and its plain form share one hash and one RSA
// test. A mechanism without the bit comes back unchanged.
CK_MECHANISM_TYPE BaseOf(CK_MECHANISM_TYPE mechanism)
{
    return mechanism & ~CI_BATCH_BIT;
}

bool IsRsaMechanism(CK_MECHANISM_TYPE base)
{
    return base == CKM_RSA_PKCS || base == CKM_MD5_RSA_PKCS || base == CKM_SHA1_RSA_PKCS ||
           base == CKM_SHA256_RSA_PKCS;
}

// Compares the whole value, batch bit included. An HMAC type with that bit set is therefore
// neither HMAC here nor a batch in IsBatch, and both Init paths refuse it.
bool IsHmac(CK_MECHANISM_TYPE mechanism)
{
    return mechanism == CKM_SHA_1_HMAC || mechanism == CKM_SHA_1_HMAC_GENERAL;
}

// Both halves are needed: the bit alone does not make a batch, its base must also be one of the
// four RSA mechanisms.
bool IsBatch(CK_MECHANISM_TYPE mechanism)
{
    return (mechanism & CI_BATCH_BIT) != 0 && IsRsaMechanism(BaseOf(mechanism));
}

// The hash of a mechanism, CKM_SHA_1 for HMAC; 0 for raw RSA.
CK_MECHANISM_TYPE HashOf(CK_MECHANISM_TYPE mechanism)
{
    // Callers take 0 to mean that no digest exists and the data itself is the block, gathered in
    // the context's buffer across Update calls. A new digest mechanism needs a case here, or it
    // would be handled as raw RSA.
    switch (BaseOf(mechanism)) {
    case CKM_MD5_RSA_PKCS: return CKM_MD5;
    case CKM_SHA1_RSA_PKCS:
    case CKM_SHA_1_HMAC:
    case CKM_SHA_1_HMAC_GENERAL: return CKM_SHA_1;
    case CKM_SHA256_RSA_PKCS: return CKM_SHA256;
    default: return 0;
    }
}

CK_RV Refuse(CK_MECHANISM_TYPE mechanism)
{
    CI_LogMechanismName(mechanism);
    CI_LogText("------>CKR_MECHANISM_INVALID");
    return CKR_MECHANISM_INVALID;
}

// HMAC set-up: the outer pad into buffer, the inner pad fed to a new SHA-1 digest.
CK_RV StartHmac(CI_TEMPLATE& key, void** digest, std::uint8_t (&buffer)[256], std::uint32_t& bufferLen)
{
    const CK_ATTRIBUTE* value = CI_KeyValue(key, CKA_VALUE);
    if (value == nullptr) {
        // A key without a value (or one the token keeps) would make a MAC anyone can forge.
        CI_LogText("------>Look up CKA_VALUE attribute");
        return CKR_ARGUMENTS_BAD;
    }
    // Zero-filled because HMAC pads a short key with zeros up to the block: a 20-byte key leaves
    // 44 zero bytes behind it.
    std::uint8_t pad[kHmacBlock] = {};
    const std::uint32_t length = CI_Length32(value->ulValueLen);
    CK_RV rv = CKR_OK;
    // A key of up to 64 bytes is used as it is; a longer one is replaced by its SHA-1 digest, as
    // HMAC prescribes. An 80-byte key thus becomes 20 digest bytes and 44 zeros.
    if (length <= kHmacBlock) {
        std::memcpy(pad, value->pValue, length);
    } else {
        void* keyDigest = nullptr;
        std::uint32_t written = 0;
        rv = CI_DIG_Init(&keyDigest, CKM_SHA_1);
        if (rv == CKR_OK)
            rv = CI_DIG_Update(keyDigest, CKM_SHA_1, static_cast<const std::uint8_t*>(value->pValue), length);
        if (rv == CKR_OK)
            rv = CI_DIG_Final(&keyDigest, CKM_SHA_1, pad, written);
        // Reached on failure too, so a digest that was started but not finished is not left
        // behind.
        CI_FreeContext(keyDigest);
    }
    // HMAC is H(outer pad, H(inner pad, data)). The inner pad goes into the digest now so that
    // data can follow in any number of parts; the outer pad waits in the context's buffer until
    // FinishHmac.
    std::uint8_t inner[kHmacBlock];
    for (std::uint32_t i = 0; i < kHmacBlock; ++i) {
        inner[i] = pad[i] ^ 0x36;
        buffer[i] = pad[i] ^ 0x5C;
    }
    bufferLen = kHmacBlock;
    if (rv == CKR_OK)
        rv = CI_DIG_Init(digest, CKM_SHA_1);
    if (rv == CKR_OK)
        rv = CI_DIG_Update(*digest, CKM_SHA_1, inner, kHmacBlock);
    // Both arrays give away the key, as each is the key or the key under a fixed XOR, so they are
    // wiped whether or not the digest calls succeeded.
    platform::SecureWipe(pad, sizeof pad);
    platform::SecureWipe(inner, sizeof inner);
    return rv;
}

// Finishes an HMAC whose inner digest holds the data: 20 bytes into mac.
CK_RV FinishHmac(void** digest, const std::uint8_t* outerPad, std::uint8_t (&mac)[kHmacLength])
{
    // The outer hash runs over 64 pad bytes and then the 20 bytes of the inner result, 84 in all.
    // The order matters, and each step runs only if the one before succeeded.
    std::uint8_t innerResult[kHmacLength];
    std::uint32_t written = 0;
    CK_RV rv = CI_DIG_Final(digest, CKM_SHA_1, innerResult, written);
    void* outer = nullptr;
    if (rv == CKR_OK)
        rv = CI_DIG_Init(&outer, CKM_SHA_1);
    if (rv == CKR_OK)
        rv = CI_DIG_Update(outer, CKM_SHA_1, outerPad, kHmacBlock);
    if (rv == CKR_OK)
        rv = CI_DIG_Update(outer, CKM_SHA_1, innerResult, kHmacLength);
    if (rv == CKR_OK)
        rv = CI_DIG_Final(&outer, CKM_SHA_1, mac, written);
    // Frees the outer digest when a step between its Init and its Final failed. The inner digest
    // belongs to the session's context and is left to the release functions.
    CI_FreeContext(outer);
    platform::SecureWipe(innerResult, sizeof innerResult);
    return rv;
}

// The block to sign or to compare: the gathered data for raw RSA, else the DigestInfo of
// the finished digest.
CK_RV DigestBlock(CK_MECHANISM_TYPE mechanism, void** digest, std::uint8_t (&block)[64], std::uint32_t& blockLen)
{
    // Only mechanisms with a digest get here: the callers deal with raw RSA themselves, where the
    // hash would be 0. The value array holds 32 bytes, enough for SHA-256, the longest digest in
    // use.
    const CK_MECHANISM_TYPE hash = HashOf(mechanism);
    std::uint8_t value[32];
    std::uint32_t written = 0;
    const CK_RV rv = CI_DIG_Final(digest, hash, value, written);
    if (rv != CKR_OK)
        return rv;
    // The block is only a DigestInfo, without PKCS#1 padding. The same form is compared in
    // VerifyRsa with what the public key recovers, so signing and verifying must both build it
    // here.
    blockLen = CI_BuildDigestInfo(hash, value, block);
    return CKR_OK;
}

// Signs a block on the key; ends the signature unless a batch goes on.
CK_RV SignBlock(CI_SESSION* session, const std::uint8_t* block, std::uint32_t blockLen, CK_BYTE* signature,
                CK_ULONG* signatureLen)
{
    // The caller must have checked that the context is not null. Block may be the application's
    // own data or a local copy, but it must not depend on the context once this returns, since the
    // context may be freed here.
    CI_SIGN_OPERATION& op = session->operations.sign;
    CI_SIGN_CONTEXT& ctx = *op.context;
    std::uint8_t mode = 1;
    if (IsBatch(op.mechanism)) {
        // Mode 1 asks for the confirmation, mode 0 goes on without it. With a batch of 3 the
        // counter is 3 for the first item, equal to the size, so mode is 1; the next two see 2 and
        // 1 and get mode 0. The counter goes down before the key is asked, so an item that fails
        // is used up as well.
        mode = (g_batchCounter == g_batchSize || g_batchCounter == 0) ? 1 : 0;
        if (g_batchCounter != 0)
            --g_batchCounter;
    }
    // The login may have ended since the Init.
    const CK_RV rv = CI_CheckPrivateKeyUse(*session);
    // The check comes before the device call, so a login that has ended stops the signature
    // without a command that uses the private key.
    if (rv != CKR_OK) {
        CI_ReleaseSignContext(session);
        return rv;
    }
    // Passes in the room in the caller's buffer and takes back the length written. The caller's
    // own length is updated only on success.
    std::uint32_t outLen = CI_Length32(*signatureLen);
    const std::uint32_t status = CI_RSA_PriKeyEnc(session->device, ctx.key, block, blockLen, signature, outLen, mode);
    // The counter has already been lowered: after the last of 3 items it is 0 and the context
    // goes, while after the first it is 2 and the context stays for the next item. Outside a batch
    // one signature ends the operation. The release must follow the device call, which reads
    // ctx.key from the context.
    const bool batchGoesOn = IsBatch(op.mechanism) && g_batchCounter != 0;
    if (!batchGoesOn)
        CI_ReleaseSignContext(session);
    if (status != 0) {
        CI_LogText("------>CI_RSA_PriKeyEnc");
        return CI_PrivateKeyFailure(*session, status);
    }
    *signatureLen = outLen;
    return CKR_OK;
}

// Length query and size check of the RSA mechanisms: true when the call ends here.
bool SignatureLengthAnswered(const CI_SIGN_CONTEXT& ctx, CK_BYTE* signature, CK_ULONG* signatureLen, CK_RV& rv)
{
    // A null buffer asks only for the length. Nothing is digested or released here, so callers
    // must run this before they touch the digest; otherwise the real call that follows a query
    // would sign different data.
    if (signature == nullptr) {
        *signatureLen = ctx.signatureLen;
        rv = CKR_OK;
        return true;
    }
    // The length needed is reported together with the error, for example 256 for a 2048-bit key
    // when the buffer holds 128.
    if (*signatureLen < ctx.signatureLen) {
        CI_LogText("------>outbuf length");
        *signatureLen = ctx.signatureLen;
        rv = CKR_BUFFER_TOO_SMALL;
        return true;
    }
    // False leaves rv untouched, and the caller goes on to sign.
    return false;
}

// Also clears a state where only one of active and context is set, so the next Init starts from an
// empty operation.
CK_RV NotInitialised(CI_SESSION* session)
{
    CI_LogText("------>do not initialized");
    CI_ReleaseSignContext(session);
    return CKR_OPERATION_NOT_INITIALIZED;
}

CK_RV AllocateSignContext(CI_SIGN_OPERATION& op)
{
    op.context = static_cast<CI_SIGN_CONTEXT*>(WNR_MALLOC(sizeof(CI_SIGN_CONTEXT)));
    if (op.context == nullptr) {
        CI_LogText("------>malloc");
        return CKR_HOST_MEMORY;
    }
    // The zeros matter: the release function reads the digest pointer even after a set-up that
    // failed early, gathering starts at bufferLen 0, and a null digest tells the Update and Final
    // calls to start one.
    std::memset(op.context, 0, sizeof *op.context);
    return CKR_OK;
}

// An RSA signature needs a private key of the key and a user session: anything else would
// sign through a public key, a certificate or an object the application made, with the
// PIN another session cached.
CK_RV CheckSigningKey(CI_SESSION* session, CI_TEMPLATE& key, const CI_KEY_STORAGE& stored, CI_SIGN_CONTEXT& ctx)
{
    if (CI_KeyClass(key) != CKO_PRIVATE_KEY)
        return CI_Failed("CKR_KEY_TYPE_INCONSISTENT", CKR_KEY_TYPE_INCONSISTENT);
    // Refuses at Init already, before the application hands over data. SignBlock asks again
    // because the login can end between the two calls.
    CK_RV rv = CI_CheckPrivateKeyUse(*session);
    if (rv != CKR_OK)
        return rv;
    if ((rv = CI_FillKeyRef(stored, ctx.key)) != CKR_OK) {
        CI_LogText("------>Look up CKA_CLASS attribute");
        return rv;
    }
    // The signature is as long as the modulus. This value answers length queries and bounds raw
    // data; HMAC never sets it, which is why HMAC is branched off before those checks.
    ctx.signatureLen = CI_ModulusBytes(ctx.key);
    return CKR_OK;
}

CK_RV NotVerifying(CI_SESSION* session)
{
    CI_LogText("------>do not initialized");
    CI_ReleaseVerifyContext(session);
    return CKR_OPERATION_NOT_INITIALIZED;
}

// The recover functions continue only the plain RSA operation their own Init started.
template <typename Operation>
CK_RV RsaRecoverStarted(const Operation& op)
{
    // A template because the sign and verify operations are different types with the same three
    // fields. It releases nothing itself; a started operation with another mechanism gets
    // CKR_MECHANISM_INVALID.
    if (op.active == 0 || op.context == nullptr) {
        CI_LogText("------>do not initialized");
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    return op.mechanism == CKM_RSA_PKCS ? CKR_OK : CKR_MECHANISM_INVALID;
}

CK_RV VerifyRsa(CI_SESSION* session, const std::uint8_t* expected, std::uint32_t expectedLen, const CK_BYTE* signature,
                CK_ULONG signatureLen)
{
    // The context is gone when this returns, whatever the result. The expected block must
    // therefore not lie inside it, which is why CI_VerifyFinal copies the gathered data first.
    CI_VERIFY_CONTEXT& ctx = *session->operations.verify.context;
    CK_RV rv = CKR_OK;
    std::uint8_t recovered[512];
    std::uint32_t recoveredLen = sizeof recovered;
    // The length is checked first because the decryption is told to read ctx.signatureLen bytes
    // from the signature; a shorter one would be read past its end.
    if (signatureLen != ctx.signatureLen) {
        CI_LogText("------>RSA_PublicDecrypt");
        rv = CKR_SIGNATURE_LEN_RANGE;
    } else if (CI_RSA_PubKeyDec(signature, ctx.signatureLen, recovered, recoveredLen, ctx.publicKey) != 0) {
        CI_LogText("------>RSA_PublicDecrypt");
        rv = CKR_SIGNATURE_INVALID;
    } else if (recoveredLen != expectedLen || !CI_EqualConstantTime(recovered, expected, expectedLen)) {
        // The lengths are compared before the bytes, so a shorter recovered block never reaches
        // the comparison over expectedLen bytes.
        CI_LogText("------>signature invalid");
        rv = CKR_SIGNATURE_INVALID;
    }
    CI_ReleaseVerifyContext(session);
    return rv;
}

CK_RV VerifyHmac(CI_SESSION* session, const CK_BYTE* signature, CK_ULONG signatureLen)
{
    CI_VERIFY_CONTEXT& ctx = *session->operations.verify.context;
    std::uint8_t mac[kHmacLength];
    // Ends the inner digest, so no more data can be added after this, even when the signature then
    // proves to have the wrong length.
    CK_RV rv = FinishHmac(&ctx.digest, ctx.buffer, mac);
    // Must come before the comparison, which reads 20 bytes. It also catches a null signature,
    // which the callers let through only with length 0.
    if (rv == CKR_OK && signatureLen != kHmacLength) {
        CI_LogText("------>signature invalid");
        rv = CKR_SIGNATURE_LEN_RANGE;
    } else if (rv == CKR_OK && !CI_EqualConstantTime(mac, signature, kHmacLength)) {
        CI_LogText("------>signature invalid");
        rv = CKR_SIGNATURE_INVALID;
    }
    platform::SecureWipe(mac, sizeof mac);
    CI_ReleaseVerifyContext(session);
    return rv;
}

// HMAC signature over what the inner digest holds and data: 20 bytes.
CK_RV SignHmac(CI_SESSION* session, const CK_BYTE* data, std::uint32_t dataLen, CK_BYTE* signature,
               CK_ULONG* signatureLen)
{
    // Answered before the data enters the digest: the application may ask for the length, then
    // call again with the same data, and the MAC covers that data once.
    if (signature == nullptr || *signatureLen < kHmacLength) {
        const bool query = signature == nullptr;
        *signatureLen = kHmacLength;
        return query ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    }
    CI_SIGN_CONTEXT& ctx = *session->operations.sign.context;
    std::uint8_t mac[kHmacLength];
    // CI_SignFinal comes with null and 0, which adds nothing to what the updates have digested.
    CK_RV rv = CI_DIG_Update(ctx.digest, CKM_SHA_1, data, dataLen);
    if (rv == CKR_OK)
        rv = FinishHmac(&ctx.digest, ctx.buffer, mac);
    if (rv == CKR_OK) {
        std::memcpy(signature, mac, kHmacLength);
        *signatureLen = kHmacLength;
    }
    platform::SecureWipe(mac, sizeof mac);
    // From here the signature is over, failed or not, as the inner digest cannot be used twice.
    CI_ReleaseSignContext(session);
    return rv;
}

// RSA verification of a digest mechanism once the digest holds all data.
CK_RV VerifyDigest(CI_SESSION* session, const CK_BYTE* signature, CK_ULONG signatureLen)
{
    CI_VERIFY_OPERATION& op = session->operations.verify;
    std::uint8_t block[64];
    std::uint32_t blockLen = 0;
    const CK_RV rv = DigestBlock(op.mechanism, &op.context->digest, block, blockLen);
    if (rv != CKR_OK) {
        CI_ReleaseVerifyContext(session);
        return rv;
    }
    // VerifyRsa releases the context on each of its paths, so only the digest failure above needs
    // a release of its own.
    return VerifyRsa(session, block, blockLen, signature, signatureLen);
}

// Verification set-up shared by C_VerifyInit and C_VerifyRecoverInit.
CK_RV StartVerify(CI_SESSION* session, CK_MECHANISM_TYPE mechanism, CI_TEMPLATE& key, const CI_KEY_STORAGE& stored)
{
    CI_VERIFY_OPERATION& op = session->operations.verify;
    // Checked before anything is allocated, so a refused key leaves no context behind.
    CK_RV rv = CI_CheckKeyAccess(session, key);
    if (rv != CKR_OK)
        return rv;
    op.context = static_cast<CI_VERIFY_CONTEXT*>(WNR_MALLOC(sizeof(CI_VERIFY_CONTEXT)));
    if (op.context == nullptr) {
        CI_LogText("------>malloc");
        return CKR_HOST_MEMORY;
    }
    // Zeroed so that the release on a later failure finds null pointers for whatever was not yet
    // set up.
    std::memset(op.context, 0, sizeof *op.context);
    CI_VERIFY_CONTEXT& ctx = *op.context;
    if (IsHmac(mechanism)) {
        rv = StartHmac(key, &ctx.digest, ctx.buffer, ctx.bufferLen);
    } else if (IsRsaMechanism(mechanism)) {
        // Raw RSA leaves the digest null and collects its data in the context's buffer.
        if (HashOf(mechanism) != 0)
            rv = CI_DIG_Init(&ctx.digest, HashOf(mechanism));
        if (rv == CKR_OK) {
            // Owned by the context from here on: if reading the key fails, the release below frees
            // it along with the rest.
            ctx.publicKey = static_cast<WNR_RSA_PUBLIC_KEY*>(WNR_MALLOC(sizeof(WNR_RSA_PUBLIC_KEY)));
            rv = ctx.publicKey == nullptr ? CKR_HOST_MEMORY : CI_GetRsaPublicKeyFromObject(session, key, stored, *ctx.publicKey);
            if (rv != CKR_OK)
                CI_LogText("------>CI_GetRsaPublicKeyFromObject");
        }
        // Rounds the modulus up to whole bytes: 2048 bits give 256, 1023 give 128. The range check
        // that follows also keeps signatureLen - 11 from wrapping below zero and holds gathered
        // data to 245 bytes, within the 256-byte buffers.
        if (rv == CKR_OK)
            ctx.signatureLen = (ctx.publicKey->bits + 7) / 8;
        // A key too short for a PKCS#1 block is no key the token makes.
        if (rv == CKR_OK && (ctx.signatureLen < 64 || ctx.signatureLen > 256))
            rv = CKR_KEY_SIZE_RANGE;
    } else {
        rv = Refuse(mechanism);
    }
    // One exit for all failures, the refused mechanism included, since the context has been
    // allocated by then.
    if (rv != CKR_OK) {
        CI_ReleaseVerifyContext(session);
        return rv;
    }
    // Set last, so an operation is active only with a complete context.
    op.active = kVerifyActive;
    op.mechanism = mechanism;
    return CKR_OK;
}

}  // namespace

// The size of block is not passed, so the caller must provide enough room: 18 + 16 = 34 bytes for
// MD5, 15 + 20 = 35 for SHA-1 and 19 + 32 = 51 for SHA-256. Any hash other than the first two gets
// the SHA-256 prefix.
std::uint32_t CI_BuildDigestInfo(CK_MECHANISM_TYPE hash, const std::uint8_t* digest, std::uint8_t* block)
{
    const std::uint8_t* prefix = hash == CKM_MD5 ? kMd5Prefix : hash == CKM_SHA_1 ? kSha1Prefix : kSha256Prefix;
    const std::uint32_t prefixLen = hash == CKM_MD5     ? sizeof kMd5Prefix
                                    : hash == CKM_SHA_1 ? sizeof kSha1Prefix
                                                        : sizeof kSha256Prefix;
    const std::uint32_t digestLen = CI_DigestLength(hash);
    std::memcpy(block, prefix, prefixLen);
    std::memcpy(block + prefixLen, digest, digestLen);
    return prefixLen + digestLen;
}

// Can be called at any point, also twice or with no operation, because the context is tested and
// then set to null. The mechanism and the module-wide batch counters stay as they are.
void CI_ReleaseSignContext(CI_SESSION* session)
{
    CI_SIGN_OPERATION& op = session->operations.sign;
    if (op.context != nullptr) {
        CI_FreeContext(op.context->digest);
        wnr_free(op.context);
    }
    op.context = nullptr;
    op.active = 0;
}

// The public key is null for HMAC and after a set-up that failed early, so wnr_free has to accept
// a null pointer here.
void CI_ReleaseVerifyContext(CI_SESSION* session)
{
    CI_VERIFY_OPERATION& op = session->operations.verify;
    if (op.context != nullptr) {
        CI_FreeContext(op.context->digest);
        wnr_free(op.context->publicKey);
        wnr_free(op.context);
    }
    op.context = nullptr;
    op.active = 0;
}

// ---- Signing ----------------------------------------------------------------------------

CK_RV CI_ReleaseActiveSignature(CI_SESSION* session)
{
    // Ends the running signature and lets the new one go ahead, so the result is always CKR_OK.
    // CI_SignInit works this way, while CI_SignRecoverInit uses the refusing form below.
    if (session->operations.sign.active != 0) {
        CI_LogText("------>There is already a active signature");
        CI_ReleaseSignContext(session);
    }
    return CKR_OK;
}

CK_RV CI_RefuseActiveSignature(CI_SESSION* session)
{
    // Changes nothing: the running signature can be continued after the refusal.
    if (session->operations.sign.active == 0)
        return CKR_OK;
    CI_LogText("------>There is already a active signature");
    return CKR_OPERATION_ACTIVE;
}

CK_RV CI_RefuseActiveVerify(CI_SESSION* session)
{
    if (session->operations.verify.active == 0)
        return CKR_OK;
    CI_LogText("------>There is already a active verify");
    return CKR_OPERATION_ACTIVE;
}

CK_RV CI_SignInit(CI_SESSION* session, const CK_MECHANISM* mechanism, CI_TEMPLATE& key, const CI_KEY_STORAGE& stored)
{
    if (mechanism == nullptr)
        return CKR_ARGUMENTS_BAD;
    CI_SIGN_OPERATION& op = session->operations.sign;
    // Comes before the key and mechanism checks, so an Init that is then refused has still ended
    // the earlier signature.
    CI_ReleaseActiveSignature(session);
    CK_RV rv = CI_CheckKeyAccess(session, key);
    if (rv != CKR_OK)
        return rv;
    const CK_MECHANISM_TYPE type = mechanism->mechanism;
    // A type with the batch bit counts as RSA only through IsBatch; one without it must be an RSA
    // mechanism itself.
    const bool rsa = IsBatch(type) || ((type & CI_BATCH_BIT) == 0 && IsRsaMechanism(type));
    if (!rsa && !IsHmac(type))
        return Refuse(type);
    if (IsBatch(type)) {
        // For a batch the parameter length carries the number of signatures, not a size in bytes.
        // A count of 0 sets both counters to 0 and returns CKR_OK without a context, so a C_Sign
        // after it finds no active operation.
        g_batchCounter = g_batchSize = CI_Length32(mechanism->ulParameterLen);
        if (g_batchSize == 0)
            return CKR_OK;
    } else {
        // An ordinary signature also resets the counters. A batch still open in another session
        // then has counter 0, and its next C_Sign or C_SignUpdate fails with CKR_FUNCTION_FAILED.
        g_batchCounter = g_batchSize = 0;
    }
    rv = AllocateSignContext(op);
    if (rv != CKR_OK)
        return rv;
    CI_SIGN_CONTEXT& ctx = *op.context;
    if (rsa) {
        rv = CheckSigningKey(session, key, stored, ctx);
        // A batch of a digest mechanism starts each item's digest when the item comes.
        if (rv == CKR_OK && HashOf(type) != 0 && !IsBatch(type) && (rv = CI_DIG_Init(&ctx.digest, HashOf(type))) != CKR_OK)
            CI_LogText("------>CI_DIG_Init error...");
    } else {
        rv = StartHmac(key, &ctx.digest, ctx.buffer, ctx.bufferLen);
    }
    // CheckSigningKey, the digest start and StartHmac all leave cleaning up to this place.
    if (rv != CKR_OK) {
        CI_ReleaseSignContext(session);
        return rv;
    }
    op.active = kSignActive;
    op.mechanism = type;
    return CKR_OK;
}

CK_RV CI_Sign(CI_SESSION* session, const CK_BYTE* data, CK_ULONG length, CK_BYTE* signature, CK_ULONG* signatureLen)
{
    // The body runs as a lambda so that CI_EndOnFailure sees its result together with the function
    // that releases the context. Returns inside leave only the lambda.
    return CI_EndOnFailure(session, CI_ReleaseSignContext, [&]() -> CK_RV {
        // Null data is accepted with length 0, which signs an empty message.
        if (signatureLen == nullptr || (data == nullptr && length != 0))
            return CKR_ARGUMENTS_BAD;
        CI_SIGN_OPERATION& op = session->operations.sign;
        if (op.active == 0 || op.context == nullptr) {
            CI_LogText("------>do not initialized");
            return CKR_OPERATION_NOT_INITIALIZED;
        }
        CI_SIGN_CONTEXT& ctx = *op.context;
        const CK_MECHANISM_TYPE type = op.mechanism;
        const std::uint32_t dataLen = CI_Length32(length);
        CK_RV rv = CKR_OK;

        // Before the RSA length check, because ctx.signatureLen is 0 for HMAC; SignHmac answers
        // length queries with 20 itself.
        if (IsHmac(type))
            return SignHmac(session, data, dataLen, signature, signatureLen);

        if (SignatureLengthAnswered(ctx, signature, signatureLen, rv))
            return rv;
        // Stands after the length query, so a query is still answered when the batch has no items
        // left.
        if (IsBatch(type) && g_batchCounter == 0) {
            CI_LogText("multi is 0\n");
            return CKR_FUNCTION_FAILED;
        }
        std::uint8_t digestBlock[64];
        const std::uint8_t* block = data;
        std::uint32_t blockLen = dataLen;
        if (HashOf(type) == 0) {
            // PKCS#1 v1.5 padding takes at least 11 bytes of the modulus: a 256-byte key signs at
            // most 245 bytes of raw data.
            if (dataLen > ctx.signatureLen - 11) {
                CI_ReleaseSignContext(session);
                return CKR_DATA_LEN_RANGE;
            }
        } else {
            // Each batch item needs a digest of its own; outside a batch CI_SignInit has already
            // started it.
            if (IsBatch(type))
                rv = CI_DIG_Init(&ctx.digest, HashOf(type));
            if (rv == CKR_OK)
                rv = CI_DIG_Update(ctx.digest, HashOf(type), data, dataLen);
            if (rv == CKR_OK)
                rv = DigestBlock(type, &ctx.digest, digestBlock, blockLen);
            if (rv != CKR_OK) {
                CI_ReleaseSignContext(session);
                return rv;
            }
            block = digestBlock;
        }
        // Releases the context itself, except while a batch has items left.
        return SignBlock(session, block, blockLen, signature, signatureLen);
    });
}

CK_RV CI_SignUpdate(CI_SESSION* session, const CK_BYTE* part, CK_ULONG length)
{
    return CI_EndOnFailure(session, CI_ReleaseSignContext, [&]() -> CK_RV {
        if (part == nullptr && length != 0)
            return CKR_ARGUMENTS_BAD;
        CI_SIGN_OPERATION& op = session->operations.sign;
        if (op.active == 0 || op.context == nullptr)
            return NotInitialised(session);
        CI_SIGN_CONTEXT& ctx = *op.context;
        const CK_MECHANISM_TYPE type = op.mechanism;
        const std::uint32_t partLen = CI_Length32(length);
        if (IsBatch(type) && g_batchCounter == 0) {
            CI_LogText("multi is 0\n");
            return CKR_FUNCTION_FAILED;
        }
        CK_RV rv = CKR_OK;
        if (HashOf(type) == 0) {
            // What is already gathered counts against the room: with a 256-byte modulus and 200
            // bytes held, 45 more fit and 46 are refused. As bufferLen never passes signatureLen -
            // 11, the subtraction cannot wrap.
            if (partLen > ctx.signatureLen - 11 - ctx.bufferLen) {
                CI_ReleaseSignContext(session);
                return CKR_DATA_LEN_RANGE;
            }
            std::memcpy(ctx.buffer + ctx.bufferLen, part, partLen);
            ctx.bufferLen += partLen;
            return CKR_OK;
        }
        // Null only at the first part of a batch item. The next item depends on the pointer being
        // null again once DigestBlock has finished the previous digest.
        if (ctx.digest == nullptr)
            rv = CI_DIG_Init(&ctx.digest, HashOf(type));
        if (rv == CKR_OK)
            rv = CI_DIG_Update(ctx.digest, HashOf(type), part, partLen);
        if (rv != CKR_OK)
            CI_ReleaseSignContext(session);
        return rv;
    });
}

CK_RV CI_SignFinal(CI_SESSION* session, CK_BYTE* signature, CK_ULONG* signatureLen)
{
    return CI_EndOnFailure(session, CI_ReleaseSignContext, [&]() -> CK_RV {
        if (signatureLen == nullptr)
            return CKR_ARGUMENTS_BAD;
        CI_SIGN_OPERATION& op = session->operations.sign;
        if (op.active == 0 || op.context == nullptr)
            return NotInitialised(session);
        CI_SIGN_CONTEXT& ctx = *op.context;
        const CK_MECHANISM_TYPE type = op.mechanism;
        CK_RV rv = CKR_OK;

        // The data has already gone into the inner digest through C_SignUpdate, so none is passed.
        if (IsHmac(type))
            return SignHmac(session, nullptr, 0, signature, signatureLen);

        if (signature == nullptr)
            CI_LogText("======>get signature length");
        // Must precede the end of the digest: after a length query the application calls again,
        // and the digest has to be still open then.
        if (SignatureLengthAnswered(ctx, signature, signatureLen, rv))
            return rv;
        std::uint8_t block[256];
        std::uint32_t blockLen = 0;
        if (HashOf(type) == 0) {
            blockLen = ctx.bufferLen;
            std::memcpy(block, ctx.buffer, blockLen);
        } else {
            std::uint8_t digestBlock[64];
            // A batch item without any C_SignUpdate has no digest yet; starting one here signs the
            // digest of an empty message.
            if (ctx.digest == nullptr)
                rv = CI_DIG_Init(&ctx.digest, HashOf(type));
            if (rv == CKR_OK)
                rv = DigestBlock(type, &ctx.digest, digestBlock, blockLen);
            if (rv != CKR_OK) {
                CI_ReleaseSignContext(session);
                return rv;
            }
            std::memcpy(block, digestBlock, blockLen);
        }
        // Empties the buffer for the next batch item. It has to happen before SignBlock, which may
        // free the context, and after the copy into block.
        ctx.bufferLen = 0;
        return SignBlock(session, block, blockLen, signature, signatureLen);
    });
}

CK_RV CI_SignRecoverInit(CI_SESSION* session, const CK_MECHANISM* mechanism, CI_TEMPLATE& key,
                         const CI_KEY_STORAGE& stored)
{
    if (mechanism == nullptr)
        return CKR_ARGUMENTS_BAD;
    CI_SIGN_OPERATION& op = session->operations.sign;
    // Refuses instead of replacing, so the signature already running keeps its context.
    CK_RV rv = CI_RefuseActiveSignature(session);
    if (rv != CKR_OK)
        return rv;
    rv = CI_CheckKeyAccess(session, key);
    if (rv != CKR_OK)
        return rv;
    // Compares the whole value, so the batch form is refused as well. The operation then never
    // counts as a batch: SignBlock uses mode 1 and leaves the counters alone.
    if (mechanism->mechanism != CKM_RSA_PKCS)
        return Refuse(mechanism->mechanism);
    rv = AllocateSignContext(op);
    if (rv == CKR_OK)
        rv = CheckSigningKey(session, key, stored, *op.context);
    if (rv != CKR_OK) {
        CI_ReleaseSignContext(session);
        return rv;
    }
    op.active = kSignActive;
    op.mechanism = CKM_RSA_PKCS;
    return CKR_OK;
}

CK_RV CI_SignRecover(CI_SESSION* session, const CK_BYTE* data, CK_ULONG length, CK_BYTE* signature,
                     CK_ULONG* signatureLen)
{
    return CI_EndOnFailure(session, CI_ReleaseSignContext, [&]() -> CK_RV {
        if (signatureLen == nullptr || (data == nullptr && length != 0))
            return CKR_ARGUMENTS_BAD;
        CI_SIGN_OPERATION& op = session->operations.sign;
        CK_RV rv = RsaRecoverStarted(op);
        if (rv != CKR_OK)
            return rv;
        CI_SIGN_CONTEXT& ctx = *op.context;
        if (SignatureLengthAnswered(ctx, signature, signatureLen, rv))
            return rv;
        const std::uint32_t dataLen = CI_Length32(length);
        // The same bound as in CI_Sign: 245 bytes for a 256-byte modulus.
        if (dataLen > ctx.signatureLen - 11) {
            CI_ReleaseSignContext(session);
            return CKR_DATA_LEN_RANGE;
        }
        // SignBlock asks for the confirmation (mode 1) as C_Sign does: the result is the
        // same signature, so it must not bypass the button.
        return SignBlock(session, data, dataLen, signature, signatureLen);
    });
}

// ---- Verification ------------------------------------------------------------------------

CK_RV CI_VerifyInit(CI_SESSION* session, const CK_MECHANISM* mechanism, CI_TEMPLATE& key, const CI_KEY_STORAGE& stored)
{
    if (mechanism == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (const CK_RV rv = CI_RefuseActiveVerify(session))
        return rv;
    // Verification has no use for the batch count, so a batch type is verified as its base, one
    // signature at a time. Any other type keeps its bits, and StartVerify refuses what it does not
    // know.
    const CK_MECHANISM_TYPE type = IsBatch(mechanism->mechanism) ? BaseOf(mechanism->mechanism) : mechanism->mechanism;
    return StartVerify(session, type, key, stored);
}

CK_RV CI_Verify(CI_SESSION* session, const CK_BYTE* data, CK_ULONG length, const CK_BYTE* signature,
                CK_ULONG signatureLen)
{
    return CI_EndOnFailure(session, CI_ReleaseVerifyContext, [&]() -> CK_RV {
        // A null signature with length 0 passes here and is turned down later by the length checks
        // in VerifyRsa and VerifyHmac.
        if ((data == nullptr && length != 0) || (signature == nullptr && signatureLen != 0))
            return CKR_ARGUMENTS_BAD;
        CI_VERIFY_OPERATION& op = session->operations.verify;
        if (op.active == 0 || op.context == nullptr)
            return NotVerifying(session);
        CI_VERIFY_CONTEXT& ctx = *op.context;
        const std::uint32_t dataLen = CI_Length32(length);
        // HMAC has to be taken out first: its signatureLen is 0, and only the RSA paths below use
        // a public key.
        if (IsHmac(op.mechanism)) {
            const CK_RV rv = CI_DIG_Update(ctx.digest, CKM_SHA_1, data, dataLen);
            if (rv != CKR_OK) {
                CI_ReleaseVerifyContext(session);
                return rv;
            }
            return VerifyHmac(session, signature, signatureLen);
        }
        if (HashOf(op.mechanism) == 0) {
            // No valid PKCS#1 v1.5 signature can hold more, so such data ends the verification
            // before any RSA work.
            if (dataLen > ctx.signatureLen - 11) {
                CI_ReleaseVerifyContext(session);
                return CKR_DATA_LEN_RANGE;
            }
            return VerifyRsa(session, data, dataLen, signature, signatureLen);
        }
        const CK_RV rv = CI_DIG_Update(ctx.digest, HashOf(op.mechanism), data, dataLen);
        if (rv != CKR_OK) {
            CI_ReleaseVerifyContext(session);
            return rv;
        }
        // VerifyDigest closes the digest and releases the context, whatever the outcome.
        return VerifyDigest(session, signature, signatureLen);
    });
}

CK_RV CI_VerifyUpdate(CI_SESSION* session, const CK_BYTE* part, CK_ULONG length)
{
    return CI_EndOnFailure(session, CI_ReleaseVerifyContext, [&]() -> CK_RV {
        if (part == nullptr && length != 0)
            return CKR_ARGUMENTS_BAD;
        CI_VERIFY_OPERATION& op = session->operations.verify;
        if (op.active == 0 || op.context == nullptr)
            return NotVerifying(session);
        CI_VERIFY_CONTEXT& ctx = *op.context;
        const std::uint32_t partLen = CI_Length32(length);
        // Raw RSA compares the data itself with the recovered block, so the parts are kept side by
        // side in the context. The other mechanisms, HMAC included, only feed the digest.
        if (HashOf(op.mechanism) == 0) {
            if (partLen > ctx.signatureLen - 11 - ctx.bufferLen) {
                CI_ReleaseVerifyContext(session);
                return CKR_DATA_LEN_RANGE;
            }
            std::memcpy(ctx.buffer + ctx.bufferLen, part, partLen);
            ctx.bufferLen += partLen;
            return CKR_OK;
        }
        const CK_RV rv = CI_DIG_Update(ctx.digest, HashOf(op.mechanism), part, partLen);
        if (rv != CKR_OK)
            CI_ReleaseVerifyContext(session);
        return rv;
    });
}

CK_RV CI_VerifyFinal(CI_SESSION* session, const CK_BYTE* signature, CK_ULONG signatureLen)
{
    return CI_EndOnFailure(session, CI_ReleaseVerifyContext, [&]() -> CK_RV {
        if (signature == nullptr && signatureLen != 0)
            return CKR_ARGUMENTS_BAD;
        CI_VERIFY_OPERATION& op = session->operations.verify;
        if (op.active == 0 || op.context == nullptr)
            return NotVerifying(session);
        CI_VERIFY_CONTEXT& ctx = *op.context;
        if (IsHmac(op.mechanism))
            return VerifyHmac(session, signature, signatureLen);
        if (HashOf(op.mechanism) == 0) {
            // A copy on the stack, since VerifyRsa takes its expected block from outside the
            // context it frees. The checks in CI_VerifyUpdate keep the length to 245 at most.
            std::uint8_t gathered[256];
            const std::uint32_t gatheredLen = ctx.bufferLen;
            std::memcpy(gathered, ctx.buffer, gatheredLen);
            return VerifyRsa(session, gathered, gatheredLen, signature, signatureLen);
        }
        return VerifyDigest(session, signature, signatureLen);
    });
}

CK_RV CI_VerifyRecoverInit(CI_SESSION* session, const CK_MECHANISM* mechanism, CI_TEMPLATE& key,
                           const CI_KEY_STORAGE& stored)
{
    if (mechanism == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (const CK_RV rv = CI_RefuseActiveVerify(session))
        return rv;
    // Checked before StartVerify, which would also accept the digest and HMAC mechanisms.
    if (mechanism->mechanism != CKM_RSA_PKCS)
        return Refuse(mechanism->mechanism);
    return StartVerify(session, CKM_RSA_PKCS, key, stored);
}

CK_RV CI_VerifyRecover(CI_SESSION* session, const CK_BYTE* signature, CK_ULONG signatureLen, CK_BYTE* data,
                       CK_ULONG* dataLen)
{
    return CI_EndOnFailure(session, CI_ReleaseVerifyContext, [&]() -> CK_RV {
        if (dataLen == nullptr || (signature == nullptr && signatureLen != 0))
            return CKR_ARGUMENTS_BAD;
        CI_VERIFY_OPERATION& op = session->operations.verify;
        CK_RV rv = RsaRecoverStarted(op);
        if (rv != CKR_OK)
            return rv;
        CI_VERIFY_CONTEXT& ctx = *op.context;
        // The length of the recovered data is known only after the decryption, so it goes into a
        // local buffer first and is copied out once the caller's buffer proves large enough.
        std::uint8_t recovered[512];
        std::uint32_t recoveredLen = sizeof recovered;
        // As in VerifyRsa, the length test guards the read of ctx.signatureLen bytes from the
        // caller's signature.
        if (signatureLen != ctx.signatureLen) {
            CI_LogText("------>RSA_PublicDecrypt");
            rv = CKR_SIGNATURE_LEN_RANGE;
        } else if (CI_RSA_PubKeyDec(signature, ctx.signatureLen, recovered, recoveredLen, ctx.publicKey) != 0) {
            CI_LogText("------>RSA_PublicDecrypt");
            rv = CKR_SIGNATURE_INVALID;
        } else if (data == nullptr || *dataLen < recoveredLen) {
            CI_LogText("------>CKR_BUFFER_TOO_SMALL");
            *dataLen = recoveredLen;
            rv = CKR_BUFFER_TOO_SMALL;
        } else {
            std::memcpy(data, recovered, recoveredLen);
            *dataLen = recoveredLen;
        }
        CI_ReleaseVerifyContext(session);
        return rv;
    });
}
