// The cipher modes and data operations: NIST CAVP triple-DES vectors (and single DES
// where all three keys are equal) in every mode and width they cover, OFB-8 and OFB-1
// against a model built on ECB, round trips, the status of every refusal and the order of
// the checks, and PKCS#5 padding, including the paddings that must be refused.
#include "crypto/cipher_data.h"

#include "common/test_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using testdata::FromHex;
using testdata::ToHex;

// Runs the DES and triple-DES data operations on inputs with known answers and checks status,
// output and output length. Nearly all cases go through RunData, which allocates the buffers,
// picks one of the four entry points and checks the IV and the output length itself, so the tests
// compare only what it returns. Message texts pass through ParseMessage on the way in and Bits on
// the way out, which lets one comparison serve hex files and bit-string files. Where output
// feedback has no file to compare with, a slow model calls the ECB path through the same helper,
// so its answer rests on ECB being right. The pointer checks and the direct padding tests bypass
// the helper, because they need arguments that it would not pass.
enum class Cipher { Des, TripleDes };

struct Result {
    // The status comes back unjudged, since many callers expect a refusal. A caller that needs
    // success must check it before it uses the output.
    WNR_CIPHER_STATUS status;
    Bytes out;  // the output buffer up to outLen on success, else its whole content
};

// One data operation over an exact-size copy of input (plus room for padding), so
// AddressSanitizer sees any access beyond it; in place when inPlace is set. The IV is
// checked to be unchanged.
Result RunData(Cipher cipher, bool decrypt, const Bytes& key, const Bytes* iv, std::uint32_t padKind,
               std::uint32_t mode, std::uint32_t bits, const Bytes& input, bool inPlace = false)
{
    // Only encryption with padding can grow the data, by at most 8 bytes, so every other call gets
    // exactly the input size. A 13-byte input with padding gets 21 bytes of room, of which 16 are
    // used on success.
    const std::size_t room = input.size() + (decrypt || padKind == 0 ? 0 : 8);
    std::vector<std::uint8_t> in(input);
    // At least one byte is allocated so that the output pointer is not null when there is no room
    // to write, because a null output would be refused as a bad argument. The 0xEE fill shows
    // later which bytes were written.
    std::vector<std::uint8_t> separate(room == 0 ? 1 : room, 0xEE);
    // For in-place work the input buffer itself grows to the output size. The resize keeps the
    // message bytes and fills only the added tail with 0xEE.
    if (inPlace)
        in.resize(room == 0 ? 1 : room, 0xEE);
    // The pointer is taken after the resize above, which may move the vector's storage. Taken
    // earlier, it could point at freed memory.
    std::uint8_t* out = inPlace ? in.data() : separate.data();
    const Bytes ivBefore = iv ? *iv : Bytes();
    const std::uint8_t* ivp = iv ? iv->data() : nullptr;
    const auto inLen = static_cast<std::uint32_t>(input.size());
    // A marker value that no real length here comes near, so a write to outLen on a refused call
    // shows up below.
    std::uint32_t outLen = 0xDEADBEEF;
    WNR_CIPHER_STATUS status;
    // Only the triple-DES entry points take a key length. The single-DES ones read the key through
    // a bare pointer, so callers must pass 8 bytes for Cipher::Des.
    if (cipher == Cipher::TripleDes) {
        const auto keyLen = static_cast<std::uint32_t>(key.size());
        status = decrypt ? wnr3DesDecryptData(in.data(), inLen, key.data(), keyLen, ivp, padKind, mode, bits, out, &outLen)
                         : wnr3DesEncryptData(in.data(), inLen, key.data(), keyLen, ivp, padKind, mode, bits, out, &outLen);
    } else {
        status = decrypt ? wnrDesDecryptData(in.data(), inLen, key.data(), ivp, padKind, mode, bits, out, &outLen)
                         : wnrDesEncryptData(in.data(), inLen, key.data(), ivp, padKind, mode, bits, out, &outLen);
    }
    if (iv) {
        EXPECT_EQ(ToHex(ivBefore), ToHex(*iv)) << "the caller's IV was written";
    }
    Result result{status, {}};
    // The length check does not stop the function, so the copy is also capped at room. A wrong
    // outLen then gives a test failure and not a read past the buffer.
    if (status == WNR_MODE_OK) {
        EXPECT_LE(outLen, room);
        result.out.assign(out, out + std::min<std::size_t>(outLen, room));
    } else {
        // On refusal the whole buffer is returned, so a test can see what had been written before
        // the call gave up. UnofferedModeIsReportedAfterTheCopy relies on this.
        EXPECT_EQ(0xDEADBEEFu, outLen) << "outLen written on failure";
        result.out.assign(out, out + room);
    }
    return result;
}

// ---------------------------------------------------------------------------------------
// NIST CAVP TDES response files. MMT1 and the known-answer files use three equal keys
// (so they also test single DES), MMT2 two keys (K3 = K1), MMT3 three.

