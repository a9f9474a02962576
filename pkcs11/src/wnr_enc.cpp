// Encryption (state 1, 2 after an update) and decryption (state 3) of a session. Block
// ciphers keep a partial block pending between updates; decryption keeps the last block
// back for the final, where CBC_PAD removes and checks the padding. A multi-part RSA
// operation keeps its whole input. Any failure but a short buffer ends the operation.
// A secret key on the token is run by the key's one cipher, which any other session or
// program may set up for its own between two exports: each call that runs blocks sets it
// up again for this operation (CI_I_SymRun) and the operation keeps the CBC chaining
// value itself, so that its parts give the bytes a single call would.
#include "wnr_enc.h"

#include "CI_dispatch.h"
#include "CI_interface.h"
#include "wnr_digest.h"
#include "wnr_keygen.h"
#include "wnr_mechanism.h"
#include "wnr_mutex.h"
#include "wnr_object.h"
#include "wnr_operation.h"
#include "wnr_session.h"
#include "wnr_sign.h"

#include "platform/secure_wipe.h"

#include <cstring>

namespace {

constexpr const char* kSourceName = "wnr_enc";
constexpr CK_ULONG kEncryptInitialised = 1;
constexpr CK_ULONG kEncryptUpdated = 2;
constexpr CK_ULONG kDecryptActive = 3;
constexpr CK_ULONG kModeSoftware = 0;
constexpr CK_ULONG kModeToken = 1;
constexpr CK_ULONG kModeRsaPublic = 2;
constexpr CK_ULONG kModeRsaPrivate = 3;

enum class Kind { block, rc4, rsa };

Kind KindOf(CK_MECHANISM_TYPE mechanism)
{
    if (mechanism == CKM_RC4)
        return Kind::rc4;
    if (mechanism == CKM_RSA_PKCS)
        return Kind::rsa;
    return Kind::block;
}

CI_CIPHER_OPERATION& OperationOf(CI_SESSION* session, bool encrypt)
{
    return encrypt ? session->operations.encrypt : session->operations.decrypt;
}

// Both directions log the same line.
CK_RV RefuseActive(CI_SESSION* session, bool encrypt)
{
    if (OperationOf(session, encrypt).state == 0)
        return CKR_OK;
    CI_LogText("------>There is already a active encryption");
    return CKR_OPERATION_ACTIVE;
}

// The context of an operation on a token secret key: the key the slot held at the Init,
// which every run checks again (another program may have deleted it and made another in
// its slot), and what each run loads into the key's cipher.
struct CTokenKeyOperation {
    CI_SYMKEY_RECORD key;
    CI_TOKEN_CIPHER cipher;
};

// One run of whole blocks (none: the set-up alone) through the key's cipher, in this
// export's held device sequence. A failure leaves nothing in out and the status of the
// key in the session's device error.
CK_RV TokenRun(CI_SESSION* session, CTokenKeyOperation& op, const std::uint8_t* in, std::uint32_t length,
               std::uint8_t* out)
{
    // The key's cipher works only under the slot's own login, whose PIN the run verifies
    // again in its sequence, never under one another program left on the key.
    const CK_RV rv = CI_CheckPrivateKeyUse(*session);
    if (rv != CKR_OK)
        return rv;
    CI_SYMKEY_RECORD held;
    bool present = false;
    std::uint32_t status = CI_I_ReadSymKeyRecord(session->device, op.cipher.slot, held, present);
    if (status == 0 && !(present && CI_SameSymKey(held, op.key))) {
        CI_LogText("------>the key slot no longer holds the secret key ");
        CI_LogValue(op.cipher.slot);
        return CKR_KEY_HANDLE_INVALID;
    }
    if (status == 0)
        status = CI_I_SymRun(session->device, op.cipher, in, length, out);
    if (status == 0)
        return CKR_OK;
    if (length != 0)
        platform::SecureWipe(out, length);
    // Sets the session's device error and logs the slot out on a PIN status; the cipher's
    // own answer keeps the code that says its cause.
    CI_PrivateKeyFailure(*session, status);
    return CI_MapTokenStatus(status);
}

void Release(CI_SESSION* session, bool encrypt)
{
    CI_CIPHER_OPERATION& op = OperationOf(session, encrypt);
    if (op.mode == kModeToken && op.context != nullptr)
        platform::SecureWipe(op.context, sizeof(CTokenKeyOperation));
    wnr_free(op.context);
    op.context = nullptr;
    op.state = 0;
    op.mode = kModeSoftware;
    platform::SecureWipe(op.pending, sizeof op.pending);
    op.pendingLen = 0;
}

// The modulus length of an RSA operation's key.
std::uint32_t RsaLength(const CI_CIPHER_OPERATION& op)
{
    if (op.mode == kModeRsaPublic)
        return (static_cast<const WNR_RSA_PUBLIC_KEY*>(op.context)->bits + 7) / 8;
    return CI_ModulusBytes(*static_cast<const CI_RSA_KEY_REF*>(op.context));
}

// One pass of whole blocks through the session's cipher: on the token (its PKCS#11 code)
// or in software (the cipher's status). A failure leaves nothing in out.
std::uint32_t CipherStep(CI_SESSION* session, bool encrypt, const std::uint8_t* in, std::uint32_t length,
                         std::uint8_t* out)
{
    CI_CIPHER_OPERATION& op = OperationOf(session, encrypt);
    std::uint32_t status = 0;
    if (length == 0)
        return 0;
    if (op.mode == kModeToken) {
        status = TokenRun(session, *static_cast<CTokenKeyOperation*>(op.context), in, length, out);
    } else {
        status = encrypt ? CI_SYM_Enc(op.context, op.mechanism, in, length, out)
                         : CI_SYM_Dec(op.context, op.mechanism, in, length, out);
        if (status != 0)
            platform::SecureWipe(out, length);
    }
    if (status != 0)
        CI_LogText(encrypt ? "------>CI_SYM_Enc error " : "------>CI_SYM_Dec error ");
    return status;
}

// A failed cipher step in an update or a final: the operation ends, out holds nothing of
// it. The token's steps answer their PKCS#11 code (the key's status is in the session's
// device error already); the software cipher's status goes there.
CK_RV StepFailed(CI_SESSION* session, bool encrypt, std::uint32_t status, CK_BYTE* out, std::uint32_t written,
                 CK_ULONG* outLen)
{
    platform::SecureWipe(out, written);
    *outLen = 0;
    const bool token = OperationOf(session, encrypt).mode == kModeToken;
    Release(session, encrypt);
    if (token)
        return status;
    session->deviceError = status;
    return CKR_DEVICE_ERROR;
}

// Answers a length query or a short buffer: true when the call ends there.
bool LengthAnswered(CK_BYTE* out, CK_ULONG* outLen, CK_ULONG needed, CK_RV& rv, const char* shortLine = "outbuf length")
{
    if (out == nullptr) {
        *outLen = needed;
        rv = CKR_OK;
        return true;
    }
    if (*outLen < needed) {
        CI_Failed(shortLine, CKR_BUFFER_TOO_SMALL);
        *outLen = needed;
        rv = CKR_BUFFER_TOO_SMALL;
        return true;
    }
    return false;
}

CK_RV NotInitialised()
{
    CI_LogText("------>do not initialized");
    return CKR_OPERATION_NOT_INITIALIZED;
}

// The slot of a secret key on the token: the low byte of its 4-byte index.
bool TokenKeySlot(CI_TEMPLATE& key, std::uint8_t& slot)
{
    const CK_ATTRIBUTE* index = CI_KeyValue(key, CKA_SEC_KEY_INDEX);
    if (index == nullptr)
        return false;
    std::uint32_t value = 0;
    std::memcpy(&value, index->pValue, index->ulValueLen < sizeof value ? index->ulValueLen : sizeof value);
    slot = static_cast<std::uint8_t>(value & 0xFF);
    return true;
}

CK_RV StartRsa(CI_SESSION* session, bool encrypt, CI_TEMPLATE& key, const CI_KEY_STORAGE* stored,
               CI_CIPHER_OPERATION& op)
{
    if (CI_KeyClass(key) != (encrypt ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY))
        return CI_Failed("CKR_KEY_TYPE_INCONSISTENT", CKR_KEY_TYPE_INCONSISTENT);
    if (encrypt) {
        auto* publicKey = static_cast<WNR_RSA_PUBLIC_KEY*>(WNR_MALLOC(sizeof(WNR_RSA_PUBLIC_KEY)));
        if (publicKey == nullptr)
            return CI_Failed("malloc", CKR_HOST_MEMORY);
        const CK_RV rv = CI_GetRsaPublicKeyFromObject(session, key, *stored, *publicKey);
        const std::uint32_t k = (publicKey->bits + 7) / 8;
        if (rv != CKR_OK || k < 64 || k > 256) {
            wnr_free(publicKey);
            return CI_Failed("CI_GetRsaPublicKeyFromObject", rv != CKR_OK ? rv : CKR_KEY_SIZE_RANGE);
        }
        op.context = publicKey;
        op.mode = kModeRsaPublic;
        return CKR_OK;
    }
    CK_RV rv = CI_CheckPrivateKeyUse(*session);
    if (rv != CKR_OK)
        return rv;
    auto* ref = static_cast<CI_RSA_KEY_REF*>(WNR_MALLOC(sizeof(CI_RSA_KEY_REF)));
    if (ref == nullptr)
        return CI_Failed("malloc", CKR_HOST_MEMORY);
    if ((rv = CI_FillKeyRef(*stored, *ref)) != CKR_OK) {
        wnr_free(ref);
        // A record without a container name is no key to decrypt with.
        return CI_Failed("CI_FillKeyRef", rv == CKR_GENERAL_ERROR ? CKR_KEY_TYPE_INCONSISTENT : rv);
    }
    op.context = ref;
    op.mode = kModeRsaPrivate;
    return CKR_OK;
}

CK_RV StartRc4(CI_TEMPLATE& key, CI_CIPHER_OPERATION& op)
{
    const CK_ATTRIBUTE* value = CI_LookupAttribute(key.attributes, key.count, CKA_VALUE);
    if (value == nullptr)
        return CI_Failed("Look up CKA_VALUE attribute", CKR_GENERAL_ERROR);
    auto* state = static_cast<CI_RC4_STATE*>(WNR_MALLOC(sizeof(CI_RC4_STATE)));
    if (state == nullptr)
        return CI_Failed("malloc", CKR_HOST_MEMORY);
    const CK_RV rv = CI_RC4_GenKey(state, static_cast<const std::uint8_t*>(value->pValue),
                                   value->pValue == nullptr ? 0 : CI_Length32(value->ulValueLen));
    if (rv != CKR_OK) {
        wnr_free(state);
        return CI_Failed("CI_RC4_GenKey error ...", rv);
    }
    op.context = state;
    return CKR_OK;
}

// The cipher of a secret key on the token, set up once here, so that a key its cipher
// refuses fails the Init, and again by every call that runs blocks.
CK_RV StartTokenKey(CI_SESSION* session, bool encrypt, CK_MECHANISM_TYPE type, std::uint8_t slot,
                    const std::uint8_t* iv, const CI_KEY_STORAGE& stored, CI_CIPHER_OPERATION& op)
{
    if ((stored.kind != CI_STORED_SECRET_KEY && stored.kind != CI_COPY_OF_SECRET_KEY) || stored.place != slot)
        return CI_Failed("a place on the key that holds no secret key of the object", CKR_KEY_HANDLE_INVALID);
    auto* run = static_cast<CTokenKeyOperation*>(WNR_MALLOC(sizeof(CTokenKeyOperation)));
    if (run == nullptr)
        return CI_Failed("malloc", CKR_HOST_MEMORY);
    std::memset(run, 0, sizeof *run);
    run->key = stored.secretKey;
    run->cipher.slot = slot;
    run->cipher.mechanism = type;
    run->cipher.operation = encrypt ? CKF_ENCRYPT : CKF_DECRYPT;
    if (iv != nullptr)
        std::memcpy(run->cipher.chain, iv, CI_SYM_BlockSize(type));
    const CK_RV rv = TokenRun(session, *run, nullptr, 0, nullptr);
    if (rv != CKR_OK) {
        platform::SecureWipe(run, sizeof *run);
        wnr_free(run);
        CI_LogText("------>CI_I_SymInit error ...");
        return rv;
    }
    op.context = run;
    op.mode = kModeToken;
    return CKR_OK;
}

CK_RV StartBlock(CI_SESSION* session, bool encrypt, const CK_MECHANISM* mechanism, CI_TEMPLATE& key,
                 const CI_KEY_STORAGE& stored, CI_CIPHER_OPERATION& op)
{
    const CK_MECHANISM_TYPE type = mechanism->mechanism;
    if (CI_KeyOfOtherCipher(key, type))
        return CI_Failed("CKR_KEY_TYPE_INCONSISTENT", CKR_KEY_TYPE_INCONSISTENT);
    const std::uint32_t blockSize = CI_SYM_BlockSize(type);
    const std::uint8_t* iv = nullptr;
    if (CI_SYM_IsCbc(type)) {
        if (mechanism->pParameter == nullptr || mechanism->ulParameterLen < blockSize)
            return CI_Failed("mechanism parameters", CKR_MECHANISM_PARAM_INVALID);
        iv = static_cast<const std::uint8_t*>(mechanism->pParameter);
    }
    if (CI_AttributeBool(CI_LookupAttribute(key.attributes, key.count, CKA_TOKEN), false)) {
        std::uint8_t slot = 0;
        if (!TokenKeySlot(key, slot))
            return CI_Failed(encrypt ? "Look up CKA_SEC_KEY_INDEX attribute" : "Look up CKA_ID attribute",
                             CKR_GENERAL_ERROR);
        return StartTokenKey(session, encrypt, type, slot, iv, stored, op);
    }
    const CK_ATTRIBUTE* value = CI_KeyValue(key, CKA_VALUE);
    if (value == nullptr)
        return CI_Failed("Look up CKA_VALUE attribute", CKR_GENERAL_ERROR);
    const CK_RV rv = CI_SYM_SetKey(&op.context, encrypt ? CKF_ENCRYPT : CKF_DECRYPT, type,
                                   static_cast<const std::uint8_t*>(value->pValue), CI_Length32(value->ulValueLen), iv);
    return CI_Failed("CI_SYM_SetKey error ...", rv);
}

// stored: where the key object stands on the key.
CK_RV Init(CI_SESSION* session, bool encrypt, const CK_MECHANISM* mechanism, CI_TEMPLATE& key,
           const CI_KEY_STORAGE& stored)
{
    if (mechanism == nullptr)
        return CKR_ARGUMENTS_BAD;
    CI_CIPHER_OPERATION& op = OperationOf(session, encrypt);
    CK_RV rv = RefuseActive(session, encrypt);
    if (rv != CKR_OK)
        return rv;
    rv = CI_CheckKeyAccess(session, key);
    if (rv != CKR_OK)
        return rv;
    const CK_MECHANISM_TYPE type = mechanism->mechanism;
    op.mode = kModeSoftware;
    op.context = nullptr;
    // CKM_RSA_X_509 would name raw RSA, which the key does not offer.
    if (type == CKM_RSA_PKCS)
        rv = StartRsa(session, encrypt, key, &stored, op);
    else if (type == CKM_RC4)
        rv = StartRc4(key, op);
    else if (CI_SYM_BlockSize(type) != 0)
        rv = StartBlock(session, encrypt, mechanism, key, stored, op);
    else {
        CI_LogMechanismName(type);
        CI_LogText("------>Mechanism is not supported");
        rv = CKR_MECHANISM_INVALID;
    }
    if (rv != CKR_OK) {
        op.mode = kModeSoftware;
        return rv;
    }
    platform::SecureWipe(op.pending, sizeof op.pending);
    op.pendingLen = 0;
    op.state = encrypt ? kEncryptInitialised : kDecryptActive;
    op.mechanism = type;
    return CKR_OK;
}

CK_RV Rc4(CI_SESSION* session, bool encrypt, const CK_BYTE* in, std::uint32_t length, CK_BYTE* out, CK_ULONG* outLen,
          bool release)
{
    CK_RV rv = CKR_OK;
    if (LengthAnswered(out, outLen, length, rv, encrypt ? "CKM_RC4 outbuf length" : "outbuf length"))
        return rv;
    std::uint32_t written = 0;
    CI_RC4_Crypt(static_cast<CI_RC4_STATE*>(OperationOf(session, encrypt).context), in, length, out, written);
    *outLen = written;
    if (release)
        Release(session, encrypt);
    return CKR_OK;
}

// RSA encryption of data (at most k - 11 bytes) into out.
CK_RV RsaEncrypt(CI_SESSION* session, const std::uint8_t* data, std::uint32_t length, CK_BYTE* out, CK_ULONG* outLen)
{
    CI_CIPHER_OPERATION& op = session->operations.encrypt;
    const std::uint32_t k = RsaLength(op);
    CK_RV rv = CKR_OK;
    if (out == nullptr) {
        *outLen = k;
        return CKR_OK;
    }
    if (length > k - 11) {
        CI_LogText("------>CKR_DATA_LEN_RANGE ");
        Release(session, true);
        return CKR_DATA_LEN_RANGE;
    }
    if (LengthAnswered(out, outLen, k, rv))
        return rv;
    std::uint32_t written = k;
    const std::uint32_t status =
        CI_RSA_PubKeyEnc(data, length, static_cast<const WNR_RSA_PUBLIC_KEY*>(op.context), out, written);
    Release(session, true);
    if (status != 0) {
        CI_LogText("------>RSA_PublicEncrypt ");
        return status;
    }
    *outLen = written;
    return CKR_OK;
}

// RSA decryption on the token of a block of the modulus length.
CK_RV RsaDecrypt(CI_SESSION* session, const std::uint8_t* data, std::uint32_t length, CK_BYTE* out, CK_ULONG* outLen)
{
    CI_CIPHER_OPERATION& op = session->operations.decrypt;
    const CI_RSA_KEY_REF& ref = *static_cast<const CI_RSA_KEY_REF*>(op.context);
    const std::uint32_t modulusLen = CI_ModulusBytes(ref);
    CK_RV rv = CKR_OK;
    if (out != nullptr && length != modulusLen) {
        CI_LogText("------>data length");
        Release(session, false);
        return CKR_DATA_LEN_RANGE;
    }
    if (LengthAnswered(out, outLen, modulusLen, rv))
        return rv;
    // The login may have ended since the Init.
    const CK_RV loggedIn = CI_CheckPrivateKeyUse(*session);
    if (loggedIn != CKR_OK) {
        Release(session, false);
        return loggedIn;
    }
    std::uint32_t written = CI_Length32(*outLen);
    const std::uint32_t status = CI_RSA_PriKeyDec(session->device, ref, data, length, out, written);
    Release(session, false);
    if (status != 0) {
        CI_LogText("------>CI_RSA_PriKeyDec ");
        return CI_PrivateKeyFailure(*session, status);
    }
    *outLen = written;
    return CKR_OK;
}

// Removes the CBC_PAD padding at the end of count decrypted bytes; false when it is
// malformed, with the output wiped.
bool Unpad(std::uint8_t* out, std::uint32_t count, std::uint32_t blockSize, std::uint32_t& plainLen)
{
    const std::uint32_t n = count < blockSize ? 0 : CI_PaddingLength(out + count - blockSize, blockSize);
    if (n == 0) {
        platform::SecureWipe(out, count);
        CI_LogText("------>padding");
        return false;
    }
    platform::SecureWipe(out + count - n, n);
    plainLen = count - n;
    return true;
}

// The update of the block ciphers: produced bytes out of the pending bytes and the part,
// the rest pending.
CK_RV ProcessBlocks(CI_SESSION* session, bool encrypt, const CK_BYTE* part, std::uint32_t partLen,
                    std::uint32_t produced, CK_BYTE* out, CK_ULONG* outLen)
{
    CI_CIPHER_OPERATION& op = OperationOf(session, encrypt);
    const std::uint32_t blockSize = CI_SYM_BlockSize(op.mechanism);
    if (produced == 0) {
        if (partLen != 0)  // part may be null when empty
            std::memcpy(op.pending + op.pendingLen, part, partLen);
        op.pendingLen += partLen;
        *outLen = 0;
        return CKR_OK;
    }
    const std::uint32_t total = op.pendingLen + partLen;
    const std::uint32_t fill = blockSize - op.pendingLen;
    std::memcpy(op.pending + op.pendingLen, part, fill);
    std::uint32_t status = CipherStep(session, encrypt, op.pending, blockSize, out);
    const std::uint32_t rest = produced - blockSize;
    if (status == 0)
        status = CipherStep(session, encrypt, part + fill, rest, out + blockSize);
    if (status != 0)
        return StepFailed(session, encrypt, status, out, produced, outLen);
    op.pendingLen = total - produced;
    std::memcpy(op.pending, part + fill + rest, op.pendingLen);
    *outLen = produced;
    return CKR_OK;
}

// The last step of RC4, which holds nothing back, and of RSA, which works on all it
// gathered at once; false for the block ciphers, whose last block is their own. The
// gathered input is copied out first, as the RSA step releases the operation holding it.
bool FinishedWithoutBlock(CI_SESSION* session, bool encrypt, CK_BYTE* out, CK_ULONG* outLen, CK_RV& rv)
{
    const CI_CIPHER_OPERATION& op = OperationOf(session, encrypt);
    switch (KindOf(op.mechanism)) {
    case Kind::rc4:
        *outLen = 0;
        Release(session, encrypt);
        rv = CKR_OK;
        return true;
    case Kind::rsa: {
        std::uint8_t pending[256];
        const std::uint32_t pendingLen = op.pendingLen;
        std::memcpy(pending, op.pending, pendingLen);
        rv = encrypt ? RsaEncrypt(session, pending, pendingLen, out, outLen)
                     : RsaDecrypt(session, pending, pendingLen, out, outLen);
        platform::SecureWipe(pending, sizeof pending);
        return true;
    }
    case Kind::block: break;
    }
    return false;
}

}  // namespace

