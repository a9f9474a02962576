// RSA with a key object, whichever side holds it: an imported public key works in
// software, a container's key on the key (under the device mutex). Numbers go in and
// come out big-endian, as the token library and the software operations take them.
#pragma once

#include "csp_objects.h"

#include <windows.h>

#include <cstdint>

// The modulus length in bytes.
std::uint32_t CspRsaModulusBytes(const CSP_KEY* key);
// PKCS#1 type-2 encryption of length bytes into out (capacity in *outLen, the modulus
// length out). A context without a key has no container pair: NTE_NO_KEY.
DWORD CspRsaEncrypt(CSP_CONTEXT* context, const CSP_KEY* key, const std::uint8_t* in, std::uint32_t length,
                    std::uint8_t* out, std::uint32_t* outLen);
// Decryption with the container's pair (PIN asked for); an imported public key cannot:
// NTE_BAD_KEY.
DWORD CspRsaDecrypt(CSP_CONTEXT* context, const CSP_KEY* key, const std::uint8_t* in, std::uint32_t length,
                    std::uint8_t* out, std::uint32_t* outLen);
// The data of a type-1 block under the key (signature verification); out holds the
// modulus length.
DWORD CspRsaRecover(CSP_CONTEXT* context, const CSP_KEY* key, const std::uint8_t* in, std::uint32_t length,
                    std::uint8_t* out, std::uint32_t* outLen);
