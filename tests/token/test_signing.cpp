// The RSA calls' exact bytes and their handling of the key's answers, over a fake card:
// the two customer variants (D0 36, D0 49) and their status mapping, the type-2 padding
// a maker-family decryption takes apart, the certificate file's DER length, size query
// and 128-byte writes, the display family's import commands, and the display key's
// cancel and time-out answers to D0 34.
#include "fake_card.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using cardtest::Bytes;
using cardtest::CFakeCard;
using cardtest::H;
using cardtest::Reply;

// hex repeated n times
std::string Rep(const char* hex, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += hex;
    return s;
}

// Builds key and certificate file ids for either family. The maker's private files sit under FF
// (FF11, FF21), while the other family keeps all four key files under AB: AB01 and AB02 for key 1,
// AB03 and AB04 for key 2. Expected APDUs below spell these ids out, so changing one here breaks
// them.
WNR_CONTAINER_INFO Container(bool maker)
{
    WNR_CONTAINER_INFO c;
    // Zeroing leaves flags at 0, which means no key or certificate is marked present. The tests
    // that compare flags after a write, or expect a read to find nothing, depend on this.
    std::memset(&c, 0, sizeof c);
    const std::uint8_t hi = maker ? 0xFF : 0xAB;
    c.pubFid1[0] = 0xAB, c.pubFid1[1] = maker ? 0x11 : 0x01;
    c.priFid1[0] = hi, c.priFid1[1] = maker ? 0x11 : 0x02;
    c.certFid1[0] = 0xCB, c.certFid1[1] = 0x01;
    c.pubFid2[0] = 0xAB, c.pubFid2[1] = maker ? 0x21 : 0x03;
    c.priFid2[0] = hi, c.priFid2[1] = maker ? 0x21 : 0x04;
    c.certFid2[0] = 0xCB, c.certFid2[1] = 0x02;
    c.keySize1 = 1;
    c.keySize2 = 1;
    return c;
}

// ---- wnrTokenRsaPriEncrypt4LZB -------------------------------------------------------

struct LzbCase {
    const char* name;
    // Used only when sw is 0x9000; with any other status word the fake answers without data.
    std::size_t dataBytes;
    std::uint16_t sw;
    WNR_STATUS expected;
};

class Lzb : public ::testing::TestWithParam<LzbCase> {};

TEST_P(Lzb, AnswerAndStatus)
{
    const LzbCase& c = GetParam();
    CFakeCard card;
    // Only D0 36 gets a scripted reply. For the key selection that comes before it the responder
    // returns nullopt, so that command must succeed without help for the D0 36 answer to be
    // reached at all.
    card.responder = [&](const Bytes& apdu) -> std::optional<Reply> {
        if (apdu[0] == 0xD0 && apdu[1] == 0x36)
            return Reply{Bytes(c.sw == 0x9000 ? c.dataBytes : 0, 0x5C), c.sw};
        return std::nullopt;
    };
    WNR_DEVICE_INFO device = CFakeCard::Device(34);
    WNR_CONTAINER_INFO container = Container(false);
    const Bytes data = H("0102030405");
    Bytes out(128, 0);
    std::uint32_t outLength = 128;
    EXPECT_EQ(c.expected, wnrTokenRsaPriEncrypt4LZB(&device, &container, data.data(), 5, out.data(), &outLength, 2,
                                                    0x22, 0x11));
    // Two commands are expected in every case, failures included: a refused D0 36 is neither
    // retried nor followed by a clean-up command.
    ASSERT_EQ(2u, card.sent.size());
    // The last argument, 0x11, lands in tag 80, and tag 81 carries AB04, the private file of key
    // 2. The data is 3 + 4 = 7 bytes, hence the 07.
    EXPECT_EQ("002241B6078001118102AB04", card.Hexes()[0]);
    EXPECT_EQ(0x80, card.sent[0].lineFlag);
    EXPECT_FALSE(card.sent[0].autoGetResponse);
    // The two trailing arguments appear in reverse order: 0x11 becomes P1 and 0x22 becomes P2.
    // Giving them different values is what lets this line catch a swap.
    EXPECT_EQ("D0361122050102030405", card.Hexes()[1]);
    EXPECT_EQ(0x80, card.sent[1].lineFlag);
    EXPECT_TRUE(card.sent[1].autoGetResponse);
    if (c.expected == WNR_OK) {
        EXPECT_EQ(128u, outLength);
        EXPECT_EQ(Bytes(128, 0x5C), out);
    }
}

