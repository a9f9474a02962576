// The cryptographic operations a session carries: a digest, a signature, a verification,
// an encryption and a decryption, each with its mechanism and context, and the checks
// every operation makes of its key. The key of an operation is an object's attributes.
#pragma once

#include "CI_interface.h"
#include "ci_pkcs11.h"
#include "wnr_attribute.h"

#include <cstdint>

struct CI_KEY_STORAGE;
struct CI_SESSION;

struct CI_DIGEST_OPERATION {
    CK_ULONG state;  // 0 none, 5 initialised, 6 after an update
    CK_MECHANISM_TYPE mechanism;
    void* context;
};

struct CI_SIGN_CONTEXT {
    void* digest;
    CI_RSA_KEY_REF key;
    std::uint8_t buffer[256];  // data gathered for the raw mechanisms, or the HMAC outer pad
    std::uint32_t bufferLen;
    std::uint32_t signatureLen;
};

struct CI_VERIFY_CONTEXT {
    WNR_RSA_PUBLIC_KEY* publicKey;
    void* digest;
    std::uint8_t buffer[256];
    std::uint32_t bufferLen;
    std::uint32_t signatureLen;
};

struct CI_SIGN_OPERATION {
    CK_ULONG active;  // 7 while a signature is active
    CK_MECHANISM_TYPE mechanism;
    CI_SIGN_CONTEXT* context;
};

struct CI_VERIFY_OPERATION {
    CK_ULONG active;  // 9 while a verification is active
    CK_MECHANISM_TYPE mechanism;
    CI_VERIFY_CONTEXT* context;
};

// Encryption states 1 and 2, decryption state 3; mode 0 software cipher, 1 cipher on the
// token, 2 RSA public key, 3 RSA private key on the token. The pending bytes hold a partial
// block, or the whole input of a multi-part RSA operation.
struct CI_CIPHER_OPERATION {
    CK_ULONG state;
    CK_MECHANISM_TYPE mechanism;
    void* context;
    CK_ULONG mode;
    std::uint8_t pending[256];
    std::uint32_t pendingLen;
};

struct CI_OPERATIONS {
    CI_DIGEST_OPERATION digest;
    CI_CIPHER_OPERATION encrypt;
    CI_CIPHER_OPERATION decrypt;
    CI_SIGN_OPERATION sign;
    CI_VERIFY_OPERATION verify;
};

// Ends every operation of a session (closing it, or logging out).
void CI_ReleaseOperations(CI_SESSION* session);

// Runs a call that continues an operation; when it fails the operation ends, as Cryptoki
// has it, so that a refused call never leaves a half-used operation behind for the next
// one. Only a short buffer keeps it active, for the caller to ask again; a length query
// succeeds and keeps it too.
template <typename Step>
CK_RV CI_EndOnFailure(CI_SESSION* session, void (*release)(CI_SESSION*), Step&& step)
{
    const CK_RV rv = step();
    if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL)
        release(session);
    return rv;
}

// A key attribute with a value: an empty value counts as missing.
CK_ATTRIBUTE* CI_KeyValue(CI_TEMPLATE& key, CK_ATTRIBUTE_TYPE type);
CK_OBJECT_CLASS CI_KeyClass(CI_TEMPLATE& key);
// A secret key whose CKA_KEY_TYPE names another cipher than the block mechanism's. A key
// without a type says nothing against it.
bool CI_KeyOfOtherCipher(CI_TEMPLATE& key, CK_MECHANISM_TYPE mechanism);
// A private key needs a user session.
CK_RV CI_CheckKeyAccess(const CI_SESSION* session, CI_TEMPLATE& key);
// A key whose attribute for the use (CKA_ENCRYPT, CKA_SIGN, CKA_WRAP and the like) is there
// and not TRUE gets CKR_KEY_FUNCTION_NOT_PERMITTED; a key without it may be used.
CK_RV CI_CheckKeyUse(CI_TEMPLATE& key, CK_ATTRIBUTE_TYPE use);
// A private-key operation on the key, at its Init and again at the call that sends it:
// the session's slot is logged in as the user (CKR_USER_NOT_LOGGED_IN otherwise). The key
// checks the cached PIN itself in the same device sequence (CI_VerifyCachedPin).
CK_RV CI_CheckPrivateKeyUse(const CI_SESSION& session);
// The answer of a private-key call (signature, decryption, RSA unwrapping) that failed on
// the key: CKR_DEVICE_ERROR with the token status kept as the session's device error. A
// PIN status means the PIN was changed or blocked elsewhere, so the slot is logged out and
// no later call spends a try with the stale cache. A pair another program destroyed since
// the Init answers CKR_KEY_HANDLE_INVALID.
CK_RV CI_PrivateKeyFailure(CI_SESSION& session, std::uint32_t status);
// The key pair a private-key object stands for on the key, copied from the object, so
// that destroying the object mid-operation leaves nothing dangling. Only an object listed
// from the key, or made there by generation or import, stands for one (its storage
// records the container, the pair and the pair's public key); the attributes of any other
// object (one the application created, unwrapped or copied) name nothing on the key:
// CKR_KEY_FUNCTION_NOT_PERMITTED. CKR_GENERAL_ERROR for a record without a container name
// or a public key of a size the key makes.
CK_RV CI_FillKeyRef(const CI_KEY_STORAGE& stored, CI_RSA_KEY_REF& ref);
// The signature length of the referenced pair: its modulus in bytes.
std::uint32_t CI_ModulusBytes(const CI_RSA_KEY_REF& ref);
// A buffer length as the 32 bits the token and crypto calls take, saturated.
std::uint32_t CI_Length32(CK_ULONG length);