void CI_ReleaseEncryptContext(CI_SESSION* session)
{
    Release(session, true);
}

void CI_ReleaseDecryptContext(CI_SESSION* session)
{
    Release(session, false);
}

CK_RV CI_RefuseActiveEncryption(CI_SESSION* session)
{
    return RefuseActive(session, true);
}

CK_RV CI_RefuseActiveDecryption(CI_SESSION* session)
{
    return RefuseActive(session, false);
}

CK_RV CI_EncryptInit(CI_SESSION* session, const CK_MECHANISM* mechanism, CI_TEMPLATE& key,
                     const CI_KEY_STORAGE& stored)
{
    return Init(session, true, mechanism, key, stored);
}

CK_RV CI_DecryptInit(CI_SESSION* session, const CK_MECHANISM* mechanism, CI_TEMPLATE& key,
                     const CI_KEY_STORAGE& stored)
{
    return Init(session, false, mechanism, key, stored);
}

CK_RV CI_Encrypt(CI_SESSION* session, const CK_BYTE* data, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLen)
{
    return CI_EndOnFailure(session, CI_ReleaseEncryptContext, [&]() -> CK_RV {
        if (outLen == nullptr || (data == nullptr && length != 0))
            return CKR_ARGUMENTS_BAD;
        CI_CIPHER_OPERATION& op = session->operations.encrypt;
        if (op.state != kEncryptInitialised)
            return NotInitialised();
        const std::uint32_t dataLen = CI_Length32(length);
        switch (KindOf(op.mechanism)) {
        case Kind::rc4: return Rc4(session, true, data, dataLen, out, outLen, true);
        case Kind::rsa: return RsaEncrypt(session, data, dataLen, out, outLen);
        case Kind::block: break;
        }
        const std::uint32_t blockSize = CI_SYM_BlockSize(op.mechanism);
        const bool padded = CI_SYM_IsPadded(op.mechanism);
        const std::uint32_t whole = dataLen - dataLen % blockSize;
        if (!padded && whole != dataLen) {
            CI_LogText("------>data length");
            Release(session, true);
            return CKR_DATA_LEN_RANGE;
        }
        const std::uint32_t pad = blockSize - dataLen % blockSize;
        const std::uint32_t total = padded ? dataLen + pad : dataLen;
        if (padded && total < dataLen)
            return CKR_DATA_LEN_RANGE;
        CK_RV rv = CKR_OK;
        if (LengthAnswered(out, outLen, total, rv))
            return rv;
        std::uint32_t status = CipherStep(session, true, data, whole, out);
        if (status == 0 && padded) {
            std::uint8_t last[16];
            if (dataLen != whole)  // data may be null when empty
                std::memcpy(last, data + whole, dataLen - whole);
            std::memset(last + (dataLen - whole), static_cast<int>(pad), pad);
            status = CipherStep(session, true, last, blockSize, out + whole);
            platform::SecureWipe(last, sizeof last);
        }
        Release(session, true);
        if (status != 0) {
            platform::SecureWipe(out, total);
            *outLen = 0;
            return status;
        }
        *outLen = total;
        return CKR_OK;
    });
}