struct ModeFiles {
    // The file kind and ".rsp" are appended directly, so "CFB/TCFB8" with "MMT1" opens
    // ciphers/3DES/CFB/TCFB8MMT1.rsp.
    const char* prefix;  // folder and file prefix under ciphers/3DES/
    std::uint32_t mode;
    // The feedback width in bits for OFB and CFB, and 0 for CBC and ECB, which have no feedback
    // width.
    std::uint32_t bits;
    // False does not skip the cipher. The test then expects the feedback width to be refused, so a
    // width that starts to be accepted makes the test fail until this flag changes.
    bool tripleDes;      // offered for triple DES
    bool des;            // offered for single DES
    bool bitStrings;     // CFB-1 files give messages as bit strings
};

// Single DES takes every row but 64-bit OFB, and triple DES every row but the 8-bit and 1-bit CFB
// ones. Each row is refused by at most one of the two ciphers.
const ModeFiles kModeFiles[] = {
    {"CBC/TCBC", WNR_MODE_CBC, 0, true, true, false},
    {"ECB/TECB", WNR_MODE_ECB, 0, true, true, false},
    {"OFB/TOFB", WNR_MODE_OFB, 64, true, false, false},
    {"CFB/TCFB64", WNR_MODE_CFB, 64, true, true, false},
    {"CFB/TCFB8", WNR_MODE_CFB, 8, false, true, false},
    {"CFB/TCFB1", WNR_MODE_CFB, 1, false, true, true},
};

// Each kind is combined with each of the six mode rows, which makes 48 test cases, so every
// combination must exist as a file.
const char* const kFileKinds[] = {"MMT1", "MMT2", "MMT3", "invperm", "permop", "subtab", "varkey", "vartext"};

// A message and its length in bits (bit strings are most significant bit first).
struct Message {
    Bytes bytes;
    // Needed beside the bytes because a bit string may end inside a byte. The unused low bits of
    // the last byte are zero.
    std::size_t bitCount;
};

// Both forms end as packed bytes plus a bit count. The bit string "101" becomes the single byte
// 0xA0 with a count of 3, while the hex text "a0" becomes the same byte with a count of 8.
Message ParseMessage(const std::string& text, bool bitString)
{
    if (!bitString) {
        Bytes bytes = FromHex(text);
        return {bytes, bytes.size() * 8};
    }
    Message m{{}, 0};
    for (char c : text) {
        // Characters other than 0 and 1 are skipped without being counted, so stray white space
        // does not shift the bits after it.
        if (c != '0' && c != '1')
            continue;
        // A zero byte is added at bits 0, 8, 16 and so on, before the bit is set. That keeps
        // back() valid below and leaves clear bits as they are.
        if (m.bitCount % 8 == 0)
            m.bytes.push_back(0);
        if (c == '1')
            m.bytes.back() |= static_cast<std::uint8_t>(0x80 >> (m.bitCount % 8));
        ++m.bitCount;
    }
    return m;
}

// The first bitCount bits as a string of 0 and 1.
std::string Bits(const Bytes& bytes, std::size_t bitCount)
{
    std::string s;
    // Bit k is counted from the top of its byte, the same order as ParseMessage uses, so 0xA0 with
    // a count of 3 gives "101". The caller must supply enough bytes for bitCount, as nothing is
    // checked here.
    for (std::size_t k = 0; k < bitCount; ++k)
        s += (bytes[k / 8] >> (7 - k % 8)) & 1 ? '1' : '0';
    return s;
}

class CavpTdes : public ::testing::TestWithParam<std::tuple<ModeFiles, const char*>> {};

