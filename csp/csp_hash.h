// Hash objects as the provider's other entry points use them: the handle check and the
// two operations that encryption, key derivation and signature verification share with
// CPHashData and HP_HASHVAL. The transaction-data handling of CPHashData (kept
// pre-formatted data, a display key's text) is not part of these: it needs the context.
#pragma once

#include "csp_objects.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstdint>

// What a hash handle may be beyond an open MD5, SHA-1 or SHA-256 hash (tag 0x99999999).
enum CspHashAccept : unsigned {
    kHashAcceptKept = 1u,  // a hash keeping pre-formatted data (tag 0x88888888)
    kHashAcceptSsl3 = 2u,  // CALG_SSL3_SHAMD5, whose value can only be set
};

// The hash behind a handle when it names a live hash of ours whose tag and algorithm
// are accepted, else null (the caller answers NTE_BAD_HASH).
CSP_HASH* CspHashFromHandle(HCRYPTHASH handle, unsigned accept = 0);

// Feeds data into an open hash: 0, NTE_BAD_DATA (null data with a length),
// NTE_BAD_HASH_STATE (finished) or NTE_BAD_HASH (kept data, SSL3). A length of 0 adds
// nothing and succeeds.
DWORD CspHashAddData(CSP_HASH* hash, const BYTE* data, DWORD length);

// The hash's value, finishing it first when it is still open; kept data gives the bytes
// kept. *length in: room, out: the value's length. A null value asks for the length;
// too little room answers ERROR_MORE_DATA with the needed length written.
DWORD CspHashGetValue(CSP_HASH* hash, BYTE* value, DWORD* length);

// A PKCS#1 signature carries a hash's value after the DER DigestInfo head of its
// algorithm (RFC 8017, section 9.2, note 1): MD5's, SHA-1's, and SHA-256's for any other.
struct CspDigestInfoHead {
    const BYTE* bytes;
    DWORD length;
};
CspDigestInfoHead CspDigestInfoOf(ALG_ID algId);

// Key types whose signatures are confirmed with the PIN dialog or the button (20, 21,
// 35 to 38): they neither keep pre-formatted data nor show it.
bool IsMakerSigningType(std::uint8_t type);

// Pre-formatted transaction data: 0x6F, the length of the rest, then tagged items.
bool IsPreformattedData(const BYTE* data, DWORD length);
