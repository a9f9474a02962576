// The display key's secure session (types 33, 34): the set-up D0 41 / D0 43 played by the
// test as the host with OpenSSL (unwrap R's modulus, RSA-wrap a session key), then
// session-enciphered frames both ways, and the set-up's refusals.
#include "model_host.h"
#include "rsa_public.h"

#include <openssl/rand.h>

namespace vkeytest {
namespace {

struct Handshake {
    Bytes r;         // the key's random value
    Bytes modulus;   // deciphered with single DES under R
};

// D0 41 00 00 in clear: 00 0A D0 41 00 00 00 00 00 00 00 00; the answer is L = 8E, then
// 'R' 08 R, 'K' 80 and the enciphered modulus, then 90 00.
Handshake Start(vkey::CVirtualKey& key)
{
    const Bytes a = ScsiExchange(key, H("000A D0410000 000000 000000"), 0, 255);
    Handshake s;
    if (a.size() != 2 + 2 + 8 + 2 + 128 + 2) {
        ADD_FAILURE() << X(a);
        return s;
    }
    EXPECT_EQ(X(Bytes(a.begin(), a.begin() + 4)), "008E5208");
    EXPECT_EQ(X(Bytes(a.begin() + 12, a.begin() + 14)), "4B80");
    EXPECT_EQ(X(Bytes(a.end() - 2, a.end())), "9000");
    s.r.assign(a.begin() + 4, a.begin() + 12);
    s.modulus = Tdes2Ecb(Cat(s.r, s.r), Bytes(a.begin() + 14, a.end() - 2), false);
    EXPECT_TRUE(s.modulus[0] & 0x80) << "a 1024-bit modulus";
    return s;
}

Bytes SessionKeyFor(const Handshake& s)
{
    Bytes k(16);
    RAND_bytes(k.data(), 16);
    std::copy(s.r.begin(), s.r.begin() + 4, k.begin());
    std::copy(s.r.begin() + 4, s.r.end(), k.begin() + 8);
    return k;
}

Bytes KeyFrame(const Bytes& wrapped)
{
    return Cat(Cat(H("008A D0430000 000080"), wrapped), H("000000"));
}

// An enciphered exchange: the whole frame padded and enciphered; the answer deciphered.
std::string Sealed(vkey::CVirtualKey& key, const Bytes& sessionKey, const std::string& apdu)
{
    const Bytes wire = ScsiExchange(key, Tdes2Ecb(sessionKey, Pad80(SessionFrame(H(apdu))), true), 0x80, 255);
    if (wire.empty() || wire.size() % 8 != 0)
        return "bad:" + X(wire);
    const Bytes plain = Tdes2Ecb(sessionKey, wire, false);
    const size_t len = size_t(plain[0]) << 8 | plain[1];
    if (len + 2 > plain.size())
        return "bad:" + X(plain);
    EXPECT_EQ(X(Pad80(Bytes(plain.begin(), plain.begin() + 2 + len))), X(plain)) << "padding";
    return X(Bytes(plain.begin() + 2, plain.begin() + 2 + len));
}

TEST(VkeyModelSession, SetUpAndEncipheredExchange)
{
    auto key = NewKey(34, true);
    const Handshake s = Start(*key);
    const Bytes sk = SessionKeyFor(s);
    EXPECT_EQ(X(ScsiExchange(*key, KeyFrame(RsaPublicEncrypt(s.modulus, sk, RSA_PKCS1_PADDING)), 0, 255)), "00029000");

    // SELECT the applet enciphered: 28 bytes of frame, padded to 32.
    key->ClearTrace();
    const std::string aid = "A0000000770103030000 00F100000002";
    EXPECT_EQ(Sealed(*key, sk, "00A4040010" + aid), "9000");
    for (const vkey::TraceEntry& e : key->Trace()) {
        if (e.kind == "frame-out") {
            EXPECT_EQ(e.wire.size(), 32u);
            EXPECT_EQ(X(e.clear), X(Pad80(SessionFrame(H("00A4040010" + aid)))));
        }
        if (e.kind == "frame-in") {
            EXPECT_EQ(X(e.clear), "00029000");
        }
    }
    EXPECT_EQ(Sealed(*key, sk, "00A4010002ABAB"), "9000");
    EXPECT_EQ(Sealed(*key, sk, "00A4020002EF01"), "9000");
    EXPECT_EQ(Sealed(*key, sk, "00B0000010"), X(Cat(H("6F705469766120333730"), Bytes(6, 0))) + "9000");
    // Frames in clear still work beside the session.
    EXPECT_EQ(Transmit(*key, "00B000000A"), "6F705469766120333730" "9000");

    // The session survives saving and loading the key.
    std::string error;
    auto again = vkey::CVirtualKey::Load(key->Save(), DefaultSettings(), error);
    ASSERT_NE(again, nullptr) << error;
    EXPECT_EQ(Sealed(*again, sk, "00B0000003"), "6F70549000");

    // A new D0 41 ends the session: enciphered frames are refused in clear until D0 43.
    Start(*key);
    const Bytes refused = ScsiExchange(*key, Tdes2Ecb(sk, Pad80(SessionFrame(H("00B0000003"))), true), 0x80, 255);
    EXPECT_EQ(X(refused), "00026985");
}

TEST(VkeyModelSession, SetUpRefusals)
{
    auto key = NewKey(34, true);
    // D0 43 without a D0 41 before it.
    EXPECT_EQ(X(ScsiExchange(*key, KeyFrame(Bytes(128, 0x55)), 0, 255)), "00026985");
    // A session key that does not carry R's halves, then a block that is not PKCS#1.
    Handshake s = Start(*key);
    Bytes wrong = SessionKeyFor(s);
    wrong[0] ^= 1;
    EXPECT_EQ(X(ScsiExchange(*key, KeyFrame(RsaPublicEncrypt(s.modulus, wrong, RSA_PKCS1_PADDING)), 0, 255)), "00026A80");
    EXPECT_EQ(X(ScsiExchange(*key, KeyFrame(RsaPublicEncrypt(s.modulus, SessionKeyFor(s), RSA_PKCS1_PADDING)), 0, 255)), "00026985")
        << "one answer per R";
    s = Start(*key);
    EXPECT_EQ(X(ScsiExchange(*key, KeyFrame(Bytes(128, 0x01)), 0, 255)), "00026A80");
    // A 15-byte session key, and Lc other than 128.
    s = Start(*key);
    Bytes shortKey = SessionKeyFor(s);
    shortKey.pop_back();
    EXPECT_EQ(X(ScsiExchange(*key, KeyFrame(RsaPublicEncrypt(s.modulus, shortKey, RSA_PKCS1_PADDING)), 0, 255)), "00026A80");
    EXPECT_EQ(Transmit(*key, "D043000004 01020304"), "6700");
    EXPECT_EQ(Transmit(*key, "D041010000"), "6A86");
    // A blank display key has no applet and so no key pair.
    auto blank = NewKey(34, false);
    EXPECT_EQ(Transmit(*blank, "D0410000"), "6A88");
    EXPECT_EQ(Transmit(*blank, "00A4040010A000000077010303000000F100000002"), "6A82");
    EXPECT_EQ(Transmit(*blank, "00A4040007A0000000030000"), "9000");
}

// A display key in the factory state refuses the set-up with 69FA while its user PIN has
// the factory value (the right value verifies with 69FA too, and opens nothing). It takes
// the PIN change typed on its keypad (both fields FF) in clear; after it the set-up goes
// through. The state survives saving and loading; only display keys have it.
TEST(VkeyModelSession, FactoryPinStateRefusesTheSessionUntilTheKeypadChange)
{
    std::string error;
    auto key = vkey::CVirtualKey::Create(34, "", "ZE340002", vkey::KeyLayout::FactoryPin, DefaultSettings(), error);
    ASSERT_NE(key, nullptr) << error;
    EXPECT_EQ(X(ScsiExchange(*key, H("000A D0410000 000000 000000"), 0, 255)), "000269FA");
    auto loaded = vkey::CVirtualKey::Load(key->Save(), DefaultSettings(), error);
    ASSERT_NE(loaded, nullptr) << error;
    EXPECT_EQ(Transmit(*loaded, "D0410000"), "69FA") << "kept in the saved state";
    key = std::move(loaded);
    EXPECT_EQ(Transmit(*key, "0020008140" + X(Cat(Bytes{'5', '0', '9', '3', '6', '0', '4', '2'}, Bytes(56, 0xFF)))),
              "69FA");

    // The keypad change in clear: the old PIN typed, then the new one.
    const std::string fields(256, 'F');
    key->KeypadEnter("50936042");
    key->KeypadEnter("8642");
    key->ClearTrace();
    EXPECT_EQ(X(ScsiExchange(*key, SessionFrame(H("0024000180" + fields)), 0, 255)), "00029000");
    for (const vkey::TraceEntry& e : key->Trace()) {
        if (e.kind == "frame-out") {
            EXPECT_EQ(X(e.wire), X(e.clear)) << "in clear";
        }
    }

    const Handshake s = Start(*key);
    const Bytes sk = SessionKeyFor(s);
    EXPECT_EQ(X(ScsiExchange(*key, KeyFrame(RsaPublicEncrypt(s.modulus, sk, RSA_PKCS1_PADDING)), 0, 255)), "00029000");
    EXPECT_EQ(Sealed(*key, sk, "0020008140" + X(Cat(Bytes{'8', '6', '4', '2'}, Bytes(60, 0xFF)))), "9000");

    // The default formatted key sets its session up with the personalisation's PIN. The
    // state is the saved state's last byte: set, the same key refuses the session; a maker
    // key's state with it set, or any value but 0 and 1, does not load.
    auto formatted = NewKey(34, true);
    Start(*formatted);
    std::vector<uint8_t> saved = formatted->Save();
    ASSERT_EQ(0, saved.back());
    saved.back() = 1;
    auto factory = vkey::CVirtualKey::Load(saved, DefaultSettings(), error);
    ASSERT_NE(factory, nullptr) << error;
    EXPECT_EQ(Transmit(*factory, "D0410000"), "69FA");
    saved.back() = 2;
    EXPECT_EQ(vkey::CVirtualKey::Load(saved, DefaultSettings(), error), nullptr);
    std::vector<uint8_t> maker = NewKey(20, true)->Save();
    maker.back() = 1;
    EXPECT_EQ(vkey::CVirtualKey::Load(maker, DefaultSettings(), error), nullptr);
    // Only the display family has the state.
    for (uint8_t type : {uint8_t(20), uint8_t(36)}) {
        EXPECT_EQ(vkey::CVirtualKey::Create(type, "", "ZE0003", vkey::KeyLayout::FactoryPin, DefaultSettings(), error),
                  nullptr)
            << int(type);
        EXPECT_NE(std::string::npos, error.find("type 34")) << error;
    }
}

struct SessionBadCase {
    const char* name;
    const char* frame;
    const char* answer;
};

const SessionBadCase kSessionBad[] = {
    {"one_byte", "00", "00026700"},
    {"length_past_end", "000C00A40400000000000000", "00026700"},
    {"length_short_of_end", "000900A4040000000000000000", "00026700"},
    {"lc_disagrees", "000A00A40400000001000000", "00026700"},
    {"nonzero_filler", "000A00A40400010000000000", "00026700"},
    {"unknown_class", "000A12340000000000000000", "00026E00"},
};

class VkeyModelSessionBad : public ::testing::TestWithParam<SessionBadCase> {};

TEST_P(VkeyModelSessionBad, RefusedInClear)
{
    auto key = NewKey(33, true);
    EXPECT_EQ(X(ScsiExchange(*key, H(GetParam().frame), 0, 255)), GetParam().answer);
}
INSTANTIATE_TEST_SUITE_P(Frames, VkeyModelSessionBad, ::testing::ValuesIn(kSessionBad),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VkeyModelSession, AnswersLongerThanAFrameAndEncipheredWithoutKey)
{
    auto key = NewKey(34, true);
    EXPECT_EQ(Transmit(*key, "00A4040010A000000077010303000000F100000002"), "9000");
    EXPECT_EQ(Transmit(*key, "00A4000002AA11"), "9000");
    // 256 bytes cannot travel in a 255-byte frame; 251 can (2 + 251 + 2).
    EXPECT_EQ(Transmit(*key, "00B0000000"), "6700");
    EXPECT_EQ(Transmit(*key, "00B00000FB").size(), 2u * (251 + 2));
    // An enciphered frame before any set-up.
    EXPECT_EQ(X(ScsiExchange(*key, Bytes(16, 0x11), 0x80, 255)), "00026985");
}

}  // namespace
}  // namespace vkeytest