// Each record is run through every cipher and key form that should agree with it. Where the mode
// row says a cipher lacks the width, the record is used to check the refusal instead.
TEST_P(CavpTdes, DataOperationsGiveThePublishedResults)
{
    const ModeFiles& files = std::get<0>(GetParam());
    const std::string path = std::string("ciphers/3DES/") + files.prefix + std::get<1>(GetParam()) + ".rsp";
    const auto records = testdata::ReadRsp(testdata::CavpPath(path));
    // An empty result would make the loop below pass without testing anything, so it ends the test
    // here.
    ASSERT_FALSE(records.empty()) << path;
    int runs = 0;
    for (const auto& r : records) {
        const bool decrypt = r.section == "DECRYPT";
        ASSERT_TRUE(decrypt || r.section == "ENCRYPT") << r.section;
        Bytes k1, k2, k3;
        // One KEYs field stands for three equal keys. Such records also meet the conditions for
        // the two-key and single-DES runs further down.
        if (r.Has("KEYs")) {
            k1 = k2 = k3 = FromHex(r.Get("KEYs"));
        } else {
            k1 = FromHex(r.Get("KEY1"));
            k2 = FromHex(r.Get("KEY2"));
            k3 = FromHex(r.Get("KEY3"));
        }
        // A record without an IV leads to a null IV pointer in check, which ECB accepts and the
        // other modes refuse.
        const bool hasIv = r.Has("IV");
        const Bytes iv = hasIv ? FromHex(r.Get("IV")) : Bytes();
        const Message input = ParseMessage(r.Get(decrypt ? "CIPHERTEXT" : "PLAINTEXT"), files.bitStrings);
        const Message expected = ParseMessage(r.Get(decrypt ? "PLAINTEXT" : "CIPHERTEXT"), files.bitStrings);
        ASSERT_EQ(input.bitCount, expected.bitCount);
        // The 1- and 8-bit modes take whole blocks only. Each output bit depends on the
        // bits before it alone, so a short message is extended and the prefix compared.
        Bytes padded = input.bytes;
        // The size is rounded up to a multiple of 8 with zero bytes. One byte becomes 8, 20 become
        // 24, and 16 stay 16, so whole-block messages are unchanged.
        padded.resize((padded.size() + 7) / 8 * 8, 0);

        // An ASSERT inside the lambda leaves only the lambda, so one bad run does not stop the
        // other key forms or the later records. The counter is reached only after the status and
        // size have passed.
        auto check = [&](Cipher cipher, const Bytes& key, bool inPlace, const char* what) {
            const Result res = RunData(cipher, decrypt, key, hasIv ? &iv : nullptr, WNR_PAD_NONE, files.mode,
                                       files.bits, padded, inPlace);
            ASSERT_EQ(WNR_MODE_OK, res.status) << what << " line " << r.line;
            ASSERT_EQ(padded.size(), res.out.size());
            // Only the bits the record gives are compared. What the zero extension turned into has
            // no published value.
            EXPECT_EQ(Bits(expected.bytes, expected.bitCount), Bits(res.out, expected.bitCount))
                << what << " " << path << " line " << r.line;
            ++runs;
        };
        // Triple DES takes its keys as one buffer, K1 then K2 then K3, 8 bytes each.
        Bytes key24 = k1;
        key24.insert(key24.end(), k2.begin(), k2.end());
        key24.insert(key24.end(), k3.begin(), k3.end());
        if (files.tripleDes) {
            check(Cipher::TripleDes, key24, true, "3DES three-key, in place");
            // The two-key form reuses K1 as K3, so it can match the record only when those are
            // equal. The first 16 bytes of key24 are then the whole key. This run uses a separate
            // output, while the three-key run worked in place.
            if (k1 == k3)
                check(Cipher::TripleDes, Bytes(key24.begin(), key24.begin() + 16), false, "3DES two-key");
        } else {
            // The real IV has to be passed here. Without one the call would report the missing IV,
            // which is checked before the width.
            const Result res = RunData(Cipher::TripleDes, decrypt, key24, &iv, WNR_PAD_NONE, files.mode, files.bits, padded);
            EXPECT_EQ(WNR_MODE_ERR_FEEDBACK_WIDTH, res.status);
            ++runs;
        }
        // Encrypt, decrypt and encrypt under one key cancel down to a single encryption, so with
        // three equal keys single DES must give the same answer.
        if (k1 == k2 && k2 == k3) {
            if (files.des) {
                check(Cipher::Des, k1, false, "DES");
            } else {
                const Result res = RunData(Cipher::Des, decrypt, k1, &iv, WNR_PAD_NONE, files.mode, files.bits, padded);
                EXPECT_EQ(WNR_MODE_ERR_FEEDBACK_WIDTH, res.status);
                ++runs;
            }
        }
    }
    // Fails if no check was completed, for example when every run stopped at an assertion.
    EXPECT_GT(runs, 0) << path;
}

INSTANTIATE_TEST_SUITE_P(Files, CavpTdes,
                         ::testing::Combine(::testing::ValuesIn(kModeFiles), ::testing::ValuesIn(kFileKinds)),
                         [](const ::testing::TestParamInfo<CavpTdes::ParamType>& info) {
                             // Test names may hold only letters, digits and underscores here, so
                             // the folder and slash are cut off. "CFB/TCFB64" with "MMT1" becomes
                             // "TCFB64MMT1".
                             std::string name = std::get<0>(info.param).prefix;
                             name = name.substr(name.find('/') + 1) + std::get<1>(info.param);
                             return name;
                         });

// ---------------------------------------------------------------------------------------
// DES OFB-8 and OFB-1 have no published vectors here: check them against a model of FIPS 81
// output feedback built on single-block ECB.

Bytes EcbBlock(const Bytes& key, const Bytes& block)
{
    // ECB uses no IV, so a null one is passed. The block must be exactly 8 bytes for the result to
    // serve as one step of the feedback model.
    const Result r = RunData(Cipher::Des, false, key, nullptr, WNR_PAD_NONE, WNR_MODE_ECB, 0, block);
    EXPECT_EQ(WNR_MODE_OK, r.status);
    return r.out;
}