// Success needs both 0x9000 and exactly 128 bytes. The 130-byte answer is larger than the caller's
// buffer, so the length has to be checked before anything is copied. A status word without a
// mapping, such as 6982, comes back unchanged.
INSTANTIATE_TEST_SUITE_P(Answers, Lzb,
                         ::testing::Values(LzbCase{"signature", 128, 0x9000, WNR_OK},
                                           LzbCase{"short_answer", 64, 0x9000, WNR_NTE_BAD_SIGNATURE},
                                           LzbCase{"long_answer", 130, 0x9000, WNR_NTE_BAD_SIGNATURE},
                                           LzbCase{"bad_data", 0, 0x6A80, WNR_NTE_BAD_DATA},
                                           LzbCase{"cancelled", 0, 0x69F0, WNR_SCARD_W_CANCELLED_BY_USER},
                                           LzbCase{"timed_out", 0, 0x69F5, WNR_SCARD_E_TIMEOUT},
                                           LzbCase{"other", 0, 0x6982, 0x6982u}),
                         [](const auto& info) { return std::string(info.param.name); });

// A plain TEST sharing the fixture's name: it runs once, without a parameter, and is listed apart
// from the Answers/Lzb cases.
TEST(Lzb, RefusedBeforeAnyCommand)
{
    CFakeCard card;
    WNR_DEVICE_INFO device = CFakeCard::Device(34);
    WNR_CONTAINER_INFO container = Container(false);
    // Each call below has a single fault: key number 3 with an acceptable 5 bytes, then key number
    // 1 with 136 bytes. That ties each status to one check.
    Bytes data(136, 1), out(128);
    std::uint32_t outLength = 128;
    EXPECT_EQ(WNR_NTE_BAD_KEY,
              wnrTokenRsaPriEncrypt4LZB(&device, &container, data.data(), 5, out.data(), &outLength, 3, 0, 0));
    EXPECT_EQ(WNR_NTE_BAD_LEN,
              wnrTokenRsaPriEncrypt4LZB(&device, &container, data.data(), 136, out.data(), &outLength, 1, 0, 0));
    EXPECT_TRUE(card.sent.empty());
}

// ---- wnrTokenGetUserInputData4LZB -----------------------------------------------------

TEST(UserInput, CommandsLengthsAndStatuses)
{
    CFakeCard card;
    Reply reply{H("31323334353637383930"), 0x9000};
    // The lambda holds reply by reference, so assigning to reply later in the test changes what
    // the card answers from then on.
    card.responder = [&](const Bytes&) -> std::optional<Reply> { return reply; };
    WNR_DEVICE_INFO display = CFakeCard::Device(34);
    const Bytes data = H("AABBCC");
    Bytes out(16);
    std::uint32_t outLength = 16;
    EXPECT_EQ(WNR_OK, wnrTokenGetUserInputData4LZB(&display, 3, data.data(), 3, out.data(), &outLength));
    EXPECT_EQ(10u, outLength);
    EXPECT_EQ("D049030003AABBCC", card.Hexes()[0]);
    EXPECT_EQ(0x80, card.sent[0].lineFlag);
    // Ten digits do not fit in 4 bytes, so the call reports MORE_DATA and puts the needed 10 in
    // outLength. The command is still sent, because the length is known only from the card's
    // answer.
    outLength = 4;
    EXPECT_EQ(WNR_ERROR_MORE_DATA, wnrTokenGetUserInputData4LZB(&display, 1, nullptr, 0, out.data(), &outLength));
    EXPECT_EQ(10u, outLength);
    EXPECT_EQ("D049010000", card.Hexes()[1]);

    reply = Reply{{}, 0x69F0};
    outLength = 16;
    EXPECT_EQ(WNR_SCARD_W_CANCELLED_BY_USER,
              wnrTokenGetUserInputData4LZB(&display, 1, nullptr, 0, out.data(), &outLength));
    // The same 69F0 that type 34 turns into a cancel status is passed through raw for type 36, so
    // the mapping depends on the device type.
    WNR_DEVICE_INFO maker = CFakeCard::Device(36);
    EXPECT_EQ(0x69F0u, wnrTokenGetUserInputData4LZB(&maker, 1, nullptr, 0, out.data(), &outLength));
    const Bytes tooLong(136, 1);
    EXPECT_EQ(WNR_NTE_BAD_LEN, wnrTokenGetUserInputData4LZB(&display, 3, tooLong.data(), 136, out.data(), &outLength));
}

