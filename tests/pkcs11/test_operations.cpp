// The session's software operations without a key: digests split at the block edges,
// HMAC-SHA1 (RFC 2202), RC4 (RFC 6229) in odd parts, and DES, triple DES and AES in ECB,
// CBC and CBC_PAD against ciphertexts OpenSSL produced, single- and multi-part, with the
// length rules and the padding check of decryption.
#include "p11_fixture.h"

#include "CI_dispatch.h"
#include "wnr_digest.h"
#include "wnr_enc.h"
#include "wnr_session.h"
#include "wnr_sign.h"

#include <cstring>
#include <functional>

namespace p11test {
namespace {

using testdata::FromHex;
using testdata::ToHex;

// Sets only the class and the value, so no key type is stated and the length check rests on the
// mechanism and the value's size. The same 16 bytes can thus serve as an AES key in one test and
// as a two-key triple DES key in another.
CKey SecretKey(const Bytes& value)
{
    CKey key;
    key.Ulong(CKA_CLASS, CKO_SECRET_KEY).Value(CKA_VALUE, value);
    return key;
}

// Each test gets a fresh fixture and so an idle session. The helpers all work on that one session:
// each starts its own operation and drives it to its end, so their calls can be chained or nested
// in one expression, but not made while the test itself has an operation of the same kind open.
class OperationsTest : public ::testing::Test {
protected:
    // The state is written straight into the zeroed session; no open or login call runs first.
    OperationsTest() { m_session.state = CKS_RW_USER_FUNCTIONS; }
    // A failed ASSERT returns from the test early and may leave an operation running, so the
    // release has to sit here and not at the end of each test.
    ~OperationsTest() override { CI_ReleaseOperations(&m_session); }

    // The cuts are offsets from the start of the data, not part sizes, and must not decrease, or
    // the unsigned difference wraps. An equal pair gives an empty update: cuts {55, 55} over 100
    // bytes feed 55, 0 and 45 bytes.
    Bytes Digest(CK_MECHANISM_TYPE type, const Bytes& data, const std::vector<std::size_t>& cuts)
    {
        CK_MECHANISM mechanism{type, nullptr, 0};
        EXPECT_EQ(CKR_OK, CI_DigestInit(&m_session, &mechanism));
        std::size_t from = 0;
        for (std::size_t cut : cuts) {
            EXPECT_EQ(CKR_OK, CI_DigestUpdate(&m_session, data.data() + from, cut - from));
            from = cut;
        }
        EXPECT_EQ(CKR_OK, CI_DigestUpdate(&m_session, data.data() + from, data.size() - from));
        // 32 bytes hold the longest digest asked for, SHA-256. The final sets the length it wrote,
        // 16 for MD5 or 20 for SHA-1, and the resize drops the rest.
        Bytes out(32);
        CK_ULONG length = out.size();
        EXPECT_EQ(CKR_OK, CI_DigestFinal(&m_session, out.data(), &length));
        out.resize(length);
        return out;
    }

    // Hands the result back unchecked, so the caller decides what it expects. The mechanism's IV
    // pointer must stay valid for this call.
    CK_RV Init(bool encrypt, const CK_MECHANISM& mechanism, CKey& key)
    {
        return encrypt ? CI_EncryptInit(&m_session, &mechanism, key.Template(), key.Stored())
                       : CI_DecryptInit(&m_session, &mechanism, key.Template(), key.Stored());
    }

