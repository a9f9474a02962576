// Encryption and decryption with software session keys against known answers computed
// once with `openssl enc` (DES and triple DES in every offered mode, AES, RC4), messages
// split across calls, failures that must leave data and key untouched, the key
// parameters of every kind of key, keys derived from a hash, and the edges where the
// provider answers as Wine's rsaenh does.
#include "csp_key_exports.h"
#include "csp_keys.h"
#include "csp_objects.h"
#include "csp_rsaenh_peer.h"
#include "csp_test_support.h"
#include "common/test_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using testdata::FromHex;
using testdata::ToHex;

// Exercises the provider by two routes: CspCipher and CspDerive call its entry points through csp,
// while CspBesideRsaenh goes through the CryptoAPI and puts the same edge calls to rsaenh, except
// in rows that opt out. In the first route, Key makes a session key with known bytes, and Encrypt
// and Decrypt run one call on a copy of the input and return an Outcome. The key keeps its chain
// or stream position between calls until a Final call with data restarts it, so the order of calls
// within a test matters. The second route uses random keys, so it compares results, errors and
// lengths, not bytes.
const char kMessage[] = "Now is the time for all good men";
const char kDesKey[] = "0123456789ABCDEF";
// Three different 8-byte DES keys in a row, 24 bytes in all. Because the third differs from the
// first, a cipher that reused the first key in its place would miss the triple DES answers.
const char kDes3Key[] = "0123456789ABCDEFFEDCBA987654321089ABCDEF01234567";
const char kIv8[] = "1020304050607080";
const char kAes128Key[] = "000102030405060708090A0B0C0D0E0F";
const char kAes256Key[] = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
const char kIv16[] = "00112233445566778899AABBCCDDEEFF";

// The first length bytes of kMessage, which has 32 characters, so length must not exceed 32. The
// lengths used below are chosen around block sizes: 16 is whole blocks for both DES and AES, 20 is
// whole for neither, and 24 is whole for DES alone.
Bytes Message(std::size_t length) { return Bytes(kMessage, kMessage + length); }

// What one Encrypt or Decrypt call left behind. After a success error is 0 and data is the output;
// after a failure data holds the buffer at the input's length, so that a test can check it is
// still the input.
struct Outcome {
    BOOL ok;
    DWORD error;
    Bytes data;
};

class CspCipher : public ::testing::Test {
protected:
    // No container name and CRYPT_VERIFYCONTEXT: the tests need session keys alone, so the context
    // opens no stored key container.
    void SetUp() override { ASSERT_TRUE(csp.acquire(&provider, nullptr, CRYPT_VERIFYCONTEXT, nullptr)); }
    void TearDown() override { csp.release(provider, 0); }

    // A session key with known bytes, IV and mode.
    HCRYPTKEY Key(ALG_ID algId, const char* keyHex, const char* ivHex = nullptr, DWORD mode = 0, DWORD bits = 0)
    {
        HCRYPTKEY key = 0;
        // genKey fills the record with a random key, whose bytes are replaced just below. RC4 is
        // made without salt, so that the sixteen given bytes are the whole key and the result can
        // match a plain RC4 answer.
        EXPECT_TRUE(csp.genKey(provider, algId, algId == CALG_RC4 ? CRYPT_NO_SALT : 0, &key));
        const Bytes bytes = FromHex(keyHex);
        EXPECT_EQ(0u, CspSetSessionKey(csptest::RecordOf<CSP_KEY>(key), bytes.data(),
                                       static_cast<std::uint32_t>(bytes.size()), false));
        // The optional settings are applied after the key bytes. A null IV, mode 0 or bits 0
        // leaves what the provider set; 0 can serve as the mark for that because it is no valid
        // mode, as DesModeZero below shows. Bits must stay 0 for AES and RC4, which have no
        // KP_MODE_BITS.
        if (ivHex != nullptr) {
            EXPECT_TRUE(csp.setKeyParam(provider, key, KP_IV, FromHex(ivHex).data(), 0));
        }
        if (mode != 0) {
            EXPECT_TRUE(csp.setKeyParam(provider, key, KP_MODE, reinterpret_cast<const BYTE*>(&mode), 0));
        }
        if (bits != 0) {
            EXPECT_TRUE(csp.setKeyParam(provider, key, KP_MODE_BITS, reinterpret_cast<const BYTE*>(&bits), 0));
        }
        return key;
    }

    Outcome Encrypt(HCRYPTKEY key, const Bytes& in, BOOL final, DWORD room = 64, HCRYPTHASH hash = 0)
    {
        // The buffer is never smaller than the input, even when room is, while the provider is
        // still told room. The 0xEE filler keeps unwritten bytes from passing for output.
        Bytes buffer(room > in.size() ? room : in.size(), 0xEE);
        std::memcpy(buffer.data(), in.data(), in.size());
        DWORD length = static_cast<DWORD>(in.size());
        SetLastError(0);
        const BOOL ok = csp.encrypt(provider, key, hash, final, 0, buffer.data(), &length, room);
        // A failed call may have changed length to the size it needs, so the input's size is used
        // instead. This resize can only shrink the buffer.
        buffer.resize(ok ? length : in.size());
        // Braced initialisers are evaluated from left to right, so the last error is read before
        // the buffer is copied and an allocation could disturb it.
        return {ok, ok ? 0 : GetLastError(), buffer};
    }

    Outcome Decrypt(HCRYPTKEY key, const Bytes& in, BOOL final)
    {
        // Decryption works in place and its output is no longer than its input, so a buffer of the
        // input's size is enough. On failure the whole buffer is returned, to show whether the
        // ciphertext survived.
        Bytes buffer = in;
        DWORD length = static_cast<DWORD>(in.size());
        SetLastError(0);
        const BOOL ok = csp.decrypt(provider, key, 0, final, 0, buffer.data(), &length);
        if (ok)
            buffer.resize(length);
        return {ok, ok ? 0 : GetLastError(), buffer};
    }

    csptest::CKeyExports csp;
    HCRYPTPROV provider = 0;
};