CK_RV CI_EncryptUpdate(CI_SESSION* session, const CK_BYTE* part, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLen)
{
    return CI_EndOnFailure(session, CI_ReleaseEncryptContext, [&]() -> CK_RV {
        if (outLen == nullptr || (part == nullptr && length != 0))
            return CKR_ARGUMENTS_BAD;
        CI_CIPHER_OPERATION& op = session->operations.encrypt;
        if (op.state != kEncryptInitialised && op.state != kEncryptUpdated)
            return NotInitialised();
        const std::uint32_t partLen = CI_Length32(length);
        CK_RV rv = CKR_OK;
        switch (KindOf(op.mechanism)) {
        case Kind::rc4:
            rv = Rc4(session, true, part, partLen, out, outLen, false);
            if (rv == CKR_OK && out != nullptr)
                op.state = kEncryptUpdated;
            return rv;
        case Kind::rsa:
            if (partLen > RsaLength(op) - 11 - op.pendingLen) {
                CI_LogText("------>CKR_DATA_LEN_RANGE ");
                Release(session, true);
                return CKR_DATA_LEN_RANGE;
            }
            if (partLen != 0)  // part may be null when empty
                std::memcpy(op.pending + op.pendingLen, part, partLen);
            op.pendingLen += partLen;
            op.state = kEncryptUpdated;
            *outLen = 0;
            return CKR_OK;
        case Kind::block: break;
        }
        const std::uint32_t blockSize = CI_SYM_BlockSize(op.mechanism);
        const std::uint64_t total = static_cast<std::uint64_t>(op.pendingLen) + partLen;
        const std::uint32_t produced = static_cast<std::uint32_t>(total - total % blockSize);
        if (LengthAnswered(out, outLen, produced, rv))
            return rv;
        op.state = kEncryptUpdated;
        return ProcessBlocks(session, true, part, partLen, produced, out, outLen);
    });
}