// The keystream of k-bit output feedback (k = 1 or 8) for n bytes.
Bytes OfbKeystreamModel(const Bytes& key, Bytes reg, std::size_t n, int k)
{
    // The stream starts at zero because bits are only ever OR-ed into it. The register is taken by
    // value and begins as the IV, so the caller's copy stays as it was.
    Bytes stream(n, 0);
    // Each pass spends one whole block encryption on k bits of stream. The 24 bytes used by the
    // test below take 24 encryptions for k = 8 and 192 for k = 1.
    for (std::size_t bit = 0; bit < n * 8; bit += k) {
        const Bytes out = EcbBlock(key, reg);
        // Shift the register left by k bits and append the top k bits of the output.
        const unsigned top = k == 8 ? out[0] : out[0] >> 7;
        // The register moves one bit per turn and takes in the bits of top from the highest down.
        // For k = 8 the eight turns together shift it by one byte and append out[0].
        for (int s = 0; s < k; ++s) {
            // Going upward, each byte takes the top bit of its right neighbour before that
            // neighbour is shifted. In the other order the carried bits would already be lost.
            for (std::size_t b = 0; b + 1 < reg.size(); ++b)
                reg[b] = static_cast<std::uint8_t>(reg[b] << 1 | reg[b + 1] >> 7);
            reg.back() = static_cast<std::uint8_t>(reg.back() << 1 | ((top >> (k - 1 - s)) & 1));
            // The same bit goes into the stream, highest first. With k = 1 and bit = 9, a set bit
            // lands in stream[1] as 1 << 6, which is 0x40.
            stream[(bit + s) / 8] |= static_cast<std::uint8_t>(((top >> (k - 1 - s)) & 1) << (7 - (bit + s) % 8));
        }
    }
    return stream;
}

TEST(DesOutputFeedback, OneAndEightBitsFollowTheModelAndRoundTrip)
{
    const Bytes key = FromHex("0123456789abcdef");
    const Bytes iv = FromHex("1234567890abcdef");
    Bytes plain(24);
    for (std::size_t k = 0; k < plain.size(); ++k)
        plain[k] = static_cast<std::uint8_t>(k * 29 + 7);
    // These are the widths that single-DES OFB offers. Width 64 is expected to be refused in the
    // status table below.
    for (std::uint32_t bits : {1u, 8u}) {
        const Bytes stream = OfbKeystreamModel(key, iv, plain.size(), static_cast<int>(bits));
        // The keystream does not depend on the message, so the expected ciphertext is just the
        // plaintext XOR the stream.
        Bytes expected = plain;
        for (std::size_t k = 0; k < expected.size(); ++k)
            expected[k] ^= stream[k];
        const Result enc = RunData(Cipher::Des, false, key, &iv, WNR_PAD_NONE, WNR_MODE_OFB, bits, plain);
        ASSERT_EQ(WNR_MODE_OK, enc.status);
        EXPECT_EQ(ToHex(expected), ToHex(enc.out)) << "OFB-" << bits;
        // Decryption runs in place, so each byte must be combined with the keystream without
        // relying on the input staying intact.
        const Result dec = RunData(Cipher::Des, true, key, &iv, WNR_PAD_NONE, WNR_MODE_OFB, bits, enc.out, true);
        ASSERT_EQ(WNR_MODE_OK, dec.status);
        EXPECT_EQ(ToHex(plain), ToHex(dec.out)) << "OFB-" << bits;
    }
}