// One message under one key setting. A null iv, mode 0 or bits 0 means that Key leaves the setting
// alone; length counts bytes of kMessage, and cipher is lowercase hex, as ToHex writes it. With
// final TRUE the answer includes padding: 20 bytes under DES give 24, and 16 bytes also give 24,
// since a message of whole blocks gains a full block.
struct KnownAnswer {
    const char* name;
    ALG_ID algId;
    const char* key;
    const char* iv;
    DWORD mode;
    DWORD bits;
    std::size_t length;
    BOOL final;
    const char* cipher;
};

// openssl enc -provider legacy -provider default -<cipher> -K <key> -iv <iv> over the
// first length bytes of kMessage (stream modes and ECB without padding, with -nopad).
const KnownAnswer kKnownAnswers[] = {
    {"DesCbcPadded", CALG_DES, kDesKey, kIv8, CRYPT_MODE_CBC, 0, 20, TRUE,
     "dbfba8ef1d9a3199abe7c12cb84c30e083d5712c296063ad"},
    {"DesCbcWholeBlockOfPadding", CALG_DES, kDesKey, kIv8, CRYPT_MODE_CBC, 0, 16, TRUE,
     "dbfba8ef1d9a3199abe7c12cb84c30e0a13563d301d1e8b3"},
    {"DesEcb", CALG_DES, kDesKey, nullptr, CRYPT_MODE_ECB, 0, 24, FALSE,
     "3fa40e8a984d48156a271787ab8883f9893d51ec4b563b53"},
    // OFB-8, which openssl enc lacks: its definition over openssl's DES-ECB, byte by byte.
    {"DesOfb8", CALG_DES, kDesKey, kIv8, CRYPT_MODE_OFB, 8, 24, FALSE,
     "45330d197677ef012e220334a79adc705cacf972625a11a3"},
    {"DesCfb64", CALG_DES, kDesKey, kIv8, CRYPT_MODE_CFB, 64, 24, FALSE,
     "45aecffadf0aec94b885463394b36b8c42298d42b2e4ce10"},
    {"DesCfb8", CALG_DES, kDesKey, kIv8, CRYPT_MODE_CFB, 8, 24, FALSE,
     "450fbb8890688a1f63f5542596bcb6a1c775f734e1d71ce2"},
    {"DesCfb1", CALG_DES, kDesKey, kIv8, CRYPT_MODE_CFB, 1, 24, FALSE,
     "46b9391037d5044d9806f7add941ad9b402fddc163fe9b6b"},
    {"Des3CbcPadded", CALG_3DES, kDes3Key, kIv8, CRYPT_MODE_CBC, 0, 20, TRUE,
     "faa8623738d1e95c3a445f296aa27b0b50a15448b11c003c"},
    {"Des3Ofb64", CALG_3DES, kDes3Key, kIv8, CRYPT_MODE_OFB, 64, 24, FALSE,
     "fcf52c4e95b3f392adad616c11e7a11924f6e14bf708075d"},
    {"Des3Cfb64", CALG_3DES, kDes3Key, kIv8, CRYPT_MODE_CFB, 64, 24, FALSE,
     "fcf52c4e95b3f3926721b16bdeab43e93704d3e3046f30d6"},
    {"Aes128CbcWholeBlockOfPadding", CALG_AES_128, kAes128Key, kIv16, CRYPT_MODE_CBC, 0, 16, TRUE,
     "f883f1dad402c0ae0215245442e928b63f2fee72119654d96c06450b0cf2906c"},
    {"Aes128EcbPadded", CALG_AES_128, kAes128Key, kIv16, CRYPT_MODE_ECB, 0, 20, TRUE,
     "89f2199b80fd6f11a014d404278721436da3ee41bcd6e0b2c20656eec7d20898"},
    {"Aes256CbcPadded", CALG_AES_256, kAes256Key, kIv16, CRYPT_MODE_CBC, 0, 20, TRUE,
     "140688a7a88ac655274cca7da7e94263c205e474c652492805693bd07d406e92"},
    {"Rc4", CALG_RC4, kAes128Key, nullptr, 0, 0, 32, FALSE,
     "a7f337d92e9139b86ebeb7b267b04f6fb51ef37f93db2ecee8f1cabdd95a866c"},
};

TEST_F(CspCipher, KnownAnswersBothWays)
{
    for (const KnownAnswer& c : kKnownAnswers) {
        SCOPED_TRACE(c.name);
        // A new key for each row, so no chain, mode or feedback width carries over from the row
        // before. After a Final call the same key can also decrypt, because its chain is back at
        // the IV.
        const HCRYPTKEY key = Key(c.algId, c.key, c.iv, c.mode, c.bits);
        const Outcome encrypted = Encrypt(key, Message(c.length), c.final);
        ASSERT_TRUE(encrypted.ok) << std::hex << encrypted.error;
        EXPECT_EQ(c.cipher, ToHex(encrypted.data));
        // A non-final call leaves the message open: a fresh key decrypts it.
        const HCRYPTKEY reader = c.final ? key : Key(c.algId, c.key, c.iv, c.mode, c.bits);
        const Outcome decrypted = Decrypt(reader, encrypted.data, c.final);
        ASSERT_TRUE(decrypted.ok) << std::hex << decrypted.error;
        EXPECT_EQ(Message(c.length), decrypted.data);
    }
}