CK_RV CI_EncryptFinal(CI_SESSION* session, CK_BYTE* out, CK_ULONG* outLen)
{
    return CI_EndOnFailure(session, CI_ReleaseEncryptContext, [&]() -> CK_RV {
        if (outLen == nullptr)
            return CKR_ARGUMENTS_BAD;
        CI_CIPHER_OPERATION& op = session->operations.encrypt;
        if (op.state != kEncryptInitialised && op.state != kEncryptUpdated)
            return NotInitialised();
        CK_RV rv = CKR_OK;
        if (FinishedWithoutBlock(session, true, out, outLen, rv))
            return rv;
        const std::uint32_t blockSize = CI_SYM_BlockSize(op.mechanism);
        if (!CI_SYM_IsPadded(op.mechanism)) {
            if (op.pendingLen != 0)
                return CI_Failed("data length", CKR_DATA_LEN_RANGE);
            *outLen = 0;
            Release(session, true);
            return CKR_OK;
        }
        if (LengthAnswered(out, outLen, blockSize, rv))
            return rv;
        const std::uint32_t pad = blockSize - op.pendingLen;
        std::memset(op.pending + op.pendingLen, static_cast<int>(pad), pad);
        const std::uint32_t status = CipherStep(session, true, op.pending, blockSize, out);
        if (status != 0)
            return StepFailed(session, true, status, out, blockSize, outLen);
        *outLen = blockSize;
        Release(session, true);
        return CKR_OK;
    });
}