    // Encrypts (or decrypts) in parts of the given sizes, then the final.
    Bytes Crypt(bool encrypt, const CK_MECHANISM& mechanism, CKey& key, const Bytes& input,
                const std::vector<std::size_t>& parts, CK_RV finalRv = CKR_OK)
    {
        // Encryption and decryption have matching signatures, so one loop can drive either through
        // these pointers.
        auto update = encrypt ? CI_EncryptUpdate : CI_DecryptUpdate;
        auto final = encrypt ? CI_EncryptFinal : CI_DecryptFinal;
        EXPECT_EQ(CKR_OK, Init(encrypt, mechanism, key));
        Bytes out;
        std::size_t from = 0;
        // The parts need not add up to the whole input, and nothing checks that they do. A test
        // that passes {block + 1} on purpose leaves the tail of the input unused.
        for (std::size_t size : parts) {
            // An update may return more than it was given, because it also releases bytes held
            // from earlier parts. With 8-byte blocks, parts of 5 and 20 make 25 bytes, so the
            // second can return 24. One extra block of the largest size, 16, covers this.
            Bytes chunk(size + 16);
            CK_ULONG length = chunk.size();
            EXPECT_EQ(CKR_OK, update(&m_session, input.data() + from, size, chunk.data(), &length));
            out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(length));
            from += size;
        }
        // The final has at most one block left to give, so 16 bytes suffice for all the ciphers
        // here.
        Bytes last(16);
        CK_ULONG length = last.size();
        EXPECT_EQ(finalRv, final(&m_session, last.data(), &length));
        // After an expected failure the length and the buffer carry no result, so only the output
        // of the updates is returned.
        if (finalRv == CKR_OK)
            out.insert(out.end(), last.begin(), last.begin() + static_cast<std::ptrdiff_t>(length));
        return out;
    }

    // Runs the two-call pattern of PKCS #11: a null output asks for the length, then the same
    // operation does the work. It returns an empty result when a failure is expected.
    Bytes Single(bool encrypt, const CK_MECHANISM& mechanism, CKey& key, const Bytes& input, CK_RV rv = CKR_OK)
    {
        EXPECT_EQ(CKR_OK, Init(encrypt, mechanism, key));
        CK_ULONG length = 0;
        auto one = encrypt ? CI_Encrypt : CI_Decrypt;
        // The query has to succeed even where the real call is to fail, since bad padding shows
        // only once the data are decrypted. It must also leave the operation active, or the next
        // call would find none.
        EXPECT_EQ(CKR_OK, one(&m_session, input.data(), input.size(), nullptr, &length));
        Bytes out(length);
        EXPECT_EQ(rv, one(&m_session, input.data(), input.size(), out.data(), &length));
        // For padded decryption the queried length may exceed the plaintext, so the length set by
        // the second call counts: 48 bytes of AES ciphertext give 37 here.
        out.resize(rv == CKR_OK ? length : 0);
        return out;
    }