// A message split into non-final calls and a Final call equals the one-call message.
TEST_F(CspCipher, SplitMessagesChainAcrossCalls)
{
    // The first bytes go in a non-final call, so for the block ciphers first must be a whole
    // number of blocks; the rest up to total goes in the Final call. For DES in CBC mode with 8 of
    // 16 bytes, the head gives 8 bytes and the tail 8 plus a padding block, 16, which joined match
    // the 24 bytes of the single call.
    struct Split {
        ALG_ID algId;
        const char* key;
        const char* iv;
        DWORD mode;
        DWORD bits;
        std::size_t first;
        std::size_t total;
    };
    const Split splits[] = {
        {CALG_DES, kDesKey, kIv8, CRYPT_MODE_CBC, 0, 8, 16},  {CALG_3DES, kDes3Key, kIv8, CRYPT_MODE_OFB, 64, 8, 24},
        {CALG_DES, kDesKey, kIv8, CRYPT_MODE_OFB, 8, 16, 32}, {CALG_DES, kDesKey, kIv8, CRYPT_MODE_CFB, 8, 8, 24},
        {CALG_3DES, kDes3Key, kIv8, CRYPT_MODE_CBC, 0, 16, 20}, {CALG_AES, kAes128Key, kIv16, CRYPT_MODE_CBC, 0, 16, 20},
        {CALG_RC4, kAes128Key, nullptr, 0, 0, 16, 32},
    };
    for (const Split& s : splits) {
        SCOPED_TRACE(testing::Message() << s.algId << " mode " << s.mode << " bits " << s.bits);
        // Two keys with equal settings, because both messages have to start from the IV: on a
        // shared key the split message would depend on the single call having restarted the chain
        // correctly.
        const HCRYPTKEY whole = Key(s.algId, s.key, s.iv, s.mode, s.bits);
        const HCRYPTKEY parts = Key(s.algId, s.key, s.iv, s.mode, s.bits);
        const Bytes message = Message(s.total);
        const Outcome once = Encrypt(whole, message, TRUE);
        const Outcome head = Encrypt(parts, Bytes(message.begin(), message.begin() + s.first), FALSE);
        const Outcome tail = Encrypt(parts, Bytes(message.begin() + s.first, message.end()), TRUE);
        ASSERT_TRUE(once.ok && head.ok && tail.ok);
        Bytes joined = head.data;
        joined.insert(joined.end(), tail.data.begin(), tail.data.end());
        EXPECT_EQ(ToHex(once.data), ToHex(joined));

        // Decrypted in the same pieces, after Final restarted both keys.
        const Outcome back1 = Decrypt(parts, Bytes(joined.begin(), joined.begin() + s.first), FALSE);
        const Outcome back2 = Decrypt(parts, Bytes(joined.begin() + s.first, joined.end()), TRUE);
        ASSERT_TRUE(back1.ok && back2.ok);
        Bytes plain = back1.data;
        plain.insert(plain.end(), back2.data.begin(), back2.data.end());
        EXPECT_EQ(message, plain);
        // Final restarted the message: the same plaintext encrypts the same again.
        EXPECT_EQ(once.data, Encrypt(whole, message, TRUE).data);
    }
}

TEST_F(CspCipher, FailuresChangeNeitherDataNorKey)
{
    const HCRYPTKEY des = Key(CALG_DES, kDesKey, kIv8);
    const Outcome good = Encrypt(des, Message(20), TRUE);
    ASSERT_TRUE(good.ok);

    // Bad padding: the last block decrypts to garbage under another IV.
    const HCRYPTKEY other = Key(CALG_DES, kDesKey, "0000000000000000");
    // Changing one byte of the last ciphertext block garbles the whole of that block when
    // decrypted, and with it the padding. The call must then give back the ciphertext as it came,
    // not a half-decrypted buffer.
    Bytes tampered = good.data;
    tampered.back() ^= 0x5A;
    const Outcome badPadding = Decrypt(des, tampered, TRUE);
    EXPECT_FALSE(badPadding.ok);
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_DATA), badPadding.error);
    EXPECT_EQ(tampered, badPadding.data);

    // One call that must be refused: encrypt picks the direction, length is the number of message
    // bytes given as input, and error is the code expected. The input need not be real ciphertext,
    // since the refusal comes from its length or from the key's settings.
    struct Refusal {
        const char* name;
        HCRYPTKEY key;
        bool encrypt;
        std::size_t length;
        BOOL final;
        DWORD error;
    };
    // The mode rows are refused at use, not when set: Key expects its KP_MODE and KP_MODE_BITS
    // calls to succeed. Mode and width arrive in separate calls, so a pair can be judged only once
    // both are in. CFB with its width still 0, DES with 64-bit OFB and triple DES with 8-bit CFB
    // then give NTE_BAD_KEY_STATE, although 16 bytes are whole blocks.
    const Refusal refusals[] = {
        {"FinalNotWholeBlocks", des, false, 12, TRUE, static_cast<DWORD>(NTE_BAD_DATA)},
        {"NonFinalNotWholeBlocks", des, true, 12, FALSE, static_cast<DWORD>(NTE_BAD_DATA)},
        {"NonFinalDecryptNotWholeBlocks", other, false, 9, FALSE, static_cast<DWORD>(NTE_BAD_DATA)},
        {"CfbWithoutWidth", Key(CALG_DES, kDesKey, kIv8, CRYPT_MODE_CFB), true, 16, FALSE,
         static_cast<DWORD>(NTE_BAD_KEY_STATE)},
        {"DesOfb64", Key(CALG_DES, kDesKey, kIv8, CRYPT_MODE_OFB, 64), true, 16, FALSE,
         static_cast<DWORD>(NTE_BAD_KEY_STATE)},
        {"TripleDesCfb8", Key(CALG_3DES, kDes3Key, kIv8, CRYPT_MODE_CFB, 8), true, 16, FALSE,
         static_cast<DWORD>(NTE_BAD_KEY_STATE)},
        {"AesNonFinalNotWholeBlocks", Key(CALG_AES_128, kAes128Key, kIv16), true, 20, FALSE,
         static_cast<DWORD>(NTE_BAD_DATA)},
        {"AesFinalNotWholeBlocks", Key(CALG_AES_128, kAes128Key, kIv16), false, 20, TRUE,
         static_cast<DWORD>(NTE_BAD_DATA)},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        const Bytes in = Message(r.length);
        const Outcome out = r.encrypt ? Encrypt(r.key, in, r.final) : Decrypt(r.key, in, r.final);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(r.error, out.error);
        EXPECT_EQ(ToHex(in), ToHex(Bytes(out.data.begin(), out.data.begin() + in.size())));
    }
    // None of that moved the chain: the good message still decrypts.
    const Outcome back = Decrypt(des, good.data, TRUE);
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(Message(20), back.data);
}