CK_RV CI_Decrypt(CI_SESSION* session, const CK_BYTE* data, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLen)
{
    return CI_EndOnFailure(session, CI_ReleaseDecryptContext, [&]() -> CK_RV {
        if (outLen == nullptr || (data == nullptr && length != 0))
            return CKR_ARGUMENTS_BAD;
        CI_CIPHER_OPERATION& op = session->operations.decrypt;
        if (op.state != kDecryptActive)
            return NotInitialised();
        const std::uint32_t dataLen = CI_Length32(length);
        switch (KindOf(op.mechanism)) {
        case Kind::rc4: return Rc4(session, false, data, dataLen, out, outLen, true);
        case Kind::rsa:
            if (dataLen != RsaLength(op)) {
                CI_LogText("------>data length");
                Release(session, false);
                return CKR_DATA_LEN_RANGE;
            }
            return RsaDecrypt(session, data, dataLen, out, outLen);
        case Kind::block: break;
        }
        const std::uint32_t blockSize = CI_SYM_BlockSize(op.mechanism);
        const bool padded = CI_SYM_IsPadded(op.mechanism);
        if (dataLen % blockSize != 0 || (padded && dataLen == 0)) {
            CI_LogText("------>data length");
            Release(session, false);
            return padded ? CKR_ENCRYPTED_DATA_LEN_RANGE : CKR_DATA_LEN_RANGE;
        }
        CK_RV rv = CKR_OK;
        if (LengthAnswered(out, outLen, dataLen, rv))
            return rv;
        const std::uint32_t status = CipherStep(session, false, data, dataLen, out);
        Release(session, false);
        if (status != 0) {
            *outLen = 0;
            return status;
        }
        std::uint32_t plainLen = dataLen;
        if (padded && !Unpad(out, dataLen, blockSize, plainLen)) {
            *outLen = 0;
            return CKR_ENCRYPTED_DATA_INVALID;
        }
        *outLen = plainLen;
        return CKR_OK;
    });
}

