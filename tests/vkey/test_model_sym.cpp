// The maker card's secret keys, cipher and hash on the device model: the commands' status
// words (access by the user PIN, malformed records and templates, keys that never leave
// the card), every algorithm's ECB and CBC results against OpenSSL computed here across
// several cipher steps (the chaining carried from step to step and through a saved
// state), and the three-step hash against OpenSSL's digests.
#include "model_host.h"

#include <openssl/evp.h>

namespace vkeytest {
namespace {

// VERIFY of the formatted key's user PIN, in its 16-byte field.
std::string Verify()
{
    std::string hex = X(Bytes({'5', '0', '9', '3', '6', '0', '4', '2'}));
    // Eight ASCII digits take 16 hex characters, so eight FF bytes are appended to reach 32. The
    // Lc of 10 hex below states that fixed 16-byte field, whatever the PIN's own length.
    while (hex.size() < 32)
        hex += "FF";
    return "0020000110" + hex;
}

// One exchange of the script: the command and the whole expected answer in hex, any data first and
// the status word last. The reason is printed when the comparison fails.
struct Step {
    std::string apdu;
    std::string answer;
    const char* why;
};

const std::string kAes128 = "000102030405060708090A0B0C0D0E0F";
const std::string kDes3 = "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123";

// The order matters, because each step meets the state its predecessors left: slot 0 holds the DES
// key, slot 1 the AES key, and slot 2 stays empty. In an 00AA record the byte after the key field
// counts 8-byte units, so 02 means 16 key bytes and 05 means 40. In a 0022 template each tag is
// followed directly by its value with no length byte: 80 the mode, 83 the slot, 87 the initial
// value, which runs to the end.
const std::vector<Step> kSteps = {
    {"00A4000002DF01", "9000", "the keys belong with DF01"},
    {"00A8140000", "6982", "no key work before the user PIN"},
    {"00FB040010", "6982", "nor a read"},
    {"002280B804800183 00", "6A86", "nor an unknown direction"},
    {Verify(), "9000", "the user PIN"},
    {"00A8020000", "6A86", "an algorithm outside both families"},
    {"00A8140800", "6A86", "slot 8"},
    {"00A814000101", "6700", "generation carries no data"},
    {"00AA03001C" + kDes3 + "03FF0000", "9000", "three-key triple DES, marked never to leave"},
    {"00FB030018", "6985", "so it is not read out"},
    {"00AA040123" + std::string(62, '0') + "020000", "6700", "a record one byte short"},
    {"00AA040124" + kAes128 + std::string(32, '0') + "05000000", "6A80", "AES takes no 40-byte key"},
    {"00AA030124" + kAes128 + std::string(32, '0') + "02000000", "6700", "a DES-family record is 28 bytes"},
    {"00AA040124" + kAes128 + std::string(32, '0') + "02010000", "6A80", "a mark other than 00 and FF"},
    {"00AA040124" + kAes128 + std::string(32, '0') + "02000000", "9000", "AES-128 that may be read out"},
    {"00FB040110", kAes128 + "9000", "read out"},
    {"00FB040100", kAes128 + "9000", "Le 00: all of it"},
    {"00FB040120", "6C10", "a wrong Le is told the key's length"},
    {"00FB030110", "6A88", "not a DES-family key"},
    {"00FB040210", "6A88", "an empty slot"},
    {"00FB050110", "6A86", "P1 neither family"},
    {"002B808610" + std::string(32, '0'), "6985", "a cipher step before any environment"},
    {"002281B803800183", "6A80", "a template without its slot"},
    {"002281B8048001 8301", "6A88", "a DES mode on the AES slot"},
    {"002281B8048004 8302", "6A88", "an empty slot"},
    {"002281B8048004 8309", "6A80", "slot 9"},
    {"002281B8048003 8301", "6A80", "mode 3"},
    {"002281B8058004 830187", "6A80", "an initial value item without a value"},
    {"002281B80D8005 830187 0001020304050607", "6A80", "an AES initial value of 8 bytes"},
    {"002281B80D8004 830187 0001020304050607", "6A80", "ECB takes none"},
    {"002281B6048004 8301", "6A86", "a template other than confidentiality"},
    {"002281B8048004 8301", "9000", "AES ECB on slot 1; P1 81 (ISO 7816-8): encipherment"},
    {"002B80860F" + std::string(30, '0'), "6700", "not whole blocks"},
    {"002B808410" + std::string(32, '0'), "6A86", "P1-P2 other than 80 86"},
    {"002B808610 00112233445566778899AABBCCDDEEFF", "69C4E0D86A7B0430D8CDB78070B4C55A9000", "FIPS-197 C.1"},
    {"002241B8048004 8301", "9000", "P1 41: decipherment"},
    {"002B808610 69C4E0D86A7B0430D8CDB78070B4C55A", "00112233445566778899AABBCCDDEEFF9000", "and back"},
    {"00A8140100", "9000", "a new key in slot 1 ends the environment set for the old one"},
    {"002B808610" + std::string(32, '0'), "6985", "so the next step has none"},
};

TEST(VkeyModelSymmetric, CommandsAndTheirStatusWords)
{
    for (uint8_t type : {uint8_t(20), uint8_t(36)}) {
        // The script changes the key's state, so each device type starts from a new one.
        auto key = NewKey(type, true);
        // A failed expectation does not stop the script, so one wrong answer may bring on failures
        // in later steps that build on it; read the first one.
        for (const Step& s : kSteps)
            EXPECT_EQ(X(H(s.answer)), Transmit(*key, s.apdu)) << int(type) << ": " << s.why << " (" << s.apdu << ")";
    }
}

// No PIN is verified here, yet the answer must be 6D00 and not the 6982 that the other types give
// to the same generation command: the instruction itself is refused before access is considered.
TEST(VkeyModelSymmetric, TheDisplayFamilyHasNone)
{
    auto key = NewKey(34, true);
    for (const char* apdu : {"00A8140000", "00FB040010", "00BA005A00"})
        EXPECT_EQ("6D00", Transmit(*key, apdu)) << apdu;
}

// The code is the P1 of the generation command, and keyLength is the number of bytes the card
// returns for the key, which for code 3 is half of what the OpenSSL cipher takes.
struct Algorithm {
    uint8_t code;
    const EVP_CIPHER* (*ecb)();
    const EVP_CIPHER* (*cbc)();
    size_t keyLength;
};

// Single DES is OpenSSL's two-key triple DES with K1 = K2 (the default provider has no
// plain DES).
const Algorithm kAlgorithms[] = {
    {3, EVP_des_ede_ecb, EVP_des_ede_cbc, 8},       {4, EVP_des_ede_ecb, EVP_des_ede_cbc, 16},
    {5, EVP_des_ede3_ecb, EVP_des_ede3_cbc, 24},    {20, EVP_aes_128_ecb, EVP_aes_128_cbc, 16},
    {21, EVP_aes_192_ecb, EVP_aes_192_cbc, 24},     {22, EVP_aes_256_ecb, EVP_aes_256_cbc, 32},
};

// Runs the whole input through OpenSSL in one pass, as the reference for output the card produces
// in several steps. The input must be whole blocks; iv is used only for CBC.
Bytes OpensslCipher(const Algorithm& a, const Bytes& key, bool cbc, bool encrypt, const Bytes& iv, const Bytes& in)
{
    Bytes k = key;
    // With both halves equal, encrypt-decrypt-encrypt collapses to one DES encryption, so the
    // 8-byte key becomes a 16-byte one.
    if (a.keyLength == 8)
        k = Cat(key, key);
    Bytes out(in.size() + 32);
    int n = 0, fin = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EXPECT_EQ(1, EVP_CipherInit_ex(ctx, cbc ? a.cbc() : a.ecb(), nullptr, k.data(), cbc ? iv.data() : nullptr,
                                   encrypt ? 1 : 0));
    // With padding left on, encryption would append a block the card does not produce, and
    // decryption would check for padding that the data does not have.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(1, EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size())));
    EXPECT_EQ(1, EVP_CipherFinal_ex(ctx, out.data() + n, &fin));
    EVP_CIPHER_CTX_free(ctx);
    out.resize(size_t(n + fin));
    return out;
}

// Repeatable bytes, not random ones, so a failure can be reproduced. The length enters the formula
// so that data and initial value differ: Random(8) starts with 93, Random(48) with 533 mod 256 =
// 21.
Bytes Random(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(i * 37 + n * 11 + 5);
    return b;
}

// One byte as two hex digits, 24 giving 18; a value above 255 would lose its high bits.
std::string Hex2(size_t n)
{
    return X(Bytes{uint8_t(n)});
}

// Every algorithm, both modes, both directions, over three steps of two blocks each; the
// CBC runs are saved and loaded between the second and third step.
TEST(VkeyModelSymmetric, CipherStepsEqualOpenssl)
{
    for (const Algorithm& a : kAlgorithms) {
        const bool aes = a.code >= 20;
        const size_t block = aes ? 16 : 8;
        auto key = NewKey(20, true);
        ASSERT_EQ("9000", Transmit(*key, "00A4000002DF01"));
        ASSERT_EQ("9000", Transmit(*key, Verify()));
        // A generated key, read out and used as OpenSSL's key.
        ASSERT_EQ("9000", Transmit(*key, "00A8" + Hex2(a.code) + "0300"));
        // Le must be the exact key length, since another value is answered with 6C and the right
        // length.
        const std::string read = Transmit(*key, "00FB" + std::string(aes ? "04" : "03") + "03" + Hex2(a.keyLength));
        // Two hex characters per key byte plus four for the status word; this also guards the
        // substr below.
        ASSERT_EQ(2 * a.keyLength + 4, read.size());
        const Bytes value = H(read.substr(0, 2 * a.keyLength));
        const Bytes data = Random(6 * block);
        const Bytes iv = Random(block);
        for (bool cbc : {false, true})
            for (bool encrypt : {true, false}) {
                // DES modes are 1 (ECB) and 2 (CBC), AES modes 4 and 5; AES CBC is 2 + 3 = 5.
                const std::string mode = Hex2((cbc ? 2 : 1) + (aes ? 3 : 0));
                std::string mse = "80" + mode + "8303";
                // Only CBC may carry the 87 item, as the card refuses an initial value for ECB.
                if (cbc)
                    mse += "87" + X(iv);
                ASSERT_EQ("9000", Transmit(*key, "0022" + std::string(encrypt ? "81" : "41") + "B8" +
                                                     Hex2(mse.size() / 2) + mse));
                std::string got;
                for (size_t step = 0; step < 3; ++step) {
                    // Neither VERIFY nor a new environment follows the load, so the last step
                    // succeeds only if the saved state holds the key, the environment and the last
                    // chaining block.
                    if (cbc && step == 2) {
                        std::string error;
                        key = vkey::CVirtualKey::Load(key->Save(), DefaultSettings(), error);
                        ASSERT_NE(nullptr, key) << error;
                    }
                    // For AES, step 1 takes bytes 32 to 63 of the 96.
                    const Bytes part(data.begin() + long(2 * block * step), data.begin() + long(2 * block * (step + 1)));
                    const std::string answer = Transmit(*key, "002B8086" + Hex2(part.size()) + X(part));
                    ASSERT_EQ("9000", answer.substr(answer.size() - 4)) << int(a.code);
                    got += answer.substr(0, answer.size() - 4);
                }
                // The card's three answers joined must equal OpenSSL's single pass; for CBC,
                // chaining restarted at any step would show here.
                EXPECT_EQ(X(OpensslCipher(a, value, cbc, encrypt, iv, data)), got)
                    << int(a.code) << (cbc ? " CBC" : " ECB") << (encrypt ? " encrypt" : " decrypt");
            }
    }
}

TEST(VkeyModelSymmetric, HashInThreeStepsEqualsOpenssl)
{
    // The index is the card's algorithm number, sent as P1, so the order is fixed.
    const EVP_MD* (*digests[])() = {EVP_sha1, EVP_sha256, EVP_md5};
    auto key = NewKey(36, true);
    const Bytes data = Random(700);
    for (uint8_t alg = 0; alg < 3; ++alg) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int mdLen = 0;
        ASSERT_EQ(1, EVP_Digest(data.data(), data.size(), md, &mdLen, digests[alg](), nullptr));
        const std::string p1 = Hex2(alg);
        EXPECT_EQ("9000", Transmit(*key, "00BA" + p1 + "5A00"));
        // 700 bytes go as 300, 300 and 100, so the parts do not end on the digests' 64-byte
        // blocks.
        for (size_t off = 0; off < data.size(); off += 300) {
            const Bytes part(data.begin() + long(off), data.begin() + long(std::min(data.size(), off + 300)));
            // The two length bytes of an extended Lc, after the 00 that closes the header string:
            // 300 gives 01 2C, and the last part 00 64.
            const std::string lc = X(Bytes{uint8_t(part.size() >> 8), uint8_t(part.size())});
            EXPECT_EQ("9000", Transmit(*key, "00BA" + p1 + "AB00" + lc + X(part)));
        }
        EXPECT_EQ(X(Bytes(md, md + mdLen)) + "9000", Transmit(*key, "00BA" + p1 + "FF00")) << int(alg);
        EXPECT_EQ("6985", Transmit(*key, "00BA" + p1 + "FF00")) << "the hash ended with its digest";
    }
    // This hash is left open on purpose: the next command must fail for naming algorithm 0 while 1
    // is running, and the last one for its P2, which is none of 5A, AB and FF.
    EXPECT_EQ("9000", Transmit(*key, "00BA015A00"));
    EXPECT_EQ("6985", Transmit(*key, "00BA00AB00000161")) << "data for another algorithm than started";
    EXPECT_EQ("6A86", Transmit(*key, "00BA035A00"));
    EXPECT_EQ("6A86", Transmit(*key, "00BA01AA00"));
}

}  // namespace
}  // namespace vkeytest
