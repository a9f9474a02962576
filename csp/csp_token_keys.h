// The token layer of the key objects: key pairs generated or written on the key, RSA
// operations with a container's pair, its public key and certificate. Each runs the
// common prologue first and answers a token status or one of the provider's own codes;
// all expect the device mutex held. A private-key step asks for the PIN (never from
// the cache) and resets the key's verified state afterwards.
#pragma once

#include "wnr_token.h"

#include <windows.h>

#include <cstdint>

constexpr DWORD kCspCertTooLong = 0x90000009u;  // a certificate longer than the key stores
constexpr std::uint32_t kCspCertMax = 4096;

// pair: 1 exchange, 2 signature. The container record passed to the generation and the
// import gets the pair's flag; its key-size code of the pair must be set before.
DWORD wnrCspGenKeyPair(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, std::uint32_t pair);
DWORD wnrCspWriteKeyPair(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container,
                         const WNR_RSA_PUBLIC_KEY* publicKey, const WNR_RSA_PRIVATE_KEY* privateKey,
                         std::uint32_t pair);
// outLen: capacity in, length out.
DWORD wnrCspRSADecrypt(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, const std::uint8_t* in,
                       std::uint32_t length, std::uint8_t* out, std::uint32_t* outLen, std::uint32_t pair);
DWORD wnrCspRSAEncrypt(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, const std::uint8_t* in,
                       std::uint32_t length, std::uint8_t* out, std::uint32_t* outLen, std::uint32_t pair);
DWORD wnrCspRSAVerify(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, const std::uint8_t* signature,
                      std::uint32_t length, std::uint8_t* out, std::uint32_t* outLen, std::uint32_t pair);
DWORD wnrCspReadRSAPubKey(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, WNR_RSA_PUBLIC_KEY* publicKey,
                          std::uint32_t pair);
// certificate null: the stored certificate's length in length.
DWORD wnrCspReadCert(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, std::uint8_t* certificate,
                     std::uint32_t* length, std::uint32_t pair);
// Stores the certificate with the pair, then deletes every other container of the key
// (a failure there is logged; the certificate stays written and 0 is answered).
DWORD wnrCspWriteCert(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, const std::uint8_t* certificate,
                      std::uint32_t length, std::uint32_t pair);
// Sets the certificate-change event for the management client.
void SignalCertChange();