CK_RV CI_DecryptUpdate(CI_SESSION* session, const CK_BYTE* part, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLen)
{
    return CI_EndOnFailure(session, CI_ReleaseDecryptContext, [&]() -> CK_RV {
        if (outLen == nullptr || (part == nullptr && length != 0))
            return CKR_ARGUMENTS_BAD;
        CI_CIPHER_OPERATION& op = session->operations.decrypt;
        if (op.state != kDecryptActive)
            return NotInitialised();
        const std::uint32_t partLen = CI_Length32(length);
        CK_RV rv = CKR_OK;
        switch (KindOf(op.mechanism)) {
        case Kind::rc4: return Rc4(session, false, part, partLen, out, outLen, false);
        case Kind::rsa:
            if (partLen > RsaLength(op) - op.pendingLen) {
                CI_LogText("------>CKR_ENCRYPTED_DATA_LEN_RANGE");
                Release(session, false);
                return CKR_ENCRYPTED_DATA_LEN_RANGE;
            }
            if (partLen != 0)  // part may be null when empty
                std::memcpy(op.pending + op.pendingLen, part, partLen);
            op.pendingLen += partLen;
            *outLen = 0;
            return CKR_OK;
        case Kind::block: break;
        }
        const std::uint32_t blockSize = CI_SYM_BlockSize(op.mechanism);
        const std::uint64_t total = static_cast<std::uint64_t>(op.pendingLen) + partLen;
        // The last block stays back for the final, where the padding is checked.
        const std::uint32_t produced = total <= blockSize ? 0 : static_cast<std::uint32_t>((total - 1) / blockSize * blockSize);
        if (LengthAnswered(out, outLen, produced, rv))
            return rv;
        return ProcessBlocks(session, false, part, partLen, produced, out, outLen);
    });
}