TEST_F(CspCipher, BufferAndLengthEdges)
{
    // Sixteen bytes are one whole AES block, so a Final call adds a full block of padding and
    // needs 32 bytes where 16 are offered. It must report 32 in length and leave the plaintext as
    // it was.
    const HCRYPTKEY aes = Key(CALG_AES_128, kAes128Key, kIv16);
    // Room for the data but not its padding: the needed size comes back.
    Bytes buffer = Message(16);
    DWORD length = 16;
    EXPECT_FALSE(csp.encrypt(provider, aes, 0, TRUE, 0, buffer.data(), &length, 16));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(32u, length);
    EXPECT_EQ(Message(16), buffer);
    // An empty Final call changes nothing: no padding block, the chain kept.
    EXPECT_TRUE(Encrypt(aes, Message(16), FALSE).ok);
    length = 0;
    EXPECT_TRUE(csp.encrypt(provider, aes, 0, TRUE, 0, buffer.data(), &length, 16));
    EXPECT_EQ(0u, length);
    // The non-final call moved the chain off the IV, and a Final call with data would have put the
    // IV back. A chain that still differs from the IV therefore shows that the empty Final call
    // did not restart the message.
    EXPECT_NE(0, std::memcmp(AesData(csptest::RecordOf<CSP_KEY>(aes))->chain, FromHex(kIv16).data(), 16));

    // From here on each call has one thing wrong, in turn: a flag, the data pointer, the key
    // handle and the hash handle, and each has its own error code.
    length = 8;
    EXPECT_FALSE(csp.encrypt(provider, aes, 0, TRUE, 1, buffer.data(), &length, 32));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_FLAGS), GetLastError());
    EXPECT_FALSE(csp.decrypt(provider, aes, 0, TRUE, 0, nullptr, &length));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    // A zeroed array that starts with the tag of a hash record. As a key it carries the wrong tag;
    // as a hash that tag alone must not be enough, and the call has to answer NTE_BAD_HASH.
    std::uint32_t notAKey[64] = {kTagHash};
    EXPECT_FALSE(csp.encrypt(provider, reinterpret_cast<HCRYPTKEY>(notAKey), 0, TRUE, 0, buffer.data(), &length, 32));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEY), GetLastError());
    EXPECT_FALSE(csp.encrypt(provider, aes, reinterpret_cast<HCRYPTHASH>(notAKey), TRUE, 0, buffer.data(), &length, 32));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_HASH), GetLastError());
}

TEST_F(CspCipher, Rc4RestartsAfterFinal)
{
    // The plaintext is the same in all three calls, so differences come from the position in the
    // key stream. The second call is Final yet still continues the stream: the restart happens
    // after its output, and the third call is the first to see it.
    const HCRYPTKEY rc4 = Key(CALG_RC4, kAes128Key);
    const Outcome first = Encrypt(rc4, Message(16), FALSE);
    const Outcome second = Encrypt(rc4, Message(16), TRUE);
    const Outcome again = Encrypt(rc4, Message(16), TRUE);
    EXPECT_NE(first.data, second.data);  // the stream went on
    EXPECT_EQ(first.data, again.data);   // and started afresh after Final
}