    CI_SESSION m_session{};
};

TEST_F(OperationsTest, DigestsAgreeAcrossBlockEdges)
{
    const Bytes abc = TextBytes("abc");
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", ToHex(Digest(CKM_MD5, abc, {})));
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", ToHex(Digest(CKM_SHA_1, abc, {1})));
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", ToHex(Digest(CKM_SHA256, abc, {})));

    Bytes hundred;
    for (int i = 0; i < 10; ++i)
        for (char c : std::string("0123456789"))
            hundred.push_back(static_cast<std::uint8_t>(c));
    // These cuts leave the 64-byte block buffer part full, one byte short, exactly full and one
    // byte over. With a cut at 55, the next 45 bytes must first fill 9 places, finish that block
    // and leave 36 bytes buffered. The result must be the same for every cut.
    for (std::size_t cut : {55, 56, 63, 64, 65}) {
        EXPECT_EQ("7a08b07e84641703e5f2c836aa59a170", ToHex(Digest(CKM_MD5, hundred, {cut}))) << cut;
        EXPECT_EQ("29b0e7878271645fffb7eec7db4a7473a1c00bc1", ToHex(Digest(CKM_SHA_1, hundred, {cut}))) << cut;
        // The repeated cut puts an empty update in the middle, which must not disturb the buffered
        // bytes.
        EXPECT_EQ("9cfe7faff7054298ca87557e15a10262de8d3eee77827417fbdfea1c41b9ec23",
                  ToHex(Digest(CKM_SHA256, hundred, {cut, cut}))) << cut;
    }
}

TEST_F(OperationsTest, DigestStatesAndLengthQueries)
{
    CK_MECHANISM sha1{CKM_SHA_1, nullptr, 0};
    CK_MECHANISM md2{CKM_MD2, nullptr, 0};
    Bytes out(20);
    CK_ULONG length = 0;
    EXPECT_EQ(CKR_MECHANISM_INVALID, CI_DigestInit(&m_session, &md2));
    // The refused init must not leave a half-started digest behind.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, CI_DigestFinal(&m_session, out.data(), &length));
    ASSERT_EQ(CKR_OK, CI_DigestInit(&m_session, &sha1));
    // A second init is refused but does not end the first; the calls below go on with that same
    // digest.
    EXPECT_EQ(CKR_OPERATION_ACTIVE, CI_DigestInit(&m_session, &sha1));
    EXPECT_EQ(CKR_OK, CI_DigestFinal(&m_session, nullptr, &length));
    EXPECT_EQ(20u, length);
    length = 19;
    // The refused call must not have hashed its input. Had it done so, the key added below would
    // make the message "abcabc" and the final value would differ.
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, CI_Digest(&m_session, TextBytes("abc").data(), 3, out.data(), &length));
    EXPECT_EQ(20u, length);
    // A key's value feeds the digest without ending it; an empty value is refused.
    CKey key = SecretKey(TextBytes("abc"));
    EXPECT_EQ(CKR_OK, CI_DigestKey(&m_session, key.Template()));
    CKey empty = SecretKey({});
    // Unlike the failures listed in ARefusedCallEndsItsOperation, this refusal leaves the digest
    // active, as the two calls after it show.
    EXPECT_EQ(CKR_KEY_INDIGESTIBLE, CI_DigestKey(&m_session, empty.Template()));
    // A null pointer is accepted when the length is 0; with a length of 8 it is an argument error
    // that ends the digest.
    EXPECT_EQ(CKR_OK, CI_DigestUpdate(&m_session, nullptr, 0));
    // The length still holds the 20 set by the refused call above, which is what gives this call
    // enough room.
    EXPECT_EQ(CKR_OK, CI_DigestFinal(&m_session, out.data(), &length));
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", ToHex(out));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, CI_DigestUpdate(&m_session, out.data(), 1));
    // C_Digest takes only a digest no update has fed; refused, it ends that digest.
    ASSERT_EQ(CKR_OK, CI_DigestInit(&m_session, &sha1));
    // Even an empty update counts as feeding the digest, so the single-part call after it is
    // refused.
    EXPECT_EQ(CKR_OK, CI_DigestUpdate(&m_session, nullptr, 0));
    EXPECT_EQ(CKR_FUNCTION_FAILED, CI_Digest(&m_session, nullptr, 0, out.data(), &length));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, CI_DigestFinal(&m_session, out.data(), &length));
}

