// The private-key blob conversion: blobs exported by Wine's rsaenh placed for each family,
// and hand-made blobs that must be refused without being read past their length.
#include "client/key_blob.h"

#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Returns an empty vector when any CryptoAPI call fails, so a caller tells a failed export from a
// blob by testing for emptiness.
std::vector<std::uint8_t> ExportedBlob(DWORD bits)
{
    HCRYPTPROV provider = 0;
    HCRYPTKEY key = 0;
    std::vector<std::uint8_t> blob;
    // CRYPT_VERIFYCONTEXT keeps the key pair out of any persistent container, so nothing is left
    // behind after the release.
    if (!CryptAcquireContextW(&provider, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        return blob;
    DWORD size = 0;
    // The upper 16 bits of the flags carry the key length, and without CRYPT_EXPORTABLE the
    // private half could not be exported. The first export, with a null buffer, only asks for the
    // size.
    if (CryptGenKey(provider, AT_KEYEXCHANGE, (bits << 16) | CRYPT_EXPORTABLE, &key) &&
        CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, nullptr, &size)) {
        blob.resize(size);
        if (!CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, blob.data(), &size))
            blob.clear();
    }
    // The handle is still 0 if generation failed; a real key has to go before the provider that
    // owns it.
    if (key)
        CryptDestroyKey(key);
    CryptReleaseContext(provider, 0);
    return blob;
}

// The blob stores its numbers least significant byte first while the records are compared most
// significant byte first, hence the reversal.
std::vector<std::uint8_t> Reversed(const std::uint8_t* from, std::size_t n)
{
    std::vector<std::uint8_t> out(from, from + n);
    std::reverse(out.begin(), out.end());
    return out;
}

std::vector<std::uint8_t> Bytes(const std::uint8_t* from, std::size_t n) { return {from, from + n}; }

bool AllZero(const std::uint8_t* p, std::size_t n)
{
    return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

// With maker set, a value sits at the end of its fixed-size field behind leading zeros; otherwise
// it starts at the field's first byte.
struct PlacementRow {
    DWORD bits;
    std::uint8_t deviceType;
    bool maker;
};

class KeyBlobPlacement : public ::testing::TestWithParam<PlacementRow> {};

TEST_P(KeyBlobPlacement, ValuesWhereTheFamilyTakesThem)
{
    const PlacementRow row = GetParam();
    const std::vector<std::uint8_t> blob = ExportedBlob(row.bits);
    ASSERT_FALSE(blob.empty());
    ASSERT_EQ(row.bits, CheckPrivateKeyBlob(blob.data(), blob.size()));
    WNR_RSA_PUBLIC_KEY pub;
    WNR_RSA_PRIVATE_KEY pri;
    // A non-zero fill makes the later zero checks mean something: padding the conversion did not
    // write would still read 0xEE.
    std::memset(&pub, 0xEE, sizeof pub);
    std::memset(&pri, 0xEE, sizeof pri);
    ASSERT_TRUE(BuildKeyRecords(blob.data(), blob.size(), row.deviceType, pub, pri));
    const std::size_t k = row.bits / 8, half = k / 2;
    EXPECT_EQ(row.bits, pub.bits);
    EXPECT_EQ(row.bits, pri.bits);
    // The numbers follow an 8-byte BLOBHEADER and a 12-byte RSAPUBKEY.
    const std::uint8_t* value = blob.data() + 20;
    // For 1024 bits k is 128, so a maker value starts at 128 and a half-length one at 64; for 2048
    // bits both offsets are 0 because the fields are full.
    const std::size_t at = row.maker ? 256 - k : 0;
    const std::size_t halfAt = row.maker ? 128 - half : 0;
    EXPECT_EQ(Reversed(value, k), Bytes(pub.modulus + at, k));
    EXPECT_EQ(Reversed(value, k), Bytes(pri.modulus + at, k));
    // Listed in the order the blob holds them, since the loop derives each source offset from the
    // index: with 1024 bits, exponent1 (index 2) lies 128 + 2 * 64 = 256 bytes after the modulus
    // starts.
    const std::uint8_t* halves[5] = {pri.prime1, pri.prime2, pri.exponent1, pri.exponent2, pri.coefficient};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(Reversed(value + k + i * half, half), Bytes(halves[i] + halfAt, half)) << i;
        // The padding is in front for a maker key and behind otherwise; at 2048 bits its length is
        // 0 and the check passes trivially.
        EXPECT_TRUE(AllZero(row.maker ? halves[i] : halves[i] + half, 128 - half)) << "the rest of field " << i;
    }
    EXPECT_EQ(Reversed(value + k + 5 * half, k), Bytes(pri.privateExponent + at, k));
    // The exponent is right-aligned in both layouts, but within 256 bytes for a maker key and
    // within the first 128 for the others.
    const std::size_t exponentAt = row.maker ? 252 : 124;
    const std::vector<std::uint8_t> e65537 = {0x00, 0x01, 0x00, 0x01};
    EXPECT_EQ(e65537, Bytes(pub.exponent + exponentAt, 4));
    EXPECT_EQ(e65537, Bytes(pri.publicExponent + exponentAt, 4));
    EXPECT_TRUE(AllZero(pub.exponent, exponentAt));
    WipeKeyRecords(pub, pri);
    EXPECT_TRUE(AllZero(reinterpret_cast<const std::uint8_t*>(&pri), sizeof pri));
}

