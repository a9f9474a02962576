// The line key as a machine setting: the built-in value by default, a 16-byte setting in
// its place (read again at establishment), and the built-in value for a setting that is
// malformed or of another length.
#include "hid_frame.h"
#include "line_key.h"
#include "token_test_support.h"
#include "wnr_token.h"

#include "common/test_data.h"

#include <gtest/gtest.h>

namespace {

using tokentest::Bytes;
using testdata::FromHex;
using testdata::ToHex;

Bytes Current()
{
    return Bytes(wnrLineKey(), wnrLineKey() + kWnrLineKeyLength);
}

class LineKeySetting : public ::testing::Test {
protected:
    void TearDown() override
    {
        tokentest::SetLineKeySetting({});
        wnrReloadLineKey();
    }
};

TEST_F(LineKeySetting, BuiltInByDefault)
{
    tokentest::SetLineKeySetting({});
    wnrReloadLineKey();
    EXPECT_EQ(ToHex(tokentest::kBuiltInLineKey), ToHex(Current()));
}

TEST_F(LineKeySetting, SettingReplacesTheKeyAtEstablishment)
{
    const Bytes other = FromHex("00112233445566778899AABBCCDDEEFF");
    tokentest::SetLineKeySetting(other);
    ASSERT_EQ(WNR_OK, wnrTokenEstablishContext());
    EXPECT_EQ(ToHex(other), ToHex(Current()));

    // Commands are enciphered under it.
    const Bytes apdu = FromHex("00A40000023F00");
    Bytes out(32);
    std::uint32_t length = 32;
    ASSERT_EQ(WNR_OK, wnrHidWrapApdu(apdu.data(), 7, out.data(), &length, 0x80, kWnrWrapCommand));
    ASSERT_EQ(13u, length);
    const Bytes plain = tokentest::TripleDesEcb(other, Bytes(out.begin() + 5, out.begin() + 13), false);
    EXPECT_EQ("023f008000000000", ToHex(plain));
}

TEST_F(LineKeySetting, MalformedOrWrongLengthFallsBack)
{
    tokentest::SetMalformedLineKeySetting();
    wnrReloadLineKey();
    EXPECT_EQ(ToHex(tokentest::kBuiltInLineKey), ToHex(Current()));
    tokentest::SetLineKeySetting(FromHex("00112233445566778899AABBCCDDEE"));  // 15 bytes
    wnrReloadLineKey();
    EXPECT_EQ(ToHex(tokentest::kBuiltInLineKey), ToHex(Current()));
    tokentest::SetLineKeySetting(Bytes(24, 0x42));
    wnrReloadLineKey();
    EXPECT_EQ(ToHex(tokentest::kBuiltInLineKey), ToHex(Current()));
}

}  // namespace