CK_RV CI_DecryptFinal(CI_SESSION* session, CK_BYTE* out, CK_ULONG* outLen)
{
    return CI_EndOnFailure(session, CI_ReleaseDecryptContext, [&]() -> CK_RV {
        if (outLen == nullptr)
            return CKR_ARGUMENTS_BAD;
        CI_CIPHER_OPERATION& op = session->operations.decrypt;
        if (op.state != kDecryptActive)
            return NotInitialised();
        CK_RV rv = CKR_OK;
        if (FinishedWithoutBlock(session, false, out, outLen, rv))
            return rv;
        const std::uint32_t blockSize = CI_SYM_BlockSize(op.mechanism);
        if (op.pendingLen != blockSize) {
            CI_LogText("------>CKR_ENCRYPTED_DATA_LEN_RANGE");
            Release(session, false);
            return CKR_ENCRYPTED_DATA_LEN_RANGE;
        }
        if (LengthAnswered(out, outLen, blockSize, rv))
            return rv;
        const std::uint32_t status = CipherStep(session, false, op.pending, blockSize, out);
        if (status != 0)
            return StepFailed(session, false, status, out, blockSize, outLen);
        std::uint32_t plainLen = blockSize;
        const bool padded = CI_SYM_IsPadded(op.mechanism);
        Release(session, false);
        if (padded && !Unpad(out, blockSize, blockSize, plainLen)) {
            *outLen = 0;
            return CKR_ENCRYPTED_DATA_INVALID;
        }
        *outLen = plainLen;
        return CKR_OK;
    });
}

