// Encryption and decryption of a session. Secret keys stored on the token are used by the
// token (by their slot); other secret keys in software from their value. RSA encryption
// runs in software with the public key the token holds; RSA decryption runs on the token.
#pragma once

#include "ci_pkcs11.h"
#include "wnr_attribute.h"

struct CI_KEY_STORAGE;
struct CI_SESSION;

// stored: where the key object stands on the key; a secret key on the token is run from
// the slot it records, RSA decryption takes its key pair from it (CI_FillKeyRef).
CK_RV CI_EncryptInit(CI_SESSION* session, const CK_MECHANISM* mechanism, CI_TEMPLATE& key,
                     const CI_KEY_STORAGE& stored);
CK_RV CI_Encrypt(CI_SESSION* session, const CK_BYTE* data, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLen);
CK_RV CI_EncryptUpdate(CI_SESSION* session, const CK_BYTE* part, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLen);
CK_RV CI_EncryptFinal(CI_SESSION* session, CK_BYTE* out, CK_ULONG* outLen);
CK_RV CI_DecryptInit(CI_SESSION* session, const CK_MECHANISM* mechanism, CI_TEMPLATE& key,
                     const CI_KEY_STORAGE& stored);
CK_RV CI_Decrypt(CI_SESSION* session, const CK_BYTE* data, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLen);
CK_RV CI_DecryptUpdate(CI_SESSION* session, const CK_BYTE* part, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLen);
CK_RV CI_DecryptFinal(CI_SESSION* session, CK_BYTE* out, CK_ULONG* outLen);

CK_RV CI_DigestEncryptUpdate(CI_SESSION* session, const CK_BYTE* part, CK_ULONG length, CK_BYTE* out,
                             CK_ULONG* outLen);
CK_RV CI_SignEncryptUpdate(CI_SESSION* session, const CK_BYTE* part, CK_ULONG length, CK_BYTE* out,
                           CK_ULONG* outLen);
CK_RV CI_DecryptDigestUpdate(CI_SESSION* session, const CK_BYTE* part, CK_ULONG length, CK_BYTE* out,
                             CK_ULONG* outLen);
CK_RV CI_DecryptVerifyUpdate(CI_SESSION* session, const CK_BYTE* part, CK_ULONG length, CK_BYTE* out,
                             CK_ULONG* outLen);

// The first step of C_EncryptInit and C_DecryptInit, before the key is looked at: an
// active operation of the direction answers CKR_OPERATION_ACTIVE.
CK_RV CI_RefuseActiveEncryption(CI_SESSION* session);
CK_RV CI_RefuseActiveDecryption(CI_SESSION* session);

void CI_ReleaseEncryptContext(CI_SESSION* session);
void CI_ReleaseDecryptContext(CI_SESSION* session);