// ---- The maker family's decryption: type-2 blocks taken apart on the host -------------

struct BlockCase {
    const char* name;
    Bytes block;          // the key's answer (its data)
    WNR_STATUS expected;
    // Compared only when expected is WNR_OK; the refused cases leave it empty.
    Bytes message;
};

// 00 02, filler bytes of 77, 00, the message: 128 bytes when filler + message = 125.
Bytes Type2(std::size_t filler, const Bytes& message)
{
    Bytes b = {0x00, 0x02};
    // The filler must not contain a zero byte, since the first zero after the 00 02 header ends
    // the padding and starts the message.
    b.insert(b.end(), filler, 0x77);
    b.push_back(0x00);
    b.insert(b.end(), message.begin(), message.end());
    return b;
}

class Decrypt : public ::testing::TestWithParam<BlockCase> {};

TEST_P(Decrypt, Type2Block)
{
    const BlockCase& c = GetParam();
    CFakeCard card;
    card.responder = [&](const Bytes&) -> std::optional<Reply> { return Reply{c.block, 0x9000}; };
    WNR_DEVICE_INFO device = CFakeCard::Device(20);
    WNR_CONTAINER_INFO container = Container(true);
    const Bytes cipher(128, 0x42);
    Bytes out(128);
    std::uint32_t outLength = 128;
    EXPECT_EQ(c.expected, wnrTokenRsaPriDecrypt(&device, &container, cipher.data(), 128, out.data(), &outLength, 1));
    // Decryption takes a single command, with no separate key selection before it, unlike the D0
    // 36 path above.
    ASSERT_EQ(1u, card.sent.size());
    EXPECT_EQ("004A100080" + Rep("42", 128), card.Hexes()[0]);
    // The answer carries the decrypted block, so the command has to be flagged as having a secret
    // answer.
    EXPECT_EQ(kWnrSecretAnswer, card.sent[0].secrets);
    if (c.expected == WNR_OK) {
        // Cutting the buffer to outLength makes the comparison check the reported length as well
        // as the bytes.
        out.resize(outLength);
        EXPECT_EQ(c.message, out);
    }
}

// Seven bytes, so 118 filler bytes complete the block: 2 + 118 + 1 + 7 = 128.
const Bytes kMessage = H("4D455353414745");

