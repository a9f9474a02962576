// Message digests of a session, computed in software: MD5, SHA-1 and SHA-256.
#pragma once

#include "ci_pkcs11.h"
#include "wnr_attribute.h"

struct CI_SESSION;

CK_RV CI_DigestInit(CI_SESSION* session, const CK_MECHANISM* mechanism);
CK_RV CI_Digest(CI_SESSION* session, const CK_BYTE* data, CK_ULONG length, CK_BYTE* digest, CK_ULONG* digestLen);
CK_RV CI_DigestUpdate(CI_SESSION* session, const CK_BYTE* part, CK_ULONG length);
CK_RV CI_DigestKey(CI_SESSION* session, CI_TEMPLATE& key);
CK_RV CI_DigestFinal(CI_SESSION* session, CK_BYTE* digest, CK_ULONG* digestLen);
// Frees the context, if any, and ends the digest.
void CI_ClearDigest(CI_SESSION* session);