INSTANTIATE_TEST_SUITE_P(Rsaenh, KeyBlobPlacement,
                         ::testing::Values(PlacementRow{1024, 20, true}, PlacementRow{2048, 21, true},
                                           PlacementRow{1024, 39, true}, PlacementRow{1024, 34, false},
                                           PlacementRow{1024, 1, false}));

TEST(KeyBlob, A2048BitKeyForADisplayKeyIsRefused)
{
    const std::vector<std::uint8_t> blob = ExportedBlob(2048);
    WNR_RSA_PUBLIC_KEY pub;
    WNR_RSA_PRIVATE_KEY pri;
    EXPECT_FALSE(BuildKeyRecords(blob.data(), blob.size(), 34, pub, pri));
    // The record was never initialised here, so zeros can only come from the refusing call itself.
    EXPECT_TRUE(AllZero(reinterpret_cast<const std::uint8_t*>(&pri), sizeof pri));
}

// Hand-made headers, each wrong in one place; every one is refused, and so is every
// prefix of a good blob, each in a buffer of exactly its size.
struct BadBlobRow {
    const char* name;
    std::size_t offset;
    std::vector<std::uint8_t> bytes;
};

class KeyBlobRefused : public ::testing::TestWithParam<BadBlobRow> {};

TEST_P(KeyBlobRefused, NotABlobTheKeyTakes)
{
    std::vector<std::uint8_t> blob = ExportedBlob(1024);
    // Nine half-length numbers follow the header: two for the modulus, five single ones, two for
    // the private exponent, giving 20 + 9 * 64 = 596 bytes. Stopping here on a failed export also
    // keeps the patch below inside the buffer.
    ASSERT_EQ(20u + 9 * 128 / 2, blob.size());
    const BadBlobRow& row = GetParam();
    std::copy(row.bytes.begin(), row.bytes.end(), blob.begin() + static_cast<std::ptrdiff_t>(row.offset));
    EXPECT_EQ(0u, CheckPrivateKeyBlob(blob.data(), blob.size()));
    WNR_RSA_PUBLIC_KEY pub;
    WNR_RSA_PRIVATE_KEY pri;
    // Device type 20 takes an intact 1024-bit blob in the placement test, so the patched bytes are
    // what causes the refusal.
    EXPECT_FALSE(BuildKeyRecords(blob.data(), blob.size(), 20, pub, pri));
}

// Multi-byte fields are little-endian: 0x00, 0x08 at offset 12 reads as 2048 bits, which would
// need 20 + 9 * 128 = 1172 bytes where the blob has 596.
INSTANTIATE_TEST_SUITE_P(
    Headers, KeyBlobRefused,
    ::testing::Values(BadBlobRow{"PublicKeyBlobType", 0, {6}}, BadBlobRow{"Version1", 1, {1}},
                      BadBlobRow{"Reserved", 2, {1}}, BadBlobRow{"OtherAlgorithm", 4, {0x01, 0x66}},
                      BadBlobRow{"PublicMagic", 8, {'R', 'S', 'A', '1'}},
                      BadBlobRow{"Bits512", 12, {0x00, 0x02, 0, 0}}, BadBlobRow{"Bits2048ForA1024Blob", 12, {0x00, 0x08, 0, 0}},
                      BadBlobRow{"Exponent3", 16, {3, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeyBlob, EveryPrefixAndALongerBlobAreRefused)
{
    const std::vector<std::uint8_t> blob = ExportedBlob(1024);
    for (std::size_t n = 0; n < blob.size(); ++n) {
        std::vector<std::uint8_t> prefix(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(0u, CheckPrivateKeyBlob(prefix.data(), prefix.size())) << n;
    }
    // The length must match exactly, so even one surplus byte after a complete key is refused.
    std::vector<std::uint8_t> longer = blob;
    longer.push_back(0);
    EXPECT_EQ(0u, CheckPrivateKeyBlob(longer.data(), longer.size()));
    EXPECT_EQ(0u, CheckPrivateKeyBlob(nullptr, 0));
}

}  // namespace
