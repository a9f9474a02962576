// CryptoAPI's key blobs and a certificate's DER head, as the provider reads and writes
// them: plain byte work with no Windows type, so the parsers also build (and are fuzzed)
// natively. Blob numbers are little-endian; the RSA records take them big-endian.
#pragma once

#include "wnr_rsa_key_records.h"

#include <cstddef>
#include <cstdint>

enum CspBlobStatus : std::uint32_t {
    kBlobOk = 0,
    kBlobBadData = 1,     // a field, length or value the provider does not take
    kBlobBadVersion = 2,  // bVersion other than 2
};

constexpr std::size_t kBlobHeaderSize = 8;     // BLOBHEADER
constexpr std::size_t kRsaBlobPrefixSize = 20; // BLOBHEADER and RSAPUBKEY
constexpr std::uint8_t kBlobVersion = 2;
constexpr std::uint8_t kBlobTypeSimple = 0x01;
constexpr std::uint8_t kBlobTypePublic = 0x06;
constexpr std::uint8_t kBlobTypePrivate = 0x07;
constexpr std::uint32_t kBlobRsa1 = 0x31415352u;
constexpr std::uint32_t kBlobRsa2 = 0x32415352u;
constexpr std::uint32_t kBlobAlgRsaSign = 0x2400u;
constexpr std::uint32_t kBlobAlgRsaKeyx = 0xA400u;
constexpr std::uint32_t kBlobPublicExponent = 65537;
constexpr std::uint32_t kCertificateMax = 4096;

struct CspBlobHeader {
    std::uint8_t type;
    std::uint8_t version;
    std::uint16_t reserved;
    std::uint32_t algId;
};

std::uint32_t CspReadLe32(const std::uint8_t* bytes);
void CspWriteLe32(std::uint8_t* bytes, std::uint32_t value);
// out[i] = in[length - 1 - i]: little-endian to big-endian and back; in and out must not
// overlap.
void CspReverseBytes(const std::uint8_t* in, std::size_t length, std::uint8_t* out);
void CspReverseInPlace(std::uint8_t* bytes, std::size_t n);

// False when fewer than 8 bytes are given.
bool CspReadBlobHeader(const std::uint8_t* blob, std::size_t length, CspBlobHeader* header);
void CspWriteBlobHeader(std::uint8_t* blob, std::uint8_t type, std::uint32_t algId);

// A PUBLICKEYBLOB (a bit length that is a multiple of 8 and at most 2048, exactly
// bitlen / 8 + 20 bytes) into a public record: the modulus right-aligned, the exponent
// in the last four bytes of its field.
CspBlobStatus CspParsePublicKeyBlob(const std::uint8_t* blob, std::size_t length, WNR_RSA_PUBLIC_KEY* key);
// Writes the PUBLICKEYBLOB (bits / 8 + 20 bytes) of a record's right-aligned modulus.
void CspWritePublicKeyBlob(std::uint8_t* blob, std::uint32_t algId, const WNR_RSA_PUBLIC_KEY& key,
                           std::uint32_t exponent);

// A PRIVATEKEYBLOB of 1024 or 2048 bits (the display family: 1024 only) with public
// exponent 65537 and at least 20 + 9 x bitlen / 16 bytes, into the two records of the
// key family's layout: the display family's values at the starts of their fields (its
// public exponent in bytes 124 to 127), the maker family's right-aligned. The records
// are zeroed first; a refused blob leaves them zero.
CspBlobStatus CspParsePrivateKeyBlob(const std::uint8_t* blob, std::size_t length, bool displayFamily,
                                     WNR_RSA_PUBLIC_KEY* publicKey, WNR_RSA_PRIVATE_KEY* privateKey);

// The whole length of a DER SEQUENCE from its head (30 82 hi lo, 30 81 xx or 30 xx with
// xx below 0x80), of which available bytes may be read; a content length above 4096 or
// another head: kBlobBadData.
CspBlobStatus CspDerLength(const std::uint8_t* der, std::size_t available, std::uint32_t* total);