// Key parameters: one row per parameter and kind of key, answered or refused.
TEST_F(CspCipher, GetKeyParamTable)
{
    const HCRYPTKEY des = Key(CALG_DES, kDesKey, kIv8);
    const HCRYPTKEY des3 = Key(CALG_3DES_112, "0123456789ABCDEFFEDCBA9876543210");
    const HCRYPTKEY aes192 = Key(CALG_AES_192, "000102030405060708090A0B0C0D0E0F1011121314151617", kIv16);
    HCRYPTKEY rc4 = 0;
    // The upper 16 bits of the flags give the key length in bits: 0x28 is 40 bits, or 5 bytes.
    // Without CRYPT_NO_SALT the key also gets 11 bytes of salt, which fill it up to 16. The
    // Rc4KeyLen row still expects 40, as the salt does not count.
    ASSERT_TRUE(csp.genKey(provider, CALG_RC4, 0x00280000, &rc4));
    const DWORD refused = static_cast<DWORD>(NTE_BAD_TYPE);
    // Either error is 0 and value is the exact answer in hex, or error is the code of the refusal
    // and value is unused. DWORD answers appear in memory order, lowest byte first: 38000000 is
    // 0x38, the 56 bits of a DES key, and a8000000 is 168 bits, which the two-key triple DES key
    // reports too.
    struct Row {
        const char* name;
        HCRYPTKEY key;
        DWORD param;
        DWORD error;
        std::string value;  // hex
    };
    const std::string u32Cbc = "01000000";
    const Row rows[] = {
        {"DesIv", des, KP_IV, 0, "1020304050607080"},
        {"DesPadding", des, KP_PADDING, 0, "01000000"},
        {"DesMode", des, KP_MODE, 0, u32Cbc},
        {"DesModeBits", des, KP_MODE_BITS, 0, "00000000"},
        {"DesPermissions", des, KP_PERMISSIONS, 0, "3b000000"},
        {"DesAlgId", des, KP_ALGID, 0, "01660000"},
        {"DesBlockLen", des, KP_BLOCKLEN, 0, "40000000"},
        {"DesKeyLen", des, KP_KEYLEN, 0, "38000000"},
        {"DesSalt", des, KP_SALT, refused, ""},
        {"DesCertificate", des, KP_CERTIFICATE, refused, ""},
        {"Des3KeyLen", des3, KP_KEYLEN, 0, "a8000000"},
        {"Des3BlockLen", des3, KP_BLOCKLEN, 0, "40000000"},
        {"AesIv", aes192, KP_IV, 0, "00112233445566778899aabbccddeeff"},
        {"AesBlockLen", aes192, KP_BLOCKLEN, 0, "80000000"},
        {"AesKeyLen", aes192, KP_KEYLEN, 0, "c0000000"},
        {"AesModeBits", aes192, KP_MODE_BITS, refused, ""},
        {"Rc4KeyLen", rc4, KP_KEYLEN, 0, "28000000"},
        {"Rc4BlockLen", rc4, KP_BLOCKLEN, 0, "00000000"},
        {"Rc4Iv", rc4, KP_IV, refused, ""},
        {"Rc4Mode", rc4, KP_MODE, refused, ""},
        {"Rc4Padding", rc4, KP_PADDING, refused, ""},
        {"UnknownParam", des, 99, refused, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        BYTE value[64] = {};
        DWORD length = sizeof value;
        const BOOL ok = csp.getKeyParam(provider, r.key, r.param, value, &length, 0);
        if (r.error != 0) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(r.error, GetLastError());
            continue;
        }
        ASSERT_TRUE(ok);
        EXPECT_EQ(r.value, ToHex(value, length));
        // A null buffer asks for the size alone, which must equal the length that the real read
        // returned.
        DWORD size = 0;
        EXPECT_TRUE(csp.getKeyParam(provider, r.key, r.param, nullptr, &size, 0));
        EXPECT_EQ(length, size);
    }
    // The salt of a 5-byte key: its 11 salt bytes.
    BYTE salt[16] = {};
    DWORD length = sizeof salt;
    ASSERT_TRUE(csp.getKeyParam(provider, rc4, KP_SALT, salt, &length, 0));
    EXPECT_EQ(11u, length);
    // Eight bytes are too few for the 16-byte AES IV, and three too few for a DWORD; both must be
    // refused, not cut short.
    length = 8;
    EXPECT_FALSE(csp.getKeyParam(provider, aes192, KP_IV, salt, &length, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    length = 3;
    EXPECT_FALSE(csp.getKeyParam(provider, des, KP_ALGID, salt, &length, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    length = sizeof salt;
    EXPECT_FALSE(csp.getKeyParam(provider, des, KP_ALGID, salt, &length, 1));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_FLAGS), GetLastError());
}

TEST_F(CspCipher, SetKeyParamTable)
{
    const HCRYPTKEY des = Key(CALG_DES, kDesKey, kIv8);
    const HCRYPTKEY aes = Key(CALG_AES, kAes128Key, kIv16);
    HCRYPTKEY rc4 = 0, unsalted = 0;
    ASSERT_TRUE(csp.genKey(provider, CALG_RC4, 0x00280000, &rc4));
    // Same length as the key above but without salt, to show that KP_SALT is refused because this
    // key has none, not because of its algorithm.
    ASSERT_TRUE(csp.genKey(provider, CALG_RC4, 0x00280000 | CRYPT_NO_SALT, &unsalted));
    struct Row {
        const char* name;
        HCRYPTKEY key;
        DWORD param;
        DWORD value;
        DWORD error;
    };
    const DWORD badData = static_cast<DWORD>(NTE_BAD_DATA);
    const DWORD badType = static_cast<DWORD>(NTE_BAD_TYPE);
    // The rows share their keys and run in order, and an accepted value stays: later code finds
    // des in CFB mode with a width of 8 and aes in ECB mode. PaddingUpperBytes gives 0x101, whose
    // lowest byte equals PKCS5_PADDING, so a provider that compared just one byte would wrongly
    // accept it.
    const Row rows[] = {
        {"PaddingPkcs5", des, KP_PADDING, PKCS5_PADDING, 0},
        {"PaddingOther", des, KP_PADDING, 2, badData},
        {"PaddingUpperBytes", des, KP_PADDING, 0x101, badData},
        {"DesModeCfb", des, KP_MODE, CRYPT_MODE_CFB, 0},
        {"DesModeCts", des, KP_MODE, CRYPT_MODE_CTS, badData},
        {"DesModeZero", des, KP_MODE, 0, badData},
        {"AesModeEcb", aes, KP_MODE, CRYPT_MODE_ECB, 0},
        {"AesModeOfb", aes, KP_MODE, CRYPT_MODE_OFB, badData},
        {"AesModeBits", aes, KP_MODE_BITS, 8, badType},
        {"DesModeBits", des, KP_MODE_BITS, 8, 0},
        {"Permissions63", des, KP_PERMISSIONS, 63, 0},
        {"Permissions64", des, KP_PERMISSIONS, 64, badData},
        {"Rc4Mode", rc4, KP_MODE, 1, badType},
        {"Rc4Padding", rc4, KP_PADDING, 1, badType},
        {"UnsaltedSalt", unsalted, KP_SALT, 0, badType},
        {"DesSalt", des, KP_SALT, 0, badType},
        {"Rc4Iv", rc4, KP_IV, 0, badType},
        {"AesCertificate", aes, KP_CERTIFICATE, 0x30, badType},
        {"NotSettable", des, KP_KEYLEN, 0, badType},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The value sits in a zeroed buffer of 64 bytes because some parameters, such as an IV or
        // a salt, are longer than a DWORD, and the provider is given no length for them.
        BYTE value[64] = {};
        std::memcpy(value, &r.value, sizeof r.value);
        const BOOL ok = csp.setKeyParam(provider, r.key, r.param, value, 0);
        EXPECT_EQ(r.error == 0, ok != FALSE);
        if (r.error != 0) {
            EXPECT_EQ(r.error, GetLastError());
        }
    }
    EXPECT_FALSE(csp.setKeyParam(provider, des, KP_IV, nullptr, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_FALSE(csp.setKeyParam(provider, des, KP_PADDING, FromHex("01000000").data(), 2));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_FLAGS), GetLastError());

    // A new salt reschedules the key: the stream changes. KP_SALT_EX takes the
    // CRYPT_DATA_BLOB that pbData points to, and no more bytes than the salt holds.
    const Bytes before = Encrypt(rc4, Message(16), TRUE).data;
    const Bytes salt = FromHex("0102030405060708090A0B");
    ASSERT_TRUE(csp.setKeyParam(provider, rc4, KP_SALT, salt.data(), 0));
    const Bytes salted = Encrypt(rc4, Message(16), TRUE).data;
    EXPECT_NE(before, salted);
    CRYPT_DATA_BLOB blob = {static_cast<DWORD>(salt.size()), const_cast<BYTE*>(salt.data())};
    ASSERT_TRUE(csp.setKeyParam(provider, rc4, KP_SALT_EX, reinterpret_cast<const BYTE*>(&blob), 0));
    EXPECT_EQ(salted, Encrypt(rc4, Message(16), TRUE).data);
    // One byte more than the 11 that the salt holds. The bytes behind the blob are still 11, so
    // the count has to be refused before the data is read.
    blob.cbData = 12;
    EXPECT_FALSE(csp.setKeyParam(provider, rc4, KP_SALT_EX, reinterpret_cast<const BYTE*>(&blob), 0));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_DATA), GetLastError());

    // ECB ignores the IV; KP_IV restarts the chain.
    const HCRYPTKEY ecbA = Key(CALG_AES, kAes128Key, kIv16, CRYPT_MODE_ECB);
    const HCRYPTKEY ecbB = Key(CALG_AES, kAes128Key, "000102030405060708090A0B0C0D0E0F", CRYPT_MODE_ECB);
    EXPECT_EQ(Encrypt(ecbA, Message(32), TRUE).data, Encrypt(ecbB, Message(32), TRUE).data);
    EXPECT_TRUE(Encrypt(aes, Message(16), FALSE).ok);
    ASSERT_TRUE(csp.setKeyParam(provider, aes, KP_IV, FromHex(kIv16).data(), 0));
    EXPECT_EQ(0, std::memcmp(AesData(csptest::RecordOf<CSP_KEY>(aes))->chain, FromHex(kIv16).data(), 16));
}

