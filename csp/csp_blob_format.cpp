// CryptoAPI's key blobs and a certificate's DER head (see csp_blob_format.h).
#include "csp_blob_format.h"

#include <cstring>

namespace {

// Converts between packed little-endian blob bytes and fixed-size big-endian key records, and
// works out how long a DER sequence is. The two key parsers read the common header, judge the
// fields behind it, and then place each number through PutValue, which reverses it and aligns it
// within its field. Nothing here compares the header's type byte, so a caller picks the parser by
// type first. No state is kept between calls, and results come back as a status plus output
// records.
constexpr std::uint8_t kDerSequence = 0x30;
constexpr std::uint32_t kDisplayBits = 1024;
constexpr std::size_t kDisplayExponentEnd = 128;  // the display family's exponent ends here

bool IsRsaAlgorithm(std::uint32_t algId) { return algId == kBlobAlgRsaKeyx || algId == kBlobAlgRsaSign; }

// A little-endian value of n bytes into a big-endian field, at its start or its end.
void PutValue(std::uint8_t* field, std::size_t fieldSize, const std::uint8_t* value, std::size_t n, bool atStart)
{
    // n must not exceed fieldSize, or the right-aligned start would lie before the field. Only n
    // bytes are written; the parsers zero the records first so that the rest reads as zero. A
    // 128-byte modulus in a 256-byte field goes to bytes 0 to 127 at the start, or 128 to 255 at
    // the end.
    CspReverseBytes(value, n, atStart ? field : field + fieldSize - n);
}

}  // namespace

