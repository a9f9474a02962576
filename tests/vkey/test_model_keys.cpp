// The card's RSA keys in the device model: a pair generated on a maker key with a button
// signs a block once the button is pressed (a press decides only the signature that waits
// for it), and the pair, the held signature and the security state survive the saved
// state; the signature verifies with OpenSSL against the modulus the key gives out.
#include "model_host.h"
#include "rsa_public.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <string>

namespace {

using namespace vkeytest;

HidAnswer Send(vkey::CVirtualKey& key, const Bytes& apdu)
{
    return HidExchange(key, HidFrame(apdu));
}

// A type-1 block of 128 bytes, as the host sends it to be signed.
Bytes Block()
{
    Bytes block(128, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    block[100] = 0x00;
    return block;
}

// A formatted key with a button, its user PIN verified and a 1024-bit pair for ref 10.
std::unique_ptr<vkey::CVirtualKey> ButtonKeyWithAPair()
{
    auto key = NewKey(21, true);
    if (key == nullptr)
        return nullptr;
    Bytes pin = H("3530393336303432");
    pin.resize(16, 0xFF);
    EXPECT_EQ(0x9000, Send(*key, H("00A4000002DF01")).sw);
    EXPECT_EQ(0x6982, Send(*key, H("0046100000")).sw);   // generation needs the user PIN
    EXPECT_EQ(0x9000, Send(*key, Cat(H("0020000110"), pin)).sw);
    EXPECT_EQ(0x9000, Send(*key, H("0046100000")).sw);
    return key;
}

TEST(VkeyModelKeys, AHeldSignatureAndItsPairSurviveTheSavedState)
{
    auto key = ButtonKeyWithAPair();
    ASSERT_NE(key, nullptr);
    const HidAnswer modulus = Send(*key, H("0046106E80"));
    ASSERT_EQ(0x9000, modulus.sw);
    ASSERT_EQ(128u, modulus.body.size());

    const Bytes block = Block();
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

// The button decides the signature that waits for it: a press made while none waits, or
// one the wait ended without taking (the host cancelled, the key timed out, a new
// signature replaced the held one), lets no later signature through without its own.
TEST(VkeyModelKeys, APressDecidesOnlyTheSignatureThatWaits)
{
    auto key = ButtonKeyWithAPair();
    ASSERT_NE(key, nullptr);
    const Bytes sign = Cat(H("004A100180"), Block());
    const Bytes finish = H("0050100080");
    auto presses = [&key] {
        int n = 0;
        for (const vkey::TraceEntry& e : key->Trace())
            n += e.kind == "event" && std::string(e.clear.begin(), e.clear.end()) == "button pressed";
        return n;
    };

    key->ClearTrace();
    EXPECT_FALSE(key->PressButton()) << "nothing waits yet";
    EXPECT_EQ(0, presses()) << "a press not kept leaves no event";
    ASSERT_EQ(0x9000, Send(*key, sign).sw);
    EXPECT_EQ(0x6988, Send(*key, finish).sw) << "the earlier press was not kept";
    EXPECT_TRUE(key->PressButton());
    EXPECT_EQ(1, presses());
    EXPECT_EQ(128u, Send(*key, finish).body.size());
    EXPECT_FALSE(key->PressButton()) << "the signature was handed out: nothing waits";

    const struct {
        const char* what;
        std::function<void()> end;   // ends the wait after the press
        uint16_t finishSw;           // what 00 50 then answers
    } endings[] = {
        {"the host cancels", [&] { EXPECT_EQ(0x9000, Send(*key, H("0052000000")).sw); }, 0x6985},
        {"the key times out", [&] { key->DisplayTimeout(); }, 0x6986},
        {"a new signature replaces the held one", [&] { EXPECT_EQ(0x9000, Send(*key, sign).sw); }, 0x6988},
    };
    for (const auto& e : endings) {
        SCOPED_TRACE(e.what);
        ASSERT_EQ(0x9000, Send(*key, sign).sw);
        ASSERT_TRUE(key->PressButton());
        e.end();
        EXPECT_EQ(e.finishSw, Send(*key, finish).sw);
        ASSERT_EQ(0x9000, Send(*key, sign).sw);
        EXPECT_EQ(0x6988, Send(*key, finish).sw) << "the press went with the wait it was made for";
        EXPECT_EQ(0x9000, Send(*key, H("0052000000")).sw);
    }
}

}  // namespace