// Keys never reach the run log: a session key used, wrapped and derived leaves its
// entry points' lines there and none of its bytes.
TEST_F(CspCipher, TheRunLogHoldsNoKey)
{
    csptest::CreateLogFolder();
    // The key is made after the log folder, so that setting its bytes and IV also falls within the
    // logged stretch.
    const HCRYPTKEY des3 = Key(CALG_3DES, kDes3Key, kIv8);
    ASSERT_TRUE(Encrypt(des3, Message(20), TRUE).ok);
    BYTE iv[16] = {};
    DWORD length = sizeof iv;
    EXPECT_TRUE(csp.getKeyParam(provider, des3, KP_IV, iv, &length, 0));
    const std::string logs = csptest::ReadLogFolder();
    csptest::RemoveLogFolder();
    // These two lines prove that the log was written and read back; without them an empty log
    // would pass the search below. That search looks for the first 8 key bytes in upper case,
    // lower case and spaced form, and for the start of the next 8.
    EXPECT_NE(std::string::npos, logs.find("CPEncrypt End......"));
    EXPECT_NE(std::string::npos, logs.find("CPGetKeyParam End......"));
    for (const char* secret : {"0123456789ABCDEF", "0123456789abcdef", "01 23 45 67 89 AB CD EF", "FEDCBA98"})
        EXPECT_EQ(std::string::npos, logs.find(secret)) << secret;
}

// What a call answered: its result, its error, and the length it wrote back (compared
// only where it means something: on success and with ERROR_MORE_DATA).
struct Answer {
    BOOL ok;
    DWORD error;
    DWORD length;
};

// Answers are compared as text, which leaves out a length that has no meaning and makes a mismatch
// readable. A refusal with ERROR_MORE_DATA and length 32 becomes "FALSE error ea length 32"; one
// with another error ends after its code.
std::string Describe(const Answer& answer)
{
    std::ostringstream text;
    text << (answer.ok ? "TRUE" : "FALSE") << " error " << std::hex << answer.error;
    if (answer.ok || answer.error == ERROR_MORE_DATA)
        text << " length " << std::dec << answer.length;
    return text.str();
}

// Reads the last error, so it must be called directly after the provider call, with nothing in
// between that could set another one.
Answer Answered(BOOL ok, DWORD length)
{
    return {ok, ok ? 0 : GetLastError(), length};
}

// The data of one call in the middle of a larger buffer: a provider that looks at the
// byte before an empty message reads the buffer, not past it.
struct CallBuffer {
    // The call sees the data 32 bytes in, with 96 bytes from there to the end. That covers the
    // largest padded message in the edge table, 48 bytes, even where the call is told of less
    // room.
    Bytes bytes = Bytes(128, 0x5A);
    BYTE* data() { return bytes.data() + 32; }
};

// Always a Final call, so that padding counts towards the room needed. The length that comes back
// is the output size on success and the size required with ERROR_MORE_DATA.
Answer EncryptAnswer(HCRYPTKEY key, DWORD length, DWORD room)
{
    CallBuffer buffer;
    SetLastError(0);
    const BOOL ok = CryptEncrypt(key, 0, TRUE, 0, buffer.data(), &length, room);
    return Answered(ok, length);
}

Answer DecryptAnswer(HCRYPTKEY key, DWORD length, BOOL final)
{
    CallBuffer buffer;
    SetLastError(0);
    const BOOL ok = CryptDecrypt(key, 0, final, 0, buffer.data(), &length);
    return Answered(ok, length);
}

// room goes in as the size of the buffer and comes back as the length that the provider wrote, so
// it serves as the answer's length.
Answer KeyParamAnswer(HCRYPTKEY key, DWORD param, DWORD room)
{
    CallBuffer buffer;
    SetLastError(0);
    const BOOL ok = CryptGetKeyParam(key, param, buffer.data(), &room, 0);
    return Answered(ok, room);
}