TEST_F(OperationsTest, HmacSha1GivesTheRfc2202ValuesAndVerifiesThem)
{
    struct Row {
        Bytes key;
        std::string data;
        std::string mac;
    };
    const Row rows[] = {
        {Bytes(20, 0x0B), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {TextBytes("Jefe"), "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {Bytes(80, 0xAA), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    };
    // The 80-byte key is longer than the 64-byte SHA-1 block and so takes the path that hashes the
    // key first; the other two are used as they are.
    for (const Row& row : rows) {
        CKey key = SecretKey(row.key);
        const Bytes data = TextBytes(row.data);
        CK_MECHANISM hmac{CKM_SHA_1_HMAC, nullptr, 0};
        ASSERT_EQ(CKR_OK, CI_SignInit(&m_session, &hmac, key.Template(), key.Stored()));
        Bytes mac(20);
        CK_ULONG length = 20;
        EXPECT_EQ(CKR_OK, CI_Sign(&m_session, data.data(), data.size(), mac.data(), &length));
        EXPECT_EQ(row.mac, ToHex(mac));

        // Without a parameter the general mechanism gives the full 20 bytes, so the same expected
        // value serves. Feeding it as 3 bytes and the rest also covers the multi-part path.
        CK_MECHANISM general{CKM_SHA_1_HMAC_GENERAL, nullptr, 0};
        ASSERT_EQ(CKR_OK, CI_SignInit(&m_session, &general, key.Template(), key.Stored()));
        EXPECT_EQ(CKR_OK, CI_SignUpdate(&m_session, data.data(), 3));
        EXPECT_EQ(CKR_OK, CI_SignUpdate(&m_session, data.data() + 3, data.size() - 3));
        EXPECT_EQ(CKR_OK, CI_SignFinal(&m_session, mac.data(), &length));
        EXPECT_EQ(row.mac, ToHex(mac));

        // A verification ends with its answer, whether good or bad, so each one below needs its
        // own init.
        ASSERT_EQ(CKR_OK, CI_VerifyInit(&m_session, &hmac, key.Template(), key.Stored()));
        EXPECT_EQ(CKR_OK, CI_Verify(&m_session, data.data(), data.size(), mac.data(), 20));
        // Only the lowest bit of the last byte changes, so a comparison that stopped before byte
        // 20 would miss it.
        mac[19] ^= 1;
        ASSERT_EQ(CKR_OK, CI_VerifyInit(&m_session, &hmac, key.Template(), key.Stored()));
        EXPECT_EQ(CKR_SIGNATURE_INVALID, CI_Verify(&m_session, data.data(), data.size(), mac.data(), 20));
        ASSERT_EQ(CKR_OK, CI_VerifyInit(&m_session, &hmac, key.Template(), key.Stored()));
        // The code differs from that of a wrong MAC: 19 bytes are refused for their length,
        // whatever they hold.
        EXPECT_EQ(CKR_SIGNATURE_LEN_RANGE, CI_Verify(&m_session, data.data(), data.size(), mac.data(), 19));
    }
    // A key without a value (a key the token keeps reads empty) would give a MAC anyone
    // can compute.
    CKey empty = SecretKey({});
    CK_MECHANISM hmac{CKM_SHA_1_HMAC, nullptr, 0};
    EXPECT_EQ(CKR_ARGUMENTS_BAD, CI_SignInit(&m_session, &hmac, empty.Template(), empty.Stored()));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, CI_VerifyInit(&m_session, &hmac, empty.Template(), empty.Stored()));
}

TEST_F(OperationsTest, Rc4GivesTheRfc6229KeystreamInOddParts)
{
    // RC4 XORs its keystream onto the data, so zeros as input return the keystream itself, which
    // can be compared directly.
    const Bytes zeros(0x110, 0);
    CKey key = SecretKey(FromHex("0102030405"));
    CK_MECHANISM rc4{CKM_RC4, nullptr, 0};
    // The parts add up to 1 + 6 + 25 + 231 + 9 = 272, or 0x110. The first 32 bytes come from three
    // parts, and the window at 0xF0 spans the cut at 263, so both checks fail if the cipher state
    // is not carried from one update to the next.
    const Bytes stream = Crypt(true, rc4, key, zeros, {1, 6, 25, 0xE7, 9});
    ASSERT_EQ(0x110u, stream.size());
    EXPECT_EQ("b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919", ToHex(stream.data(), 32));
    EXPECT_EQ("28cb1132c96ce286421dcaadb8b69eae1cfcf62b03eddb641d77dfcf7f8d8c93", ToHex(stream.data() + 0xF0, 32));

    // Decryption is the same XOR, so it too yields the keystream from zeros; this covers the other
    // direction and the single-part call.
    CKey seven = SecretKey(FromHex("01020304050607"));
    EXPECT_EQ("293f02d47f37c9b633f2af5285feb46be620f1390d19bd84e2e0fd752031afc1",
              ToHex(Single(false, rc4, seven, Bytes(32, 0))));
    CKey empty = SecretKey({});
    EXPECT_EQ(CKR_KEY_SIZE_RANGE, CI_EncryptInit(&m_session, &rc4, empty.Template(), empty.Stored()));
}

TEST_F(OperationsTest, BlockCiphersMatchOpenSslInEveryMode)
{
    // openssl enc -<cipher>-cbc (PKCS#7 padding) over the bytes 00..24.
    struct Row {
        CK_MECHANISM_TYPE ecb, cbc, pad;
        std::string key, iv, padded;
    };
    const Row rows[] = {
        {CKM_AES_ECB, CKM_AES_CBC, CKM_AES_CBC_PAD, "009e604a6e419cd6a010ed980eea3d8a", "f0e0d0c0b0a090807060504030201000",
         "5580eaf48c486370ed5481c9d9b7afaba57fe0be55cad6c53b85b2498c7a72e185d26cf484c8f0b0b6ee16baa3074022"},
        {CKM_DES3_ECB, CKM_DES3_CBC, CKM_DES3_CBC_PAD, "009e604a6e419cd6a010ed980eea3d8a1011121314151617",
         "0102030405060708", "72e80b3cae2f3551ea4e283863960b3acd7746fb24c4b9c0454339769d731047e253317973ed8444"},
        {CKM_DES3_ECB, CKM_DES3_CBC, CKM_DES3_CBC_PAD, "009e604a6e419cd6a010ed980eea3d8a", "0102030405060708",
         "3e4a7bbe2fcb8c4d2c14974e18931e8fcb9a36e55bc7295225ca0ac0d5460eaa679cf1abd12951f9"},
        {CKM_DES_ECB, CKM_DES_CBC, CKM_DES_CBC_PAD, "0123456789abcdef", "0102030405060708",
         "0cb96542d0cc907aaaa22ddbbc9295e9cd0342ad8ad2e445ef546b784355f2b59ad61db2d578744d"},
    };
    // 37 is a multiple of neither block size, so padding always completes a partial block: 11
    // bytes up to 48 for AES, 3 bytes up to 40 for DES.
    Bytes plain(37);
    for (std::size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<std::uint8_t>(i);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        CKey key = SecretKey(FromHex(row.key));
        Bytes iv = FromHex(row.iv);
        const Bytes expected = FromHex(row.padded);
        const std::size_t block = iv.size();
        CK_MECHANISM pad{row.pad, iv.data(), static_cast<CK_ULONG>(iv.size())};
        EXPECT_EQ(expected, Single(true, pad, key, plain));
        EXPECT_EQ(expected, Crypt(true, pad, key, plain, {5, 20, 7, 5}));
        EXPECT_EQ(plain, Single(false, pad, key, expected));
        // The parts add up to the whole ciphertext: 1 + 16 + 19 + 12 = 48 for AES, 1 + 8 + 11 + 20
        // = 40 for DES. The last update completes the final block but must hold it back, because
        // only the final call knows that it carries the padding.
        EXPECT_EQ(plain, Crypt(false, pad, key, expected, {1, block, block + 3, expected.size() - 2 * block - 4}));

        // CBC without padding gives the same blocks over the whole blocks of the data.
        const Bytes whole(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(2 * block));
        CK_MECHANISM cbc{row.cbc, iv.data(), static_cast<CK_ULONG>(iv.size())};
        // In CBC a block depends only on the data up to it, and the padding touches only the last
        // block, so the first two blocks of the padded ciphertext apply here unchanged.
        EXPECT_EQ(Bytes(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(2 * block)),
                  Crypt(true, cbc, key, whole, {3, 2 * block - 3}));
        // ECB: the first block of CBC with a zero IV would differ; decrypting returns it.
        CK_MECHANISM ecb{row.ecb, nullptr, 0};
        // This is a round trip; the OpenSSL ciphertexts in the rows are for CBC.
        EXPECT_EQ(whole, Single(false, ecb, key, Single(true, ecb, key, whole)));
        // Data that are no whole blocks stay pending and fail the final.
        Crypt(true, ecb, key, whole, {block + 1}, CKR_DATA_LEN_RANGE);
        // Leaves no encryption active, so that the result of the next init can come only from its
        // IV.
        CI_ReleaseEncryptContext(&m_session);
        // A short IV is refused.
        CK_MECHANISM shortIv{row.cbc, iv.data(), static_cast<CK_ULONG>(iv.size() - 1)};
        EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, CI_EncryptInit(&m_session, &shortIv, key.Template(), key.Stored()));
    }
}

TEST_F(OperationsTest, PaddingAndKeyLengthsAreChecked)
{
    CKey key = SecretKey(FromHex("009e604a6e419cd6a010ed980eea3d8a"));
    Bytes iv(16, 0);
    CK_MECHANISM pad{CKM_AES_CBC_PAD, iv.data(), 16};
    CK_MECHANISM cbc{CKM_AES_CBC, iv.data(), 16};
    // Plain blocks ending in bad padding, encrypted without padding, then decrypted with it.
    const std::string lastBlocks[] = {
        "000102030405060708090a0b0c0d0e00",  // a count of 0
        "000102030405060708090a0b0c0d0e11",  // over the block size
        "000102030405060708090a0b0c0d0103",  // pad bytes that differ
    };
    for (const std::string& last : lastBlocks) {
        // Without padding the chosen bytes are encrypted as they stand. Decrypting with the same
        // key and IV brings them back exactly, so the padding check sees the block listed. In the
        // last one the count 3 asks for three bytes of 03, but the block ends in 0d 01 03.
        const Bytes cipher = Single(true, cbc, key, FromHex(last));
        Single(false, pad, key, cipher, CKR_ENCRYPTED_DATA_INVALID);
        // The single update takes the whole ciphertext and still succeeds, since it holds the last
        // block back; only the final reports the padding.
        Crypt(false, pad, key, cipher, {16}, CKR_ENCRYPTED_DATA_INVALID);
        EXPECT_EQ(0u, m_session.operations.decrypt.state);
    }
    // Some lengths fit another cipher: 16 bytes would do for AES or triple DES but not for DES,
    // and 8 would do for DES but not for triple DES.
    const std::pair<CK_MECHANISM_TYPE, std::size_t> badLengths[] = {
        {CKM_AES_ECB, 15}, {CKM_AES_ECB, 40}, {CKM_DES_ECB, 16}, {CKM_DES3_ECB, 8}, {CKM_DES3_ECB, 32}, {CKM_AES_ECB, 0},
    };
    for (const auto& row : badLengths) {
        CKey wrong = SecretKey(Bytes(row.second, 1));
        CK_MECHANISM mechanism{row.first, nullptr, 0};
        EXPECT_NE(CKR_OK, CI_EncryptInit(&m_session, &mechanism, wrong.Template(), wrong.Stored())) << row.second;
        // A refused init must leave the slot idle; otherwise the next row could be refused for an
        // active operation and not for its key length.
        EXPECT_EQ(0u, m_session.operations.encrypt.state);
    }
    // CKM_RSA_X_509 would name raw RSA, which the key does not offer.
    CK_MECHANISM raw{CKM_RSA_X_509, nullptr, 0};
    EXPECT_EQ(CKR_MECHANISM_INVALID, CI_EncryptInit(&m_session, &raw, key.Template(), key.Stored()));
    EXPECT_EQ(CKR_MECHANISM_INVALID, CI_DecryptInit(&m_session, &raw, key.Template(), key.Stored()));
}

TEST_F(OperationsTest, MultiPartLengthsFollowTheBlocks)
{
    CKey key = SecretKey(FromHex("009e604a6e419cd6a010ed980eea3d8a"));
    CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
    ASSERT_EQ(CKR_OK, CI_EncryptInit(&m_session, &ecb, key.Template(), key.Stored()));
    Bytes in(32, 7), out(32);
    // Each pair is bytes in and bytes out. The first 5 are held; 20 more make 25, giving 16 and
    // keeping 9; 7 more complete the second block. Encryption without padding gives out a full
    // block at once.
    const std::pair<std::size_t, CK_ULONG> parts[] = {{5, 0}, {20, 16}, {7, 16}};
    for (const auto& part : parts) {
        CK_ULONG length = out.size();
        EXPECT_EQ(CKR_OK, CI_EncryptUpdate(&m_session, in.data(), part.first, out.data(), &length));
        EXPECT_EQ(part.second, length);
    }
    // Nothing is pending, so the final must succeed even with no room in the buffer.
    CK_ULONG length = 0;
    EXPECT_EQ(CKR_OK, CI_EncryptFinal(&m_session, out.data(), &length));
    EXPECT_EQ(0u, length);
    // C_Encrypt is single-part: refused after an update, it ends the encryption.
    ASSERT_EQ(CKR_OK, CI_EncryptInit(&m_session, &ecb, key.Template(), key.Stored()));
    // The length is both input and output, so it has to be set to the buffer size again before
    // each call that writes.
    length = out.size();
    EXPECT_EQ(CKR_OK, CI_EncryptUpdate(&m_session, in.data(), 16, out.data(), &length));
    // The code differs from the digest's case, where a single-part call after an update gives
    // CKR_FUNCTION_FAILED.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, CI_Encrypt(&m_session, in.data(), 16, out.data(), &length));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, CI_EncryptFinal(&m_session, out.data(), &length));

    CKey des = SecretKey(FromHex("0123456789abcdef"));
    CK_MECHANISM desEcb{CKM_DES_ECB, nullptr, 0};
    ASSERT_EQ(CKR_OK, CI_DecryptInit(&m_session, &desEcb, des.Template(), des.Stored()));
    EXPECT_EQ(CKR_OPERATION_ACTIVE, CI_DecryptInit(&m_session, &desEcb, des.Template(), des.Stored()));
    length = out.size();
    EXPECT_EQ(CKR_OK, CI_DecryptUpdate(&m_session, in.data(), 16, out.data(), &length));
    // Decryption holds back the last full block even without padding, so 16 bytes in give 8 now
    // and 8 at the final. Encryption does not wait like this.
    EXPECT_EQ(8u, length);
    length = out.size();
    EXPECT_EQ(CKR_OK, CI_DecryptFinal(&m_session, out.data(), &length));
    EXPECT_EQ(8u, length);
}

// Every call that continues an operation and fails ends it, whatever the reason; a short
// buffer or a length query leaves it for the caller to go on. Each row starts the
// operation, makes one call, then looks whether the operation can still finish.
TEST_F(OperationsTest, ARefusedCallEndsItsOperation)
{
    // The enumerators index the families array below, so both must keep the same order.
    enum Family { digest, encrypt, decrypt, sign, verify };
    CKey des = SecretKey(FromHex("0123456789abcdef"));
    CKey mac = SecretKey(TextBytes("Jefe"));
    CK_MECHANISM sha1{CKM_SHA_1, nullptr, 0}, ecb{CKM_DES_ECB, nullptr, 0}, hmac{CKM_SHA_1_HMAC, nullptr, 0};
    // Eight bytes are one whole DES block, so the encrypt and decrypt rows fail only for the
    // reason they name. The 32 bytes of output hold any result here.
    Bytes in(8, 5), out(32);
    CK_ULONG length = 0, shortLength = 1;
    CI_SESSION* const s = &m_session;
    const std::uint8_t* data = in.data();
    std::uint8_t* buffer = out.data();
    struct Row {
        const char* call;
        Family family;
        // The lambdas capture by reference and run only inside the loop, so they see the lengths
        // as reset for their own row.
        std::function<CK_RV()> make;
        CK_RV expected;
        bool stillActive;
    };
    const Row rows[] = {
        {"Digest without length", digest, [&] { return CI_Digest(s, data, 8, buffer, nullptr); }, CKR_ARGUMENTS_BAD, false},
        {"Digest of no data", digest, [&] { return CI_Digest(s, nullptr, 8, buffer, &length); }, CKR_ARGUMENTS_BAD, false},
        {"DigestUpdate of no data", digest, [&] { return CI_DigestUpdate(s, nullptr, 8); }, CKR_ARGUMENTS_BAD, false},
        {"DigestFinal without length", digest, [&] { return CI_DigestFinal(s, buffer, nullptr); }, CKR_ARGUMENTS_BAD, false},
        {"Digest short", digest, [&] { return CI_Digest(s, data, 8, buffer, &shortLength); }, CKR_BUFFER_TOO_SMALL, true},
        {"DigestFinal length query", digest, [&] { return CI_DigestFinal(s, nullptr, &length); }, CKR_OK, true},
        {"Encrypt without length", encrypt, [&] { return CI_Encrypt(s, data, 8, buffer, nullptr); }, CKR_ARGUMENTS_BAD, false},
        {"Encrypt of 7 bytes", encrypt, [&] { return CI_Encrypt(s, data, 7, buffer, &length); }, CKR_DATA_LEN_RANGE, false},
        {"EncryptUpdate without length", encrypt, [&] { return CI_EncryptUpdate(s, data, 8, buffer, nullptr); }, CKR_ARGUMENTS_BAD, false},
        {"EncryptFinal without length", encrypt, [&] { return CI_EncryptFinal(s, buffer, nullptr); }, CKR_ARGUMENTS_BAD, false},
        {"Encrypt short", encrypt, [&] { return CI_Encrypt(s, data, 8, buffer, &shortLength); }, CKR_BUFFER_TOO_SMALL, true},
        {"Encrypt length query", encrypt, [&] { return CI_Encrypt(s, data, 8, nullptr, &length); }, CKR_OK, true},
        {"Decrypt without length", decrypt, [&] { return CI_Decrypt(s, data, 8, buffer, nullptr); }, CKR_ARGUMENTS_BAD, false},
        {"DecryptUpdate of no data", decrypt, [&] { return CI_DecryptUpdate(s, nullptr, 8, buffer, &length); }, CKR_ARGUMENTS_BAD, false},
        {"DecryptFinal without length", decrypt, [&] { return CI_DecryptFinal(s, buffer, nullptr); }, CKR_ARGUMENTS_BAD, false},
        {"Decrypt short", decrypt, [&] { return CI_Decrypt(s, data, 8, buffer, &shortLength); }, CKR_BUFFER_TOO_SMALL, true},
        {"Sign without length", sign, [&] { return CI_Sign(s, data, 8, buffer, nullptr); }, CKR_ARGUMENTS_BAD, false},
        {"SignUpdate of no data", sign, [&] { return CI_SignUpdate(s, nullptr, 8); }, CKR_ARGUMENTS_BAD, false},
        {"SignFinal without length", sign, [&] { return CI_SignFinal(s, buffer, nullptr); }, CKR_ARGUMENTS_BAD, false},
        {"Sign short", sign, [&] { return CI_Sign(s, data, 8, buffer, &shortLength); }, CKR_BUFFER_TOO_SMALL, true},
        {"SignFinal length query", sign, [&] { return CI_SignFinal(s, nullptr, &length); }, CKR_OK, true},
        {"Verify of no data", verify, [&] { return CI_Verify(s, nullptr, 8, buffer, 20); }, CKR_ARGUMENTS_BAD, false},
        {"VerifyUpdate of no data", verify, [&] { return CI_VerifyUpdate(s, nullptr, 8); }, CKR_ARGUMENTS_BAD, false},
        {"VerifyFinal of no signature", verify, [&] { return CI_VerifyFinal(s, nullptr, 20); }, CKR_ARGUMENTS_BAD, false},
    };
    // How each family starts, and finishes when it is still active.
    CK_ULONG finalLength = 0;
    // Each pair is start and finish, in the order of Family. Decryption finishes with the
    // single-part call, which is still allowed because a row that leaves it active has fed it
    // nothing.
    const std::pair<std::function<CK_RV()>, std::function<CK_RV()>> families[] = {
        {[&] { return CI_DigestInit(s, &sha1); }, [&] { return CI_DigestFinal(s, buffer, &finalLength); }},
        {[&] { return CI_EncryptInit(s, &ecb, des.Template(), des.Stored()); }, [&] { return CI_EncryptFinal(s, buffer, &finalLength); }},
        {[&] { return CI_DecryptInit(s, &ecb, des.Template(), des.Stored()); }, [&] { return CI_Decrypt(s, data, 8, buffer, &finalLength); }},
        {[&] { return CI_SignInit(s, &hmac, mac.Template(), mac.Stored()); }, [&] { return CI_SignFinal(s, buffer, &finalLength); }},
        // A live verification answers on the signature, which is no MAC of the data.
        {[&] { return CI_VerifyInit(s, &hmac, mac.Template(), mac.Stored()); },
         [&] {
             const CK_RV rv = CI_VerifyFinal(s, buffer, 20);
             // Any other code passes through, so an ended verification still shows as
             // CKR_OPERATION_NOT_INITIALIZED.
             return rv == CKR_SIGNATURE_INVALID ? CKR_OK : rv;
         }},
    };
    for (const Row& row : rows) {
        // The calls overwrite these lengths. A short-buffer row may raise shortLength to the size
        // needed, and the next such row would then no longer be short.
        length = out.size();
        shortLength = 1;
        finalLength = out.size();
        ASSERT_EQ(CKR_OK, families[row.family].first()) << row.call;
        EXPECT_EQ(row.expected, row.make()) << row.call;
        // The finishing call serves as the probe: it succeeds on a live operation and finds none
        // where the refused call ended it.
        EXPECT_EQ(row.stillActive ? CKR_OK : CKR_OPERATION_NOT_INITIALIZED, families[row.family].second()) << row.call;
        // Clears whatever a failed expectation left behind, so that one bad row does not make the
        // init of the next one fail.
        CI_ReleaseOperations(s);
    }
}

}  // namespace
}  // namespace p11test