// Eight filler bytes is the PKCS#1 v1.5 minimum, so 117 is the longest message a 128-byte block
// can hold; 7 + 118 also fills the block but is refused. Every malformed block here yields the
// same status 8, whichever part is wrong.
INSTANTIATE_TEST_SUITE_P(Blocks, Decrypt,
                         ::testing::Values(BlockCase{"eight_filler_bytes", Type2(8, Bytes(117, 0x4D)), WNR_OK, Bytes(117, 0x4D)},
                                           BlockCase{"seven_filler_bytes", Type2(7, Bytes(118, 0x4D)), 8, {}},
                                           BlockCase{"message", Type2(118, kMessage), WNR_OK, kMessage},
                                           BlockCase{"type_1", [] { Bytes b = Type2(118, kMessage); b[1] = 1; return b; }(), 8, {}},
                                           BlockCase{"leading_byte", [] { Bytes b = Type2(118, kMessage); b[0] = 1; return b; }(), 8, {}},
                                           BlockCase{"no_separator", [] { Bytes b(128, 0x55); b[0] = 0; b[1] = 2; return b; }(), 8, {}},
                                           BlockCase{"short_answer", Bytes(127, 0x00), 8, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Certificates ---------------------------------------------------------------------

TEST(Certificates, DerLengthAndSizeQuery)
{
    // total is the DER header plus its content: 30 82 05 00 gives 4 + 1280 = 1284, 30 81 F0 gives
    // 3 + 240 = 243, and 30 7F gives 2 + 127 = 129. 30 82 10 00 would need 4100 bytes, more than
    // 4096, and a three-byte length (83) is refused outright.
    struct Case {
        const char* head;
        WNR_STATUS status;
        std::uint32_t total;
    } cases[] = {
        {"308205000000", WNR_OK, 1284},  {"3081F0000000", WNR_OK, 243},
        {"307F00000000", WNR_OK, 129},   {"308210000000", WNR_CRYPT_E_ASN1_LARGE, 0},
        {"30830100000000", WNR_CRYPT_E_ASN1_LARGE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        CFakeCard card;
        Bytes file = H(c.head);
        // The file is longer than any accepted certificate, so the length must come from the DER
        // head and not from the file's size.
        file.resize(4096, 0x11);
        card.files[0xCB01] = file;
        WNR_DEVICE_INFO device = CFakeCard::Device(36);
        WNR_CONTAINER_INFO container = Container(true);
        // Bit 0x10 marks certificate 1 as present, as 0x20 does for certificate 2. Without its bit
        // the read ends in NOT_FOUND before any command, as the end of this test shows.
        container.flags = 0x10;
        std::uint32_t length = 0;
        EXPECT_EQ(c.status, wnrTokenReadCert(&device, &container, nullptr, &length, 1));
        if (c.status != WNR_OK)
            continue;
        EXPECT_EQ(c.total, length);
        // One byte too few must fail and still report the full size, so a caller can allocate and
        // call again.
        Bytes out(c.total - 1);
        length = c.total - 1;
        EXPECT_EQ(WNR_ERROR_MORE_DATA, wnrTokenReadCert(&device, &container, out.data(), &length, 1));
        EXPECT_EQ(c.total, length);
        out.resize(c.total);
        // Empties the command log but keeps the files, so the count below covers this one read.
        // The chunks span the whole total, head included: 1284 bytes take 11 reads, 13 commands in
        // all.
        card.Clear();
        EXPECT_EQ(WNR_OK, wnrTokenReadCert(&device, &container, out.data(), &length, 1));
        EXPECT_EQ(Bytes(file.begin(), file.begin() + c.total), out);
        // SELECT, the 16-byte head, then 128-byte reads and the remainder.
        EXPECT_EQ(2 + (c.total + 127) / 128, card.sent.size());
    }
    CFakeCard card;
    WNR_DEVICE_INFO device = CFakeCard::Device(36);
    WNR_CONTAINER_INFO container = Container(true);
    std::uint32_t length = 0;
    EXPECT_EQ(WNR_NTE_NOT_FOUND, wnrTokenReadCert(&device, &container, nullptr, &length, 2));
    EXPECT_TRUE(card.sent.empty());
}

TEST(Certificates, WrittenIn128ByteUpdates)
{
    // 256 checks that an exact multiple of 128 is not followed by an empty update, 257 that a
    // single leftover byte gets its own, and 100 that a short certificate goes out in one piece.
    struct Case {
        std::uint32_t length;
        std::vector<std::size_t> updates;
    } cases[] = {{256, {128, 128}}, {257, {128, 128, 1}}, {100, {100}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        CFakeCard card;
        card.files[0xCB02] = Bytes(2048, 0);
        card.files[0xAB99] = cardtest::FreshSlots(true);
        WNR_DEVICE_INFO device = CFakeCard::Device(20);
        WNR_CONTAINER_INFO container = Container(true);
        const Bytes der(c.length, 0x30);
        ASSERT_EQ(WNR_OK, wnrTokenWriteCert(&device, &container, der.data(), c.length, 2));
        std::vector<std::size_t> sizes;
        // Certificate updates start at multiples of 128, so their low offset byte is 00 or 80 and
        // can never be the 3 used for the slot's flags. The 5 subtracted is the APDU header with
        // its length byte.
        for (const auto& s : card.sent)
            if (s.apdu[1] == 0xD6 && s.apdu[3] != 3)   // the certificate's updates, not the slot's flags
                sizes.push_back(s.apdu.size() - 5);
        EXPECT_EQ(c.updates, sizes);
        EXPECT_EQ(0x20, container.flags);
        EXPECT_EQ(Bytes(der), Bytes(card.files[0xCB02].begin(), card.files[0xCB02].begin() + c.length));
    }
    CFakeCard card;
    WNR_DEVICE_INFO device = CFakeCard::Device(20);
    WNR_CONTAINER_INFO container = Container(true);
    const Bytes der(4097, 0x30);
    EXPECT_EQ(WNR_CRYPT_E_ASN1_LARGE, wnrTokenWriteCert(&device, &container, der.data(), 4097, 1));
    EXPECT_TRUE(card.sent.empty());
}

// The display family's certificate file is the library's own, made with 85 02 07 00:
// 1792 bytes hold a certificate of 1792 bytes; one byte more is refused before any
// command, the file's creation included.
TEST(Certificates, DisplayFileOf1792Bytes)
{
    CFakeCard card;
    card.files[0xAB99] = cardtest::FreshSlots(false);
    WNR_DEVICE_INFO device = CFakeCard::Device(34);
    WNR_CONTAINER_INFO container = Container(false);
    Bytes der(1792, 0x5A);
    // The DER length has to match the buffer, because the read-back further down takes its size
    // from it: 4 + 0x06FC (1788) = 1792.
    der[0] = 0x30, der[1] = 0x82, der[2] = 0x06, der[3] = 0xFC;
    ASSERT_EQ(WNR_OK, wnrTokenWriteCert(&device, &container, der.data(), 1792, 1));
    ASSERT_FALSE(card.sent.empty());
    // File creation must be the first command, as the fake starts without CB01. The lengths nest:
    // 0x18 covers the whole template, and 0x16 the 22 bytes inside tag 62.
    EXPECT_EQ(H("00E00000186216820201018302CB01850207008608" "00000000FFFFFFFF"), card.sent[0].apdu);
    EXPECT_EQ(1792u, card.files[0xCB01].size());
    EXPECT_EQ(der, card.files[0xCB01]);
    std::uint32_t length = 1792;
    Bytes back(1792);
    ASSERT_EQ(WNR_OK, wnrTokenReadCert(&device, &container, back.data(), &length, 1));
    EXPECT_EQ(der, back);

    card.Clear();
    // Slot 2 is used because its file does not exist yet, so finding no CB02 afterwards proves
    // that nothing was created.
    const Bytes over(1793, 0x30);
    EXPECT_EQ(WNR_NTE_BAD_LEN, wnrTokenWriteCert(&device, &container, over.data(), 1793, 2));
    EXPECT_TRUE(card.sent.empty());
    EXPECT_EQ(0u, card.files.count(0xCB02));
}

// ---- The display family: import commands, existing key files, D0 34's answers ---------

TEST(DisplayKeys, ImportCommands)
{
    CFakeCard card;
    card.files[0xAB99] = cardtest::FreshSlots(false);
    WNR_DEVICE_INFO device = CFakeCard::Device(33);
    WNR_CONTAINER_INFO container = Container(false);
    WNR_RSA_PUBLIC_KEY pub;
    WNR_RSA_PRIVATE_KEY pri;
    std::memset(&pub, 0, sizeof pub);
    std::memset(&pri, 0, sizeof pri);
    pub.bits = pri.bits = 1024;
    // Each component gets its own fill byte so the imports can be told apart. This is not a
    // working RSA key; only the framing and order of the commands matter here.
    std::memset(pub.modulus, 0xA1, 128);
    std::memset(pri.prime1, 0x01, 64);
    std::memset(pri.prime2, 0x02, 64);
    std::memset(pri.exponent1, 0x03, 64);
    std::memset(pri.exponent2, 0x04, 64);
    std::memset(pri.coefficient, 0x05, 64);
    ASSERT_EQ(WNR_OK, wnrTokenWriteRsaKeyPair(&device, &container, &pub, &pri, 1));
    std::vector<std::string> imports;
    for (const auto& s : card.sent)
        if (s.apdu[0] == 0x80 && s.apdu[1] == 0xD8) {
            imports.push_back(cardtest::Upper(s.Hex()));
            EXPECT_EQ(0x80, s.lineFlag);
        }
    ASSERT_EQ(7u, imports.size());
    // 0x83 is 131: tag A1, its length byte, 128 modulus bytes and a closing 00.
    EXPECT_EQ("80D8010483A180" + Rep("A1", 128) + "00", imports[0]);
    // The public exponent goes out as 010001 (65537) although pub was zeroed and only its bits and
    // modulus were filled in.
    EXPECT_EQ("80D8020406A10301000100", imports[1]);
    const char* parts[5] = {"01", "02", "05", "03", "04"};   // p, q, qinv, dp, dq
    for (int i = 0; i < 5; ++i) {
        // P1 counts the parts from 1 to 5, and 0x43 is 67: tag, length byte, 64 bytes and the
        // closing 00.
        EXPECT_EQ("80D80" + std::to_string(i + 1) + "0443A340" + Rep(parts[i], 64) + "00", imports[2 + i]);
    }
    EXPECT_EQ(0x01, container.flags & 0x01);
}

TEST(DisplayKeys, AnExistingKeyFileOnType34)
{
    CFakeCard card;
    // Only file creation is answered, with 6A89. Generation must stop there, so the existing key
    // file is neither overwritten nor used.
    card.responder = [](const Bytes& apdu) -> std::optional<Reply> {
        if (apdu[1] == 0xE0)
            return Reply{{}, 0x6A89};
        return std::nullopt;
    };
    WNR_DEVICE_INFO device = CFakeCard::Device(34);
    WNR_CONTAINER_INFO container = Container(false);
    EXPECT_EQ(WNR_NTE_EXISTS, wnrTokenGenRsaKeyPair(&device, &container, 1));
    EXPECT_EQ(1u, card.sent.size());
}

TEST(DisplayKeys, ConfirmationCancelledOrTimedOut)
{
    const struct {
        std::uint16_t sw;
        WNR_STATUS status;
    } cases[] = {{0x69F0, WNR_SCARD_W_CANCELLED_BY_USER}, {0x69F5, WNR_SCARD_E_TIMEOUT}, {0x6982, 0x6982}};
    for (const auto& c : cases) {
        CFakeCard card;
        card.responder = [&](const Bytes& apdu) -> std::optional<Reply> {
            // Matches every D0 command, so the signing call and the D0 51 sent by the Final call
            // receive the same status word, and both must map it alike.
            if (apdu[0] == 0xD0)
                return Reply{{}, c.sw};
            return std::nullopt;
        };
        WNR_DEVICE_INFO device = CFakeCard::Device(34);
        WNR_CONTAINER_INFO container = Container(false);
        const Bytes data(35, 0x30);
        Bytes out(128);
        std::uint32_t outLength = 128;
        EXPECT_EQ(c.status, wnrTokenRsaPriEncrypt(&device, &container, data.data(), 35, out.data(), &outLength, 1, 1));
        EXPECT_EQ(c.status, wnrTokenRsaPriEncryptFinal(&device, out.data(), &outLength, 0));
        EXPECT_EQ("D051010180", card.Hexes().back());
    }
}

}  // namespace