// A PUBLICKEYBLOB of 128 modulus bytes that claims bits bits.
Answer ImportAnswer(HCRYPTPROV provider, std::uint32_t bits)
{
    // The blob header for an RSA key exchange key, with its algorithm number 0xA400 lowest byte
    // first, then the magic RSA1. The bit count and the exponent follow in the same byte order, so
    // 1024 becomes 00 04 00 00, and with 128 modulus bytes the blob is 12 + 8 + 128 = 148 bytes
    // long.
    Bytes blob = {PUBLICKEYBLOB, 2, 0, 0, 0x00, 0xA4, 0, 0, 'R', 'S', 'A', '1'};
    for (std::uint32_t value : {bits, 65537u})
        for (int i = 0; i < 4; ++i)
            blob.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    for (int i = 0; i < 128; ++i)
        blob.push_back(static_cast<std::uint8_t>(0xC1 + i));
    HCRYPTKEY key = 0;
    SetLastError(0);
    const BOOL ok = CryptImportKey(provider, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &key);
    const Answer answer = Answered(ok, 0);
    if (ok)
        CryptDestroyKey(key);
    return answer;
}

// One call and the answer expected from both providers. call is a plain function pointer, so the
// lambdas in the table cannot capture and take what they need from their two parameters.
struct EdgeRow {
    const char* name;
    ALG_ID algId;  // the session key the call gets, 0 for none
    Answer (*call)(HCRYPTPROV provider, HCRYPTKEY key);
    Answer expected;
    bool askPeer = true;  // false where Wine's rsaenh cannot be asked (see the row)
};

// The NTE codes are signed, so without the cast the braces in the table would reject them as a
// narrowing conversion to DWORD.
const DWORD kBadData = static_cast<DWORD>(NTE_BAD_DATA);

// The padded size is the next multiple of the block above the data length: 20 bytes under DES need
// 24, while 16 and 40 bytes under AES need 32 and 48. In the blob rows 1032 bits are 129 bytes,
// one more than the blob carries, and 1025 bits also round up to 129.
const EdgeRow kEdges[] = {
    // The last message of a block cipher carries its padding block: none is no message.
    // (Wine's rsaenh looks for the padding 4 GB past the buffer and faults: it is not
    // asked.)
    {"DecryptEmptyFinalDes", CALG_DES, [](HCRYPTPROV, HCRYPTKEY k) { return DecryptAnswer(k, 0, TRUE); },
     {FALSE, kBadData, 0}, false},
    {"DecryptEmptyFinalTripleDes", CALG_3DES, [](HCRYPTPROV, HCRYPTKEY k) { return DecryptAnswer(k, 0, TRUE); },
     {FALSE, kBadData, 0}, false},
    {"DecryptEmptyFinalAes", CALG_AES_128, [](HCRYPTPROV, HCRYPTKEY k) { return DecryptAnswer(k, 0, TRUE); },
     {FALSE, kBadData, 0}, false},
    {"DecryptEmptyNotFinalAes", CALG_AES_128, [](HCRYPTPROV, HCRYPTKEY k) { return DecryptAnswer(k, 0, FALSE); },
     {TRUE, 0, 0}},
    {"DecryptEmptyFinalRc4", CALG_RC4, [](HCRYPTPROV, HCRYPTKEY k) { return DecryptAnswer(k, 0, TRUE); },
     {TRUE, 0, 0}},
    // Too little room for the padded message: the room needed comes back.
    {"EncryptNoRoomForPaddingAes", CALG_AES_128, [](HCRYPTPROV, HCRYPTKEY k) { return EncryptAnswer(k, 16, 16); },
     {FALSE, ERROR_MORE_DATA, 32}},
    {"EncryptRoomBelowTheDataDes", CALG_DES, [](HCRYPTPROV, HCRYPTKEY k) { return EncryptAnswer(k, 20, 12); },
     {FALSE, ERROR_MORE_DATA, 24}},
    {"EncryptRoomBelowTheDataAes", CALG_AES_128, [](HCRYPTPROV, HCRYPTKEY k) { return EncryptAnswer(k, 40, 0); },
     {FALSE, ERROR_MORE_DATA, 48}},
    {"EncryptRoomForPaddingDes", CALG_DES, [](HCRYPTPROV, HCRYPTKEY k) { return EncryptAnswer(k, 20, 24); },
     {TRUE, 0, 24}},
    // A key parameter buffer under four bytes learns the length the value needs.
    {"AlgIdInTwoBytes", CALG_DES, [](HCRYPTPROV, HCRYPTKEY k) { return KeyParamAnswer(k, KP_ALGID, 2); },
     {FALSE, ERROR_MORE_DATA, 4}},
    {"KeyLenInNoBytes", CALG_AES_128, [](HCRYPTPROV, HCRYPTKEY k) { return KeyParamAnswer(k, KP_KEYLEN, 0); },
     {FALSE, ERROR_MORE_DATA, 4}},
    {"AesIvInThreeBytes", CALG_AES_128, [](HCRYPTPROV, HCRYPTKEY k) { return KeyParamAnswer(k, KP_IV, 3); },
     {FALSE, ERROR_MORE_DATA, 16}},
    {"BlockLenInFourBytes", CALG_DES, [](HCRYPTPROV, HCRYPTKEY k) { return KeyParamAnswer(k, KP_BLOCKLEN, 4); },
     {TRUE, 0, 4}},
    // A public key's bit length describes its modulus bytes exactly.
    {"PublicBlob1024Bits", 0, [](HCRYPTPROV p, HCRYPTKEY) { return ImportAnswer(p, 1024); }, {TRUE, 0, 0}},
    {"PublicBlob1032BitsIn128Bytes", 0, [](HCRYPTPROV p, HCRYPTKEY) { return ImportAnswer(p, 1032); },
     {FALSE, kBadData, 0}},
    {"PublicBlob1025BitsIn128Bytes", 0, [](HCRYPTPROV p, HCRYPTKEY) { return ImportAnswer(p, 1025); },
     {FALSE, kBadData, 0}},
};