std::uint32_t CspReadLe32(const std::uint8_t* bytes)
{
    // Each byte is widened before its shift, because a top byte of 0x80 or more shifted as a
    // signed int would reach the sign bit. The bytes 00 A4 00 00 give 0xA400.
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void CspWriteLe32(std::uint8_t* bytes, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void CspReverseBytes(const std::uint8_t* in, std::size_t length, std::uint8_t* out)
{
    for (std::size_t i = 0; i < length; ++i)
        out[i] = in[length - 1 - i];
}

void CspReverseInPlace(std::uint8_t* bytes, std::size_t n)
{
    // Swapping stops at the middle: an odd length leaves its centre byte in place, and lengths 0
    // and 1 change nothing.
    for (std::size_t i = 0; i < n / 2; ++i) {
        const std::uint8_t t = bytes[i];
        bytes[i] = bytes[n - 1 - i];
        bytes[n - 1 - i] = t;
    }
}

bool CspReadBlobHeader(const std::uint8_t* blob, std::size_t length, CspBlobHeader* header)
{
    if (blob == nullptr || length < kBlobHeaderSize)
        return false;
    header->type = blob[0];
    header->version = blob[1];
    header->reserved = static_cast<std::uint16_t>(blob[2] | blob[3] << 8);
    header->algId = CspReadLe32(blob + 4);
    return true;
}

void CspWriteBlobHeader(std::uint8_t* blob, std::uint8_t type, std::uint32_t algId)
{
    blob[0] = type;
    blob[1] = kBlobVersion;
    blob[2] = 0;
    blob[3] = 0;
    CspWriteLe32(blob + 4, algId);
}

CspBlobStatus CspParsePublicKeyBlob(const std::uint8_t* blob, std::size_t length, WNR_RSA_PUBLIC_KEY* key)
{
    CspBlobHeader header;
    // A length of exactly 20 is refused too, since it would leave no modulus byte. Passing this
    // test also makes the fixed reads up to offset 19 below valid.
    if (length <= kRsaBlobPrefixSize || !CspReadBlobHeader(blob, length, &header))
        return kBlobBadData;
    if (header.version != kBlobVersion)
        return kBlobBadVersion;
    // The modulus is whole bytes: a bit length that is not would describe a key other
    // than the one the bytes hold.
    const std::uint32_t bits = CspReadLe32(blob + 12);
    // The exact length match ties the copy below to the bytes supplied: 1024 bits needs 128 + 20 =
    // 148 bytes. The limit on bits keeps the modulus within its field.
    if (header.reserved != 0 || !IsRsaAlgorithm(header.algId) || CspReadLe32(blob + 8) != kBlobRsa1 ||
        bits % 8 != 0 || bits > 8 * sizeof key->modulus || length != bits / 8 + kRsaBlobPrefixSize)
        return kBlobBadData;
    // The record is cleared only once the blob has been accepted, so a refused blob leaves the
    // caller's record as it was.
    std::memset(key, 0, sizeof *key);
    key->bits = bits;
    PutValue(key->modulus, sizeof key->modulus, blob + kRsaBlobPrefixSize, bits / 8, false);
    PutValue(key->exponent, sizeof key->exponent, blob + 16, 4, false);
    return kBlobOk;
}

void CspWritePublicKeyBlob(std::uint8_t* blob, std::uint32_t algId, const WNR_RSA_PUBLIC_KEY& key,
                           std::uint32_t exponent)
{
    const std::size_t n = key.bits / 8;
    CspWriteBlobHeader(blob, kBlobTypePublic, algId);
    CspWriteLe32(blob + 8, kBlobRsa1);
    CspWriteLe32(blob + 12, key.bits);
    CspWriteLe32(blob + 16, exponent);
    // Skips the leading padding of the right-aligned modulus; key.bits must therefore not exceed
    // the size of the modulus field.
    CspReverseBytes(key.modulus + sizeof key.modulus - n, n, blob + kRsaBlobPrefixSize);
}

CspBlobStatus CspParsePrivateKeyBlob(const std::uint8_t* blob, std::size_t length, bool displayFamily,
                                     WNR_RSA_PUBLIC_KEY* publicKey, WNR_RSA_PRIVATE_KEY* privateKey)
{
    std::memset(publicKey, 0, sizeof *publicKey);
    std::memset(privateKey, 0, sizeof *privateKey);
    CspBlobHeader header;
    if (!CspReadBlobHeader(blob, length, &header))
        return kBlobBadData;
    if (header.version != kBlobVersion)
        return kBlobBadVersion;
    if (length < kRsaBlobPrefixSize)
        return kBlobBadData;
    const std::uint32_t bits = CspReadLe32(blob + 12);
    // The key-size code on the key knows 1024 and 2048 bits only, and the display family
    // holds 1024-bit pairs alone.
    const bool sizeTaken = bits == kDisplayBits || (bits == 2048 && !displayFamily);
    // sizeTaken is tested before the length, so 9 * bits / 16 is only computed for 1024 or 2048
    // and cannot overflow. For 1024 bits it is 576, which makes the minimum 596 bytes; longer
    // blobs pass and their tail is ignored.
    if (header.reserved != 0 || !IsRsaAlgorithm(header.algId) || CspReadLe32(blob + 8) != kBlobRsa2 || !sizeTaken ||
        CspReadLe32(blob + 16) != kBlobPublicExponent || length < kRsaBlobPrefixSize + 9 * bits / 16)
        return kBlobBadData;

    const std::size_t full = bits / 8;
    const std::size_t half = bits / 16;
    const bool atStart = displayFamily;
    const std::uint8_t* value = blob + kRsaBlobPrefixSize;
    publicKey->bits = bits;
    privateKey->bits = bits;
    PutValue(publicKey->modulus, sizeof publicKey->modulus, value, full, atStart);
    PutValue(privateKey->modulus, sizeof privateKey->modulus, value, full, atStart);
    value += full;
    // This order is the order of the values in the blob. For 1024 bits the modulus starts at 20,
    // the five 64-byte halves at 148, 212, 276, 340 and 404, and the private exponent at 468.
    std::uint8_t* halves[] = {privateKey->prime1, privateKey->prime2, privateKey->exponent1, privateKey->exponent2,
                              privateKey->coefficient};
    for (std::uint8_t* field : halves) {
        // The size of prime1 stands for all five fields, so they must stay equally large for right
        // alignment to hold.
        PutValue(field, sizeof privateKey->prime1, value, half, atStart);
        value += half;
    }
    PutValue(privateKey->privateExponent, sizeof privateKey->privateExponent, value, full, atStart);

    const std::size_t exponentEnd = displayFamily ? kDisplayExponentEnd : sizeof publicKey->exponent;
    // The exponent is right-aligned for both families, but against a different end: the display
    // family's stops at byte 128 even if the field is longer.
    PutValue(publicKey->exponent, exponentEnd, blob + 16, 4, false);
    PutValue(privateKey->publicExponent, exponentEnd, blob + 16, 4, false);
    return kBlobOk;
}

CspBlobStatus CspDerLength(const std::uint8_t* der, std::size_t available, std::uint32_t* total)
{
    // Two readable bytes are enough for the short form; the longer forms check for their extra
    // length bytes before reading them.
    if (der == nullptr || available < 2 || der[0] != kDerSequence)
        return kBlobBadData;
    std::uint32_t content = 0;
    std::uint32_t head = 0;
    if (der[1] < 0x80) {
        content = der[1];
        head = 2;
    } else if (der[1] == 0x81 && available >= 3) {
        content = der[2];
        head = 3;
    } else if (der[1] == 0x82 && available >= 4) {
        content = static_cast<std::uint32_t>(der[2]) << 8 | der[3];
        head = 4;
    } else {
        return kBlobBadData;
    }
    // The limit applies to the content alone, so the total can reach 4100. The head 30 82 03 E8
    // gives content 1000 and total 1004. The total is not compared with available, so a caller may
    // pass just the head and must check the rest itself.
    if (content > kCertificateMax)
        return kBlobBadData;
    *total = head + content;
    return kBlobOk;
}
