// What the RSA calls share (signing.cpp, rsa_keys.cpp, certificates.cpp, rsa_crypt.cpp):
// the choice of a container's key pair and its files, the maker family's key reference,
// building one RSA command in the short or extended form, PKCS#1 v1.5 blocks, and the
// copy of an answer into a caller's buffer, whose capacity is always checked first.
#pragma once

#include "card_command.h"
#include "card_family.h"
#include "wnr_token.h"

#include <cstdint>

// Statuses of the RSA calls besides card status words: data too long for the modulus, and
// a block whose length or padding is wrong.
constexpr WNR_STATUS kWnrDataTooLong = 4;
constexpr WNR_STATUS kWnrBadBlock = 8;

// Time-outs: commands that may wait for the user, and the quick ones of the display family.
constexpr std::uint32_t kWnrUserTimeout = 100000;
constexpr std::uint32_t kWnrQuickTimeout = 1000;

// A container's key pair as the RSA commands address it.
struct WnrKeyPair {
    const std::uint8_t* pubFid = nullptr;
    const std::uint8_t* priFid = nullptr;
    const std::uint8_t* certFid = nullptr;
    std::uint8_t sizeCode = 0;   // effective key-size code: 1 (1024 bits), 2 (2048 bits)
    std::uint32_t k = 0;         // modulus bytes: 128 or 256 (0 while the code is not 1 or 2)
};

// Pair 1 or 2 of the record; any other number gives NTE_BAD_KEY. With needSize, a pair
// whose effective code is not 1 or 2 gives NTE_BAD_KEY too.
WNR_STATUS wnrChooseKeyPair(const WNR_CONTAINER_INFO* container, std::uint32_t keyPair, bool needSize,
                            WnrKeyPair& pair) noexcept;
// The import and certificate calls take any number other than 1 as pair 2.
WnrKeyPair wnrKeyPairOrSecond(const WNR_CONTAINER_INFO* container, std::uint32_t keyPair) noexcept;

// The maker family's key reference: the file identifier's second byte with its low four
// bits cleared, plus 1 for a 2048-bit pair.
inline std::uint8_t wnrKeyRef(const std::uint8_t fid[2], bool k256)
{
    return static_cast<std::uint8_t>((fid[1] & 0xF0) + (k256 ? 1 : 0));
}

// One command: head, then data with Lc, then Le (0: none). Lc and Le take the extended
// form (00 Lh Ll, or 00 Lh Ll for Le alone) when extended is set.
class CRsaApdu {
public:
    CRsaApdu(const std::uint8_t head[4], const std::uint8_t* data, std::uint32_t dataLength, std::uint32_t le,
             bool extended);
    const std::uint8_t* data() const { return m_buffer.data(); }
    std::uint32_t length() const { return m_length; }

private:
    CWipedBuffer<kWnrMaxApdu> m_buffer;
    std::uint32_t m_length = 0;
};

// Sends one RSA command with its options.
WNR_STATUS wnrRsaSend(WNR_DEVICE_INFO* device, const CRsaApdu& apdu, std::uint8_t lineFlag, bool autoGetResponse,
                      std::uint32_t timeout, std::uint8_t secrets, CCardAnswer& answer) noexcept;

// PKCS#1 v1.5 block of k bytes: 00 type filler 00 data; type 1 fills with FF, type 2 with
// random non-zero bytes. Data longer than k - 11 bytes give kWnrDataTooLong.
WNR_STATUS wnrPadPkcs1(std::uint8_t type, const std::uint8_t* data, std::uint32_t length, std::uint32_t k,
                       std::uint8_t* block) noexcept;
// The message of a block (00 type filler 00 message): the filler is FF bytes for type 1,
// non-zero bytes for type 2, at least 8 of them; anything else gives kWnrBadBlock.
WNR_STATUS wnrUnpadPkcs1(std::uint8_t type, const std::uint8_t* block, std::uint32_t length,
                         const std::uint8_t*& message, std::uint32_t& messageLength) noexcept;

// Copies length bytes to a caller's buffer of *outLength bytes: a smaller buffer gives 234
// with the needed length written back and nothing copied.
WNR_STATUS wnrCopyOut(const std::uint8_t* bytes, std::uint32_t length, std::uint8_t* out,
                      std::uint32_t* outLength) noexcept;

// Display family: creates a key or certificate file (kind 20 private key, 18 public key, 1
// certificate). An existing file: on a type-34 key a key file gives NTE_EXISTS and a
// certificate file is kept to be written over; on other types it is deleted and created again.
WNR_STATUS wnrCreateDisplayFile(WNR_DEVICE_INFO* device, const std::uint8_t fid[2], std::uint32_t kind) noexcept;

// MANAGE SECURITY ENVIRONMENT of the display family: 00 22 p1 tag 07 80 01 11 81 02 fid
// (p1 41 a private-key operation, 81 a public-key one; tag B6 signature, B8
// confidentiality), automatic GET RESPONSE off, time-out 100000 ms.
WNR_STATUS wnrSetSecurityEnv(WNR_DEVICE_INFO* device, std::uint8_t p1, std::uint8_t tag, const std::uint8_t fid[2],
                             std::uint8_t lineFlag) noexcept;