// Every mode and width of both ciphers, with PKCS#5 padding, over lengths around the block.
TEST(CipherModes, EveryModeRoundTripsWithPadding)
{
    struct Row {
        Cipher cipher;
        std::uint32_t mode, bits;
        // Selects how much of the shared 24-byte key is used: 8 for single DES, 16 for two-key and
        // 24 for three-key triple DES.
        std::size_t keyLen;
    };
    const Row rows[] = {
        {Cipher::Des, WNR_MODE_CBC, 0, 8},        {Cipher::Des, WNR_MODE_ECB, 0, 8},
        {Cipher::Des, WNR_MODE_OFB, 1, 8},        {Cipher::Des, WNR_MODE_OFB, 8, 8},
        {Cipher::Des, WNR_MODE_CFB, 1, 8},        {Cipher::Des, WNR_MODE_CFB, 8, 8},
        {Cipher::Des, WNR_MODE_CFB, 64, 8},       {Cipher::TripleDes, WNR_MODE_CBC, 0, 16},
        {Cipher::TripleDes, WNR_MODE_CBC, 0, 24}, {Cipher::TripleDes, WNR_MODE_ECB, 0, 24},
        {Cipher::TripleDes, WNR_MODE_OFB, 64, 16}, {Cipher::TripleDes, WNR_MODE_OFB, 64, 24},
        {Cipher::TripleDes, WNR_MODE_CFB, 64, 16}, {Cipher::TripleDes, WNR_MODE_CFB, 64, 24},
    };
    // The factor 0x31 is odd, so all 24 key bytes differ and the three 8-byte keys are distinct.
    // With equal keys a mix-up between K1, K2 and K3 could go unnoticed.
    Bytes key(24);
    for (std::size_t k = 0; k < key.size(); ++k)
        key[k] = static_cast<std::uint8_t>(0x31 * k + 5);
    // The IV is passed for the ECB rows too, which must accept it.
    const Bytes iv = FromHex("fedcba9876543210");
    for (const Row& row : rows) {
        const Bytes rowKey(key.begin(), key.begin() + row.keyLen);
        // The lengths cover an empty message, one byte, one byte either side of a block, a full
        // block, and one byte short of three blocks.
        for (std::size_t len : {0, 1, 7, 8, 9, 23}) {
            Bytes plain(len);
            for (std::size_t k = 0; k < len; ++k)
                plain[k] = static_cast<std::uint8_t>(k * 13 + row.mode);
            const Result enc = RunData(row.cipher, false, rowKey, &iv, WNR_PAD_PKCS5, row.mode, row.bits, plain);
            ASSERT_EQ(WNR_MODE_OK, enc.status) << row.mode << "/" << row.bits;
            // Padding adds at least one byte, so a full block grows by another: 0 and 7 give 8, 8
            // and 9 give 16, and 23 gives 24.
            ASSERT_EQ((len / 8 + 1) * 8, enc.out.size());
            // Lengths 0 and 8 are decrypted in place and the odd ones into a separate buffer, so
            // both ways are tried for each row.
            const Result dec = RunData(row.cipher, true, rowKey, &iv, WNR_PAD_PKCS5, row.mode, row.bits, enc.out,
                                       len % 2 == 0);
            ASSERT_EQ(WNR_MODE_OK, dec.status) << row.mode << "/" << row.bits << " len " << len;
            EXPECT_EQ(ToHex(plain), ToHex(dec.out)) << row.mode << "/" << row.bits << " len " << len;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Refusals, in the order the operations check them.

struct StatusRow {
    // Becomes the test's name, so it must be unique and free of spaces and punctuation.
    const char* name;
    Cipher cipher;
    bool decrypt;
    std::size_t keyLen;
    // False passes a null IV pointer.
    bool iv;
    std::uint32_t padKind, mode, bits;
    std::size_t inLen;
    WNR_CIPHER_STATUS status;
    // Compared only when status is WNR_MODE_OK. For refusals, RunData checks that the length was
    // left alone.
    std::size_t outLen;  // on success
};

// A row with two faults expects the status of the one checked first, which fixes the order.
// Encryption checks the padding kind before the key length, and the mode and width before the data
// length. Decryption checks the data length before the key length, the key length before the mode,
// and the mode before the padding kind. In both directions a missing IV is reported before a bad
// width. Moving a check in the operations changes which status these rows see.
const StatusRow kStatusRows[] = {
    {"DesMode5Encrypt", Cipher::Des, false, 8, true, 0, 5, 0, 8, WNR_MODE_ERR_MODE, 0},
    {"DesMode0Decrypt", Cipher::Des, true, 8, true, 0, 0, 0, 8, WNR_MODE_ERR_MODE, 0},
    {"TdesMode5Decrypt", Cipher::TripleDes, true, 24, true, 0, 5, 0, 8, WNR_MODE_ERR_MODE, 0},
    {"ModeBeforeLength", Cipher::Des, false, 8, true, 0, 5, 0, 13, WNR_MODE_ERR_MODE, 0},
    {"DesOfb64", Cipher::Des, false, 8, true, 0, WNR_MODE_OFB, 64, 8, WNR_MODE_ERR_FEEDBACK_WIDTH, 0},
    {"DesOfb16", Cipher::Des, true, 8, true, 0, WNR_MODE_OFB, 16, 8, WNR_MODE_ERR_FEEDBACK_WIDTH, 0},
    {"DesCfb0", Cipher::Des, false, 8, true, 0, WNR_MODE_CFB, 0, 8, WNR_MODE_ERR_FEEDBACK_WIDTH, 0},
    {"DesCfb32", Cipher::Des, true, 8, true, 0, WNR_MODE_CFB, 32, 8, WNR_MODE_ERR_FEEDBACK_WIDTH, 0},
    {"TdesOfb8", Cipher::TripleDes, false, 24, true, 0, WNR_MODE_OFB, 8, 8, WNR_MODE_ERR_FEEDBACK_WIDTH, 0},
    {"TdesCfb8", Cipher::TripleDes, true, 16, true, 0, WNR_MODE_CFB, 8, 8, WNR_MODE_ERR_FEEDBACK_WIDTH, 0},
    {"TdesCfb1", Cipher::TripleDes, false, 16, true, 0, WNR_MODE_CFB, 1, 8, WNR_MODE_ERR_FEEDBACK_WIDTH, 0},
    {"WidthBeforeLength", Cipher::TripleDes, false, 24, true, 0, WNR_MODE_OFB, 1, 13, WNR_MODE_ERR_FEEDBACK_WIDTH, 0},
    {"CbcNoIv", Cipher::Des, false, 8, false, 0, WNR_MODE_CBC, 0, 8, WNR_MODE_ERR_NO_IV, 0},
    {"TdesCbcNoIv", Cipher::TripleDes, true, 24, false, 0, WNR_MODE_CBC, 0, 8, WNR_MODE_ERR_NO_IV, 0},
    {"CfbNoIvBeforeWidth", Cipher::TripleDes, false, 24, false, 0, WNR_MODE_CFB, 8, 8, WNR_MODE_ERR_NO_IV, 0},
    {"OfbNoIvBeforeWidth", Cipher::Des, true, 8, false, 0, WNR_MODE_OFB, 64, 8, WNR_MODE_ERR_NO_IV, 0},
    {"EcbNeedsNoIv", Cipher::TripleDes, false, 16, false, 0, WNR_MODE_ECB, 0, 8, WNR_MODE_OK, 8},
    {"TdesKey8", Cipher::TripleDes, false, 8, true, 0, WNR_MODE_CBC, 0, 8, WNR_MODE_ERR_KEY_LENGTH, 0},
    {"TdesKey15", Cipher::TripleDes, true, 15, true, 0, WNR_MODE_CBC, 0, 8, WNR_MODE_ERR_KEY_LENGTH, 0},
    {"TdesKey32", Cipher::TripleDes, false, 32, true, 0, WNR_MODE_CBC, 0, 8, WNR_MODE_ERR_KEY_LENGTH, 0},
    {"KeyLengthBeforeMode", Cipher::TripleDes, true, 8, true, 0, 5, 0, 8, WNR_MODE_ERR_KEY_LENGTH, 0},
    {"PaddingKindBeforeKey", Cipher::TripleDes, false, 8, true, 2, WNR_MODE_CBC, 0, 8, WNR_MODE_ERR_PADDING_KIND, 0},
    {"PaddingKind2Encrypt", Cipher::Des, false, 8, true, 2, WNR_MODE_CBC, 0, 8, WNR_MODE_ERR_PADDING_KIND, 0},
    {"PaddingKindMaxEncrypt", Cipher::Des, false, 8, true, 0xFFFFFFFF, WNR_MODE_CBC, 0, 8, WNR_MODE_ERR_PADDING_KIND, 0},
    {"PaddingKind2Decrypt", Cipher::TripleDes, true, 16, true, 2, WNR_MODE_CBC, 0, 8, WNR_MODE_ERR_PADDING_KIND, 0},
    {"ModeBeforePaddingKindOnDecrypt", Cipher::Des, true, 8, true, 2, 5, 0, 8, WNR_MODE_ERR_MODE, 0},
    {"Encrypt13NoPadding", Cipher::Des, false, 8, true, 0, WNR_MODE_CBC, 0, 13, WNR_MODE_ERR_LENGTH, 0},
    {"Encrypt13NoPaddingCfb8", Cipher::Des, false, 8, true, 0, WNR_MODE_CFB, 8, 13, WNR_MODE_ERR_LENGTH, 0},
    {"Decrypt13", Cipher::TripleDes, true, 24, true, 1, WNR_MODE_CBC, 0, 13, WNR_MODE_ERR_LENGTH, 0},
    {"LengthBeforeKeyOnDecrypt", Cipher::TripleDes, true, 8, true, 0, WNR_MODE_CBC, 0, 13, WNR_MODE_ERR_LENGTH, 0},
    {"Encrypt13Padded", Cipher::Des, false, 8, true, 1, WNR_MODE_CBC, 0, 13, WNR_MODE_OK, 16},
    {"Encrypt16PaddedAddsBlock", Cipher::TripleDes, false, 24, true, 1, WNR_MODE_CBC, 0, 16, WNR_MODE_OK, 24},
    {"Encrypt0Padded", Cipher::TripleDes, false, 16, true, 1, WNR_MODE_CFB, 64, 0, WNR_MODE_OK, 8},
    {"Encrypt0Unpadded", Cipher::Des, false, 8, true, 0, WNR_MODE_CFB, 1, 0, WNR_MODE_OK, 0},
    {"Decrypt0Unpadded", Cipher::Des, true, 8, true, 0, WNR_MODE_OFB, 8, 0, WNR_MODE_OK, 0},
    {"Decrypt0PaddedHasNoPadding", Cipher::TripleDes, true, 24, true, 1, WNR_MODE_CBC, 0, 0, WNR_MODE_ERR_PADDING, 0},
};

class CipherStatus : public ::testing::TestWithParam<StatusRow> {};

TEST_P(CipherStatus, RefusalsAndTheirOrder)
{
    const StatusRow& row = GetParam();
    Bytes key(row.keyLen);
    // The content of the key and input does not matter to these rows. Fixed patterns keep each run
    // repeatable.
    for (std::size_t k = 0; k < key.size(); ++k)
        key[k] = static_cast<std::uint8_t>(k * 7 + 1);
    const Bytes iv = FromHex("0001020304050607");
    Bytes input(row.inLen);
    for (std::size_t k = 0; k < input.size(); ++k)
        input[k] = static_cast<std::uint8_t>(0xA0 + k);
    const Result r = RunData(row.cipher, row.decrypt, key, row.iv ? &iv : nullptr, row.padKind, row.mode, row.bits, input);
    EXPECT_EQ(row.status, r.status);
    if (row.status == WNR_MODE_OK) {
        EXPECT_EQ(row.outLen, r.out.size());
    }
}

// The prefix puts these cases in the suite Rows/CipherStatus, apart from the plain tests below
// that use the name CipherStatus.
INSTANTIATE_TEST_SUITE_P(Rows, CipherStatus, ::testing::ValuesIn(kStatusRows),
                         [](const ::testing::TestParamInfo<StatusRow>& info) { return std::string(info.param.name); });

TEST(CipherStatus, UnofferedModeIsReportedAfterTheCopy)
{
    const Bytes key = FromHex("0123456789abcdef0123456789abcdef");
    const Bytes iv = FromHex("0001020304050607");
    const Bytes input = FromHex("00112233445566778899aabbccddeeff");
    for (Cipher cipher : {Cipher::Des, Cipher::TripleDes}) {
        // Single DES takes the first 8 bytes and triple DES all 16, which is its two-key form, so
        // the key is valid and the mode is the only fault.
        const Bytes k = cipher == Cipher::Des ? Bytes(key.begin(), key.begin() + 8) : key;
        for (bool decrypt : {false, true}) {
            const Result r = RunData(cipher, decrypt, k, &iv, WNR_PAD_NONE, 5, 0, input);
            EXPECT_EQ(WNR_MODE_ERR_MODE, r.status);
            // The output buffer is separate and began as 0xEE, so it can equal the input only if
            // the data was copied before the mode was refused. A caller may therefore find its
            // unencrypted input in the output after this error.
            EXPECT_EQ(ToHex(input), ToHex(r.out));
        }
    }
}

TEST(CipherStatus, MissingPointersAreRefused)
{
    const Bytes key(24, 1), iv(8, 2);
    std::uint8_t buf[16] = {};
    std::uint32_t len = 0;
    // Each call with an argument error leaves out one pointer and keeps the others valid, so the
    // status can come only from that pointer.
    EXPECT_EQ(WNR_MODE_ERR_ARGUMENT, wnr3DesEncryptData(nullptr, 8, key.data(), 24, iv.data(), 0, 1, 0, buf, &len));
    EXPECT_EQ(WNR_MODE_ERR_ARGUMENT, wnr3DesEncryptData(buf, 8, nullptr, 24, iv.data(), 0, 1, 0, buf, &len));
    EXPECT_EQ(WNR_MODE_ERR_ARGUMENT, wnr3DesDecryptData(buf, 8, key.data(), 24, iv.data(), 0, 1, 0, nullptr, &len));
    EXPECT_EQ(WNR_MODE_ERR_ARGUMENT, wnrDesDecryptData(buf, 8, key.data(), iv.data(), 0, 1, 0, buf, nullptr));
    EXPECT_EQ(WNR_MODE_ERR_ARGUMENT, wnrDesEncryptData(buf, 8, nullptr, iv.data(), 0, 1, 0, buf, &len));
    // The mode functions take one buffer, which they read and write, and have no padding kind or
    // output length.
    EXPECT_EQ(WNR_MODE_ERR_ARGUMENT, wnrDesEncryptMode(nullptr, 8, key.data(), iv.data(), 1, 0));
    EXPECT_EQ(WNR_MODE_ERR_ARGUMENT, wnr3DesDecryptMode(buf, 8, nullptr, 24, iv.data(), 1, 0));
    // The dispatcher guards the key length itself, for callers that skip the data operations.
    EXPECT_EQ(WNR_MODE_ERR_KEY_LENGTH, wnr3DesEncryptMode(buf, 8, key.data(), 8, iv.data(), 2, 0));
    // A null buffer is refused even for length 0, because padding an empty message still has to
    // write 8 bytes.
    EXPECT_EQ(WNR_MODE_ERR_ARGUMENT, wnrPadPkcs5(nullptr, 0, &len));
    EXPECT_EQ(WNR_MODE_ERR_ARGUMENT, wnrUnpadPkcs5(buf, 8, nullptr));
}

// ---------------------------------------------------------------------------------------
// PKCS#5 padding.

TEST(Pkcs5, PaddingAddsOneToEightBytesOfTheirCount)
{
    // Lengths 0 to 17 go through every remainder of 8 at least twice. The buffer has 8 spare
    // bytes, the most that padding can add.
    for (std::uint32_t len = 0; len <= 17; ++len) {
        Bytes buf(len + 8, 0xEE);
        std::uint32_t outLen = 0;
        ASSERT_EQ(WNR_MODE_OK, wnrPadPkcs5(buf.data(), len, &outLen));
        // Gives 8 for length 0, 1 for length 7 and 8 again for length 8, so there is always
        // padding to remove.
        const std::uint32_t n = 8 - len % 8;
        EXPECT_EQ(len + n, outLen);
        for (std::uint32_t k = len; k < len + n; ++k)
            EXPECT_EQ(n, buf[k]) << len;
    }
    std::uint8_t block[8];
    std::uint32_t outLen = 0;
    // Adding 8 to 0xFFFFFFF8, or 1 to 0xFFFFFFFF, would wrap a 32-bit length to 0. The refusal
    // must come before any write, since the buffer here has only 8 bytes.
    EXPECT_EQ(WNR_MODE_ERR_LENGTH, wnrPadPkcs5(block, 0xFFFFFFF8u, &outLen));
    EXPECT_EQ(WNR_MODE_ERR_LENGTH, wnrPadPkcs5(block, 0xFFFFFFFFu, &outLen));
}

// Decryption with padding kind 1 of ciphertexts whose plaintext ends as the row says
// (made with ECB without padding).
struct UnpadRow {
    // The plaintext in hex, with its padding or faulty tail written out.
    const char* plain;
    WNR_CIPHER_STATUS status;
    // How many leading bytes remain once the padding is removed. Not used for refused rows.
    std::size_t outLen;
};

// The last byte gives the count and every counted byte must match it, so a wrong byte is refused
// at the near end (…4702), in the middle (…020303) or at the far end (0708…). The row of sixteen
// 09 bytes shows that the limit is the block size of 8 and not the length of the data, since nine
// matching bytes are present. Zero is refused as well, and 0x80 and 0xff would turn negative if
// read as signed.
const UnpadRow kUnpadRows[] = {
    {"4142434445464701", WNR_MODE_OK, 7},
    {"4142434445030303", WNR_MODE_OK, 5},
    {"0808080808080808", WNR_MODE_OK, 0},
    {"00112233445566770808080808080808", WNR_MODE_OK, 8},
    {"4142434445464702", WNR_MODE_ERR_PADDING, 0},
    {"4142434445020303", WNR_MODE_ERR_PADDING, 0},
    {"4142434403460303", WNR_MODE_ERR_PADDING, 0},
    {"0708080808080808", WNR_MODE_ERR_PADDING, 0},
    {"0808080808080807", WNR_MODE_ERR_PADDING, 0},
    {"4142434445464700", WNR_MODE_ERR_PADDING, 0},
    {"0909090909090909", WNR_MODE_ERR_PADDING, 0},
    {"09090909090909090909090909090909", WNR_MODE_ERR_PADDING, 0},
    {"4142434445464710", WNR_MODE_ERR_PADDING, 0},
    {"41424344454647ff", WNR_MODE_ERR_PADDING, 0},
    {"0101010101010180", WNR_MODE_ERR_PADDING, 0},
};

class Pkcs5Unpad : public ::testing::TestWithParam<UnpadRow> {};

TEST_P(Pkcs5Unpad, ThroughTheDecryptionDataOperation)
{
    const UnpadRow& row = GetParam();
    const Bytes key = FromHex("0123456789abcdeffedcba987654321089abcdef01234567");
    const Bytes plain = FromHex(row.plain);
    // Encrypting without padding puts the chosen tail into the ciphertext exactly as written,
    // which a padded encryption could not do.
    const Result enc = RunData(Cipher::TripleDes, false, key, nullptr, WNR_PAD_NONE, WNR_MODE_ECB, 0, plain);
    ASSERT_EQ(WNR_MODE_OK, enc.status);
    const Result dec = RunData(Cipher::TripleDes, true, key, nullptr, WNR_PAD_PKCS5, WNR_MODE_ECB, 0, enc.out);
    EXPECT_EQ(row.status, dec.status) << row.plain;
    if (row.status == WNR_MODE_OK) {
        // Nothing is compared for refused rows, where the returned buffer holds whatever the call
        // left there.
        EXPECT_EQ(ToHex(Bytes(plain.begin(), plain.begin() + row.outLen)), ToHex(dec.out));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Pkcs5Unpad, ::testing::ValuesIn(kUnpadRows));

TEST(Pkcs5, UnpadOfShortBuffersReadsNothingBeforeThem)
{
    // Exact-size buffers: a padding value larger than the buffer must not reach before it.
    const UnpadRow rows[] = {
        {"01", WNR_MODE_OK, 0},        {"0202", WNR_MODE_OK, 0},   {"410101", WNR_MODE_OK, 2},
        {"02", WNR_MODE_ERR_PADDING, 0}, {"0303", WNR_MODE_ERR_PADDING, 0},
        {"41424344454608", WNR_MODE_ERR_PADDING, 0}, {"", WNR_MODE_ERR_PADDING, 0},
    };
    // The lengths here are not whole blocks, because the unpad function is expected to judge only
    // the last byte, the size and the matching bytes. 410101 ends in 01, so two bytes stay, and
    // the seven bytes ending in 08 claim more than there are.
    for (const UnpadRow& row : rows) {
        const Bytes bytes = FromHex(row.plain);
        // An array of the exact size lets AddressSanitizer catch a read on either side. For the
        // empty row, new[] still returns a non-null pointer, so the call gets as far as the
        // padding check.
        std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[bytes.size()]);
        std::copy(bytes.begin(), bytes.end(), buf.get());
        std::uint32_t outLen = 0xDEADBEEF;
        EXPECT_EQ(row.status, wnrUnpadPkcs5(buf.get(), static_cast<std::uint32_t>(bytes.size()), &outLen))
            << row.plain;
        // On refusal the marker must still be there, so a caller that ignores the status does not
        // get a made-up length.
        EXPECT_EQ(row.status == WNR_MODE_OK ? row.outLen : 0xDEADBEEF, outLen) << row.plain;
    }
}

}  // namespace
