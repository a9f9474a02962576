// What the operation families share: reading a key object's attributes and the access
// check every operation makes before it uses a key.
#include "wnr_operation.h"

#include "CI_dispatch.h"
#include "CI_interface.h"
#include "wnr_digest.h"
#include "wnr_enc.h"
#include "wnr_mutex.h"
#include "wnr_object.h"
#include "wnr_session.h"
#include "wnr_sign.h"

#include <algorithm>
#include <cstring>
#include <limits>

// CI_FreeSessionContexts calls this for a session being closed whether or not anything was
// started, so each release has to cope with an operation that was never initialised.
void CI_ReleaseOperations(CI_SESSION* session)
{
    CI_ClearDigest(session);
    CI_ReleaseEncryptContext(session);
    CI_ReleaseDecryptContext(session);
    CI_ReleaseSignContext(session);
    CI_ReleaseVerifyContext(session);
}

// Copies nothing itself: the caller gets the attribute the lookup found and can read pValue and
// ulValueLen without testing them again.
CK_ATTRIBUTE* CI_KeyValue(CI_TEMPLATE& key, CK_ATTRIBUTE_TYPE type)
{
    CK_ATTRIBUTE* attribute = CI_LookupAttribute(key.attributes, key.count, type);
    if (attribute == nullptr || attribute->pValue == nullptr || attribute->ulValueLen == 0)
        return nullptr;
    return attribute;
}

// A key without a readable class answers CKO_VENDOR_DEFINED, so it cannot pass for a secret or
// private key in a caller's comparison.
CK_OBJECT_CLASS CI_KeyClass(CI_TEMPLATE& key)
{
    CK_ULONG value = CKO_VENDOR_DEFINED;
    if (!CI_AttributeUlong(CI_LookupAttribute(key.attributes, key.count, CKA_CLASS), value))
        return CKO_VENDOR_DEFINED;
    return value;
}

bool CI_KeyOfOtherCipher(CI_TEMPLATE& key, CK_MECHANISM_TYPE mechanism)
{
    CK_ULONG keyType = 0;
    return CI_AttributeUlong(CI_LookupAttribute(key.attributes, key.count, CKA_KEY_TYPE), keyType) &&
           !CI_SYM_TakesKeyType(mechanism, keyType);
}

// A key without CKA_PRIVATE counts as public and passes. A security officer's session is refused
// like a public one, because CI_IsUserSession accepts only the two user states.
CK_RV CI_CheckKeyAccess(const CI_SESSION* session, CI_TEMPLATE& key)
{
    if (CI_AttributeBool(CI_LookupAttribute(key.attributes, key.count, CKA_PRIVATE), false) &&
        !CI_IsUserSession(*session)) {
        CI_LogText("------>User not login...");
        return CKR_USER_NOT_LOGGED_IN;
    }
    return CKR_OK;
}

CK_RV CI_CheckKeyUse(CI_TEMPLATE& key, CK_ATTRIBUTE_TYPE use)
{
    const CK_ATTRIBUTE* allowed = CI_LookupAttribute(key.attributes, key.count, use);
    // A missing attribute permits the use; one that is present must read as TRUE, and the false
    // default refuses it otherwise.
    if (allowed == nullptr || CI_AttributeBool(allowed, false))
        return CKR_OK;
    CI_LogAttributeName(use);
    return CI_Failed("------>CKR_KEY_FUNCTION_NOT_PERMITTED", CKR_KEY_FUNCTION_NOT_PERMITTED);
}

CK_RV CI_CheckPrivateKeyUse(const CI_SESSION& session)
{
    CI_SLOT* slot = nullptr;
    // The session's own state and the slot's login are both tested, so a session state left behind
    // by an ended login is not enough.
    if (!CI_IsUserSession(session) || CI_SlotOfSession(session, slot) != CKR_OK || slot->loginState != CI_LOGIN_USER) {
        CI_LogText("------>User not login...");
        return CKR_USER_NOT_LOGGED_IN;
    }
    return CKR_OK;
}

CK_RV CI_PrivateKeyFailure(CI_SESSION& session, std::uint32_t status)
{
    // The token layer's own answer when another program destroyed the pair since the Init:
    // the key is gone, the device did not fail.
    if (status == CKR_KEY_HANDLE_INVALID)
        return CKR_KEY_HANDLE_INVALID;
    // The raw status is kept before it is mapped, since CI_GetSessionInfo reports this field as
    // ulDeviceError.
    session.deviceError = status;
    CI_SLOT* slot = nullptr;
    if (CI_IsPinStatus(status) && CI_SlotOfSession(session, slot) == CKR_OK)
        CI_LogSlotOut(*slot);
    return CI_DeviceErrorOf(status);
}

CK_RV CI_FillKeyRef(const CI_KEY_STORAGE& stored, CI_RSA_KEY_REF& ref)
{
    // Cleared before the first check, so a refused call leaves a reference with no container name
    // and no key size.
    std::memset(&ref, 0, sizeof ref);
    if (stored.kind != CI_STORED_KEY_PAIR) {
        CI_LogText("------>the key object stands for no key pair on the key");
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    }
    // The token's keys have 1024 or 2048 bits; a record of another size names no pair.
    const std::uint32_t bits = stored.publicKey.bits;
    // The length bound protects the copy into ref.container below. Whole bytes are required
    // because CI_ModulusBytes divides by 8: 2048 bits give a 256-byte signature.
    if (stored.containerLen == 0 || stored.containerLen > sizeof ref.container || bits < 512 || bits > 2048 ||
        bits % 8 != 0)
        return CKR_GENERAL_ERROR;
    ref.containerLen = stored.containerLen;
    std::memcpy(ref.container, stored.container, ref.containerLen);
    ref.pair = stored.pair == 2 ? 2 : 1;
    ref.publicKey = stored.publicKey;
    return CKR_OK;
}

std::uint32_t CI_ModulusBytes(const CI_RSA_KEY_REF& ref)
{
    return ref.publicKey.bits / 8;
}

// Where CK_ULONG has 64 bits, a plain cast would turn 0x100000005 into 5; here it becomes
// 0xFFFFFFFF, so a huge buffer never looks small.
std::uint32_t CI_Length32(CK_ULONG length)
{
    return static_cast<std::uint32_t>(std::min<CK_ULONG>(length, std::numeric_limits<std::uint32_t>::max()));
}
