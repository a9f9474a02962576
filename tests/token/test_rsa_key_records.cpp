// The RSA key records as the public header gives them to callers: packed, 516 and 1412
// bytes, every field where the callers (and the key import commands) expect it, in both
// widths, and the set-up's public key as the software RSA reads it (right-aligned).
#include "wnr_token.h"

#include "crypto/rsa.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

namespace {

static_assert(sizeof(WNR_RSA_PUBLIC_KEY) == 516, "WNR_RSA_PUBLIC_KEY is 516 bytes");
static_assert(offsetof(WNR_RSA_PUBLIC_KEY, modulus) == 4, "modulus");
static_assert(offsetof(WNR_RSA_PUBLIC_KEY, exponent) == 260, "exponent");
static_assert(sizeof(WNR_RSA_PRIVATE_KEY) == 1412, "WNR_RSA_PRIVATE_KEY is 1412 bytes");
static_assert(offsetof(WNR_RSA_PRIVATE_KEY, modulus) == 4, "modulus");
static_assert(offsetof(WNR_RSA_PRIVATE_KEY, publicExponent) == 260, "publicExponent");
static_assert(offsetof(WNR_RSA_PRIVATE_KEY, privateExponent) == 516, "privateExponent");
static_assert(offsetof(WNR_RSA_PRIVATE_KEY, prime1) == 772, "prime1");
static_assert(offsetof(WNR_RSA_PRIVATE_KEY, prime2) == 900, "prime2");
static_assert(offsetof(WNR_RSA_PRIVATE_KEY, exponent1) == 1028, "exponent1");
static_assert(offsetof(WNR_RSA_PRIVATE_KEY, exponent2) == 1156, "exponent2");
static_assert(offsetof(WNR_RSA_PRIVATE_KEY, coefficient) == 1284, "coefficient");

TEST(RsaKeyRecords, PackedInArrays)
{
    // Packed: an array of records has no gaps, whatever the build's alignment.
    WNR_RSA_PUBLIC_KEY keys[2];
    EXPECT_EQ(516, reinterpret_cast<const char*>(&keys[1]) - reinterpret_cast<const char*>(&keys[0]));
}

TEST(RsaKeyRecords, SoftwareRsaReadsTheModulusRightAligned)
{
    // 1024 bits: the modulus in the last 128 bytes of its field, the exponent in the last
    // three. 2 raised to e = 3 under n = 2^1023 + 1 is 8.
    WNR_RSA_PUBLIC_KEY key;
    std::memset(&key, 0, sizeof key);
    key.bits = 1024;
    key.modulus[128] = 0x80;
    key.modulus[255] = 0x01;
    key.exponent[255] = 0x03;
    std::uint8_t in[128] = {};
    in[127] = 2;
    std::uint8_t out[128];
    std::uint32_t length = 0;
    ASSERT_EQ(0u, RSA_PublicRaw(out, &length, in, sizeof in, &key));
    ASSERT_EQ(128u, length);
    EXPECT_EQ(8, out[127]);
    // A byte in front of the last 128 is no 1024-bit modulus.
    key.modulus[127] = 0x01;
    EXPECT_EQ(static_cast<std::uint32_t>(WNR_RSA_ERR_ARGS), RSA_PublicRaw(out, &length, in, sizeof in, &key));
}

}  // namespace
