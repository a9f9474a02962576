// Signing and verification. RSA signatures are made by the key (the host hashes and
// builds the DigestInfo where the mechanism includes a hash); verification runs in
// software with the public key read from the token; HMAC-SHA1 runs in software with the
// key object's value. The batch mechanisms (CKM_VENDOR_DEFINED ORed onto the four RSA
// mechanisms) sign N items with one confirmation on the key.
#pragma once

#include "ci_pkcs11.h"
#include "wnr_attribute.h"

#include <cstdint>

struct CI_KEY_STORAGE;
struct CI_SESSION;

constexpr CK_MECHANISM_TYPE CI_BATCH_BIT = 0x80000000UL;

// stored: where the key object stands on the key (CI_FillKeyRef); the RSA mechanisms take
// the key pair from it, HMAC the object's value.
CK_RV CI_SignInit(CI_SESSION* session, const CK_MECHANISM* mechanism, CI_TEMPLATE& key, const CI_KEY_STORAGE& stored);
CK_RV CI_Sign(CI_SESSION* session, const CK_BYTE* data, CK_ULONG length, CK_BYTE* signature, CK_ULONG* signatureLen);
CK_RV CI_SignUpdate(CI_SESSION* session, const CK_BYTE* part, CK_ULONG length);
CK_RV CI_SignFinal(CI_SESSION* session, CK_BYTE* signature, CK_ULONG* signatureLen);
CK_RV CI_SignRecoverInit(CI_SESSION* session, const CK_MECHANISM* mechanism, CI_TEMPLATE& key,
                         const CI_KEY_STORAGE& stored);
CK_RV CI_SignRecover(CI_SESSION* session, const CK_BYTE* data, CK_ULONG length, CK_BYTE* signature,
                     CK_ULONG* signatureLen);

// stored: where the key object stands on the key (its public key: CI_GetRsaPublicKeyFromObject).
CK_RV CI_VerifyInit(CI_SESSION* session, const CK_MECHANISM* mechanism, CI_TEMPLATE& key, const CI_KEY_STORAGE& stored);
CK_RV CI_Verify(CI_SESSION* session, const CK_BYTE* data, CK_ULONG length, const CK_BYTE* signature,
                CK_ULONG signatureLen);
CK_RV CI_VerifyUpdate(CI_SESSION* session, const CK_BYTE* part, CK_ULONG length);
CK_RV CI_VerifyFinal(CI_SESSION* session, const CK_BYTE* signature, CK_ULONG signatureLen);
CK_RV CI_VerifyRecoverInit(CI_SESSION* session, const CK_MECHANISM* mechanism, CI_TEMPLATE& key,
                           const CI_KEY_STORAGE& stored);
CK_RV CI_VerifyRecover(CI_SESSION* session, const CK_BYTE* signature, CK_ULONG signatureLen, CK_BYTE* data,
                       CK_ULONG* dataLen);

// The first step of each Init, before the key is looked at: C_SignInit releases an active
// signature (the new one replaces it); C_SignRecoverInit refuses one, and the two
// verification Inits an active verification, with CKR_OPERATION_ACTIVE.
CK_RV CI_ReleaseActiveSignature(CI_SESSION* session);
CK_RV CI_RefuseActiveSignature(CI_SESSION* session);
CK_RV CI_RefuseActiveVerify(CI_SESSION* session);

void CI_ReleaseSignContext(CI_SESSION* session);
void CI_ReleaseVerifyContext(CI_SESSION* session);

// The PKCS#1 v1.5 DigestInfo of a digest (16, 20 or 32 bytes) into block (51 bytes at
// most); the length written.
std::uint32_t CI_BuildDigestInfo(CK_MECHANISM_TYPE hash, const std::uint8_t* digest, std::uint8_t* block);
