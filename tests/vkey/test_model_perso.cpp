// The personalisation commands on the device model: the maker's erase behind the
// management key, and the display key's card manager behind its SCP01 channel (the
// cryptograms computed here from the protocol's definition), with the applet's delete,
// install, status and PIN objects; and what each refuses.
#include "model_host.h"

namespace vkeytest {
namespace {

const Bytes kManagementKey = H("3C8E51A09F27D46B0E73C25A98B1F04D");
const Bytes kCardManagerEnc = H("4D2A916C05E7B358C17F249E630BD83A");
const Bytes kCardManagerMac = H("A6135FE28C4739D072BE0D941BC568F3");
const std::string kAid = "A000000077010303000000F100000002";
const std::string kInstall =
    "80E60C004410A000000077010303002010000000000210A000000077010303002010010000000210A0000000770103030000"
    "00F10000000201000DC90BFF032000000000000000FF00";

// Full triple-DES CBC MAC, zero IV, over the data and 80 00.. padding: the last block.
Bytes CbcMac(const Bytes& key, Bytes data)
{
    data.push_back(0x80);
    while (data.size() % 8 != 0)
        data.push_back(0x00);
    Bytes chain(8, 0x00);
    for (size_t at = 0; at < data.size(); at += 8) {
        for (size_t i = 0; i < 8; ++i)
            chain[i] ^= data[at + i];
        chain = Tdes2Ecb(key, chain, true);
    }
    return chain;
}

// EXTERNAL AUTHENTICATE for the INITIALIZE UPDATE answer (hex, data and status word) to
// the host challenge.
std::string ExternalAuthenticate(const std::string& answer, const Bytes& hostChallenge)
{
    const Bytes a = H(answer);
    EXPECT_EQ(30u, a.size());
    const Bytes card(a.begin() + 12, a.begin() + 20);
    const Bytes derivation = Cat(Cat(Cat(Bytes(card.begin() + 4, card.end()), Bytes(hostChallenge.begin(),
                                                                                        hostChallenge.begin() + 4)),
                                     Bytes(card.begin(), card.begin() + 4)),
                                 Bytes(hostChallenge.begin() + 4, hostChallenge.end()));
    const Bytes enc = Tdes2Ecb(kCardManagerEnc, derivation, true);
    const Bytes mac = Tdes2Ecb(kCardManagerMac, derivation, true);
    EXPECT_EQ(X(CbcMac(enc, Cat(hostChallenge, card))), X(Bytes(a.begin() + 20, a.begin() + 28)))
        << "the card's cryptogram";
    const Bytes command = Cat(H("8482000010"), CbcMac(enc, Cat(card, hostChallenge)));
    return X(Cat(command, CbcMac(mac, command)));
}

struct Step {
    std::string apdu;
    std::string answer;  // empty: not checked
    const char* why;
};

void RunSteps(vkey::CVirtualKey& key, const std::vector<Step>& steps)
{
    int n = 0;
    for (const Step& s : steps) {
        ++n;
        const std::string got = Transmit(key, s.apdu);
        if (!s.answer.empty()) {
            EXPECT_EQ(s.answer, got) << "step " << n << " (" << s.why << "): " << s.apdu.substr(0, 10);
        }
    }
}

TEST(VkeyModelPerso, MakerEraseNeedsTheManagementKey)
{
    auto key = NewKey(20, true);
    RunSteps(*key, {
                  {"00D8000000", "6982", "no erase without the management key"},
                  {"00820002080000000000000000", "6985", "no challenge to answer"},
                  {"0084000008", "", ""},
                  {"00820002080000000000000000", "6300", "a wrong answer"},
                  {"00820002080000000000000000", "6985", "a challenge answers one try"},
                  {"0084000008", "", ""},
                  {"00820001080000000000000000", "6A88", "the management key is key 02"},
                  {"00D8000000", "6982", ""},
              });
    const std::string challenge = Transmit(*key, "0084000008");
    const Bytes answer = Tdes2Ecb(kManagementKey, H(challenge.substr(0, 16)), true);
    EXPECT_EQ("9000", Transmit(*key, "0082000208" + X(answer)));
    EXPECT_EQ("6A86", Transmit(*key, "00D8010000"));
    EXPECT_EQ("9000", Transmit(*key, "00D8000000"));
    EXPECT_EQ("6A82", Transmit(*key, "00A40000023F00")) << "a card fresh from the factory";
    EXPECT_EQ("9000", Transmit(*key, "00E00000103F0000000000010000020000" "00000000"));
    EXPECT_EQ("6982", Transmit(*key, "00D8000000")) << "the authentication went with the erase";
}

TEST(VkeyModelPerso, CardManagerOpensOnlyToItsKeys)
{
    auto key = NewKey(34, false);  // no applet: the card manager is selected
    RunSteps(*key, {
                  {"80E40000124F10" + kAid, "6982", "DELETE needs the channel"},
                  {kInstall, "6982", "INSTALL too"},
                  {"84820000100000000000000000000000000000000000", "6985", "no INITIALIZE UPDATE"},
                  {"8050000008", "6700", "the host challenge is 8 bytes"},
                  {"80500200080102030405060708", "6A86", "key version 00 or 01"},
                  {"80500000080102030405060708", "", ""},
                  {"84820000100000000000000000000000000000000000", "6300", "a wrong host cryptogram"},
                  {"84820000100000000000000000000000000000000000", "6985", "the failure closed the channel"},
                  {"0024010412031000000000000000000000000000000000", "6D00", "no applet selected"},
              });

    const Bytes host = H("1122334455667788");
    const std::string answer = Transmit(*key, "8050000008" + X(host));
    const std::string authenticate = ExternalAuthenticate(answer, host);
    std::string badMac = authenticate;
    badMac.back() = badMac.back() == '0' ? '1' : '0';
    EXPECT_EQ("6300", Transmit(*key, badMac)) << "a wrong C-MAC";
    const std::string again = Transmit(*key, "8050010008" + X(host));
    ASSERT_EQ(60u, again.size()) << again;
    EXPECT_EQ("0101", again.substr(20, 4)) << "key version 1, SCP01";
    EXPECT_EQ("9000", Transmit(*key, ExternalAuthenticate(again, host)));
    RunSteps(*key, {
                  {"80E40000124F10" + kAid, "6A88", "no applet to delete"},
                  {"80E40000124F0FA000000077010303000000F1000000", "6A80", "a length that does not fit"},
                  {"80E6040044" + kInstall.substr(10), "6A86", "install and make selectable only"},
                  {kInstall, "9000", "the applet installed"},
                  {kInstall, "6985", "once"},
                  {"80F0400710" + kAid, "9000", "its status from the card manager"},
                  {"00A4040010" + kAid, "9000", "selectable"},
                  {"80F0400F00", "9000", "its own status"},
                  {"0024010412" "0510" "3131313131313131FFFFFFFFFFFFFFFF", "9000", "the SO PIN object"},
                  {"0024010412" "0510" "3232323232323232FFFFFFFFFFFFFFFF", "6A89", "never replaced"},
                  {"0024010212" "0510" "3232323232323232FFFFFFFFFFFFFFFF", "6A86", "PINs 01 and 04 only"},
                  {"0024010112" "0510" "3232323232323232FFFFFFFFFFFFFFFF", "6700", "the user PIN's field is 64"},
                  {"0020008410" "3131313131313131FFFFFFFFFFFFFFFF", "9000", "the SO PIN verifies"},
                  {"00A4040007A0000000030000", "9000", "the card manager again"},
                  {"80E40000124F10" + kAid, "6982", "a selection ended the channel"},
              });
}

}  // namespace
}  // namespace vkeytest
