// A session's digest: 0 none, 5 initialised, 6 after an update. C_Digest is single-part
// and needs state 5; a length query or a short buffer keeps the digest active.
#include "wnr_digest.h"

#include "CI_dispatch.h"
#include "wnr_mutex.h"
#include "wnr_session.h"

namespace {

constexpr CK_ULONG kInitialised = 5;
constexpr CK_ULONG kUpdated = 6;

// Logs and hands back the caller's code, since the callers differ: CI_Digest answers
// CKR_FUNCTION_FAILED, the others CKR_OPERATION_NOT_INITIALIZED.
CK_RV NoDigest(CK_RV rv)
{
    CI_LogText("------>There is not a active digest");
    return rv;
}

// Length query, size check and the final, shared by C_Digest and C_DigestFinal.
CK_RV Finish(CI_SESSION* session, CK_BYTE* digest, CK_ULONG* digestLen)
{
    CI_DIGEST_OPERATION& op = session->operations.digest;
    const std::uint32_t length = CI_DigestLength(op.mechanism);
    if (length == 0) {
        CI_LogText("------>Mechanism is not supported");
        return CKR_MECHANISM_INVALID;
    }
    // A length query returns before the context is touched, so the same digest can still be
    // finished by a later call.
    if (digest == nullptr) {
        *digestLen = length;
        CI_LogText("======>only get digest outbuf length");
        return CKR_OK;
    }
    if (*digestLen < length) {
        *digestLen = length;
        CI_LogText("------>outbuf length");
        return CKR_BUFFER_TOO_SMALL;
    }
    std::uint32_t written = 0;
    // A failed final returns without clearing; ending the digest is then left to the
    // CI_EndOnFailure wrapper around both callers.
    const CK_RV rv = CI_DIG_Final(&op.context, op.mechanism, digest, written);
    if (rv != CKR_OK)
        return rv;
    *digestLen = written;
    CI_ClearDigest(session);
    return CKR_OK;
}

}  // namespace

// State 0 is what lets the next CI_DigestInit through, and the null context keeps a freed pointer
// from being used again. The mechanism stays as it was, since CI_DigestInit sets it anew.
void CI_ClearDigest(CI_SESSION* session)
{
    CI_DIGEST_OPERATION& op = session->operations.digest;
    CI_FreeContext(op.context);
    op.context = nullptr;
    op.state = 0;
}

CK_RV CI_DigestInit(CI_SESSION* session, const CK_MECHANISM* mechanism)
{
    if (mechanism == nullptr)
        return CKR_ARGUMENTS_BAD;
    CI_DIGEST_OPERATION& op = session->operations.digest;
    // Checked before CI_DIG_Init stores into op.context, which would otherwise overwrite the
    // pointer to a running digest's context.
    if (op.state != 0) {
        CI_LogText("------>There is already a active digest");
        return CKR_OPERATION_ACTIVE;
    }
    if (CI_DigestLength(mechanism->mechanism) == 0) {
        CI_LogText("------>Mechanism is not supported");
        return CKR_MECHANISM_INVALID;
    }
    const CK_RV rv = CI_DIG_Init(&op.context, mechanism->mechanism);
    if (rv != CKR_OK)
        return CI_Failed("CI_DIG_Init ERROR ", rv);
    // Set only after the context exists, so a failed init leaves state 0 and the session can try
    // again.
    op.state = kInitialised;
    op.mechanism = mechanism->mechanism;
    return CKR_OK;
}

CK_RV CI_Digest(CI_SESSION* session, const CK_BYTE* data, CK_ULONG length, CK_BYTE* digest, CK_ULONG* digestLen)
{
    return CI_EndOnFailure(session, CI_ClearDigest, [&]() -> CK_RV {
        if (digestLen == nullptr || (data == nullptr && length != 0))
            return CKR_ARGUMENTS_BAD;
        CI_DIGEST_OPERATION& op = session->operations.digest;
        // State 6 is refused as well: once a part has been added, only CI_DigestFinal may finish
        // the digest.
        if (op.state != kInitialised)
            return NoDigest(CKR_FUNCTION_FAILED);
        // The data is hashed only when Finish will go on to produce the digest; otherwise the
        // repeated call would hash it twice. With SHA-256 and *digestLen 20, the update is skipped
        // and Finish answers 32 with CKR_BUFFER_TOO_SMALL; the retry with 32 bytes then hashes the
        // data once.
        if (digest != nullptr && *digestLen >= CI_DigestLength(op.mechanism)) {
            // The data itself may be secret: its length alone goes to the log.
            CI_LogText("======>Digest data:");
            CI_LogValue(CI_Length32(length));
            const CK_RV rv = CI_DIG_Update(op.context, op.mechanism, data, CI_Length32(length));
            if (rv != CKR_OK)
                return rv;
        }
        return Finish(session, digest, digestLen);
    });
}

CK_RV CI_DigestUpdate(CI_SESSION* session, const CK_BYTE* part, CK_ULONG length)
{
    return CI_EndOnFailure(session, CI_ClearDigest, [&]() -> CK_RV {
        if (part == nullptr && length != 0)
            return CKR_ARGUMENTS_BAD;
        CI_DIGEST_OPERATION& op = session->operations.digest;
        if (op.state == 0)
            return NoDigest(CKR_OPERATION_NOT_INITIALIZED);
        const CK_RV rv = CI_DIG_Update(op.context, op.mechanism, part, CI_Length32(length));
        if (rv != CKR_OK)
            return CI_Failed("======>CI_DIG_Update error ", rv);
        // Set even after an empty part, so from here on CI_Digest refuses the session.
        op.state = kUpdated;
        return CKR_OK;
    });
}

CK_RV CI_DigestKey(CI_SESSION* session, CI_TEMPLATE& key)
{
    CI_DIGEST_OPERATION& op = session->operations.digest;
    if (op.state == 0)
        return NoDigest(CKR_OPERATION_NOT_INITIALIZED);
    // Two cases are told apart: a key object without the CKA_VALUE attribute gives
    // CKR_GENERAL_ERROR here, while one whose value reads empty gives CKR_KEY_INDIGESTIBLE below.
    if (CI_LookupAttribute(key.attributes, key.count, CKA_VALUE) == nullptr) {
        CI_LogText("------>Look up CKA_VALUE attribute");
        return CKR_GENERAL_ERROR;
    }
    // A key whose value stays on the token reads empty: digesting nothing would answer
    // as if the key had been digested.
    const CK_ATTRIBUTE* value = CI_KeyValue(key, CKA_VALUE);
    if (value == nullptr)
        return CKR_KEY_INDIGESTIBLE;
    const CK_RV rv = CI_DIG_Update(op.context, op.mechanism, static_cast<const std::uint8_t*>(value->pValue),
                                   CI_Length32(value->ulValueLen));
    return CI_Failed("======>CI_DIG_Update error ", rv);
}

CK_RV CI_DigestFinal(CI_SESSION* session, CK_BYTE* digest, CK_ULONG* digestLen)
{
    return CI_EndOnFailure(session, CI_ClearDigest, [&]() -> CK_RV {
        if (digestLen == nullptr)
            return CKR_ARGUMENTS_BAD;
        // State 5 is accepted too, so an init followed directly by the final gives the digest of
        // an empty message.
        if (session->operations.digest.state == 0)
            return NoDigest(CKR_OPERATION_NOT_INITIALIZED);
        return Finish(session, digest, digestLen);
    });
}
