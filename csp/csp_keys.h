// Key handles as the entry points meet them: the checks that turn an HCRYPTPROV or an
// HCRYPTKEY into the provider's record, the algorithm groups, and the session-key bytes
// each kind of symmetric key holds. Each check sets the last error when it refuses.
#pragma once

#include "csp_checks.h"
#include "csp_objects.h"

#include <windows.h>

#include <cstdint>

// The key behind a handle: a value that names no live key of ours, or an algorithm
// outside the provider's ten, gives NTE_BAD_KEY (a null handle ERROR_INVALID_PARAMETER).
bool CspCheckKey(HCRYPTKEY hKey, CSP_KEY*& key);

bool CspIsRsaAlgorithm(std::uint32_t algId);
bool CspIsSessionAlgorithm(std::uint32_t algId);
bool CspIsAesAlgorithm(std::uint32_t algId);
// Key pair 1 for CALG_RSA_KEYX, 2 for CALG_RSA_SIGN.
std::uint32_t CspKeyPairOf(std::uint32_t algId);

// The bytes of a DES, triple-DES or AES key as its algorithm uses them (8; 24; 16, 24 or
// 32), 0 for another algorithm.
std::uint32_t CspBlockKeyLength(std::uint32_t algId);
// The key bytes that leave the provider (a SIMPLEBLOB, a hashed session key): the block
// ciphers' keys by CspBlockKeyLength; an RC4 key alone when it is short and unsalted,
// else its 16 salt-extended bytes. 0 with length set, or NTE_BAD_KEY.
DWORD CspSessionKeyBytes(const CSP_KEY* key, std::uint8_t* out, std::uint32_t* length);
// Sets a fresh session key from bytes (a CALG_3DES_112 key takes K1 K2 and is held as
// K1 K2 K1); an RC4 key gets the length, a zero salt and its schedule, the salt flag set
// when salted; an AES key its schedules of both directions. The length must suit the algorithm (NTE_BAD_DATA otherwise).
DWORD CspSetSessionKey(CSP_KEY* key, const std::uint8_t* bytes, std::uint32_t length, bool salted);

// The key data of each kind.
inline CSP_RSA_KEYDATA* RsaData(const CSP_KEY* key) { return static_cast<CSP_RSA_KEYDATA*>(key->data); }
inline CSP_DES_KEYDATA* DesData(const CSP_KEY* key) { return static_cast<CSP_DES_KEYDATA*>(key->data); }
inline CSP_3DES_KEYDATA* Des3Data(const CSP_KEY* key) { return static_cast<CSP_3DES_KEYDATA*>(key->data); }
inline CSP_AES_KEYDATA* AesData(const CSP_KEY* key) { return static_cast<CSP_AES_KEYDATA*>(key->data); }
inline WNR_RC4_KEY* Rc4Data(const CSP_KEY* key) { return static_cast<WNR_RC4_KEY*>(key->data); }

// Random bytes from the provider's source, up to three attempts: 0 or NTE_FAIL.
DWORD CspRandom(std::uint8_t* out, std::uint32_t length);

// The last step of every call that makes a key: a key whose making failed (status not
// 0) is destroyed, a made one goes onto the context's key list (destroyed again if that
// fails) and its handle to phKey. TRUE, or FALSE through CspFail.
BOOL CspHandOutKey(CSP_CONTEXT* context, CSP_KEY* key, DWORD status, HCRYPTKEY* phKey);

// An RSA key of the context's container for a pair: file identifiers of the pair, the
// container's name and the bit length.
void CspSetContainerKey(CSP_KEY* key, const WNR_CONTAINER_INFO& container, std::uint32_t bits);
