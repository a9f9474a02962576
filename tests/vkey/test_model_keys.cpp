// The card's RSA keys in the device model: a pair generated on a maker key with a button
// signs a block once the button is pressed, and the pair, the held signature and the
// security state survive the saved state; the signature verifies with OpenSSL against
// the modulus the key gives out.
#include "model_host.h"
#include "rsa_public.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

namespace {

using namespace vkeytest;

HidAnswer Send(vkey::CVirtualKey& key, const Bytes& apdu)
{
    return HidExchange(key, HidFrame(apdu));
}

TEST(VkeyModelKeys, AHeldSignatureAndItsPairSurviveTheSavedState)
{
    auto key = NewKey(21, true);
    ASSERT_NE(key, nullptr);
    Bytes pin = H("3530393336303432");
    pin.resize(16, 0xFF);
    ASSERT_EQ(0x9000, Send(*key, H("00A4000002DF01")).sw);
    ASSERT_EQ(0x6982, Send(*key, H("0046100000")).sw);   // generation needs the user PIN
    ASSERT_EQ(0x9000, Send(*key, Cat(H("0020000110"), pin)).sw);
    ASSERT_EQ(0x9000, Send(*key, H("0046100000")).sw);
    const HidAnswer modulus = Send(*key, H("0046106E80"));
    ASSERT_EQ(0x9000, modulus.sw);
    ASSERT_EQ(128u, modulus.body.size());

    Bytes block(128, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    block[100] = 0x00;
    const HidAnswer held = Send(*key, Cat(H("004A100180"), block));
    EXPECT_EQ(0x9000, held.sw);
    EXPECT_TRUE(held.body.empty());
    EXPECT_EQ(0x6988, Send(*key, H("0050100080")).sw);

    std::string error;
    auto again = vkey::CVirtualKey::Load(key->Save(), DefaultSettings(), error);
    ASSERT_NE(again, nullptr) << error;
    EXPECT_EQ(again->Save(), key->Save());
    EXPECT_EQ(0x6988, Send(*again, H("0050100080")).sw);
    again->PressButton();
    const HidAnswer signature = Send(*again, H("0050100080"));
    ASSERT_EQ(0x9000, signature.sw);
    EXPECT_EQ(X(block), X(RsaPublicEncrypt(modulus.body, signature.body, RSA_NO_PADDING)));
    EXPECT_EQ(0x6985, Send(*again, H("0050100080")).sw);   // nothing held any more
}

}  // namespace