// ---- Dual-function updates --------------------------------------------------------------

CK_RV CI_DigestEncryptUpdate(CI_SESSION* session, const CK_BYTE* part, CK_ULONG length, CK_BYTE* out,
                             CK_ULONG* outLen)
{
    CK_RV rv = CI_EncryptUpdate(session, part, length, out, outLen);
    if (rv != CKR_OK)
        return CI_Failed("CI_EncryptUpdate error ", rv);
    if (out == nullptr)
        return CKR_OK;
    return CI_Failed("CI_DigestUpdate error ", CI_DigestUpdate(session, part, length));
}

CK_RV CI_SignEncryptUpdate(CI_SESSION* session, const CK_BYTE* part, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLen)
{
    CK_RV rv = CI_EncryptUpdate(session, part, length, out, outLen);
    if (rv != CKR_OK)
        return CI_Failed("CI_EncryptUpdate error ", rv);
    if (out == nullptr)
        return CKR_OK;
    return CI_Failed("CI_DigestUpdate error ", CI_SignUpdate(session, part, length));
}

CK_RV CI_DecryptDigestUpdate(CI_SESSION* session, const CK_BYTE* part, CK_ULONG length, CK_BYTE* out,
                             CK_ULONG* outLen)
{
    CK_RV rv = CI_DecryptUpdate(session, part, length, out, outLen);
    if (rv != CKR_OK)
        return CI_Failed("CI_DecryptUpdate error ", rv);
    if (out == nullptr)
        return CKR_OK;
    return CI_Failed("CI_DigestUpdate error ", CI_DigestUpdate(session, out, *outLen));
}

CK_RV CI_DecryptVerifyUpdate(CI_SESSION* session, const CK_BYTE* part, CK_ULONG length, CK_BYTE* out,
                             CK_ULONG* outLen)
{
    CK_RV rv = CI_DecryptUpdate(session, part, length, out, outLen);
    if (rv != CKR_OK)
        return CI_Failed("CI_DecryptUpdate error ", rv);
    if (out == nullptr)
        return CKR_OK;
    return CI_Failed("CI_DigestUpdate error ", CI_VerifyUpdate(session, out, *outLen));
}
