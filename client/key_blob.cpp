// PRIVATEKEYBLOB to key records. The blob is an 8-byte BLOBHEADER, a 12-byte RSAPUBKEY
// (magic, bit length, exponent) and then, little-endian, the modulus (k bytes), prime1,
// prime2, exponent1, exponent2, coefficient (k/2 bytes each) and the private exponent (k
// bytes): 20 + 9k/2 bytes in all. The length is checked before anything is read.
#include "client/key_blob.h"

#include "platform/secure_wipe.h"

#include <cstring>

namespace {

constexpr std::size_t kHeader = 20;
constexpr std::uint8_t kPrivateKeyBlob = 7;
constexpr std::uint8_t kBlobVersion = 2;
constexpr std::uint32_t kKeyExchangeAlg = 0xA400;
constexpr std::uint32_t kSignatureAlg = 0x2400;
constexpr std::uint32_t kRsa2Magic = 0x32415352;
constexpr std::uint32_t kExponent = 65537;
// The display family takes its 1024-bit values at the starts of the fields, the exponent
// in the four bytes before the middle of its field.
constexpr std::size_t kDisplayK = 128;
constexpr std::size_t kDisplayExponentAt = 124;

std::uint32_t ReadLittle32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Where a value sits in its field: right-aligned for the maker family, at the start for
// the display family.
std::uint8_t* Place(std::uint8_t* field, std::size_t fieldSize, std::size_t n, bool maker)
{
    return maker ? field + fieldSize - n : field;
}

}  // namespace

void ReverseBytes(std::uint8_t* to, const std::uint8_t* from, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        to[i] = from[n - 1 - i];
}

void StoreBigEndian32(std::uint8_t* to, std::uint32_t value)
{
    to[0] = static_cast<std::uint8_t>(value >> 24);
    to[1] = static_cast<std::uint8_t>(value >> 16);
    to[2] = static_cast<std::uint8_t>(value >> 8);
    to[3] = static_cast<std::uint8_t>(value);
}

bool IsMakerFamily(std::uint8_t deviceType)
{
    return deviceType == 20 || deviceType == 21 || (deviceType >= 35 && deviceType <= 39);
}

std::uint32_t CheckPrivateKeyBlob(const std::uint8_t* blob, std::size_t length)
{
    if (!blob || length < kHeader)
        return 0;
    const std::uint32_t algorithm = ReadLittle32(blob + 4);
    if (blob[0] != kPrivateKeyBlob || blob[1] != kBlobVersion || blob[2] != 0 || blob[3] != 0 ||
        (algorithm != kKeyExchangeAlg && algorithm != kSignatureAlg) || ReadLittle32(blob + 8) != kRsa2Magic)
        return 0;
    const std::uint32_t bits = ReadLittle32(blob + 12);
    if ((bits != 1024 && bits != 2048) || ReadLittle32(blob + 16) != kExponent)
        return 0;
    const std::size_t k = bits / 8;
    return length == kHeader + 9 * k / 2 ? bits : 0;
}

bool BuildKeyRecords(const std::uint8_t* blob, std::size_t length, std::uint8_t deviceType,
                     WNR_RSA_PUBLIC_KEY& publicKey, WNR_RSA_PRIVATE_KEY& privateKey)
{
    WipeKeyRecords(publicKey, privateKey);
    const std::uint32_t bits = CheckPrivateKeyBlob(blob, length);
    const bool maker = IsMakerFamily(deviceType);
    if (bits == 0 || (!maker && bits != 1024))
        return false;
    const std::size_t k = bits / 8;
    const std::size_t half = k / 2;
    const std::uint8_t* value = blob + kHeader;
    publicKey.bits = privateKey.bits = bits;

    ReverseBytes(Place(publicKey.modulus, sizeof publicKey.modulus, k, maker), value, k);
    ReverseBytes(Place(privateKey.modulus, sizeof privateKey.modulus, k, maker), value, k);
    value += k;
    std::uint8_t* const halves[5] = {privateKey.prime1, privateKey.prime2, privateKey.exponent1, privateKey.exponent2,
                                     privateKey.coefficient};
    for (std::uint8_t* field : halves) {
        ReverseBytes(Place(field, sizeof privateKey.prime1, half, maker), value, half);
        value += half;
    }
    ReverseBytes(Place(privateKey.privateExponent, sizeof privateKey.privateExponent, k, maker), value, k);

    // The maker's import reads the exponent as a right-aligned number; the display family
    // keeps it where its 1024-bit layout puts it.
    const std::size_t exponentAt = maker ? sizeof publicKey.exponent - 4 : kDisplayExponentAt;
    StoreBigEndian32(publicKey.exponent + exponentAt, kExponent);
    StoreBigEndian32(privateKey.publicExponent + exponentAt, kExponent);
    static_assert(kDisplayK + kHeader == 148, "the display family's prime1 starts at blob offset 148");
    return true;
}

void WipeKeyRecords(WNR_RSA_PUBLIC_KEY& publicKey, WNR_RSA_PRIVATE_KEY& privateKey)
{
    platform::SecureWipe(&publicKey, sizeof publicKey);
    platform::SecureWipe(&privateKey, sizeof privateKey);
}