// Holds a context on each provider, so that a row can be run on both in the same way. The tested
// provider is acquired by name and must therefore be registered on the machine. Both handles start
// at 0 because TearDown also runs after a SetUp that stopped halfway.
class CspBesideRsaenh : public ::testing::Test {
protected:
    void SetUp() override
    {
        peer = csptest::Rsaenh();
        ASSERT_NE(0u, peer);
        ASSERT_TRUE(CryptAcquireContextA(&ours, nullptr, csptest::kProviderName, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    }
    void TearDown() override
    {
        CryptReleaseContext(ours, 0);
        CryptReleaseContext(peer, 0);
    }

    // Runs a row on one provider with a random key of its own, which is destroyed afterwards. If
    // the key cannot be made, that error becomes the answer, and the comparison with the expected
    // one shows it.
    Answer Run(HCRYPTPROV provider, const EdgeRow& row)
    {
        HCRYPTKEY key = 0;
        if (row.algId != 0 && !CryptGenKey(provider, row.algId, 0, &key))
            return {FALSE, GetLastError(), 0};
        const Answer answer = row.call(provider, key);
        if (key != 0)
            CryptDestroyKey(key);
        return answer;
    }

    HCRYPTPROV peer = 0;
    HCRYPTPROV ours = 0;
};

TEST_F(CspBesideRsaenh, EdgesAnswerAsRsaenh)
{
    for (const EdgeRow& row : kEdges) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Describe(row.expected), Describe(Run(ours, row)));
        if (row.askPeer) {
            EXPECT_EQ(Describe(row.expected), Describe(Run(peer, row))) << "rsaenh";
        }
    }
}

// Adds hashes to the cipher fixture, made through the same provider context, since a hash handle
// has to belong to the context that derives or encrypts with it.
class CspDerive : public CspCipher {
protected:
    HCRYPTHASH Hash(ALG_ID algId, const std::string& data)
    {
        auto create = csp.Get<decltype(CPCreateHash)>("CPCreateHash");
        auto add = csp.Get<decltype(CPHashData)>("CPHashData");
        HCRYPTHASH hash = 0;
        EXPECT_TRUE(create(provider, algId, 0, 0, &hash));
        EXPECT_TRUE(add(provider, hash, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0));
        return hash;
    }
};

TEST_F(CspDerive, TripleDesFromMd5AndRefusals)
{
    HCRYPTKEY key = 0;
    // MD5 gives 16 bytes where triple DES takes 24, so the third DES key repeats the first: the
    // digest is followed by its own first 8 bytes. The known answer also shows that a derived key
    // starts in CBC mode with an IV of zeros.
    ASSERT_TRUE(csp.deriveKey(provider, CALG_3DES, Hash(CALG_MD5, "abc"), 0, &key));
    // openssl enc -des-ede3-cbc -K MD5("abc") MD5("abc")[0..7] -iv 0.
    EXPECT_EQ("c58fe5d9b4fe7465e8e89fdb486c62192436b464bf3bd047", ToHex(Encrypt(key, Message(20), TRUE).data));

    // A two-key key keeps K1 K2 K1 from any hash.
    ASSERT_TRUE(csp.deriveKey(provider, CALG_3DES_112, Hash(CALG_SHA1, "abc"), 0, &key));
    const std::uint8_t* des3 = Des3Data(csptest::RecordOf<CSP_KEY>(key))->key;
    EXPECT_EQ(0, std::memcmp(des3, des3 + 16, 8));
    // SHA-256 gives just the 32 bytes that AES-256 takes, so the key must be the digest itself.
    ASSERT_TRUE(csp.deriveKey(provider, CALG_AES_256, Hash(CALG_SHA_256, "abc"), 0, &key));
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
              ToHex(AesData(csptest::RecordOf<CSP_KEY>(key))->key, 32));

    // SHA-1 gives 20 bytes, too few for a 32-byte AES key. The head of the context's key list is
    // compared before and after, so that a refused derivation leaves no new key there.
    const CSP_LIST_NODE* keysBefore = csptest::RecordOf<CSP_CONTEXT>(provider)->keys;
    EXPECT_FALSE(csp.deriveKey(provider, CALG_AES_256, Hash(CALG_SHA1, "abc"), 0, &key));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_HASH), GetLastError());
    EXPECT_EQ(keysBefore, csptest::RecordOf<CSP_CONTEXT>(provider)->keys);
    EXPECT_FALSE(csp.deriveKey(provider, CALG_RSA_KEYX, Hash(CALG_MD5, "abc"), 0, &key));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_ALGID), GetLastError());
    EXPECT_FALSE(csp.deriveKey(provider, CALG_DES, Hash(CALG_MD5, "abc"), 0x20, &key));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_FLAGS), GetLastError());
}

TEST_F(CspDerive, TheOptionalHashTakesThePlaintext)
{
    const HCRYPTKEY des = Key(CALG_DES, kDesKey, kIv8);
    const HCRYPTHASH hash = Hash(CALG_MD5, "");
    // The hash starts empty and takes in the plaintext of both calls, 16 + 20 = 36 bytes. The
    // padding that the Final call adds is not hashed.
    ASSERT_TRUE(Encrypt(des, Message(16), FALSE, 64, hash).ok);
    ASSERT_TRUE(Encrypt(des, Message(20), TRUE, 64, hash).ok);
    auto getHashParam = csp.Get<decltype(CPGetHashParam)>("CPGetHashParam");
    BYTE value[16] = {};
    DWORD length = sizeof value;
    // Reading the value finishes the hash, which is what makes the two calls below fail. They use
    // 8 bytes, a whole DES block, so the length cannot be the reason for the refusal.
    ASSERT_TRUE(getHashParam(provider, hash, HP_HASHVAL, value, &length, 0));
    // MD5 of the first 16 then the first 20 bytes of the message.
    EXPECT_EQ("bc780d8e9809954e2c124f11d4230738", ToHex(value, length));
    // A finished hash refuses more: encryption's code and decryption's differ.
    Bytes buffer = Message(8);
    DWORD dataLength = 8;
    EXPECT_FALSE(csp.encrypt(provider, des, hash, FALSE, 0, buffer.data(), &dataLength, 64));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_HASH_STATE), GetLastError());
    EXPECT_FALSE(csp.decrypt(provider, des, hash, FALSE, 0, buffer.data(), &dataLength));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_HASH), GetLastError());
}

}  // namespace
